// The two diff formats inside a shell-state diff: the map diff over variables and the line diff
// over alias and function texts. Their bytes are stored and hashed, so the layout never changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"

namespace statediff {

inline constexpr int LineDiffVersion = 0;
inline constexpr int MapDiffVersion = 0;

using StrMap = std::map<std::string, std::string>;

// Entries to add or overwrite, then keys to delete. Keys and values never hold a NUL byte.
struct MapDiffType {
  StrMap ToAdd;
  std::vector<std::string> ToRemove;

  // Version 0, the number of added entries, each key and value followed by a NUL, then each
  // removed key followed by a NUL.
  std::string Encode() const;
  // Replaces the record's contents with the decoded diff.
  errs::Error Decode(std::string_view diffBytes);
};

// One step of a line diff: copy Run old lines starting at the 1-based line LineVal, or, when
// LineVal is 0, take the next Run new lines.
struct SingleLineEntry {
  uint64_t LineVal = 0;
  uint64_t Run = 0;
};

struct LineDiffType {
  std::vector<SingleLineEntry> Lines;
  std::vector<std::string> NewData;

  // Replaces the record's contents with the decoded diff.
  errs::Error Decode(std::string_view diffBytes);
};

// A new map: the old one with the diff applied (empty diff bytes give the old map unchanged).
errs::Result<StrMap> ApplyMapDiff(const StrMap& oldMap, std::string_view diffBytes);
// A state's texts travel inside one packet line, so no applied line diff can rightly be larger.
inline constexpr uint64_t MaxLineDiffResult = 32u << 20;

// The new text (empty diff bytes give the old text unchanged). Time and memory are linear in the
// sizes of the old text, the diff and the result; a result above MaxLineDiffResult is refused.
errs::Result<std::string> ApplyLineDiff(std::string_view oldData, std::string_view diffBytes);

}  // namespace statediff
