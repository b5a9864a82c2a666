// A circular file whose bytes (header and data) come from the input, opened, read and written.
// Reads stay within what the header and the file allow, and every write that succeeds reads back:
// the part of the written bytes inside the kept window is returned at the offsets written.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarnshell/pkg/cirfile/cirfile.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_cirfile: %s\n", what);
  std::abort();
}

const std::string& path() {
  static const std::string p = "/tmp/tarn-fuzz-cirfile-" + std::to_string(::getpid());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Mostly a valid header with fuzzed numbers, so that the work gets past the header check.
  std::string file;
  if (in.ConsumeBool()) {
    int64_t maxSize = in.ConsumeIntegralInRange<int64_t>(-2, 4096);
    int64_t fileOffset = in.ConsumeIntegralInRange<int64_t>(-2, 1 << 20);
    int64_t startPos = in.ConsumeIntegralInRange<int64_t>(-2, 4200);
    int64_t endPos = in.ConsumeIntegralInRange<int64_t>(-2, 4200);
    char line[100];
    std::snprintf(line, sizeof line, "CBUF%02d %19lld %19lld %19lld %19lld\n", 1, (long long)maxSize,
                  (long long)fileOffset, (long long)startPos, (long long)endPos);
    file = line;
    file.resize(255, ' ');
    file += '\n';
    file += in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 5000));
  } else {
    file = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 6000));
  }
  int fd = ::open(path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create the scratch file");
  if (::write(fd, file.data(), file.size()) != ssize_t(file.size())) fail("cannot write the scratch file");
  ::close(fd);

  auto opened = cirfile::OpenCirFile(path());
  if (!opened.ok()) return 0;
  auto f = std::move(opened).value();
  auto so = f->GetStartOffsetAndSize(nullptr);
  if (!so.ok()) return 0;
  auto [start, kept] = *so;
  if (kept < 0 || kept > f->MaxSize) fail("kept size outside the capacity");
  auto all = f->ReadAll(nullptr);
  if (all.ok() && (all->RealOffset != start || int64_t(all->Data.size()) != kept)) {
    fail("ReadAll disagrees with the header");
  }

  while (in.remaining_bytes() > 0) {
    auto info = f->GetStartOffsetAndSize(nullptr);
    if (!info.ok()) return 0;
    int64_t lo = info->first, hi = info->first + info->second;
    int64_t pos = in.ConsumeIntegralInRange<int64_t>(lo > 50 ? lo - 50 : 0, hi + 50);
    std::string bytes = in.ConsumeRandomLengthString(300);
    if (f->WriteAt(nullptr, bytes, pos)) continue;
    auto after = f->GetStartOffsetAndSize(nullptr);
    if (!after.ok()) fail("header unreadable after a successful write");
    int64_t wStart = pos, wEnd = pos + int64_t(bytes.size());
    if (wEnd > after->first && after->first + after->second < wEnd) {
      fail("kept range ends before the written data");
    }
    int64_t from = std::max(wStart, after->first);
    if (from >= wEnd) continue;  // all of it lies before the window: dropped, as designed
    auto back = f->ReadAtWithMax(nullptr, from, wEnd - from);
    if (!back.ok()) fail("read after a successful write fails");
    if (back->RealOffset != from || back->Data != bytes.substr(size_t(from - wStart))) {
      fail("written bytes do not read back");
    }
  }
  return 0;
}
