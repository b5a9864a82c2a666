// SHA-1 digests.
#pragma once

#include <string>
#include <string_view>

namespace sha1 {

// The 20-byte raw digest.
std::string Sum(std::string_view data);
// The digest in lowercase hexadecimal.
std::string Hex(std::string_view data);

}  // namespace sha1
