/*
 * Builds error texts from errno values: SysError joins the operation, the path if there is one,
 * and the reason from ErrnoText.
 */
#include "pkg/utils/error.hpp"

#include <cctype>
#include <cstring>

namespace mailgauge::utils {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The returned pointer is used because GNU strerror_r may leave buf untouched.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Two leading capitals are left as they are.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(errnum);
  return Error(std::move(text));
}

}  // namespace mailgauge::utils
