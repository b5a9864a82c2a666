// Shell states and state diffs decoded from arbitrary bytes, and diffs applied to states. Every
// record that decodes packs to bytes that decode to the same record (and to the same identity
// through JSON), map diffs encode back to themselves, and an applied result is a fixed point of
// the cleaning an empty diff does.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnshell/pkg/binpack/binpack.h"
#include "tarnshell/pkg/packet/shellstate.h"
#include "tarnshell/pkg/shexec/decls.h"
#include "tarnshell/pkg/statediff/statediff.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_shellstate: %s\n", what);
  std::abort();
}

template <class T>
void withoutHash(T& r) {
  r.HashVal.clear();
}

template <class T, errs::Error (T::*Decode)(std::string_view)>
void packRoundTrip(T rec) {
  auto [hash, packed] = rec.EncodeAndHash();
  T again;
  if ((again.*Decode)(packed)) fail("packed record does not decode");
  if (again.HashVal != hash) fail("identity of packed bytes differs");
  T viaJson;
  if (viaJson.UnmarshalJSON(rec.MarshalJSON())) fail("JSON form does not read back");
  if (viaJson.HashVal != hash) fail("identity through JSON differs");
  withoutHash(rec);
  withoutHash(again);
  withoutHash(viaJson);
  if (!(again == rec)) fail("packed record reads back different");
  if (!(viaJson == rec)) fail("JSON record reads back different");
}

size_t lineCount(std::string_view s) { return size_t(std::count(s.begin(), s.end(), '\n')) + 1; }

// A text is unchanged by the line diff that copies all of its lines.
void copyAllIsIdentity(const std::string& text) {
  std::string diff;
  binpack::PutUVarint(diff, 0);
  binpack::PutUVarint(diff, 1);
  binpack::PutUVarint(diff, 1);
  binpack::PutUVarint(diff, lineCount(text));
  auto same = statediff::ApplyLineDiff(text, diff);
  if (!same.ok() || *same != text) fail("copying every line changed the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string baseBytes = in.ConsumeRandomLengthString(size);
  std::string diffBytes = in.ConsumeRemainingBytesAsString();

  packet::ShellState base;
  if (!base.DecodeShellState(baseBytes)) {
    packRoundTrip<packet::ShellState, &packet::ShellState::DecodeShellState>(base);
  } else {
    base = packet::ShellState{};
    base.Version = "5.2";
    base.Cwd = "/home/u";
    static const char kVars[] = "x|PATH=/usr/bin\0|A=1\0bad\0a|ARR=([0]=1)\0";
    base.ShellVars = std::string(kVars, sizeof kVars - 1);
    base.Aliases = "alias ll='ls -l'\nalias la='ls -a'";
    base.Funcs = "f () \n{ \n    echo f\n}";
  }

  // The diff bytes three ways: a whole state diff, a map diff and a line diff.
  packet::ShellStateDiff diff;
  if (!diff.DecodeShellStateDiff(diffBytes)) {
    packRoundTrip<packet::ShellStateDiff, &packet::ShellStateDiff::DecodeShellStateDiff>(diff);
    auto applied = shexec::ApplyShellStateDiff(base, diff);
    if (applied.ok()) {
      packet::ShellStateDiff empty;
      auto again = shexec::ApplyShellStateDiff(*applied, empty);
      if (!again.ok()) fail("an empty diff fails on an applied state");
      if (again->ShellVars != applied->ShellVars || again->Aliases != applied->Aliases ||
          again->Funcs != applied->Funcs || again->Cwd != applied->Cwd) {
        fail("an applied state is not clean");
      }
      copyAllIsIdentity(applied->Aliases);
      copyAllIsIdentity(applied->Funcs);
    }
  }

  statediff::MapDiffType md;
  if (!md.Decode(diffBytes)) {
    statediff::MapDiffType back;
    if (back.Decode(md.Encode())) fail("encoded map diff does not decode");
    if (back.ToAdd != md.ToAdd || back.ToRemove != md.ToRemove) fail("map diff changed in a round trip");
    auto applied = statediff::ApplyMapDiff({{"A", "1"}, {"B", "2"}}, diffBytes);
    if (!applied.ok()) fail("a decodable map diff does not apply");
  }

  auto lines = statediff::ApplyLineDiff(base.Funcs, diffBytes);
  if (lines.ok()) {
    if (lines->size() > statediff::MaxLineDiffResult) fail("line diff result above the bound");
    copyAllIsIdentity(*lines);
  }
  return 0;
}
