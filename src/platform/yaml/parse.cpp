// libyaml's event stream turned into a Document: only the first document is read,
// and the parser is asked for no event beyond its end.

#include <yaml.h>

#include <cstring>
#include <optional>
#include <unordered_map>

#include "platform/yaml/yaml.hpp"

namespace mailgauge::yaml {
namespace {

// libyaml's scanner costs time in proportion to the open nesting for every token,
// so a file of a few hundred kilobytes of "[" takes minutes. No real configuration nests
// anywhere near this deep.
constexpr size_t kMaxNesting = 10000;

// The message of a parser in its error state. libyaml's marks are 0-based; scanner
// errors name the 1-based line and parser errors the mark as it is, the form
// these messages have always had; line 0 is taken as unknown.
utils::Error syntaxError(const yaml_parser_t& p, const std::string& input_error) {
  size_t line = 0;
  if (p.problem_mark.line != 0) {
    line = p.problem_mark.line;
    if (p.error == YAML_SCANNER_ERROR) ++line;
  } else if (p.context_mark.line != 0) {
    line = p.context_mark.line;
  }
  std::string text = "yaml: ";
  if (line != 0) text += fmt::format("line {}: ", line);
  if (p.error == YAML_READER_ERROR && !input_error.empty()) {
    text += "input error: " + input_error;
  } else if (p.problem != nullptr && *p.problem != '\0') {
    text += p.problem;
  } else {
    text += "unknown problem parsing YAML content";
  }
  return utils::Error(std::move(text));
}

std::string str(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

class Parser {
 public:
  Parser() { ok_ = yaml_parser_initialize(&parser_) != 0; }
  ~Parser() {
    if (have_event_) yaml_event_delete(&event_);
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

  // The next event, or the syntax error.
  utils::Result<const yaml_event_t*> Next() {
    if (have_event_) yaml_event_delete(&event_);
    have_event_ = false;
    if (yaml_parser_parse(&parser_, &event_) == 0) return syntaxError(parser_, InputError);
    have_event_ = true;
    return &event_;
  }

  // The reader's own failure, kept for the message libyaml shortens to "input error".
  std::string InputError;

 private:
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool ok_ = false;
  bool have_event_ = false;
};

}  // namespace

class DocumentBuilder {
 public:
  // Reads events up to the end of the first document.
  static utils::Result<Document> Build(Parser& parser) {
    DocumentBuilder b;
    auto ev = parser.Next();
    if (!ev.ok()) return ev.error();
    // The stream start comes first; then a document start or the end of the stream.
    ev = parser.Next();
    if (!ev.ok()) return ev.error();
    if ((*ev)->type != YAML_DOCUMENT_START_EVENT) return std::move(b.doc_);
    for (;;) {
      ev = parser.Next();
      if (!ev.ok()) return ev.error();
      const yaml_event_t& e = **ev;
      switch (e.type) {
        case YAML_SCALAR_EVENT: {
          Node n = b.node(Node::Kind::kScalar, e);
          n.Tag = str(e.data.scalar.tag);
          n.Value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          n.Implicit = e.data.scalar.plain_implicit != 0;
          b.add(std::move(n), e.data.scalar.anchor);
          break;
        }
        case YAML_ALIAS_EVENT: {
          Node n = b.node(Node::Kind::kAlias, e);
          n.Value = str(e.data.alias.anchor);
          const auto it = b.anchors_.find(n.Value);
          if (it == b.anchors_.end()) {
            return utils::Error("yaml: unknown anchor '" + n.Value + "' referenced");
          }
          n.Target = it->second;
          b.add(std::move(n), nullptr);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
          if (b.open_.size() >= kMaxNesting) {
            return utils::Error(
                fmt::format("yaml: line {}: exceeded max depth of {}", e.start_mark.line + 1, kMaxNesting));
          }
          Node n = b.node(seq ? Node::Kind::kSequence : Node::Kind::kMapping, e);
          n.Tag = str(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
          b.open_.push_back(b.add(std::move(n), seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          if (!b.open_.empty()) b.open_.pop_back();
          break;
        case YAML_DOCUMENT_END_EVENT:
          return std::move(b.doc_);
        default:
          // libyaml never sends another event inside a document.
          return utils::Error("yaml: unknown problem parsing YAML content");
      }
    }
  }

 private:
  // "enum": the member Node::Kind hides the type of the same name.
  static Node node(enum Node::Kind kind, const yaml_event_t& e) {
    Node n;
    n.Kind = kind;
    n.Line = e.start_mark.line + 1;
    return n;
  }

  // Appends n under the open collection (or as the root) and names it by its anchor.
  size_t add(Node n, const yaml_char_t* anchor) {
    const size_t index = doc_.nodes_.size();
    doc_.nodes_.push_back(std::move(n));
    if (open_.empty()) {
      doc_.root_ = index;
    } else {
      doc_.nodes_[open_.back()].Children.push_back(index);
    }
    // A later anchor of the same name wins for the aliases after it.
    if (anchor != nullptr) anchors_[str(anchor)] = index;
    return index;
  }

  Document doc_;
  std::vector<size_t> open_;
  std::unordered_map<std::string, size_t> anchors_;
};

utils::Result<Document> Parse(std::string_view content) {
  Parser parser;
  if (!parser.ok()) return utils::Error("yaml: unknown problem parsing YAML content");
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(content.data()), content.size());
  return DocumentBuilder::Build(parser);
}

utils::Result<Document> Parse(const Reader& reader) {
  Parser parser;
  if (!parser.ok()) return utils::Error("yaml: unknown problem parsing YAML content");
  struct Source {
    const yaml::Reader* Reader;
    yaml::Parser* Parser;
  } source{&reader, &parser};
  yaml_parser_set_input(
      parser.get(),
      [](void* data, unsigned char* buffer, size_t size, size_t* size_read) -> int {
        auto* src = static_cast<Source*>(data);
        auto n = (*src->Reader)(reinterpret_cast<char*>(buffer), size);
        if (!n.ok()) {
          src->Parser->InputError = n.error().Text();
          return 0;
        }
        *size_read = *n;
        return 1;
      },
      &source);
  return DocumentBuilder::Build(parser);
}

}  // namespace mailgauge::yaml
