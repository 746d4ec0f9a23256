#include "internal/server/landpage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "assets/embedded.hpp"
#include "pkg/utils/ascii.hpp"

namespace mailgauge::server {
namespace {

constexpr std::string_view kTemplateName = "landingPage";

// A value the template can print, and which record it lives in.
enum class Field { kCSS, kName, kVersion, kAddress, kText };

struct Node {
  enum class Kind { kText, kField, kLinks } kind;
  std::string text;        // kText
  Field field{};           // kField
  std::vector<Node> body;  // kLinks: the range body, once per link
};

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && utils::IsBlankOrLineBreak(s.front())) s.remove_prefix(1);
  while (!s.empty() && utils::IsBlankOrLineBreak(s.back())) s.remove_suffix(1);
  return s;
}

class Parser {
 public:
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  utils::Result<std::vector<Node>> Parse() {
    std::vector<std::vector<Node>> stack(1);
    size_t pos = 0;
    bool trimNext = false;  // the previous action ended in " -}}"
    while (pos < text_.size()) {
      const size_t open = text_.find("{{", pos);
      std::string_view lit = text_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      if (trimNext) {
        while (!lit.empty() && utils::IsBlankOrLineBreak(lit.front())) lit.remove_prefix(1);
      }
      if (open == std::string_view::npos) {
        addText(stack.back(), lit);
        break;
      }
      const size_t close = text_.find("}}", open + 2);
      if (close == std::string_view::npos) return fail(open, "unclosed action");
      std::string_view inner = text_.substr(open + 2, close - open - 2);
      // Trim markers need white space beside the dash, so "{{-3}}" stays a number.
      if (inner.size() >= 2 && inner[0] == '-' && utils::IsBlankOrLineBreak(inner[1])) {
        while (!lit.empty() && utils::IsBlankOrLineBreak(lit.back())) lit.remove_suffix(1);
        inner.remove_prefix(1);
      }
      trimNext = inner.size() >= 2 && inner.back() == '-' && utils::IsBlankOrLineBreak(inner[inner.size() - 2]);
      if (trimNext) inner.remove_suffix(1);
      addText(stack.back(), lit);
      pos = close + 2;

      inner = trimSpace(inner);
      if (inner.starts_with("/*") && inner.ends_with("*/") && inner.size() >= 4) continue;
      if (inner == "end") {
        if (stack.size() == 1) return fail(open, "unexpected {{end}}");
        Node range{Node::Kind::kLinks, {}, {}, std::move(stack.back())};
        stack.pop_back();
        stack.back().push_back(std::move(range));
        continue;
      }
      const bool inRange = stack.size() > 1;
      if (inner.starts_with("range") && inner.size() > 5 && utils::IsBlankOrLineBreak(inner[5])) {
        const std::string_view arg = trimSpace(inner.substr(5));
        if (inRange || arg != ".Links") {
          return fail(open, fmt::format("range can't iterate over {}", arg));
        }
        stack.emplace_back();
        continue;
      }
      if (inner.size() > 1 && inner[0] == '.') {
        auto field = lookup(inner.substr(1), inRange);
        if (!field) return fail(open, field.error().Text());
        stack.back().push_back(Node{Node::Kind::kField, {}, *field, {}});
        continue;
      }
      return fail(open, fmt::format("unsupported action {{{{{}}}}}", inner));
    }
    if (stack.size() > 1) return fail(text_.size(), "unexpected EOF");
    return std::move(stack.front());
  }

 private:
  static void addText(std::vector<Node>& out, std::string_view lit) {
    if (!lit.empty()) out.push_back(Node{Node::Kind::kText, std::string(lit), {}, {}});
  }

  static utils::Result<Field> lookup(std::string_view name, bool inRange) {
    if (inRange) {
      if (name == "Address") return Field::kAddress;
      if (name == "Text") return Field::kText;
      return utils::Error(fmt::format("can't evaluate field {} in type server.LandingPageLinks", name));
    }
    if (name == "CSS") return Field::kCSS;
    if (name == "Name") return Field::kName;
    if (name == "Version") return Field::kVersion;
    if (name == "Links") return utils::Error("can't print .Links: use {{range .Links}}");
    return utils::Error(fmt::format("can't evaluate field {} in type server.LandingPageConfig", name));
  }

  utils::Error fail(size_t at, std::string_view what) const {
    const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    return utils::Error(fmt::format("template: {}:{}: {}", name_, line, what));
  }

  std::string_view name_;
  std::string_view text_;
};

void execute(const std::vector<Node>& nodes, const LandingPageConfig& data, const LandingPageLinks* link,
             std::string& out) {
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Node::Kind::kText:
        out += n.text;
        break;
      case Node::Kind::kField:
        switch (n.field) {
          case Field::kCSS:
            out += data.CSS;
            break;
          case Field::kName:
            out += data.Name;
            break;
          case Field::kVersion:
            out += data.Version;
            break;
          case Field::kAddress:
            out += link->Address;
            break;
          case Field::kText:
            out += link->Text;
            break;
        }
        break;
      case Node::Kind::kLinks:
        for (const auto& l : data.Links) execute(n.body, data, &l, out);
        break;
    }
  }
}

}  // namespace

namespace detail {
utils::Result<std::string> RenderTemplate(std::string_view name, std::string_view text, const LandingPageConfig& data) {
  auto nodes = Parser(name, text).Parse();
  if (!nodes) return nodes.error();
  std::string out;
  out.reserve(text.size() + data.CSS.size() + 256);
  execute(*nodes, data, nullptr, out);
  return out;
}
}  // namespace detail

utils::Result<LandingPageHandler> NewLandingPage(std::string_view css, std::string_view name,
                                                 std::vector<LandingPageLinks> links, std::string_view version) {
  LandingPageConfig data{std::string(css.empty() ? assets::kLandingPageStyle : css), std::string(name),
                         std::move(links), std::string(version)};
  auto page = detail::RenderTemplate(kTemplateName, assets::kLandingPageTemplate, data);
  if (!page) return page.error();
  return LandingPageHandler(std::move(page).value());
}

void LandingPageHandler::ServeHTTP(web::ResponseWriter& w, const web::Request& r) const {
  if (r.path != "/") {
    web::NotFound(w, r);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=UTF-8");
  (void)w.Write(landingPage_);
}

}  // namespace mailgauge::server
