#pragma once
// Internals of the option parser shared by its files: the option record and the
// pieces that tests reach.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.hpp"
#include "platform/flags/flags.hpp"

namespace mailgauge::flags {

// One declared option and its value. Owned by its Parser; the value fields are
// written only while parsing.
struct Parser::Option {
  Declaration Decl;
  flags::Kind Kind = Kind::kText;
  std::string Text;
  bool Flag = false;
  utils::Duration Duration{0};
  int64_t Integer = 0;

  bool TakesValue() const { return Kind != Kind::kFlag; }
};

namespace detail {

using Options = std::vector<const Parser::Option*>;

// The last element of the path, as the help and error lines name the program.
std::string ProgramName(std::string_view arg0);

// COLUMNS when it holds an integer, else the terminal width (0: none), else 80.
int64_t OutputWidth(const Environment& env, int terminal_width);

// The help listing of the visible options, laid out for width columns.
std::string HelpText(std::string_view prog, const Options& options, int64_t width);
// Breaks text at spaces into lines of at most room characters; a word longer than
// room stands alone on its line. Line breaks in text are kept.
std::vector<std::string> Wrap(std::string_view text, int64_t room);

// A troff manual page of section 1.
std::string ManPage(std::string_view prog, const Options& options);

// Completion scripts that call the program with --completion-bash and the words typed.
std::string BashScript(std::string_view prog);
std::string ZshScript(std::string_view prog);
// Candidates for the last of words (the one being typed; the others come before it).
std::vector<std::string> Candidates(const Options& options, const std::vector<std::string>& words);

// Value parsers; their errors name the rejected text.
utils::Result<int64_t> ParseInteger(std::string_view text);
utils::Result<bool> ParseBool(std::string_view text);

// An arguments file read whole: one entry per line that does not begin with "#".
struct ArgsFile {
  dev_t Dev = 0;
  ino_t Ino = 0;
  std::vector<std::string> Lines;
};
inline constexpr size_t kMaxArgsLine = 64 * 1024;
// Bounds what a file such as /dev/urandom can make us hold.
inline constexpr size_t kMaxArgsFile = 16 * 1024 * 1024;

// Opens, identifies and reads the file. Errors are the complete messages
// ("failed to open arguments file ...", "failed to read arguments from ...").
// check is called with the file's identity (lines still empty) before anything is
// read, so a file that is already being expanded can be refused; its error is returned.
utils::Result<ArgsFile> ReadArgsFile(const std::string& name,
                                     const std::function<utils::Status(const ArgsFile&)>& check);

}  // namespace detail
}  // namespace mailgauge::flags
