// Small helpers shared by the server and the shell agent: the command key that names a running
// command, home-folder expansion and integer clamping.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errs/errs.h"

namespace base {

// The text of two ids joined by "/": a group (session or screen) id and a command id. It names
// one command while it runs and keys the per-command tables.
class CommandKey {
 public:
  CommandKey() = default;
  explicit CommandKey(std::string s) : s_(std::move(s)) {}

  const std::string& str() const { return s_; }
  std::string String() const { return s_; }
  bool IsEmpty() const { return s_.empty(); }
  // The text before the first "/"; empty when there is no "/".
  std::string GetGroupId() const;
  std::string GetSessionId() const { return GetGroupId(); }
  // The text after the first "/" (further "/" included); empty when there is no "/".
  std::string GetCmdId() const;
  // Both parts; two empty parts when there is no "/".
  std::pair<std::string, std::string> Split() const;
  // Checks that both parts are UUIDs; kind names the key in the messages ("ck" when empty).
  errs::Error Validate(std::string_view kind) const;

  friend bool operator==(const CommandKey&, const CommandKey&) = default;
  friend auto operator<=>(const CommandKey&, const CommandKey&) = default;

 private:
  std::string s_;
};

// "group/cmd"; the empty key when both ids are empty.
CommandKey MakeCommandKey(std::string_view group_id, std::string_view cmd_id);

// "~" and "~/rest" get the home folder ($HOME, "/" when empty) in place of the "~"; a "~/" path is
// cleaned as a path join cleans it. Every other path is returned unchanged.
std::string ExpandHomeDir(std::string_view path);

// Lexical path cleaning: repeated slashes collapsed, "." dropped, ".." resolved against the
// previous element (never above the root of an absolute path), no trailing slash; "" gives ".".
std::string CleanPath(std::string_view p);

// The value clamped to [min_val, max_val].
int BoundInt(int val, int min_val, int max_val);
int64_t BoundInt64(int64_t val, int64_t min_val, int64_t max_val);

// True for a system of "darwin" or "linux" with an architecture of "amd64" or "arm64".
bool ValidGoArch(std::string_view goos, std::string_view goarch);

}  // namespace base

template <>
struct std::hash<base::CommandKey> {
  size_t operator()(const base::CommandKey& ck) const noexcept { return std::hash<std::string>()(ck.str()); }
};
