#include "platform/flags/flags.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <stdexcept>

#include "platform/flags/option.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::flags {
namespace {

using Option = Parser::Option;

// The parser's own options, first in every listing.
constexpr const char* kHelp = "help";
constexpr const char* kHelpLong = "help-long";
constexpr const char* kHelpMan = "help-man";
constexpr const char* kCompletionBash = "completion-bash";
constexpr const char* kScriptBash = "completion-script-bash";
constexpr const char* kScriptZsh = "completion-script-zsh";

// The arguments files an argument came from, innermost first; shared by every
// argument of one file.
struct FileLink {
  dev_t dev;
  ino_t ino;
  std::string name;
  std::shared_ptr<const FileLink> parent;
};
using Chain = std::shared_ptr<const FileLink>;

struct Arg {
  std::string text;
  Chain chain;
};

// One option as it occurred on the command line.
struct Occurrence {
  Option* option;
  std::string value;  // for options that take one
  bool negated = false;
};

bool isOption(std::string_view arg) { return !arg.empty() && arg.front() == '-'; }

// Reads the arguments left to right, expanding "@" files in place, and records the
// occurrences up to the first reading error.
class Reader {
 public:
  Reader(const std::vector<Option*>& options, const std::vector<std::string>& args) : options_(options) {
    for (size_t i = 1; i < args.size(); ++i) queue_.push_back({args[i], nullptr});
  }

  void Run() {
    while (!error_) {
      auto arg = next();
      if (!arg) break;
      if (!positional_ && arg->text == "--") {
        positional_ = true;
        continue;
      }
      if (positional_ || !isOption(arg->text)) {
        fail("unexpected " + arg->text);
      } else if (arg->text.rfind("--", 0) == 0) {
        readLong(arg->text);
      } else {
        readShort(arg->text);
      }
    }
  }

  const std::vector<Occurrence>& Occurrences() const { return occurrences_; }
  const std::optional<utils::Error>& Error() const { return error_; }
  // The words that followed --completion-bash, when it occurred.
  const std::optional<std::vector<std::string>>& CompletionWords() const { return completion_words_; }

 private:
  // The next argument with "@" files expanded, or nothing at the end or on an error.
  std::optional<Arg> next() {
    while (!queue_.empty()) {
      Arg arg = std::move(queue_.front());
      queue_.pop_front();
      if (positional_ || arg.text.empty() || arg.text.front() != '@') return arg;
      if (!expand(arg)) return std::nullopt;
    }
    return std::nullopt;
  }

  bool expand(const Arg& arg) {
    const std::string name = arg.text.substr(1);
    if (name.empty()) return fail("expected @ file to expand arguments from");
    // Files that name each other several times multiply without a cycle; bound them.
    if (++expansions_ > kMaxExpansions) {
      return fail("failed to read arguments from " + utils::Quote(name) + ": more than " +
                  std::to_string(kMaxExpansions) + " arguments files expanded");
    }
    auto file = detail::ReadArgsFile(name, [&](const detail::ArgsFile& f) -> utils::Status {
      for (const FileLink* l = arg.chain.get(); l != nullptr; l = l->parent.get()) {
        if (l->dev == f.dev && l->ino == f.ino) return cycleError(arg.chain, name);
      }
      return utils::Ok();
    });
    if (!file) return fail(file.error());
    auto chain = std::make_shared<const FileLink>(FileLink{file->dev, file->ino, name, arg.chain});
    for (auto it = file->lines.rbegin(); it != file->lines.rend(); ++it) {
      queue_.push_front({std::move(*it), chain});
    }
    return true;
  }

  static utils::Error cycleError(const Chain& chain, const std::string& name) {
    std::vector<std::string> names{name};
    for (const FileLink* l = chain.get(); l != nullptr; l = l->parent.get()) names.push_back(l->name);
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!path.empty()) path += " -> ";
      path += utils::Quote(*it);
    }
    return utils::Error("failed to read arguments from " + utils::Quote(name) +
                        ": arguments files form a cycle: " + path);
  }

  void readLong(const std::string& text) {
    const std::string body = text.substr(2);
    const size_t eq = body.find('=');
    const std::string name = body.substr(0, eq);
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = body.substr(eq + 1);
    const std::string written = "--" + name;

    Option* o = byName(name);
    bool negated = false;
    if (o == nullptr && name.rfind("no-", 0) == 0) {
      o = byName(name.substr(3));
      negated = o != nullptr;
    }
    if (o == nullptr || (negated && o->TakesValue())) {
      fail("unknown long flag '" + written + "'");
      return;
    }
    if (!o->TakesValue()) {
      record({o, "", negated});
      // A flag takes no value: what follows "=" is read as a positional argument.
      if (attached) fail("unexpected " + *attached);
      return;
    }
    if (attached) {
      record({o, *attached, false});
    } else {
      takeNext(o, written);
    }
  }

  void readShort(const std::string& text) {
    if (text.size() == 1) {
      fail("unknown short flag '-'");
      return;
    }
    size_t i = 1;
    while (i < text.size()) {
      char32_t cp = 0;
      size_t len = utils::DecodeUtf8(text, i, cp);
      if (len == 0) len = 1;
      const std::string letter = text.substr(i, len);
      i += len;
      Option* o = len == 1 ? byLetter(letter[0]) : nullptr;
      if (o == nullptr) {
        fail("unknown short flag '-" + letter + "'");
        return;
      }
      if (!o->TakesValue()) {
        record({o, "", false});
        continue;
      }
      // No "=" separator after a letter: -s=x attaches "=x".
      if (i < text.size()) {
        record({o, text.substr(i), false});
      } else {
        takeNext(o, "-" + letter);
      }
      return;
    }
  }

  void takeNext(Option* o, const std::string& written) {
    auto value = next();
    if (error_) return;
    if (!value || isOption(value->text)) {
      fail("expected argument for flag '" + written + "'");
      return;
    }
    record({o, std::move(value->text), false});
  }

  void record(Occurrence occ) {
    if (occ.option->decl.name == kCompletionBash && !completion_words_) {
      completion_words_.emplace();
      for (const auto& a : queue_) completion_words_->push_back(a.text);
    }
    occurrences_.push_back(std::move(occ));
  }

  bool fail(std::string message) { return fail(utils::Error(std::move(message))); }
  bool fail(utils::Error error) {
    if (!error_) error_ = std::move(error);
    return false;
  }

  Option* byName(std::string_view name) const {
    for (auto* o : options_) {
      if (o->decl.name == name) return o;
    }
    return nullptr;
  }

  Option* byLetter(char letter) const {
    for (auto* o : options_) {
      if (o->decl.short_letter != 0 && o->decl.short_letter == letter) return o;
    }
    return nullptr;
  }

  const std::vector<Option*>& options_;
  std::deque<Arg> queue_;
  static constexpr int kMaxExpansions = 1000;
  int expansions_ = 0;
  bool positional_ = false;  // after "--"
  std::vector<Occurrence> occurrences_;
  std::optional<utils::Error> error_;
  std::optional<std::vector<std::string>> completion_words_;
};

utils::Status assign(Option& o, const std::string& value, bool negated) {
  switch (o.kind) {
    case Kind::kText:
      o.text = value;
      return utils::Ok();
    case Kind::kFlag: {
      if (negated) {
        o.flag = false;
        return utils::Ok();
      }
      if (value.empty()) {  // given on the command line
        o.flag = true;
        return utils::Ok();
      }
      auto b = detail::ParseBool(value);
      if (!b) return b.error();
      o.flag = *b;
      return utils::Ok();
    }
    case Kind::kDuration: {
      auto d = utils::ParseDuration(value);
      if (!d) return d.error();
      o.duration = *d;
      return utils::Ok();
    }
    case Kind::kInteger: {
      auto n = detail::ParseInteger(value);
      if (!n) return n.error();
      o.integer = *n;
      return utils::Ok();
    }
  }
  return utils::Ok();
}

void reset(Option& o) {
  o.text.clear();
  o.flag = false;
  o.duration = utils::Duration{0};
  o.integer = 0;
}

std::string errorLine(const std::string& prog, const utils::Error& e) {
  return prog + ": error: " + e.Text() + ", try --help\n";
}

int terminalWidth(int fd) {
  if (::isatty(fd) == 0) return 0;
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace

Parser::Parser() {
  Flag({.name = kHelp, .help = "Show context-sensitive help (also try --help-long and --help-man)."});
  Flag({.name = kHelpLong, .help = "Generate long help.", .hidden = true});
  Flag({.name = kHelpMan, .help = "Generate a man page.", .hidden = true});
  Flag({.name = kCompletionBash, .help = "Output possible completions for the given args.", .hidden = true});
  Flag({.name = kScriptBash, .help = "Generate completion script for bash.", .hidden = true});
  Flag({.name = kScriptZsh, .help = "Generate completion script for ZSH.", .hidden = true});
}

Parser::~Parser() = default;

Parser::Option& Parser::declare(Declaration d, Kind kind) {
  if (d.name.empty()) throw std::logic_error("flags: an option needs a name");
  for (const auto& o : options_) {
    if (o->decl.name == d.name) throw std::logic_error("flags: option --" + d.name + " declared twice");
    if (d.short_letter != 0 && o->decl.short_letter == d.short_letter) {
      throw std::logic_error("flags: short letter -" + std::string(1, d.short_letter) + " declared twice");
    }
  }
  auto o = std::make_unique<Option>();
  o->decl = std::move(d);
  o->kind = kind;
  options_.push_back(std::move(o));
  return *options_.back();
}

Value<std::string> Parser::Text(Declaration d) { return Value<std::string>(&declare(std::move(d), Kind::kText).text); }
Value<bool> Parser::Flag(Declaration d) { return Value<bool>(&declare(std::move(d), Kind::kFlag).flag); }
Value<utils::Duration> Parser::Duration(Declaration d) {
  return Value<utils::Duration>(&declare(std::move(d), Kind::kDuration).duration);
}
Value<int64_t> Parser::Integer(Declaration d) { return Value<int64_t>(&declare(std::move(d), Kind::kInteger).integer); }

void Parser::SetShort(std::string_view name, char letter) {
  Option* target = nullptr;
  for (const auto& o : options_) {
    if (o->decl.name == name) target = o.get();
    if (letter != 0 && o->decl.short_letter == letter && o->decl.name != name) {
      throw std::logic_error("flags: short letter -" + std::string(1, letter) + " declared twice");
    }
  }
  if (target == nullptr) throw std::logic_error("flags: no option --" + std::string(name));
  target->decl.short_letter = letter;
}

Outcome Parser::Parse(const std::vector<std::string>& args, const Environment& env) {
  const std::string prog = detail::ProgramName(args.empty() ? std::string_view() : std::string_view(args[0]));
  std::vector<Option*> options;
  for (const auto& o : options_) options.push_back(o.get());
  const detail::Options listing(options.begin(), options.end());

  Reader reader(options, args);
  reader.Run();

  // Defaults first, then the values in command-line order; the first failure counts.
  std::optional<utils::Error> value_error;
  auto note = [&](utils::Status s) {
    if (!s && !value_error) value_error = s.error();
  };
  std::vector<const Option*> seen;
  for (auto* o : options) {
    reset(*o);
    const bool occurred = std::any_of(reader.Occurrences().begin(), reader.Occurrences().end(),
                                      [&](const Occurrence& occ) { return occ.option == o; });
    if (!occurred && o->decl.default_text) note(assign(*o, *o->decl.default_text, false));
  }
  for (const auto& occ : reader.Occurrences()) {
    if (std::find(seen.begin(), seen.end(), occ.option) != seen.end()) {
      note(utils::Error("flag '" + occ.option->decl.name + "' cannot be repeated"));
      continue;
    }
    seen.push_back(occ.option);
    note(assign(*occ.option, occ.option->TakesValue() ? occ.value : std::string(), occ.negated));
  }

  Outcome outcome;
  if (reader.CompletionWords()) {
    outcome.exit = true;
    for (const auto& c : detail::Candidates(listing, *reader.CompletionWords())) outcome.out += c + "\n";
    return outcome;
  }
  for (const auto& occ : reader.Occurrences()) {
    const std::string& name = occ.option->decl.name;
    if (name == kHelpLong) {
      outcome.out = detail::HelpText(prog, listing, detail::OutputWidth(env, env.stdout_width));
    } else if (name == kHelpMan) {
      outcome.out = detail::ManPage(prog, listing);
    } else if (name == kScriptBash) {
      outcome.out = detail::BashScript(prog);
    } else if (name == kScriptZsh) {
      outcome.out = detail::ZshScript(prog);
    } else {
      continue;
    }
    outcome.exit = true;
    return outcome;
  }
  if (reader.Error()) {
    outcome.exit = true;
    outcome.status = 1;
    outcome.err = errorLine(prog, *reader.Error());
    return outcome;
  }
  const bool help = std::any_of(reader.Occurrences().begin(), reader.Occurrences().end(),
                                [](const Occurrence& occ) { return occ.option->decl.name == kHelp; });
  if (help) {
    outcome.exit = true;
    outcome.err = detail::HelpText(prog, listing, detail::OutputWidth(env, env.stderr_width));
    return outcome;
  }
  if (value_error) {
    outcome.exit = true;
    outcome.status = 1;
    outcome.err = errorLine(prog, *value_error);
  }
  return outcome;
}

Environment Environment::FromProcess() {
  Environment env;
  if (const char* c = std::getenv("COLUMNS"); c != nullptr) env.columns = c;
  env.stdout_width = terminalWidth(STDOUT_FILENO);
  env.stderr_width = terminalWidth(STDERR_FILENO);
  return env;
}

}  // namespace mailgauge::flags
