#include "platform/web/http.hpp"

#include <algorithm>

#include "pkg/utils/ascii.hpp"

namespace mailgauge::web {

namespace {

// "content-type" -> "Content-Type"; names with bytes outside the token set stay as given,
// so nothing a client sent is silently rewritten into something else.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), utils::IsTokenChar)) {
    return out;
  }
  bool up = true;
  for (char& c : out) {
    c = up ? utils::ToUpper(c) : utils::ToLower(c);
    up = c == '-';
  }
  return out;
}

// Matches the fields called name, in any letter case.
auto named(std::string_view name) {
  return [name](const auto& f) { return utils::EqualFold(f.first, name); };
}

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (utils::EqualFold(k, name)) return v;
  }
  return {};
}

std::string Headers::Joined(std::string_view name) const {
  std::string out;
  for (const auto& [k, v] : fields_) {
    if (!utils::EqualFold(k, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return std::any_of(fields_.begin(), fields_.end(), named(name)); }

void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), named(name));
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  // Keep the first field's place so replies list headers in the order they were first set.
  it->second = std::string(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(), named(name)), fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(canonicalName(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), named(name)), fields_.end());
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  // A length set earlier would no longer match the body written here.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, const Request&) { Error(w, "404 page not found", 404); }

}  // namespace mailgauge::web
