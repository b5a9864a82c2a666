/*
 * Splits, builds and checks two-part command keys, and supplies small path, clamping and platform
 * helpers. The key is kept as one string and cut afresh on each call, so GetGroupId, GetCmdId and
 * Validate share the rule in Split. ExpandHomeDir hands a joined path to CleanPath, which works on
 * the text alone and does not look at the file system.
 */
#include "tarnshell/pkg/base/base.h"

#include <cstdlib>
#include <vector>

#include "platform/uuid/uuid.h"

namespace base {

std::string CommandKey::GetGroupId() const { return Split().first; }

std::string CommandKey::GetCmdId() const { return Split().second; }

std::pair<std::string, std::string> CommandKey::Split() const {
  size_t slash = s_.find('/');
  if (slash == std::string::npos) return {"", ""};
  return {s_.substr(0, slash), s_.substr(slash + 1)};
}

errs::Error CommandKey::Validate(std::string_view kind) const {
  std::string k = kind.empty() ? std::string("ck") : std::string(kind);
  if (s_.empty()) return errs::errorf("%s has empty commandkey", k);
  auto [group, cmd] = Split();
  if (group.empty()) return errs::errorf("%s does not have sessionid", k);
  if (!uuid::Valid(group)) return errs::errorf("%s has invalid sessionid '%s'", k, group);
  if (cmd.empty()) return errs::errorf("%s does not have cmdid", k);
  // Split cuts at the first slash, so extra text stays in the second part: "g/c/x" is checked here
  // as "c/x" and fails.
  if (!uuid::Valid(cmd)) return errs::errorf("%s has invalid cmdid '%s'", k, cmd);
  return {};
}

CommandKey MakeCommandKey(std::string_view group_id, std::string_view cmd_id) {
  // With one id present the slash is still written ("g" and "" give "g/"), so Validate can tell
  // which half is missing. A slash inside group_id would move the cut.
  if (group_id.empty() && cmd_id.empty()) return CommandKey();
  std::string s;
  s.reserve(group_id.size() + 1 + cmd_id.size());
  s.append(group_id).append("/").append(cmd_id);
  return CommandKey(std::move(s));
}

// Lexical cleaning, as a path join cleans.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it unless that is itself a kept "..": "a/../../b" gives
      // "../b". At the root of an absolute path it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string ExpandHomeDir(std::string_view path) {
  if (path != "~" && path.substr(0, 2) != "~/") return std::string(path);
  const char* env = std::getenv("HOME");
  std::string home = env ? env : "";
  if (home.empty()) home = "/";
  // A bare "~" returns HOME as it is set, so "/home/u/" keeps its slash, while "~/" is cleaned to
  // "/home/u".
  if (path == "~") return home;
  std::string rest(path.substr(2));
  if (rest.empty()) return CleanPath(home);
  return CleanPath(home + "/" + rest);
}

int BoundInt(int val, int min_val, int max_val) {
  if (val < min_val) return min_val;
  if (val > max_val) return max_val;
  return val;
}

int64_t BoundInt64(int64_t val, int64_t min_val, int64_t max_val) {
  if (val < min_val) return min_val;
  if (val > max_val) return max_val;
  return val;
}

bool ValidGoArch(std::string_view goos, std::string_view goarch) {
  return (goos == "darwin" || goos == "linux") && (goarch == "amd64" || goarch == "arm64");
}

}  // namespace base
