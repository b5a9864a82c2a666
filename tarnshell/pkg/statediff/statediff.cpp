#include "tarnshell/pkg/statediff/statediff.h"

#include "tarnshell/pkg/binpack/binpack.h"

namespace statediff {

std::string MapDiffType::Encode() const {
  std::string out;
  binpack::PutUVarint(out, MapDiffVersion);
  binpack::PutUVarint(out, ToAdd.size());
  for (const auto& [k, v] : ToAdd) {
    out += k;
    out.push_back('\0');
    out += v;
    out.push_back('\0');
  }
  for (const auto& k : ToRemove) {
    out += k;
    out.push_back('\0');
  }
  return out;
}

errs::Error MapDiffType::Decode(std::string_view diffBytes) {
  ToAdd.clear();
  ToRemove.clear();
  binpack::BytesReader r(diffBytes);
  auto version = binpack::ReadUVarint(r);
  if (!version.ok()) return errs::errorf("invalid diff, cannot read version: %v", version.error());
  if (*version != MapDiffVersion) return errs::errorf("invalid diff, bad version: %d", *version);
  auto mapLen = binpack::ReadUVarint(r);
  if (!mapLen.ok()) return errs::errorf("invalid diff, cannot map length: %v", mapLen.error());
  uint64_t n = *mapLen;
  auto fields = binpack::Split(r.Rest(), '\0');
  // Compared as n > fields/2 so that a huge declared count cannot overflow 2*n.
  if (n > fields.size() / 2) {
    return errs::errorf("invalid diff, not enough fields, maplen:%d fields:%d", n, fields.size());
  }
  for (size_t i = 0; i < n; i++) {
    ToAdd[std::string(fields[2 * i])] = std::string(fields[2 * i + 1]);
  }
  for (size_t i = 2 * n; i < fields.size(); i++) {
    if (!fields[i].empty()) ToRemove.emplace_back(fields[i]);
  }
  return {};
}

errs::Error LineDiffType::Decode(std::string_view diffBytes) {
  Lines.clear();
  NewData.clear();
  binpack::BytesReader r(diffBytes);
  auto version = binpack::ReadUVarint(r);
  if (!version.ok()) return errs::errorf("invalid diff, cannot read version: %v", version.error());
  if (*version != LineDiffVersion) return errs::errorf("invalid diff, bad version: %d", *version);
  auto numLines = binpack::ReadUVarint(r);
  if (!numLines.ok()) {
    return errs::errorf("invalid diff, cannot read lines length: %v", numLines.error());
  }
  // Entries are read one by one: the declared count reserves nothing, and a count larger than
  // the input fails at the first missing entry.
  for (uint64_t i = 0; i < *numLines; i++) {
    auto lineVal = binpack::ReadUVarint(r);
    if (!lineVal.ok())
      return errs::errorf("invalid diff, cannot read line %d: %v", i, lineVal.error());
    auto run = binpack::ReadUVarint(r);
    if (!run.ok()) return errs::errorf("invalid diff, cannot read line-run %d: %v", i, run.error());
    Lines.push_back(SingleLineEntry{*lineVal, *run});
  }
  std::string_view rest = r.Rest();
  if (!rest.empty()) {
    for (auto line : binpack::Split(rest, '\n')) NewData.emplace_back(line);
  }
  return {};
}

errs::Result<StrMap> ApplyMapDiff(const StrMap& oldMap, std::string_view diffBytes) {
  if (diffBytes.empty()) return oldMap;
  MapDiffType diff;
  if (auto err = diff.Decode(diffBytes)) return err;
  StrMap out = oldMap;
  for (auto& [k, v] : diff.ToAdd) out[k] = v;
  for (const auto& k : diff.ToRemove) out.erase(k);
  return out;
}

errs::Result<std::string> ApplyLineDiff(std::string_view oldData, std::string_view diffBytes) {
  if (diffBytes.empty()) return std::string(oldData);
  LineDiffType diff;
  if (auto err = diff.Decode(diffBytes)) return err;
  // Where each old line starts (with one entry past the end), so that a run of old lines is one
  // contiguous stretch of the old text, sized and copied without walking its lines.
  std::vector<size_t> lineStart{0};
  for (size_t i = oldData.find('\n'); i != std::string_view::npos; i = oldData.find('\n', i + 1)) {
    lineStart.push_back(i + 1);
  }
  const uint64_t numOld = lineStart.size();
  lineStart.push_back(oldData.size() + 1);
  auto oldRun = [&](uint64_t first, uint64_t run) {
    size_t from = lineStart[first], to = lineStart[first + run] - 1;
    return oldData.substr(from, to - from);
  };

  // First pass: check every entry and add up the result's size, so that a small diff that
  // repeats large runs is refused before anything is built.
  uint64_t total = 0, pieces = 0;  // bytes and non-empty entries, joined by one newline each
  size_t newPos = 0;
  for (const auto& e : diff.Lines) {
    if (e.Run == 0) continue;
    if (e.LineVal == 0) {
      if (e.Run > diff.NewData.size() - newPos) return errs::New("not enough newdata for diff");
      for (uint64_t i = 0; i < e.Run; i++) total += diff.NewData[newPos + i].size();
      total += e.Run - 1;  // the newlines between them
      newPos += e.Run;
    } else {
      uint64_t first = e.LineVal - 1;
      if (first >= numOld) {
        return errs::errorf("diff index out of bounds %d old-data-len:%d", first, numOld);
      }
      if (e.Run > numOld - first) {
        return errs::errorf("diff index out of bounds %d old-data-len:%d", numOld, numOld);
      }
      total += oldRun(first, e.Run).size();
    }
    pieces++;
    if (total + (pieces - 1) > MaxLineDiffResult) {
      return errs::errorf("line diff result too large: more than %d bytes", MaxLineDiffResult);
    }
  }

  std::string out;
  out.reserve(total + (pieces > 0 ? pieces - 1 : 0));
  bool first = true;
  newPos = 0;
  for (const auto& e : diff.Lines) {
    if (e.Run == 0) continue;
    if (!first) out.push_back('\n');
    first = false;
    if (e.LineVal == 0) {
      for (uint64_t i = 0; i < e.Run; i++) {
        if (i > 0) out.push_back('\n');
        out.append(diff.NewData[newPos++]);
      }
    } else {
      out.append(oldRun(e.LineVal - 1, e.Run));
    }
  }
  return out;
}

}  // namespace statediff
