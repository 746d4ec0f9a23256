/*
 * Builds the help listing and the troff manual page as strings from the option records. Both skip
 * hidden options and spell the others through optionForms, so they agree on names, letters and
 * defaults. HelpText first measures the option column, then wraps each description into the space
 * left of the width it is given, which OutputWidth chooses. Lengths are counted in code points,
 * and the room is signed because a very narrow width makes it negative.
 */
#include <algorithm>
#include <charconv>

#include "platform/flags/option.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::flags::detail {
namespace {

// Option columns this wide or wider are written on a line of their own.
constexpr size_t kWideColumn = 30;

// Appends the lines of one paragraph; one that fits is kept as written.
void wrapParagraph(std::string_view para, int64_t room, std::vector<std::string>& lines) {
  if (static_cast<int64_t>(utils::CountCodePoints(para)) <= room) {
    lines.emplace_back(para);
    return;
  }
  std::string line;
  size_t pos = 0;
  while (pos < para.size()) {
    const size_t sp = para.find(' ', pos);
    const std::string_view word = para.substr(pos, sp == std::string_view::npos ? sp : sp - pos);
    pos = sp == std::string_view::npos ? para.size() : sp + 1;
    if (word.empty()) continue;
    // The first word is taken whatever its length. With room 8, "read all mail" gives "read all"
    // (4 + 1 + 3 = 8) and then "mail".
    if (line.empty()) {
      line = word;
    } else if (static_cast<int64_t>(utils::CountCodePoints(line) + 1 + utils::CountCodePoints(word)) <= room) {
      line += ' ';
      line += word;
    } else {
      lines.push_back(std::move(line));
      line = word;
    }
  }
  // Runs even when line is empty, so each paragraph adds at least one line and HelpText can take
  // the first without a check.
  lines.push_back(std::move(line));
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "-s, --name" or "--name", with "=PLACEHOLDER" for options that take a value.
std::string optionForms(const Parser::Option& o) {
  std::string col;
  if (o.Decl.ShortLetter != 0) {
    col += '-';
    col += o.Decl.ShortLetter;
    col += ", ";
  }
  col += "--" + o.Decl.Name;
  if (o.TakesValue()) {
    col += '=';
    // An integer option limit with letter n reads "-n, --limit=5" with default 5, and "-n,
    // --limit=LIMIT" without one.
    if (!o.Decl.DefaultText) {
      col += upper(o.Decl.Name);
    } else if (o.Kind == Kind::kText) {
      col += utils::Quote(*o.Decl.DefaultText);
    } else {
      col += *o.Decl.DefaultText;
    }
  }
  return col;
}

std::string helpColumn(const Parser::Option& o) {
  std::string col = optionForms(o);
  return o.Decl.ShortLetter != 0 ? col : "    " + col;
}

// troff text: backslashes and dashes escaped, a leading control character defused.
std::string troff(std::string_view s) {
  std::string out;
  // Only the front is checked: line feeds turn into spaces below, so no later character can start
  // a line.
  if (!s.empty() && (s.front() == '.' || s.front() == '\'')) out += "\\&";
  for (const char c : s) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// A quoted macro argument.
std::string troffArg(std::string_view s) {
  std::string out = "\"";
  // Quotes are replaced after troff() has run; the other order would escape the backslash of \(dq
  // again.
  for (const char c : troff(s)) {
    if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string ProgramName(std::string_view arg0) {
  if (arg0.empty()) return ".";
  while (arg0.size() > 1 && arg0.back() == '/') arg0.remove_suffix(1);
  // A path of slashes alone has shrunk to "/" by now; "/usr/bin/tool/" goes on and gives "tool".
  if (arg0 == "/") return "/";
  const auto slash = arg0.rfind('/');
  return std::string(slash == std::string_view::npos ? arg0 : arg0.substr(slash + 1));
}

int64_t OutputWidth(const Environment& env, int terminal_width) {
  if (env.Columns) {
    std::string_view s = *env.Columns;
    // from_chars takes a "-" but no "+"; "+-5" stays no integer.
    if (!s.empty() && s.front() == '+') {
      s.remove_prefix(1);
      if (!s.empty() && s.front() == '-') s = {};
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Clamped so that the room computed from it cannot overflow; beyond these
    // bounds every width lays out the same.
    constexpr int64_t kBound = int64_t{1} << 30;
    // The whole text must be a number: "80x", or one beyond 64 bits, falls through to the terminal
    // width. Zero and negatives count, and make the help wrap at every word.
    if (!s.empty() && ec == std::errc{} && end == s.data() + s.size()) return std::clamp(n, -kBound, kBound);
  }
  return terminal_width > 0 ? terminal_width : 80;
}

std::vector<std::string> Wrap(std::string_view text, int64_t room) {
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    wrapParagraph(text.substr(start, nl == std::string_view::npos ? nl : nl - start), room, lines);
    if (nl == std::string_view::npos) return lines;
    start = nl + 1;
  }
}

std::string HelpText(std::string_view prog, const Options& options, int64_t width) {
  std::vector<std::pair<std::string, const Parser::Option*>> rows;
  size_t w = 0;
  for (const auto* o : options) {
    if (o->Decl.Hidden) continue;
    rows.emplace_back(helpColumn(*o), o);
    const size_t len = utils::CountCodePoints(rows.back().first);
    // Wide columns are left out of w, so one long option does not push all descriptions to the
    // right.
    if (len < kWideColumn) w = std::max(w, len);
  }
  const std::string indent(2 + w + 2, ' ');

  std::string out = "usage: " + std::string(prog) + " [<flags>]\n\nFlags:\n";
  for (const auto& [col, o] : rows) {
    const size_t len = utils::CountCodePoints(col);
    out += "  " + col;
    if (len < w) out.append(w - len, ' ');
    out += "  ";
    if (len >= kWideColumn) out += "\n" + indent;
    // The 4 is the two-space margin plus the two-space gap: width 80 with w 20 leaves 56.
    const auto lines = Wrap(o->Decl.Help, width - static_cast<int64_t>(w) - 4);
    out += lines.front() + "\n";
    for (size_t i = 1; i < lines.size(); ++i) out += indent + lines[i] + "\n";
  }
  out += "\n";
  return out;
}

std::string ManPage(std::string_view prog, const Options& options) {
  std::string out = ".TH " + troffArg(prog) + " \"1\"\n";
  out += ".SH \"NAME\"\n" + troff(prog) + "\n";
  out += ".SH \"SYNOPSIS\"\n.TP\n\\fB" + troff(prog) + " [<flags>]\\fR\n";
  out += ".SH \"DESCRIPTION\"\n";
  out += ".SH \"OPTIONS\"\n";
  for (const auto* o : options) {
    if (o->Decl.Hidden) continue;
    // The .TP macro takes the next line as its tag, so the option must stay on one line, which
    // troff() ensures.
    out += ".TP\n\\fB" + troff(optionForms(*o)) + "\\fR\n";
    out += troff(o->Decl.Help) + "\n";
  }
  return out;
}

}  // namespace mailgauge::flags::detail
