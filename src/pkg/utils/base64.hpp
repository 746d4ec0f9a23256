#pragma once
// Standard base64: the alphabet A-Z a-z 0-9 + / with "=" padding.

#include <optional>
#include <string>
#include <string_view>

namespace mailgauge::utils {

// The bytes in, or nothing unless in is whole groups of four alphabet bytes with
// one or two "=" only at the very end. The result is reserved up front and never
// grows, so decoding a secret leaves no stray copy of it in freed memory.
std::optional<std::string> DecodeBase64(std::string_view in);

}  // namespace mailgauge::utils
