#pragma once
// YAML 1.1 configuration files decoded into plain records: keys match exactly,
// unknown keys are ignored, absent keys leave their settings untouched. Scalars
// resolve by YAML 1.1, and messages have one fixed form that log searches can rely
// on ("yaml: line 2: ...", "yaml: unmarshal errors:\n  line 1: cannot unmarshal ...").
//
// libyaml does the parsing; it stays behind this header.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/utils/duration.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::yaml {

inline constexpr size_t kNoNode = static_cast<size_t>(-1);

// One node of a parsed document. Nodes live in their Document and refer to each
// other by index, so deep or aliased trees cost no recursion to build or free.
struct Node {
  enum class Kind { kScalar, kMapping, kSequence, kAlias };
  Kind Kind = Kind::kScalar;
  size_t Line = 0;               // counted from 1
  std::string Tag;               // long form ("tag:yaml.org,2002:int"); empty when none was written
  std::string Value;             // a scalar's text; an alias's anchor name
  bool Implicit = false;         // a plain scalar without a tag: its type comes from its text
  std::vector<size_t> Children;  // a mapping's keys and values in turn; a sequence's items
  size_t Target = kNoNode;       // the node an alias refers to
};

// The first document of a YAML stream. Immutable once parsed; thread-compatible.
class Document {
 public:
  // True when the stream held no document at all (empty, or comments only).
  bool Empty() const { return root_ == kNoNode; }
  const Node& Root() const { return nodes_[root_]; }
  const Node& At(size_t index) const { return nodes_[index]; }

 private:
  friend class DocumentBuilder;
  std::vector<Node> nodes_;
  size_t root_ = kNoNode;
};

// Fills buf with up to size bytes; returns 0 at the end of the input.
using Reader = std::function<utils::Result<size_t>(char* buf, size_t size)>;

// Parses the first document of content; later documents are not looked at.
// Fails with "yaml: line N: <problem>" (the line when known) on a syntax error and
// with "yaml: unknown anchor 'a' referenced" on an alias without its anchor.
utils::Result<Document> Parse(std::string_view content);
// The same over a stream; a read failure comes back as "yaml: input error: <error>".
utils::Result<Document> Parse(const Reader& reader);

// One value a decode could not store, or the problem that stopped the decoding of
// a setting, with the key of that setting.
struct Problem {
  // The setting's keys from the top, joined by dots ("dovecot.timeout"; items of a
  // list add none); empty for the document itself: its root, its keys, its merges.
  std::string Key;
  // A type error: "line 7: cannot unmarshal !!str `soon`", completed by Into. A
  // problem that stopped decoding: its whole message ("yaml: ...").
  std::string Text;
  std::string Into;      // a type error's target type ("int64"); empty otherwise
  bool Stopped = false;  // decoding of the setting stopped here

  // The type error's line as messages print it, or the stopping problem's message.
  std::string Line() const;
};

// The decoder's one message for problems, in the order they were met: the first
// that stopped decoding alone, else "yaml: unmarshal errors:" and each type error
// on a line of its own, indented by two blanks. Ok when there is none.
utils::Status Message(const std::vector<Problem>& problems);

template <class T>
class Schema;

namespace detail {

class Decoder;

// A record being decoded into, seen through its schema.
class Record {
 public:
  virtual ~Record() = default;
  virtual std::string_view TypeName() const = 0;
  // Sets every setting to its zero value, as a null value does.
  virtual void Reset() = 0;
  // Decodes value into the setting under key; false when no setting has that key.
  virtual bool Set(Decoder& decoder, std::string_view key, const Node& value) = 0;
};

// A list of records being decoded into: a sequence, each item a record.
class RecordList {
 public:
  virtual ~RecordList() = default;
  virtual std::string_view TypeName() const = 0;  // "[]T"
  virtual void Clear() = 0;
  // Appends a zero record and returns it, seen through its schema.
  virtual Record& Append() = 0;
};

// Decodes nodes into settings, noting every value that cannot be stored and
// going on. A problem that cannot be gone past (a bad merge, a self-including
// alias, a tag against its text, excessive aliasing) stops the decoding of the
// setting it is met in, and the decoder goes on with the next one. Not
// thread-safe; one per decode.
class Decoder {
 public:
  explicit Decoder(const Document& doc) : doc_(doc) {}

  // Each returns false when the value could not be stored (noted or fatal).
  bool Decode(const Node& n, std::string& out);
  bool Decode(const Node& n, int64_t& out);
  bool Decode(const Node& n, utils::Duration& out);
  bool Decode(const Node& n, bool& out);
  bool Decode(const Node& n, std::vector<std::string>& out);
  bool Decode(const Node& n, Record& out);
  bool Decode(const Node& n, RecordList& out);

  // Every problem met, in order, with the one that stopped decoding outside any
  // setting last.
  std::vector<Problem> Problems() const;
  // Message(Problems()).
  utils::Status Finish() const;

 private:
  template <class Out>
  bool unmarshal(const Node& n, Out& out);
  template <class Out>
  bool alias(const Node& n, Out& out);
  template <class Out>
  bool scalar(const Node& n, Out& out);
  bool mappingStruct(const Node& n, Record& out);
  bool sequence(const Node& n, std::vector<std::string>& out);
  bool sequence(const Node& n, RecordList& out);
  void merge(const Node& n, Record& out);
  void field(Record& out, const std::string& name, const Node& value);
  void terror(const Node& n, std::string_view tag, std::string_view type_name);
  void fail(std::string text);

  const Document& doc_;
  std::vector<Problem> problems_;
  std::string key_;    // of the setting being decoded
  std::string fatal_;  // what stopped decoding, until the setting it stopped is left
  bool failed_ = false;
  std::vector<const Node*> aliases_;  // aliases being expanded, to refuse cycles
  int depth_ = 0;
  int alias_depth_ = 0;
  int64_t decode_count_ = 0;
  int64_t alias_count_ = 0;
};

template <class T>
class BoundRecord final : public Record {
 public:
  BoundRecord(const Schema<T>& schema, T& object) : schema_(schema), object_(object) {}
  std::string_view TypeName() const override { return schema_.TypeName(); }
  void Reset() override { object_ = T{}; }
  bool Set(Decoder& decoder, std::string_view key, const Node& value) override {
    return schema_.set(decoder, key, value, object_);
  }

 private:
  const Schema<T>& schema_;
  T& object_;
};

template <class T>
class BoundRecordList final : public RecordList {
 public:
  BoundRecordList(const Schema<T>& schema, std::vector<T>& items) : schema_(schema), items_(items) {}
  std::string_view TypeName() const override {
    if (type_name_.empty()) type_name_ = "[]" + schema_.TypeName();
    return type_name_;
  }
  void Clear() override {
    items_.clear();
    records_.clear();
  }
  Record& Append() override {
    items_.emplace_back();
    // Records refer to items by index, so a growing vector never leaves one dangling.
    records_.push_back(std::make_unique<Item>(schema_, items_, items_.size() - 1));
    return *records_.back();
  }

 private:
  class Item final : public Record {
   public:
    Item(const Schema<T>& schema, std::vector<T>& items, size_t index)
        : schema_(schema), items_(items), index_(index) {}
    std::string_view TypeName() const override { return schema_.TypeName(); }
    void Reset() override { items_[index_] = T{}; }
    bool Set(Decoder& decoder, std::string_view key, const Node& value) override {
      return schema_.set(decoder, key, value, items_[index_]);
    }

   private:
    const Schema<T>& schema_;
    std::vector<T>& items_;
    size_t index_;
  };
  const Schema<T>& schema_;
  std::vector<T>& items_;
  std::vector<std::unique_ptr<Item>> records_;
  mutable std::string type_name_;
};

}  // namespace detail

// Which YAML keys fill which members of T. Settings may be std::string (text),
// int64_t (integer), utils::Duration, bool, std::vector<std::string> (a sequence
// of texts, replaced as a whole), a nested record with its own schema, a list of
// such records, or std::optional of a setting, which stays unset while its key is
// left out. A member may be one of a base class of T. Immutable once built; safe
// to share between threads.
template <class T>
class Schema {
 public:
  // type_name names T in type errors, for example "exporter.Config".
  explicit Schema(std::string type_name) : type_name_(std::move(type_name)) {}

  template <class M, class C>
  requires std::is_base_of_v<C, T> && requires(detail::Decoder& d, const Node& n, M& m) { d.Decode(n, m); }
  Schema& Field(std::string key, M C::*member) {
    fields_.push_back(
        {std::move(key), [member](detail::Decoder& d, const Node& n, T& obj) { d.Decode(n, obj.*member); }});
    return *this;
  }

  // Set once its key is given, a null value included (which gives the empty value).
  template <class M, class C>
  requires std::is_base_of_v<C, T> && requires(detail::Decoder& d, const Node& n, M& m) { d.Decode(n, m); }
  Schema& Field(std::string key, std::optional<M> C::*member) {
    fields_.push_back({std::move(key), [member](detail::Decoder& d, const Node& n, T& obj) {
                         auto& value = obj.*member;
                         if (!value) value.emplace();
                         d.Decode(n, *value);
                       }});
    return *this;
  }

  template <class M, class C>
  requires std::is_base_of_v<C, T>
  Schema& Field(std::string key, M C::*member, Schema<M> nested) {
    fields_.push_back({std::move(key), [member, nested = std::move(nested)](detail::Decoder& d, const Node& n, T& obj) {
                         detail::BoundRecord<M> rec(nested, obj.*member);
                         d.Decode(n, rec);
                       }});
    return *this;
  }

  // A sequence of records, each decoded with item's schema; replaced as a whole.
  template <class M, class C>
  requires std::is_base_of_v<C, T>
  Schema& Field(std::string key, std::vector<M> C::*member, Schema<M> item) {
    fields_.push_back({std::move(key), [member, item = std::move(item)](detail::Decoder& d, const Node& n, T& obj) {
                         detail::BoundRecordList<M> list(item, obj.*member);
                         d.Decode(n, list);
                       }});
    return *this;
  }

  // The keys in the order the fields were added.
  std::vector<std::string_view> Keys() const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_) out.push_back(f.Key);
    return out;
  }

  const std::string& TypeName() const { return type_name_; }

 private:
  friend class detail::BoundRecord<T>;
  template <class>
  friend class detail::BoundRecordList;
  // Called by the decoder for each key of a mapping; false for a key of no field.
  bool set(detail::Decoder& d, std::string_view key, const Node& value, T& obj) const {
    for (const auto& f : fields_) {
      if (f.Key == key) {
        f.Apply(d, value, obj);
        return true;
      }
    }
    return false;
  }

  struct FieldDef {
    std::string Key;
    std::function<void(detail::Decoder&, const Node&, T&)> Apply;
  };
  std::string type_name_;
  std::vector<FieldDef> fields_;
};

// Decodes doc into out, going on past every problem, and returns them all, each
// with its setting's key (see Problem). out then holds every value that could be
// stored. An empty document (no document at all) changes nothing.
template <class T>
std::vector<Problem> DecodeEach(const Document& doc, const Schema<T>& schema, T& out) {
  if (doc.Empty()) return {};
  detail::Decoder decoder(doc);
  detail::BoundRecord<T> rec(schema, out);
  decoder.Decode(doc.Root(), rec);
  return decoder.Problems();
}

// Decodes doc over out. On any error out keeps its values, so a bad file applies
// nothing; an empty document (no document at all) changes nothing.
template <class T>
utils::Status Decode(const Document& doc, const Schema<T>& schema, T& out) {
  T copy = out;
  if (auto st = Message(DecodeEach(doc, schema, copy)); !st.ok()) return st;
  out = std::move(copy);
  return utils::Ok();
}

// A Decode error on one line, for messages that must stay one line: the decoder
// puts each problem on a line of its own, indented by two spaces.
std::string OneLine(std::string_view decode_error);

}  // namespace mailgauge::yaml
