#include <set>

#include "platform/flags/option.hpp"
#include "pkg/utils/ascii.hpp"

namespace mailgauge::flags::detail {
namespace {

// The program name as a shell word.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The completion function's name: letters, digits and "_" only.
std::string functionName(std::string_view prog) {
  std::string out = "_";
  for (const char c : prog) {
    const bool word = utils::IsLetter(c) || utils::IsDigit(c) || c == '_';
    out += word ? c : '_';
  }
  return out + "_complete";
}

const Parser::Option* byName(const Options& options, std::string_view name) {
  for (const auto* o : options) {
    if (o->Decl.Name == name) return o;
  }
  return nullptr;
}

const Parser::Option* byLetter(const Options& options, char letter) {
  for (const auto* o : options) {
    if (letter != 0 && o->Decl.ShortLetter == letter) return o;
  }
  return nullptr;
}

}  // namespace

std::string BashScript(std::string_view prog) {
  const std::string fn = functionName(prog);
  // The words are passed quoted, so an empty current word still reaches the program;
  // with nothing to offer bash falls back to file names (-o default).
  return "# bash completion for " + std::string(prog) + "; source this file to use it.\n" + fn +
         "() {\n"
         "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "    local IFS=$'\\n'\n"
         "    COMPREPLY=($(compgen -W \"$(\"${COMP_WORDS[0]}\" --completion-bash "
         "\"${COMP_WORDS[@]:1:COMP_CWORD}\" 2>/dev/null)\" -- \"$cur\"))\n"
         "}\n"
         "complete -o default -F " +
         fn + " " + shellQuote(prog) + "\n";
}

std::string ZshScript(std::string_view prog) {
  const std::string fn = functionName(prog);
  return "#compdef " + std::string(prog) + "\n# zsh completion for " + std::string(prog) +
         "; source this file to use it.\n" + fn +
         "() {\n"
         "  local -a candidates\n"
         "  candidates=(\"${(@f)$(\"${words[1]}\" --completion-bash \"${(@)words[2,CURRENT]}\" "
         "2>/dev/null)}\")\n"
         "  candidates=(${candidates:#})\n"
         "  if (( ${#candidates} )); then\n"
         "    compadd -- \"${candidates[@]}\"\n"
         "  else\n"
         "    _files\n"
         "  fi\n"
         "}\n"
         "if (( ! $+functions[compdef] )); then\n"
         "  autoload -Uz compinit && compinit\n"
         "fi\n"
         "compdef " +
         fn + " " + shellQuote(prog) + "\n";
}

std::vector<std::string> Candidates(const Options& options, const std::vector<std::string>& words) {
  const std::string current = words.empty() ? std::string() : words.back();
  const size_t before = words.empty() ? 0 : words.size() - 1;

  // Options already on the line are not offered again: repeating one is an error.
  std::set<const Parser::Option*> used;
  bool awaits_value = false;
  for (size_t i = 0; i < before; ++i) {
    const std::string& w = words[i];
    awaits_value = false;
    if (w == "--") return {};  // only positional arguments follow, and there are none
    if (w.rfind("--", 0) == 0) {
      const std::string name = w.substr(2, w.find('=') == std::string::npos ? std::string::npos : w.find('=') - 2);
      const Parser::Option* o = byName(options, name);
      if (o == nullptr && name.rfind("no-", 0) == 0) o = byName(options, name.substr(3));
      if (o != nullptr) {
        used.insert(o);
        awaits_value = o->TakesValue() && w.find('=') == std::string::npos;
      }
    } else if (w.size() > 1 && w.front() == '-') {
      for (size_t j = 1; j < w.size(); ++j) {
        const Parser::Option* o = byLetter(options, w[j]);
        if (o == nullptr) break;
        used.insert(o);
        if (o->TakesValue()) {
          awaits_value = j + 1 == w.size();
          break;
        }
      }
    }
  }
  // The value of an option: the shell's own completion (file names) serves better.
  if (awaits_value) return {};
  if (!current.empty() && current.front() != '-') return {};
  if (current.find('=') != std::string::npos) return {};

  std::vector<std::string> out;
  for (const auto* o : options) {
    if (o->Decl.Hidden || used.count(o) != 0) continue;
    const std::string form = "--" + o->Decl.Name;
    if (form.rfind(current, 0) == 0) out.push_back(form);
  }
  return out;
}

}  // namespace mailgauge::flags::detail
