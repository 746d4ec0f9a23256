#pragma once
// A command-line option parser.
//
// Its owner declares the options on it, in the order the help lists them. The
// parser reads long and short options, flag groups, "--" and "@" arguments files,
// then assigns defaults and values; help, completion and the man page come from
// hidden options of its own. It prints nothing and never ends the process: Parse
// returns what to print and the exit status, and the caller acts on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/duration.hpp"

namespace mailgauge::flags {

// What an option holds: any text; on/off; a signed count of nanoseconds; a signed
// 64-bit integer (read as a decimal number, truncated toward zero).
enum class Kind { kText, kFlag, kDuration, kInteger };

// One option as its owner declares it.
struct Declaration {
  std::string Name;                        // long name, used as --name
  std::string Help;                        // one line; wrapped in the help listing
  char ShortLetter = 0;                    // 0: none
  std::optional<std::string> DefaultText;  // parsed like a value given on the command line
  bool Hidden = false;                     // left out of help, man page and completion
};

// A handle on an option's value. The value lives as long as its parser and is
// written only while parsing.
template <class T>
class Value {
 public:
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  friend class Parser;
  explicit Value(T* value) : value_(value) {}
  T* value_;
};

// What the parser needs to know of its surroundings to lay out help text.
struct Environment {
  std::optional<std::string> Columns;  // the COLUMNS variable, when set
  int StdoutWidth = 0;                 // terminal width of standard output; 0 when no terminal
  int StderrWidth = 0;                 // the same for standard error
  static Environment FromProcess();
};

// The result of a parse: either go on, or print out/err and end with status.
struct Outcome {
  bool Exit = false;
  int Status = 0;
  std::string Out;  // for standard output
  std::string Err;  // for standard error
};

// Declarations happen before parsing, from one thread; a Parser is not thread-safe.
// Declaring an option twice (name or short letter) is a programmer error and throws
// std::logic_error. Parse never throws on bad input: every problem is in the Outcome.
class Parser {
 public:
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Value<std::string> Text(Declaration d);
  Value<bool> Flag(Declaration d);
  Value<utils::Duration> Duration(Declaration d);
  Value<int64_t> Integer(Declaration d);

  // Gives the already declared option `name` the short letter.
  void SetShort(std::string_view name, char letter);

  // Reads args (argument zero is the program path) and assigns every value. Can be
  // run again: each run starts from the defaults.
  Outcome Parse(const std::vector<std::string>& args, const Environment& env);

  struct Option;

 private:
  Option& declare(Declaration d, Kind kind);
  std::vector<std::unique_ptr<Option>> options_;  // in declaration order, the parser's own first
};

}  // namespace mailgauge::flags
