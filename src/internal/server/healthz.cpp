#include "internal/server/healthz.hpp"

#include <string>

#include "pkg/logger/logger.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::server {
namespace {

// Appends s as a JSON string body, escaped so the reply is also safe to embed
// in HTML: <, > and & as \u003c, \u003e, \u0026, and the JavaScript line
// separators U+2028 and U+2029. Bytes that are not UTF-8 become U+FFFD.
void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = utils::DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

// {"status":"ok","message":"<name> is running normally."} and a newline. Building
// it cannot fail, so the handler has no encoding-error branch.
std::string healthzBody(std::string_view name) {
  std::string body = R"({"status":"ok","message":")";
  appendJsonString(body, std::string(name) + " is running normally.");
  body += "\"}\n";
  return body;
}

}  // namespace

void ServeHealthz(std::string_view name, web::ResponseWriter& w, const web::Request& r) {
  const std::string body = healthzBody(name);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (auto written = w.Write(body); !written) {
    logger::WithFields({{"method", r.Method}, {"path", r.Path}, {"error", written.error()}})
        .Error("Failed to write healthz response to client");
  }
}

}  // namespace mailgauge::server
