/*
 * Drives a circular file through its public calls and compares the bytes on disk, the reported
 * offsets and the exact error texts with values worked out independently here. Small helpers write
 * and read raw files and build the 256-byte header by hand, so a mistake in the header code cannot
 * hide itself. Table-driven tests pin single rules, then a plain string model checks long random
 * write sequences. The last part runs threads and a forked process on one file, where each byte is
 * computed from its stream offset, so a reader can judge a read without knowing who wrote it. Lock
 * tests hold a competing lock through a second descriptor.
 */
#include "tarnshell/pkg/cirfile/cirfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

#include <atomic>
#include <barrier>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using cirfile::File;

using testsupport::TempDir;

// Reads without taking the advisory lock, so it works even while a test holds the file
// exclusively. A file that cannot be opened yields an empty string rather than an error.
std::string readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream is closed on return, so the bytes are in place before the
// next open. Strings are written by their length, which lets zero bytes through.
void writeRaw(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Right-aligns a number in 19 columns, the digit count of INT64_MAX: -1 becomes 17 spaces and
// "-1". A 20-character value such as INT64_MIN would make the subtraction wrap, so callers must
// stay within 19 characters.
std::string field(int64_t v) {
  std::string s = std::to_string(v);
  return std::string(19 - s.size(), ' ') + s;
}

// The header as the format lays it out, built independently of the code under test.
std::string header(int64_t maxSize, int64_t fileOffset, int64_t startPos, int64_t endPos, const char* ver = "01") {
  // The line is 7 characters of magic, version and space, four 19-column numbers, three separating
  // spaces and a newline: 7 + 76 + 3 + 1 = 87 bytes, which puts the newline at index 86.
  std::string line = std::string("CBUF") + ver + " " + field(maxSize) + " " + field(fileOffset) + " " +
                     field(startPos) + " " + field(endPos) + "\n";
  // Padding fills indexes 87 to 254 with 168 spaces and a closing newline takes index 255, giving
  // exactly 256 bytes.
  return line + std::string(255 - line.size(), ' ') + "\n";
}

// Throws because gtest's ASSERT macros cannot be used in a function that returns a value; the
// exception still fails the running test. Some tests discard the returned object and only want the
// file.
std::unique_ptr<File> create(const std::string& path, int64_t maxSize) {
  auto r = cirfile::CreateCirFile(path, maxSize);
  if (!r) throw std::runtime_error("create: " + r.error().message());
  return std::move(r).value();
}

// This name hides the system call inside the namespace, which is why the lock helper below spells
// its call ::open.
std::unique_ptr<File> open(const std::string& path) {
  auto r = cirfile::OpenCirFile(path);
  if (!r) throw std::runtime_error("open: " + r.error().message());
  return std::move(r).value();
}

// ---- creation and the header ----

TEST(CirFileCreate, NewFileIsExactlyTheHeader) {
  TempDir td;
  std::string p = td.path("a.ptyout.cf");
  // The expected mode depends on the file-creation mask, so it is fixed first: 0666 with 022
  // removed gives 0644. The mask belongs to the whole process and is put back right after the
  // creation.
  mode_t old = ::umask(022);
  auto f = create(p, 100);
  ::umask(old);
  std::string raw = readRaw(p);
  ASSERT_EQ(raw.size(), 256u);
  // An empty file is stated as start -1 and end 0; the end position alone could not tell it from a
  // file holding one byte at position 0.
  EXPECT_EQ(raw, header(100, 0, -1, 0));
  EXPECT_EQ(raw.substr(0, 7), "CBUF01 ");
  EXPECT_EQ(raw[86], '\n');
  EXPECT_EQ(raw.substr(87, 168), std::string(168, ' '));
  EXPECT_EQ(raw[255], '\n');
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(f->FlockStatus, cirfile::FlockNone);
  // Close-on-exec keeps the descriptor, and any lock held through it, from passing to programs the
  // process starts.
  EXPECT_NE(::fcntl(f->OSFile.get(), F_GETFD) & FD_CLOEXEC, 0);
  // An errs::Error tests true when it holds a failure, so EXPECT_FALSE on one means success here
  // and in the tests below.
  EXPECT_FALSE(f->Close());
  EXPECT_TRUE(f->Close()) << "closing twice must fail";

  auto o = open(p);
  EXPECT_NE(::fcntl(o->OSFile.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(CirFileCreate, Errors) {
  TempDir td;
  std::string existing = td.path("existing");
  writeRaw(existing, "keep me");
  std::string plain = td.path("plain");
  writeRaw(plain, "x");
  // Each case fixes the full message and which sentinel the error matches. The last one asks for a
  // path below a regular file: the system answers "Not a directory", which counts neither as
  // existing nor as missing, so both flags stay false.
  struct Case {
    std::string path;
    int64_t maxSize;
    std::string want;
    bool exist = false, notExist = false;
  } cases[] = {
      {td.path("z0"), 0, "invalid maxsize[0]"},
      {td.path("zneg"), -5, "invalid maxsize[-5]"},
      {existing, 100, "file[" + existing + "] already exists", true},
      {td.path("nodir/x"), 100, "open " + td.path("nodir/x") + ": No such file or directory", false, true},
      {plain + "/x", 100, "cannot stat: stat " + plain + "/x: Not a directory"},
  };
  for (const auto& c : cases) {
    auto r = cirfile::CreateCirFile(c.path, c.maxSize);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(errs::is(r.error(), cirfile::ErrExist), c.exist) << c.want;
    EXPECT_EQ(errs::is(r.error(), cirfile::ErrNotExist), c.notExist) << c.want;
  }
  // A refused creation must leave the old content alone, and a bad size must be rejected before
  // anything appears on disk.
  EXPECT_EQ(readRaw(existing), "keep me");
  EXPECT_FALSE(fs::exists(td.path("z0")));
}

// Tasks racing to create one output file: exactly one wins, and the winner's file (already
// written to) is never truncated by a loser.
TEST(CirFileCreate, ConcurrentCreateNeverTruncates) {
  TempDir td;
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  // The barrier lets all four threads go at once in each round, so their existence checks and
  // creations overlap as much as possible.
  std::barrier sync(kThreads);
  std::atomic<int> wins[kRounds] = {};
  std::atomic<int> otherErrors{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&] {
      for (int r = 0; r < kRounds; r++) {
        std::string p = td.path("race" + std::to_string(r));
        sync.arrive_and_wait();
        auto res = cirfile::CreateCirFile(p, 50);
        if (res.ok()) {
          wins[r]++;
          // A null context means a busy lock fails at once, so a loser holding the winner's file
          // locked would be counted as an error here.
          if (res.value()->WriteAt(nullptr, "hello", 0)) otherErrors++;
        } else if (!errs::is(res.error(), cirfile::ErrExist) ||
                   res.error().message() != "file[" + p + "] already exists") {
          otherErrors++;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(otherErrors.load(), 0);
  for (int r = 0; r < kRounds; r++) {
    ASSERT_EQ(wins[r].load(), 1) << "round " << r;
    std::string raw = readRaw(td.path("race" + std::to_string(r)));
    // Positions are inclusive: five bytes occupy 0 to 4, so the end is 4. Lost or truncated data
    // would show as a different header or a missing "hello".
    EXPECT_EQ(raw, header(50, 0, 0, 4) + "hello") << "round " << r;
  }
}

// The length check happens at open, before any lock or parsing. StatCirFile opens the file too, so
// it reports the same text.
TEST(CirFileOpen, Errors) {
  TempDir td;
  writeRaw(td.path("short"), std::string(100, 'x'));
  writeRaw(td.path("empty"), "");
  auto r = cirfile::OpenCirFile(td.path("missing"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errs::is(r.error(), cirfile::ErrNotExist));
  EXPECT_EQ(r.error().message(), "open " + td.path("missing") + ": No such file or directory");
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"short", "invalid cirfile, file length[100] less than HeaderLen[256]"},
      {"empty", "invalid cirfile, file length[0] less than HeaderLen[256]"},
  };
  for (const auto& c : cases) {
    auto o = cirfile::OpenCirFile(td.path(c.name));
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message(), c.want);
  }
  auto s = cirfile::StatCirFile(nullptr, td.path("short"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "invalid cirfile, file length[100] less than HeaderLen[256]");
}

// Headers that fail to read, and ones the scan accepts though not written by us.
TEST(CirFileHeader, ParseAndValidate) {
  TempDir td;
  auto pad = [](std::string line) { return line + std::string(255 - line.size(), ' ') + "\n"; };
  // Twenty digits are one more than the field width. The scan takes 19 of them and then finds a
  // digit where a space should be, hence the "expected space" message. The overflow case has
  // exactly 19 digits, so it fits the width but exceeds INT64_MAX and fails on range instead.
  std::string big20 = "12345678901234567890";
  // The cases go from text that cannot be scanned to numbers that scan but make no sense together.
  // At the offset limit, INT64_MAX - 50 plus a capacity of 100 would pass INT64_MAX. The last two
  // show that numbers need no padding and that bytes after the first newline are not parsed.
  struct Case {
    std::string name, hdr, data, want;  // want empty: reads fine
  } cases[] = {
      {"version2", header(100, 0, -1, 0, "02"), "", "invalid cbuf version[2]"},
      {"version0", header(100, 0, -1, 0, "00"), "", "invalid cbuf version[0]"},
      {"magic", "XBUF" + header(100, 0, -1, 0).substr(4), "", "sscanf error: input does not match format"},
      {"notnum", pad("CBUF01 abc 0 -1 0\n"), "", "sscanf error: expected integer"},
      {"negversion", pad("CBUF-1 100 0 -1 0\n"), "", "sscanf error: expected integer"},
      {"nospace", pad("CBUF01x100 0 -1 0\n"), "", "sscanf error: expected space in input to match format"},
      {"trailing", pad("CBUF01 100 0 -1 0 7\n"), "", "sscanf error: newline in format does not match input"},
      {"toolong", pad("CBUF01 " + big20 + " 0 -1 0\n"), "", "sscanf error: expected space in input to match format"},
      {"overflow", pad("CBUF01 100 9999999999999999999 -1 0\n"), "",
       "sscanf error: value out of range: 9999999999999999999"},
      {"zeroMax", header(0, 0, -1, 0), "",
       "invalid cbuf metadata version[1] filedatasize[0] maxsize[0] fileoffset[0] startpos[-1] endpos[0]"},
      {"negOffset", header(100, -1, -1, 0), "",
       "invalid cbuf metadata version[1] filedatasize[0] maxsize[100] fileoffset[-1] startpos[-1] endpos[0]"},
      {"startNeg", header(10, 0, -2, 3), std::string(10, 'a'),
       "invalid cbuf metadata version[1] filedatasize[10] maxsize[10] fileoffset[0] startpos[-2] endpos[3]"},
      {"endNeg", header(10, 0, 0, -1), std::string(10, 'a'),
       "invalid cbuf metadata version[1] filedatasize[10] maxsize[10] fileoffset[0] startpos[0] endpos[-1]"},
      // logical offsets must stay representable
      {"offsetAtLimit", header(100, INT64_MAX - 50, -1, 0), "",
       "invalid cbuf metadata version[1] filedatasize[0] maxsize[100] fileoffset[9223372036854775757] startpos[-1] "
       "endpos[0]"},
      {"compact", pad("CBUF01 10 7 0 2\n"), "abc", ""},
      {"garbagePadding", "CBUF01 10 7 0 2\n" + std::string(239, 'z') + "\n", "abc", ""},
  };
  for (const auto& c : cases) {
    // Guards the hand-written headers: a wrong length would shift the data region and test
    // something else.
    ASSERT_EQ(c.hdr.size(), 256u) << c.name;
    std::string p = td.path(c.name);
    writeRaw(p, c.hdr + c.data);
    // Opening succeeds even for a broken header because only the length is checked there. Parsing
    // happens inside the first operation, which is where the error is expected.
    auto f = open(p);
    auto r = f->ReadAll(nullptr);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->RealOffset, 7) << c.name;
      EXPECT_EQ(r->Data, "abc") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
      // a failed header read leaves the file untouched and the lock released
      EXPECT_EQ(f->FlockStatus, cirfile::FlockNone);
      // A write reads the header before it changes anything, so it must fail with the same message
      // and leave each byte as it was.
      EXPECT_EQ(f->WriteAt(nullptr, "x", 0).message(), c.want) << c.name;
      EXPECT_EQ(readRaw(p), c.hdr + c.data) << c.name;
    }
  }
}

// The region never grows past the capacity; bytes beyond it are not read as data.
TEST(CirFileHeader, BytesBeyondRegionIgnored) {
  TempDir td;
  std::string p = td.path("f");
  // Capacity is 10, so the region is "abcdefghij" and the five capitals lie outside it. Start 3
  // and end 2 describe a wrapped window: positions 3 to 9, then 0 to 2.
  writeRaw(p, header(10, 5, 3, 2) + "abcdefghijKLMNO");
  auto f = open(p);
  auto r = f->ReadAll(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->RealOffset, 5);
  EXPECT_EQ(r->Data, "defghijabc");
}

TEST(CirFileHeader, FileCutBelowHeaderAfterOpen) {
  TempDir td;
  std::string p = td.path("f");
  create(p, 10);
  auto f = open(p);
  // The file was long enough when opened, so the check at open cannot catch this; each operation
  // has to check the size again. The message differs from the one given at open.
  ASSERT_EQ(::truncate(p.c_str(), 100), 0);
  auto r = f->ReadAll(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid cbuf file size[100] < 256");
}

// A data region shorter than the header claims is read with clamped positions; nothing is
// written back and FileOffset stays.
TEST(CirFileHeader, RepairOfShortRegion) {
  TempDir td;
  // Each digit equals its position in the region, so the expected data shows directly which
  // positions were read.
  const std::string region = "0123456789";
  // The first two numbers are what the header claims, regionLen is what is really there, and the
  // wants are the positions after fitting. With start 7, end 3 and five bytes left, position 7 is
  // gone, so reading starts at 0 and gives "0123". With end 6 instead, neither position survives
  // and the file counts as empty.
  struct Case {
    int64_t startPos, endPos, regionLen;
    int64_t wantStart, wantEnd;
    std::string wantData;
  } cases[] = {
      {0, 9, 0, -1, 0, ""},           // cut at exactly the header: empty
      {0, 9, 5, 0, 4, "01234"},       // end clamped
      {2, 9, 4, 2, 3, "23"},          // end clamped, start kept
      {7, 3, 5, 0, 3, "0123"},        // wrapped, start lost: start from 0
      {7, 6, 5, -1, 0, ""},           // both beyond: empty
      {3, 1, 10, 3, 1, "3456789" "01"},  // intact wrapped file: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.startPos << "," << c.endPos << " len " << c.regionLen);
    std::string p = td.path("r");
    std::string raw = header(10, 42, c.startPos, c.endPos) + region.substr(0, size_t(c.regionLen));
    writeRaw(p, raw);
    auto f = open(p);
    auto r = f->ReadAll(nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->RealOffset, 42);
    EXPECT_EQ(r->Data, c.wantData);
    EXPECT_EQ(f->StartPos, c.wantStart);
    EXPECT_EQ(f->EndPos, c.wantEnd);
    EXPECT_EQ(f->FileOffset, 42);
    // The fitted positions live only in the object; a reader holds just a shared lock and must not
    // rewrite the header.
    EXPECT_EQ(readRaw(p), raw);
    auto so = f->GetStartOffsetAndSize(nullptr);
    ASSERT_TRUE(so.ok());
    EXPECT_EQ(so->first, 42);
    EXPECT_EQ(so->second, int64_t(c.wantData.size()));
  }
  // Appending after a repair continues from the kept end and rewrites a consistent header.
  std::string p = td.path("r2");
  writeRaw(p, header(10, 42, 0, 9) + "01234");
  auto f = open(p);
  // The five surviving bytes are logical 42 to 46, so 47 is the first free offset and no zero
  // filling occurs. Three more bytes move the end position from 4 to 7.
  ASSERT_FALSE(f->WriteAt(nullptr, "abc", 47));
  auto r = f->ReadAll(nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->RealOffset, 42);
  EXPECT_EQ(r->Data, "01234abc");
  EXPECT_EQ(readRaw(p), header(10, 42, 0, 7) + "01234abc");
}

// A wrapped file cut shorter than its capacity: every write that succeeds can be read back at
// the offsets it was written to. The newest stretch (from position 0) keeps its true offsets, and
// the header is made consistent before data is written.
TEST(CirFileWrite, CutWrappedFileNeverLosesWrites) {
  TempDir td;
  // Capacity 100 after 150 bytes of output: kept logical 50..149, oldest at position 50.
  std::string stream;
  // Letters that follow the offset make shifted data visible, unless the shift is a multiple of
  // 26.
  for (int i = 0; i < 150; i++) stream += char('A' + i % 26);
  // The values lie on both sides of 50, where the newest stretch ends. Positions 0 to 49 hold
  // logical 100 to 149 and positions 50 to 99 hold logical 50 to 99. A cut at 49 damages the
  // newest stretch, 50 keeps just that, and 51 leaves one stray older byte behind it.
  for (int64_t cut : {1, 10, 30, 49, 50, 51, 70, 99}) {
    SCOPED_TRACE(testing::Message() << "region cut to " << cut);
    std::string p = td.path("cut" + std::to_string(cut));
    {
      auto f = create(p, 100);
      ASSERT_FALSE(f->WriteAt(nullptr, stream.substr(0, 100), 0));
      ASSERT_FALSE(f->WriteAt(nullptr, stream.substr(100), 100));
      ASSERT_EQ(f->StartPos, 50);
      ASSERT_EQ(f->EndPos, 49);
    }
    ASSERT_EQ(::truncate(p.c_str(), 256 + cut), 0);
    auto f = open(p);
    // The writer carries on at its own running offset.
    int64_t pos = 150;
    std::mt19937 rng{static_cast<uint32_t>(cut)};
    for (int round = 0; round < 40; round++) {
      // Lengths run from 1 to 37, well below the capacity, so a write is always kept whole and can
      // be read back in full. Changing the letter each round stops old data from passing for new.
      std::string data(1 + rng() % 37, char('a' + round % 26));
      ASSERT_FALSE(f->WriteAt(nullptr, data, pos));
      auto back = f->ReadAtWithMax(nullptr, pos, int64_t(data.size()));
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(back->RealOffset, pos);
      ASSERT_EQ(back->Data, data) << "round " << round;
      pos += int64_t(data.size());
      // Whatever is kept ends at the running offset.
      auto so = f->GetStartOffsetAndSize(nullptr);
      ASSERT_TRUE(so.ok());
      // Together with the read-back this pins both ends: the start and size must add up to where
      // the writer stands, whatever was lost in the cut.
      EXPECT_EQ(so->first + so->second, pos);
    }
  }
  // The surviving newest bytes keep their offsets: positions 0..49 held logical 100..149.
  std::string p = td.path("offsets");
  {
    auto f = create(p, 100);
    ASSERT_FALSE(f->WriteAt(nullptr, stream.substr(0, 100), 0));
    ASSERT_FALSE(f->WriteAt(nullptr, stream.substr(100), 100));
  }
  ASSERT_EQ(::truncate(p.c_str(), 256 + 70), 0);
  auto f = open(p);
  ASSERT_FALSE(f->WriteAt(nullptr, "xyz", 150));
  // Positions 50 to 69 survived the cut but their successors 70 to 99 did not, so that stretch no
  // longer joins the newest one and is given up. What remains is logical 100 at position 0; three
  // appended bytes move the end from 49 to 52.
  EXPECT_EQ(readRaw(p).substr(0, 256), header(100, 100, 0, 52));
  auto all = f->ReadAll(nullptr);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->RealOffset, 100);
  EXPECT_EQ(all->Data, stream.substr(100) + "xyz");
}

// ---- writing ----

struct Write {
  int64_t pos;
  std::string data;
};

// Each case: capacity, writes applied in order, then the header, the kept bytes and the whole
// data region on disk.
TEST(CirFileWrite, WindowRules) {
  TempDir td;
  const std::string ten = "abcdefghij";
  // "kept" is in logical order, "region" in disk order. In "wrap by append" XYZ replaces abc at
  // positions 0 to 2, so the oldest byte is d at position 3 and the file offset is 3. A position
  // is not simply the offset modulo the capacity: "append of max size" keeps logical 13 to 22
  // starting at position 0.
  struct Case {
    const char* name;
    int64_t maxSize;
    std::vector<Write> writes;
    int64_t fileOffset, startPos, endPos;
    std::string kept, region;
  } cases[] = {
      {"first bytes", 100, {{0, "hello"}}, 0, 0, 4, "hello", "hello"},
      {"gap filled with zeros", 100, {{0, "hello"}, {10, "XY"}}, 0, 0, 11,
       std::string("hello") + std::string(5, '\0') + "XY", std::string("hello") + std::string(5, '\0') + "XY"},
      {"gap at start", 100, {{3, "ab"}}, 0, 0, 4, std::string(3, '\0') + "ab", std::string(3, '\0') + "ab"},
      {"longer than region", 10, {{0, "0123456789ABCDE"}}, 5, 0, 9, "56789ABCDE", "56789ABCDE"},
      {"exactly region", 10, {{0, ten}}, 0, 0, 9, ten, ten},
      {"wrap by append", 10, {{0, ten}, {10, "XYZ"}}, 3, 3, 2, "defghijXYZ", "XYZdefghij"},
      {"wrap twice", 10, {{0, ten}, {10, "XYZ"}, {13, "123456789"}}, 12, 2, 1, "Z123456789", "89Z1234567"},
      {"append of max size", 10, {{0, ten}, {10, "XYZ"}, {13, "1234567890"}}, 13, 0, 9, "1234567890", "1234567890"},
      {"wholly before window", 10, {{0, ten}, {10, "XYZ"}, {0, "mmm"}}, 3, 3, 2, "defghijXYZ", "XYZdefghij"},
      {"ends at window start", 10, {{0, ten}, {10, "XYZ"}, {1, "mm"}}, 3, 3, 2, "defghijXYZ", "XYZdefghij"},
      {"starts before window", 10, {{0, ten}, {10, "XYZ"}, {1, "mmmmm"}}, 3, 3, 2, "mmmghijXYZ", "XYZmmmghij"},
      {"overwrite inside", 10, {{0, ten}, {10, "XYZ"}, {8, "__"}}, 3, 3, 2, "defgh__XYZ", "XYZdefgh__"},
      {"overwrite across wrap", 10, {{0, ten}, {10, "XYZ"}, {9, "123"}}, 3, 3, 2, "defghi123Z", "23Zdefghi1"},
      {"overwrite then append", 10, {{0, ten}, {10, "XYZ"}, {11, "12345"}}, 6, 6, 5, "ghijX12345", "X12345ghij"},
      {"overwrite then append, short file", 100, {{0, "hello"}, {3, "LOWORLD"}}, 0, 0, 9, "helLOWORLD",
       "helLOWORLD"},
      {"append dropping just-overwritten", 4, {{0, "abcd"}, {1, "123456"}}, 3, 3, 2, "3456", "456" "3"},
      {"gap of max size", 10, {{0, ten}, {25, "XY"}}, 17, 2, 1, std::string(8, '\0') + "XY",
       std::string("XY") + std::string(8, '\0')},
      {"gap beyond max size", 10, {{0, "abc"}, {1000, "XY"}}, 992, 2, 1, std::string(8, '\0') + "XY",
       std::string("XY") + std::string(8, '\0')},
      {"small gap dropping old", 10, {{0, "abcdefgh"}, {9, "XY"}}, 1, 1, 0, std::string("bcdefgh") + '\0' + "XY",
       std::string("Y") + "bcdefgh" + '\0' + "X"},
      {"empty write in gap", 10, {{0, "abc"}, {5, ""}}, 0, 0, 4, std::string("abc") + std::string(2, '\0'),
       std::string("abc") + std::string(2, '\0')},
      {"empty write inside", 10, {{0, "abc"}, {1, ""}}, 0, 0, 2, "abc", "abc"},
      {"capacity one", 1, {{0, "ab"}, {2, "c"}, {3, "de"}}, 4, 0, 0, "e", "e"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = td.path("w" + std::to_string(n++));
    create(p, c.maxSize);
    for (const auto& w : c.writes) {
      auto f = open(p);  // a fresh object per operation, as the store uses it
      ASSERT_FALSE(f->WriteAt(nullptr, w.data, w.pos));
    }
    std::string raw = readRaw(p);
    // The header is compared as bytes on disk, since the writing objects are not the one used for
    // reading below.
    EXPECT_EQ(raw.substr(0, 256), header(c.maxSize, c.fileOffset, c.startPos, c.endPos));
    EXPECT_EQ(raw.substr(256), c.region);
    auto f = open(p);
    auto r = f->ReadAll(nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->RealOffset, c.fileOffset);
    EXPECT_EQ(r->Data, c.kept);
    auto st = cirfile::StatCirFile(nullptr, p);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Location, p);
    EXPECT_EQ(st->Version, 1);
    EXPECT_EQ(st->MaxSize, c.maxSize);
    EXPECT_EQ(st->FileOffset, c.fileOffset);
    EXPECT_EQ(st->DataSize, int64_t(c.kept.size()));
  }
}

TEST(CirFileWrite, InWindowOverwriteLeavesHeader) {
  TempDir td;
  std::string p = td.path("f");
  auto f = create(p, 10);
  // Thirteen bytes into a capacity of 10 leave logical 3 to 12. The next write covers 5 and 6,
  // fully inside, so neither the offset nor the positions change.
  ASSERT_FALSE(f->WriteAt(nullptr, "abcdefghijXYZ", 0));
  std::string before = readRaw(p);
  ASSERT_FALSE(f->WriteAt(nullptr, "12", 5));
  std::string after = readRaw(p);
  EXPECT_EQ(after.substr(0, 256), before.substr(0, 256));
  EXPECT_NE(after.substr(256), before.substr(256));
}

TEST(CirFileWrite, InvalidPositions) {
  TempDir td;
  std::string p = td.path("f");
  auto f = create(p, 10);
  // A write is refused when its start is negative, even with no data, or when start plus length
  // exceeds INT64_MAX.
  struct {
    int64_t pos;
    std::string data;
    std::string want;
  } cases[] = {
      {-1, "x", "WriteAt got invalid writePos[-1]"},
      {INT64_MIN, "", "WriteAt got invalid writePos[-9223372036854775808]"},
      // the end of the write would not be a representable offset
      {INT64_MAX, "x", "WriteAt got invalid writePos[9223372036854775807]"},
      {INT64_MAX - 1, "xy", "WriteAt got invalid writePos[9223372036854775806]"},
  };
  for (const auto& c : cases) EXPECT_EQ(f->WriteAt(nullptr, c.data, c.pos).message(), c.want);
  EXPECT_EQ(readRaw(p), header(10, 0, -1, 0));
  // the largest representable end is accepted
  ASSERT_FALSE(f->WriteAt(nullptr, "x", INT64_MAX - 1));
  // The write ends exactly at INT64_MAX, so the window covers INT64_MAX - 10 up to INT64_MAX - 1:
  // nine zero bytes and the x. The filling is bounded by the capacity, not by the size of the gap.
  auto r = f->ReadAll(nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->RealOffset, INT64_MAX - 10);
  EXPECT_EQ(r->Data, std::string(9, '\0') + "x");
}

// ---- reading ----

TEST(CirFileRead, ReadAtWithMax) {
  TempDir td;
  std::string p = td.path("f");
  auto f = create(p, 10);
  // logical 3..12 kept, wrapped on disk
  ASSERT_FALSE(f->WriteAt(nullptr, "abcdefghijXYZ", 0));
  // The window ends just before logical 13. Offsets are clamped to 3 at the low end and 13 at the
  // high end before the count applies, so a count of 0 at offset 0 still reports 3.
  struct Case {
    int64_t offset, max, wantOffset;
    std::string want;
  } cases[] = {
      {0, 100, 3, "defghijXYZ"},   // dropped bytes skipped silently
      {-7, 100, 3, "defghijXYZ"},
      {3, 4, 3, "defg"},
      {5, 3, 5, "fgh"},
      {8, 100, 8, "ijXYZ"},        // never more than what follows
      {9, 2, 9, "jX"},             // across the wrap
      {11, 100, 11, "YZ"},
      {12, 1, 12, "Z"},
      {13, 100, 13, ""},           // at the end
      {500, 100, 13, ""},          // beyond the end: the end offset
      {5, 0, 5, ""},
      {0, 0, 3, ""},
  };
  for (const auto& c : cases) {
    auto r = f->ReadAtWithMax(nullptr, c.offset, c.max);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->RealOffset, c.wantOffset) << c.offset << "/" << c.max;
    EXPECT_EQ(r->Data, c.want) << c.offset << "/" << c.max;
  }
  EXPECT_EQ(f->FlockStatus, cirfile::FlockNone);
  // a negative count is a caller's fault, not a read result
  EXPECT_THROW((void)f->ReadAtWithMax(nullptr, 3, -1), std::invalid_argument);
}

TEST(CirFileRead, EmptyFile) {
  TempDir td;
  std::string p = td.path("f");
  auto f = create(p, 100);
  auto all = f->ReadAll(nullptr);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->RealOffset, 0);
  EXPECT_EQ(all->Data, "");
  // In an empty file the start and the end are both 0, so asking for offset 5 is clamped back to
  // 0.
  auto at = f->ReadAtWithMax(nullptr, 5, 10);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->RealOffset, 0);
  EXPECT_EQ(at->Data, "");
  auto so = f->GetStartOffsetAndSize(nullptr);
  ASSERT_TRUE(so.ok());
  EXPECT_EQ(*so, std::make_pair(int64_t(0), int64_t(0)));
  auto st = cirfile::StatCirFile(nullptr, p);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->MaxSize, 100);
  EXPECT_EQ(st->DataSize, 0);
  EXPECT_EQ(st->FileOffset, 0);
  // an empty write at 0 changes nothing
  ASSERT_FALSE(f->WriteAt(nullptr, "", 0));
  EXPECT_EQ(readRaw(p), header(100, 0, -1, 0));
}

// ---- locking ----

class LockHolder {
 public:
  // A flock lock belongs to one opening of a file, so a second open conflicts with the File under
  // test even within the same process. LOCK_NB turns an unexpected conflict into an exception
  // instead of a hang.
  LockHolder(const std::string& path, int op) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0 || ::flock(fd_, op | LOCK_NB) != 0) throw std::runtime_error("cannot take the lock");
  }
  // Closing the descriptor also drops the lock, so leaving the scope is enough to free the file.
  ~LockHolder() { ::close(fd_); }
  void release() { ::flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

// A null context means no waiting: a single busy answer ends the operation with the would-block
// error, and FlockStatus must show that nothing is held.
TEST(CirFileLock, BusyLockWithoutContextFailsAtOnce) {
  TempDir td;
  std::string p = td.path("f");
  auto f = create(p, 10);
  ASSERT_FALSE(f->WriteAt(nullptr, "abc", 0));
  std::string before = readRaw(p);
  {
    LockHolder ex(p, LOCK_EX);
    auto so = f->GetStartOffsetAndSize(nullptr);
    ASSERT_FALSE(so.ok());
    EXPECT_TRUE(errs::is(so.error(), cirfile::ErrWouldBlock));
    EXPECT_EQ(so.error().message(), "Resource temporarily unavailable");
    EXPECT_TRUE(errs::is(f->ReadAll(nullptr).error(), cirfile::ErrWouldBlock));
    EXPECT_TRUE(errs::is(f->ReadAtWithMax(nullptr, 0, 5).error(), cirfile::ErrWouldBlock));
    EXPECT_TRUE(errs::is(f->WriteAt(nullptr, "x", 3), cirfile::ErrWouldBlock));
    EXPECT_TRUE(errs::is(cirfile::StatCirFile(nullptr, p).error(), cirfile::ErrWouldBlock));
    EXPECT_EQ(f->FlockStatus, cirfile::FlockNone);
  }
  {
    // readers share; a writer is kept out
    LockHolder sh(p, LOCK_SH);
    auto r = f->ReadAll(nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Data, "abc");
    EXPECT_TRUE(errs::is(f->WriteAt(nullptr, "x", 3), cirfile::ErrWouldBlock));
  }
  EXPECT_EQ(readRaw(p), before);
}

TEST(CirFileLock, WaitEndsWithTheContext) {
  TempDir td;
  std::string p = td.path("f");
  auto f = create(p, 10);
  LockHolder ex(p, LOCK_EX);
  {
    // The clock is read before the timeout is created, so the deadline cannot fall earlier than
    // 300 ms after t0 and the lower bound below holds on a slow machine too.
    auto t0 = ctx::Clock::now();
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::milliseconds(300));
    errs::Error e = f->WriteAt(&c, "x", 0);
    EXPECT_TRUE(errs::is(e, ctx::DeadlineExceeded)) << e.message();
    // it kept retrying until the deadline rather than giving up early
    EXPECT_GE(ctx::Clock::now() - t0, std::chrono::milliseconds(300));
    cancel();
  }
  {
    auto [c, cancel] = ctx::WithCancel(ctx::Context());
    // Here the context has ended before the call begins, so the busy lock must yield Canceled and
    // not a would-block error.
    cancel();
    auto r = f->ReadAll(&c);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errs::is(r.error(), ctx::Canceled));
  }
  {
    // cancelled while waiting
    auto [c, cancel] = ctx::WithCancel(ctx::Context());
    // The thread gets its own copy of the context, and the cancel made outside still has to reach
    // it. Cancelling may happen before or during the wait; either order must end in Canceled.
    std::thread t([&, c = c] {
      auto r = f->ReadAll(&c);
      EXPECT_TRUE(errs::is(r.error(), ctx::Canceled));
    });
    cancel();
    t.join();
  }
  // The exclusive lock is still held at this point; the raw read ignores it and shows that no
  // timed-out or cancelled call wrote anything.
  EXPECT_EQ(readRaw(p), header(10, 0, -1, 0));
}

TEST(CirFileLock, WaiterProceedsWhenLockIsReleased) {
  TempDir td;
  std::string p = td.path("f");
  create(p, 10);
  LockHolder ex(p, LOCK_EX);
  auto f = open(p);
  // A context without a deadline makes the writer wait as long as needed. A null one would make it
  // fail at the first busy answer.
  ctx::Context bg;
  errs::Error werr;
  // The result is stored by the thread and read only after join, so it needs no lock. The release
  // may come before or after the first attempt; the write must succeed in both cases.
  std::thread writer([&] { werr = f->WriteAt(&bg, "waited", 0); });
  ex.release();
  writer.join();
  EXPECT_FALSE(werr) << werr.message();
  EXPECT_EQ(readRaw(p), header(10, 0, 0, 5) + "waited");
}

// ---- the reference model ----

// What the file must keep: the newest maxSize bytes of the stream with every write applied.
struct Model {
  int64_t maxSize;
  int64_t fileOffset = 0;
  // Holds the kept bytes in logical order, with win[0] at fileOffset. There are no positions and
  // no wrapping here, so the model cannot share a mistake in ring arithmetic.
  std::string win;

  // Applies the write as if space were unlimited and trims to the capacity at the end. With
  // capacity 10, "abcdefghij" followed by "XYZ" at 10 grows the window to 13 bytes, drops 3 and
  // moves fileOffset to 3.
  void write(int64_t pos, std::string data) {
    if (pos < fileOffset) {
      int64_t skip = fileOffset - pos;
      // A write that ends exactly at the window start has nothing left to apply, so equality
      // returns here too.
      if (int64_t(data.size()) <= skip) return;
      data.erase(0, size_t(skip));
      pos = fileOffset;
    }
    int64_t end = fileOffset + int64_t(win.size());
    if (pos > end) win.append(size_t(pos - end), '\0');
    size_t off = size_t(pos - fileOffset);
    for (size_t i = 0; i < data.size(); i++) {
      if (off + i < win.size()) {
        win[off + i] = data[i];
      } else {
        win.push_back(data[i]);
      }
    }
    // Trimming comes last because a write can overwrite bytes that its own tail then pushes out.
    if (int64_t(win.size()) > maxSize) {
      size_t drop = win.size() - size_t(maxSize);
      win.erase(0, drop);
      fileOffset += int64_t(drop);
    }
  }
};

TEST(CirFileModel, RandomWritesMatchReference) {
  TempDir td;
  // A fixed seed makes a failure repeat at the same operation number.
  std::mt19937_64 rng(12345);
  int fileNo = 0;
  // Capacity 1 makes the start and end positions coincide, while the larger ones give room for
  // partial overwrites and wraps.
  for (int64_t maxSize : {1, 2, 7, 64, 300}) {
    SCOPED_TRACE(testing::Message() << "maxSize " << maxSize);
    std::string p = td.path("m" + std::to_string(fileNo++));
    auto f = create(p, maxSize);
    Model m{maxSize};
    // The letters run on from one write to the next and are never zero, so misplaced data and gap
    // filling can be told apart.
    char next = 'A';
    for (int op = 0; op < 1500; op++) {
      int64_t end = m.fileOffset + int64_t(m.win.size());
      int64_t pos;
      switch (rng() % 6) {
        case 0: pos = end; break;                                                            // append
        case 1: pos = m.fileOffset + int64_t(rng() % uint64_t(m.win.size() + 1)); break;    // inside
        case 2: pos = std::max<int64_t>(0, m.fileOffset - int64_t(rng() % 5)); break;       // before
        // This gap is 1 to maxSize bytes long and the next kind is maxSize to 3 * maxSize, so both
        // sides of the point where a gap pushes out the entire old window are tried.
        case 3: pos = end + 1 + int64_t(rng() % uint64_t(maxSize)); break;                  // small gap
        case 4: pos = end + maxSize + int64_t(rng() % uint64_t(2 * maxSize + 1)); break;    // big gap
        default: pos = int64_t(rng() % uint64_t(end + 1)); break;
      }
      // Lengths run from 0 to 3 * maxSize + 1, which includes empty writes and ones longer than
      // the file can keep.
      size_t len = size_t(rng() % uint64_t(3 * maxSize + 2));
      std::string data;
      for (size_t i = 0; i < len; i++) {
        data.push_back(next);
        next = next == 'Z' ? 'A' : char(next + 1);
      }
      // Switching to a new object now and then would expose any state that a File remembers but
      // the header does not hold.
      if (op % 7 == 0) f = open(p);
      ASSERT_FALSE(f->WriteAt(nullptr, data, pos)) << "op " << op;
      m.write(pos, data);

      auto all = f->ReadAll(nullptr);
      ASSERT_TRUE(all.ok());
      ASSERT_EQ(all->RealOffset, m.fileOffset) << "op " << op;
      ASSERT_EQ(all->Data, m.win) << "op " << op;
      // the file fills to capacity and then stays full
      ASSERT_EQ(f->FileOffset, m.fileOffset);
      // The size on disk follows the length of the whole stream until it reaches the capacity: at
      // capacity 64, a stream of 40 bytes gives 296 and one of 1000 gives 320.
      ASSERT_EQ(readRaw(p).size(), size_t(256 + std::min<int64_t>(maxSize, m.fileOffset + int64_t(m.win.size()))));

      // Offsets range from three bytes before the window to two past its end, and may be negative
      // early on. The expected offset is therefore clamped to the window, and substr shortens the
      // count at the end.
      int64_t rOff = m.fileOffset - 3 + int64_t(rng() % uint64_t(m.win.size() + 6));
      int64_t rMax = int64_t(rng() % uint64_t(maxSize + 3));
      auto part = f->ReadAtWithMax(nullptr, rOff, rMax);
      ASSERT_TRUE(part.ok());
      int64_t wantOff = std::clamp(rOff, m.fileOffset, m.fileOffset + int64_t(m.win.size()));
      ASSERT_EQ(part->RealOffset, wantOff);
      ASSERT_EQ(part->Data, m.win.substr(size_t(wantOff - m.fileOffset), size_t(rMax)));
    }
  }
}

// ---- concurrency ----

// Every byte of the stream is a function of its offset, never zero: a write may then be repeated
// or land at any position not beyond the current end, and any read must give exactly these bytes.
char streamByte(int64_t off) {
  // The product is unsigned, so overflow simply wraps. The remainder plus 1 lies between 1 and
  // 255, so a zero in a read can only come from gap filling or lost data.
  uint64_t h = uint64_t(off) * 0x9E3779B97F4A7C15ull;
  return char(1 + (h >> 40) % 255);
}

std::string streamBytes(int64_t off, int64_t len) {
  std::string s(size_t(len), '\0');
  for (int64_t i = 0; i < len; i++) s[size_t(i)] = streamByte(off + i);
  return s;
}

// A small ring makes wraps frequent and lets a single write overrun it.
constexpr int64_t kRingSize = 97;
constexpr int64_t kTargetEnd = 400 * kRingSize;  // wraps about 400 times

// The window one worker saw last. Neither end may ever move backwards, whichever thread or process
// wrote in between.
struct Progress {
  int64_t fileOffset = 0;
  int64_t end = 0;
};

// Checks one read against the stream and against what this reader saw before; empty when fine.
std::string checkRead(const cirfile::ReadResult& r, int64_t wantFrom, Progress* seen) {
  for (size_t i = 0; i < r.Data.size(); i++) {
    if (r.Data[i] != streamByte(r.RealOffset + int64_t(i))) {
      return "wrong byte at " + std::to_string(r.RealOffset + int64_t(i));
    }
  }
  if (int64_t(r.Data.size()) > kRingSize) return "read more than the ring holds";
  // The window may advance between a worker's size query and its read, so a later start is fine
  // and only an earlier one is wrong. A negative wantFrom would skip this check.
  if (wantFrom >= 0 && r.RealOffset < std::max(wantFrom, seen->fileOffset)) {
    return "read began at " + std::to_string(r.RealOffset) + " before " + std::to_string(wantFrom);
  }
  return "";
}

// Writers in this process count their writes here; readers wait for the count to move so they
// check each new state without crowding the writers out of the lock.
struct Pace {
  std::atomic<int64_t> writes{0};
  std::atomic<int> writersLeft{0};

  void wrote() {
    writes.fetch_add(1);
    writes.notify_all();
  }
  void writerDone() {
    // The writer count has to drop before the write count moves. In the other order a reader could
    // still see a writer left, then wait for a change that never comes.
    writersLeft.fetch_sub(1);
    wrote();
  }
  void awaitWrite(int64_t* last) {
    // The wait returns at once when the count already differs from the last value seen, so a write
    // made in between is not missed. Once no writers are left, readers stop waiting.
    if (writersLeft.load() > 0) writes.wait(*last);
    *last = writes.load();
  }
};

// One worker's loop: writers append or rewrite near the end they last saw (and check a read now
// and then); readers check reads. Each uses its own File (its own descriptor), so the advisory
// lock is what keeps them apart. pace is null in the second process.
std::string runWorker(const std::string& path, bool writer, uint64_t seed, int64_t* maxWritten, Pace* pace) {
  // Its destructor runs on every way out of the loop, error returns included, so a failing writer
  // cannot leave readers blocked.
  struct Done {
    Pace* pace;
    bool writer;
    ~Done() {
      if (pace != nullptr && writer) pace->writerDone();
    }
  } done{pace, writer};
  int64_t lastWrite = 0;
  std::mt19937_64 rng(seed);
  ctx::Context bg;
  auto fr = cirfile::OpenCirFile(path);
  if (!fr) return "open: " + fr.error().message();
  auto f = std::move(fr).value();
  Progress seen;
  for (int iter = 0;; iter++) {
    auto so = f->GetStartOffsetAndSize(&bg);
    if (!so) return "stat: " + so.error().message();
    auto [off, size] = *so;
    int64_t end = off + size;
    // Writes can only move the window forward, and once 97 bytes exist the ring must stay full. A
    // torn or stale header would break one of these checks.
    if (off < seen.fileOffset || end < seen.end) return "window moved backwards";
    if (size > kRingSize || (end >= kRingSize && size != kRingSize)) return "ring not full once filled";
    seen = {off, end};
    if (end >= kTargetEnd) return "";
    // Bounds the loop, so a file that stops growing is reported instead of spinning forever.
    if (iter > 1000000) return "no progress";
    if (!writer && pace != nullptr) pace->awaitWrite(&lastWrite);
    if (writer && iter % 3 != 2) {
      // The start lies at most 59 bytes before the end just seen and never after it, so no gap of
      // zero bytes can arise. If another writer has moved the end meanwhile, this write repeats
      // bytes that are already right, because content depends only on the offset.
      int64_t pos = std::max<int64_t>(0, end - int64_t(rng() % 60));
      // About one write in ten is 97 to 296 bytes long and replaces the whole ring; the others are
      // 1 to 120 bytes.
      int64_t len = (rng() % 10 == 0) ? kRingSize + int64_t(rng() % 200) : 1 + int64_t(rng() % 120);
      if (auto e = f->WriteAt(&bg, streamBytes(pos, len), pos)) return "write: " + e.message();
      *maxWritten = std::max(*maxWritten, pos + len);
      if (pace != nullptr) pace->wrote();
    } else if (iter % 2 == 0) {
      auto r = f->ReadAll(&bg);
      if (!r) return "readall: " + r.error().message();
      if (auto msg = checkRead(*r, off, &seen); !msg.empty()) return msg;
    } else {
      // Requests start from 10 bytes before the window to 9 past its end, so both clamps are
      // exercised while other workers move the window.
      int64_t from = off - 10 + int64_t(rng() % uint64_t(size + 20));
      auto r = f->ReadAtWithMax(&bg, from, int64_t(rng() % 64));
      if (!r) return "readat: " + r.error().message();
      // from the asked offset, or the oldest kept byte; the end when asked beyond it
      if (auto msg = checkRead(*r, std::min(std::max(from, off), end), &seen); !msg.empty()) return msg;
    }
    // now and then reopen, as the store opens a fresh File per operation
    if (iter % 16 == 15) {
      auto nf = cirfile::OpenCirFile(path);
      if (!nf) return "reopen: " + nf.error().message();
      f = std::move(nf).value();
    }
  }
}

TEST(CirFileConcurrency, WrapsManyTimesUnderConcurrentReadersAndWriters) {
  TempDir td;
  std::string p = td.path("ring.ptyout.cf");
  create(p, kRingSize);

  // A second process writes and reads through its own descriptors too.
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  // The fork comes before the threads are started, so the child does not inherit locks held by
  // threads that do not exist in it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through the pipe and leaves with _exit, so it neither runs the rest of the
  // test nor the destructor of the temporary directory the parent still uses.
  if (pid == 0) {
    ::close(pipefd[0]);
    int64_t maxWritten = 0;
    std::string err = runWorker(p, true, 999, &maxWritten, nullptr);
    // The message is the furthest offset written, a space, then the error text, which is empty on
    // success. The parent splits it at the first space.
    std::string msg = std::to_string(maxWritten) + " " + err;
    ssize_t ignored = ::write(pipefd[1], msg.data(), msg.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipefd[1]);

  constexpr int kWriters = 3, kReaders = 3;
  std::vector<std::string> errors(kWriters + kReaders);
  // Each thread writes only its own slot here and in errors, and the slots are read after join, so
  // they need no lock.
  std::vector<int64_t> maxWritten(kWriters + kReaders, 0);
  Pace pace;
  // Set before any thread starts; otherwise a reader could find no writers left and run without
  // waiting. Writes by the child process are not counted.
  pace.writersLeft = kWriters;
  std::vector<std::thread> ts;
  for (int i = 0; i < kWriters + kReaders; i++) {
    ts.emplace_back([&, i] { errors[i] = runWorker(p, i < kWriters, uint64_t(i) + 1, &maxWritten[i], &pace); });
  }
  for (auto& t : ts) t.join();

  std::string childOut;
  char buf[512];
  // The parent closed its own write end above, so the read returns 0 once the child has exited,
  // and the loop ends there.
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    childOut.append(buf, size_t(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  size_t sp = childOut.find(' ');
  ASSERT_NE(sp, std::string::npos) << childOut;
  EXPECT_EQ(childOut.substr(sp + 1), "") << "child process";
  // Begins with the child's furthest write and is raised by the threads' values below; readers
  // leave theirs at 0. The largest is where the stream must end, since no successful write may be
  // lost.
  int64_t end = std::stoll(childOut.substr(0, sp));
  for (size_t i = 0; i < errors.size(); i++) {
    EXPECT_EQ(errors[i], "") << "worker " << i;
    end = std::max(end, maxWritten[i]);
  }

  // The final window is the newest ring-size bytes of the stream, ending at the furthest write.
  auto f = open(p);
  auto r = f->ReadAll(nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->RealOffset, end - kRingSize);
  EXPECT_EQ(r->Data, streamBytes(end - kRingSize, kRingSize));
  EXPECT_EQ(readRaw(p).size(), size_t(256 + kRingSize));
}

}  // namespace
