/*
 * Turns an argument vector into option values and a description of what to print, in two stages.
 * Reader first walks a queue of arguments, splicing arguments files into it, and records which
 * options occurred without touching their values. Parser::Parse then resets the options, assigns
 * defaults and recorded values, and picks one result in a fixed order: completion, the generated
 * texts, a reading error, --help, a value error, or plain success. Options must be declared before
 * that, and the Value handles returned then point into the records that Parse writes.
 */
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
  // Device and inode identify the file, so a symbolic link or a second path to it is still
  // recognised; Name serves the messages.
  dev_t Dev;
  ino_t Ino;
  std::string Name;
  std::shared_ptr<const FileLink> Parent;
};
using Chain = std::shared_ptr<const FileLink>;

struct Arg {
  std::string Text;
  flags::Chain Chain;
};

// One option as it occurred on the command line.
struct Occurrence {
  flags::Option* Option;
  std::string Value;  // for options that take one
  bool Negated = false;
};

// A lone "-" counts as an option too, and so does "-5": takeNext refuses "--count -5", while
// "--count=-5" passes.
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
      // Only the first "--" is swallowed. What follows it is positional, and positionals are
      // refused, so "--" passes without an error only as the last argument.
      if (!positional_ && arg->Text == "--") {
        positional_ = true;
        continue;
      }
      if (positional_ || !isOption(arg->Text)) {
        fail("unexpected " + arg->Text);
      } else if (arg->Text.rfind("--", 0) == 0) {
        readLong(arg->Text);
      } else {
        readShort(arg->Text);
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
      // takeNext reads through here as well, so in "--name @list" the value is the first argument
      // that list yields, whereas "--name=@list" keeps the literal text.
      if (positional_ || arg.Text.empty() || arg.Text.front() != '@') return arg;
      if (!expand(arg)) return std::nullopt;
    }
    return std::nullopt;
  }

  bool expand(const Arg& arg) {
    const std::string name = arg.Text.substr(1);
    if (name.empty()) return fail("expected @ file to expand arguments from");
    // Files that name each other several times multiply without a cycle; bound them.
    if (++expansions_ > kMaxExpansions) {
      return fail("failed to read arguments from " + utils::Quote(name) + ": more than " +
                  std::to_string(kMaxExpansions) + " arguments files expanded");
    }
    auto file = detail::ReadArgsFile(name, [&](const detail::ArgsFile& f) -> utils::Status {
      // Only the files that led to this argument are compared, so naming one file twice side by
      // side is allowed.
      for (const FileLink* l = arg.Chain.get(); l != nullptr; l = l->Parent.get()) {
        if (l->Dev == f.Dev && l->Ino == f.Ino) return cycleError(arg.Chain, name);
      }
      return utils::Ok();
    });
    if (!file) return fail(file.error());
    auto chain = std::make_shared<const FileLink>(FileLink{file->Dev, file->Ino, name, arg.Chain});
    // Pushed to the front in reverse, so lines A and B come out as A, B, ahead of the arguments
    // still waiting.
    for (auto it = file->Lines.rbegin(); it != file->Lines.rend(); ++it) {
      queue_.push_front({std::move(*it), chain});
    }
    return true;
  }

  static utils::Error cycleError(const Chain& chain, const std::string& name) {
    std::vector<std::string> names{name};
    for (const FileLink* l = chain.get(); l != nullptr; l = l->Parent.get()) names.push_back(l->Name);
    std::string path;
    // The names were gathered innermost first. If main names a, a names b and b names a, they are
    // a, b, a, main and print as main -> a -> b -> a.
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
    // The split is at the first "=", so --x=a=b attaches "a=b". An empty attachment, as in --x=,
    // is a value in itself and leaves the next argument alone.
    if (eq != std::string::npos) attached = body.substr(eq + 1);
    const std::string written = "--" + name;

    Option* o = byName(name);
    bool negated = false;
    // The exact name was tried first, so an option declared as no-x wins over the negation of x.
    if (o == nullptr && name.rfind("no-", 0) == 0) {
      o = byName(name.substr(3));
      negated = o != nullptr;
    }
    if (o == nullptr || (negated && o->TakesValue())) {
      fail("unknown long flag '" + written + "'");
      return;
    }
    if (!o->TakesValue()) {
      // Recorded before the failure below, so --help-long=x still prints the long help.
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
      // With a flag v and a value option n, -vn5 records v, then n with "5"; the value ends the
      // group.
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
    if (!value || isOption(value->Text)) {
      fail("expected argument for flag '" + written + "'");
      return;
    }
    record({o, std::move(value->Text), false});
  }

  void record(Occurrence occ) {
    // The words are copied, not taken, since reading goes on through the same queue. They are the
    // arguments waiting at this point, with "@" words among them not yet expanded.
    if (occ.Option->Decl.Name == kCompletionBash && !completion_words_) {
      completion_words_.emplace();
      for (const auto& a : queue_) completion_words_->push_back(a.Text);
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
      if (o->Decl.Name == name) return o;
    }
    return nullptr;
  }

  Option* byLetter(char letter) const {
    for (auto* o : options_) {
      // Zero marks an option without a letter. Without the first test, a NUL byte from an
      // arguments file would match such an option.
      if (o->Decl.ShortLetter != 0 && o->Decl.ShortLetter == letter) return o;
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

// Writes the field that belongs to the option's kind, for defaults and given values alike. When
// the text is rejected, the field keeps what reset left there.
utils::Status assign(Option& o, const std::string& value, bool negated) {
  switch (o.Kind) {
    case Kind::kText:
      o.Text = value;
      return utils::Ok();
    case Kind::kFlag: {
      if (negated) {
        o.Flag = false;
        return utils::Ok();
      }
      if (value.empty()) {  // given on the command line
        o.Flag = true;
        return utils::Ok();
      }
      auto b = detail::ParseBool(value);
      if (!b) return b.error();
      o.Flag = *b;
      return utils::Ok();
    }
    case Kind::kDuration: {
      auto d = utils::ParseDuration(value);
      if (!d) return d.error();
      o.Duration = *d;
      return utils::Ok();
    }
    case Kind::kInteger: {
      auto n = detail::ParseInteger(value);
      if (!n) return n.error();
      o.Integer = *n;
      return utils::Ok();
    }
  }
  return utils::Ok();
}

// Clears all four fields whatever the kind, so nothing from an earlier Parse survives.
void reset(Option& o) {
  o.Text.clear();
  o.Flag = false;
  o.Duration = utils::Duration{0};
  o.Integer = 0;
}

std::string errorLine(const std::string& prog, const utils::Error& e) {
  return prog + ": error: " + e.Text() + ", try --help\n";
}

int terminalWidth(int fd) {
  // With 0, as for a pipe or a file, OutputWidth falls back to 80 unless COLUMNS decides.
  if (::isatty(fd) == 0) return 0;
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace

// These come before the owner's declarations, so an owner who reuses one of the names gets the
// duplicate error. The handles are dropped because Parse recognises these options by name.
Parser::Parser() {
  Flag({.Name = kHelp, .Help = "Show context-sensitive help (also try --help-long and --help-man)."});
  Flag({.Name = kHelpLong, .Help = "Generate long help.", .Hidden = true});
  Flag({.Name = kHelpMan, .Help = "Generate a man page.", .Hidden = true});
  Flag({.Name = kCompletionBash, .Help = "Output possible completions for the given args.", .Hidden = true});
  Flag({.Name = kScriptBash, .Help = "Generate completion script for bash.", .Hidden = true});
  Flag({.Name = kScriptZsh, .Help = "Generate completion script for ZSH.", .Hidden = true});
}

// Defined here, where Option is a complete type, as destroying the unique_ptr elements requires.
Parser::~Parser() = default;

Parser::Option& Parser::declare(Declaration d, Kind kind) {
  if (d.Name.empty()) throw std::logic_error("flags: an option needs a name");
  for (const auto& o : options_) {
    if (o->Decl.Name == d.Name) throw std::logic_error("flags: option --" + d.Name + " declared twice");
    if (d.ShortLetter != 0 && o->Decl.ShortLetter == d.ShortLetter) {
      throw std::logic_error("flags: short letter -" + std::string(1, d.ShortLetter) + " declared twice");
    }
  }
  // Each option has its own allocation, because Value handles point into it and must stay valid
  // while the vector grows.
  auto o = std::make_unique<Option>();
  o->Decl = std::move(d);
  o->Kind = kind;
  options_.push_back(std::move(o));
  return *options_.back();
}

Value<std::string> Parser::Text(Declaration d) { return Value<std::string>(&declare(std::move(d), Kind::kText).Text); }
Value<bool> Parser::Flag(Declaration d) { return Value<bool>(&declare(std::move(d), Kind::kFlag).Flag); }
Value<utils::Duration> Parser::Duration(Declaration d) {
  return Value<utils::Duration>(&declare(std::move(d), Kind::kDuration).Duration);
}
Value<int64_t> Parser::Integer(Declaration d) { return Value<int64_t>(&declare(std::move(d), Kind::kInteger).Integer); }

void Parser::SetShort(std::string_view name, char letter) {
  Option* target = nullptr;
  for (const auto& o : options_) {
    // Nothing is changed until both checks have passed. Giving an option the letter it already has
    // is fine, and 0 removes its letter.
    if (o->Decl.Name == name) target = o.get();
    if (letter != 0 && o->Decl.ShortLetter == letter && o->Decl.Name != name) {
      throw std::logic_error("flags: short letter -" + std::string(1, letter) + " declared twice");
    }
  }
  if (target == nullptr) throw std::logic_error("flags: no option --" + std::string(name));
  target->Decl.ShortLetter = letter;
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
                                      [&](const Occurrence& occ) { return occ.Option == o; });
    // A default is parsed only when the option is absent, so a malformed default goes unreported
    // when a value was given.
    if (!occurred && o->Decl.DefaultText) note(assign(*o, *o->Decl.DefaultText, false));
  }
  for (const auto& occ : reader.Occurrences()) {
    // The first value stands. Turning a flag on and then off, as in --x --no-x, is a repeat too.
    if (std::find(seen.begin(), seen.end(), occ.Option) != seen.end()) {
      note(utils::Error("flag '" + occ.Option->Decl.Name + "' cannot be repeated"));
      continue;
    }
    seen.push_back(occ.Option);
    note(assign(*occ.Option, occ.Option->TakesValue() ? occ.Value : std::string(), occ.Negated));
  }

  Outcome outcome;
  // Completion comes first because a half-typed command line often has errors, which must not hide
  // the candidates.
  if (reader.CompletionWords()) {
    outcome.Exit = true;
    for (const auto& c : detail::Candidates(listing, *reader.CompletionWords())) outcome.Out += c + "\n";
    return outcome;
  }
  // The first of these options in command-line order decides, even when a later argument could not
  // be read.
  for (const auto& occ : reader.Occurrences()) {
    const std::string& name = occ.Option->Decl.Name;
    if (name == kHelpLong) {
      outcome.Out = detail::HelpText(prog, listing, detail::OutputWidth(env, env.StdoutWidth));
    } else if (name == kHelpMan) {
      outcome.Out = detail::ManPage(prog, listing);
    } else if (name == kScriptBash) {
      outcome.Out = detail::BashScript(prog);
    } else if (name == kScriptZsh) {
      outcome.Out = detail::ZshScript(prog);
    } else {
      continue;
    }
    outcome.Exit = true;
    return outcome;
  }
  // A reading error beats --help, so "--help stray" reports stray.
  if (reader.Error()) {
    outcome.Exit = true;
    outcome.Status = 1;
    outcome.Err = errorLine(prog, *reader.Error());
    return outcome;
  }
  // --help beats a value error: a malformed number beside it still shows the help, with status 0.
  const bool help = std::any_of(reader.Occurrences().begin(), reader.Occurrences().end(),
                                [](const Occurrence& occ) { return occ.Option->Decl.Name == kHelp; });
  if (help) {
    outcome.Exit = true;
    outcome.Err = detail::HelpText(prog, listing, detail::OutputWidth(env, env.StderrWidth));
    return outcome;
  }
  if (value_error) {
    outcome.Exit = true;
    outcome.Status = 1;
    outcome.Err = errorLine(prog, *value_error);
  }
  return outcome;
}

Environment Environment::FromProcess() {
  Environment env;
  if (const char* c = std::getenv("COLUMNS"); c != nullptr) env.Columns = c;
  env.StdoutWidth = terminalWidth(STDOUT_FILENO);
  env.StderrWidth = terminalWidth(STDERR_FILENO);
  return env;
}

}  // namespace mailgauge::flags
