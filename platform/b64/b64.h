// Standard Base64 with padding; decoding is strict (alphabet, padding, no stray bits).
#pragma once

#include <string>
#include <string_view>

#include "platform/errs/errs.h"

namespace b64 {

std::string Encode(std::string_view data);
// Fails with "illegal base64 data at input byte N" on anything but canonical padded Base64.
errs::Result<std::string> Decode(std::string_view text);
// Length of the encoding of n bytes.
size_t EncodedLen(size_t n);

}  // namespace b64
