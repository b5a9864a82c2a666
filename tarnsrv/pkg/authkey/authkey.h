// The server's auth key, which every local API request and every update-channel client must
// present, and the one comparison both use. Its own package, so that the HTTP API and the
// WebSocket side read it without depending on each other.
#pragma once

#include <string>
#include <string_view>

namespace authkey {

// Set once at start-up before any listener starts, then only read.
void SetGlobalAuthKey(std::string key);
const std::string& GlobalAuthKey();

// Equality of two secrets in time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Whether presented is the server's key (an empty key never is).
bool Matches(std::string_view presented);

}  // namespace authkey
