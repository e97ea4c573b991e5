#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nuvra {

// Base64 in the standard alphabet with "=" padding, as Go's
// encoding/base64.StdEncoding writes and reads it.
std::string Base64Encode(std::string_view data);

// The bytes of standard padded Base64. Line breaks ("\r", "\n") are skipped,
// as in wrapped Base64 (certificates, keys); any other byte outside the
// alphabet, misplaced padding or a short last group fails with "illegal
// base64 data at input byte N" (N counted after the skipped line breaks).
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

}  // namespace nuvra
