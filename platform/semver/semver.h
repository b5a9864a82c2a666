// Semantic versions written with a leading "v": "v1.2.3", "v1.2.3-rc.1+build.5". The shorthands
// "v1" and "v1.2" stand for "v1.0.0" and "v1.2.0" (without prerelease or build parts).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace semver {

struct Version {
  std::string major, minor, patch;  // decimal digits, no leading zeros
  std::string prerelease;           // "" or "-" followed by the identifiers
  std::string build;                // "" or "+" followed by the identifiers
};

// The parts of v; nullopt when v is not a valid version.
std::optional<Version> Parse(std::string_view v);
bool IsValid(std::string_view v);
// "v1.2.3" plus the prerelease part, the build part dropped and shorthands expanded; "" when v
// is invalid.
std::string Canonical(std::string_view v);
// "v1.2" for "v1.2.3-pre"; "v1.0" for "v1"; "" when v is invalid.
std::string MajorMinor(std::string_view v);
// "v1" for "v1.2.3"; "" when v is invalid.
std::string Major(std::string_view v);
// -1, 0 or +1 by version precedence (build parts ignored). An invalid version is less than
// every valid one and equal to every other invalid one.
int Compare(std::string_view a, std::string_view b);

}  // namespace semver
