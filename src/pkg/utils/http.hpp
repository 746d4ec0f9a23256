#pragma once
// Checks on URIs given by operators.

#include <string_view>

#include "pkg/utils/error.hpp"

namespace mailgauge::utils {

// Accepts an absolute http or https URI (scheme in any letter case). Fails with
// "invalid URI format: parse \"<uri>\": <why>" when the text is no HTTP request target
// (control characters, no scheme and no leading "/", a bad host, port or escape),
// and with "unsupported scheme: <scheme>" (lower-cased; empty for a bare path) otherwise.
// Thread-safe.
Status ValidateURI(std::string_view uri);

}  // namespace mailgauge::utils
