// Version-4 UUIDs from a cryptographic source, and a parser for the usual written forms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"

namespace uuid {

using Bytes = std::array<uint8_t, 16>;

// A new random (version 4, RFC 4122 variant) UUID in 36-character lowercase form.
std::string NewV4();
// The canonical 36-character lowercase text of 16 bytes.
std::string ToString(const Bytes& b);
// Accepts the 36-character form, the same wrapped in one character on each side (38, as in
// braces), "urn:uuid:" (any case) plus the 36-character form (45), or 32 hexadecimal digits.
errs::Result<Bytes> Parse(std::string_view s);
// True when Parse accepts s.
bool Valid(std::string_view s);
// True for exactly the canonical 36-character lowercase-or-uppercase hyphenated form; for ids
// that become file names.
bool IsCanonical(std::string_view s);

}  // namespace uuid
