/*
 * Checks the packed byte layout and its readers in both directions: exact bytes for known inputs,
 * round trips, and the error for each way an input can be cut short or malformed. Values are read
 * through two sources, one that knows how much is left and one that does not, because UnpackValue
 * takes a different path for each. The last tests cover the sticky failure of Unpacker and the
 * splitting of text.
 */
#include "tarnshell/pkg/binpack/binpack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "tests/support/bytes.h"

namespace binpack {
namespace {

using testsupport::Bytes;

// A source that hands out one byte per Read and cannot tell what is left, as a pipe would.
class TrickleReader : public FullByteReader {
 public:
  explicit TrickleReader(std::string data) : data_(std::move(data)) {}
  // One byte per call is a legal short read, so a reader that expects its whole request at once
  // would fail here. Remaining is not overridden and so reports nothing.
  size_t Read(char* buf, size_t n) override {
    if (n == 0 || pos_ >= data_.size()) return 0;
    buf[0] = data_[pos_++];
    return 1;
  }
  errs::Result<uint8_t> ReadByte() override {
    if (pos_ >= data_.size()) return ErrEOF;
    return static_cast<uint8_t>(data_[pos_++]);
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The cases sit on the edges of the encoding: 127 is the last one-byte value, 128 the first of two
// bytes, and the largest 64-bit number fills ten bytes, the last holding a single bit.
TEST(BinpackVarint, UnsignedFormsAndRoundTrip) {
  struct Case {
    uint64_t v;
    std::string want;
  } cases[] = {
      {0, Bytes({0x00})},
      {1, Bytes({0x01})},
      {127, Bytes({0x7f})},
      {128, Bytes({0x80, 0x01})},
      {300, Bytes({0xac, 0x02})},
      {std::numeric_limits<uint64_t>::max(),
       Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
  };
  for (const auto& c : cases) {
    std::string out;
    PutUVarint(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
    BytesReader r(out);
    auto got = ReadUVarint(r);
    ASSERT_TRUE(got.ok()) << c.v;
    EXPECT_EQ(*got, c.v);
    // Reading must consume exactly the bytes written, or the next element would start in the wrong
    // place.
    EXPECT_EQ(r.Rest().size(), 0u);
  }
}

// Signs alternate as the mapped number grows, so 63 and -64 are the last values to fit in one byte
// (126 and 127), and 64 maps to 128 and needs two.
TEST(BinpackVarint, SignedZigzag) {
  struct Case {
    int64_t v;
    std::string want;
  } cases[] = {
      {0, Bytes({0x00})},  {-1, Bytes({0x01})},  {1, Bytes({0x02})},        {-2, Bytes({0x03})},
      {63, Bytes({0x7e})}, {-64, Bytes({0x7f})}, {64, Bytes({0x80, 0x01})},
  };
  for (const auto& c : cases) {
    std::string out;
    PackInt(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
  // The extremes use all 64 bits after mapping: the smallest value becomes the largest unsigned
  // number, which would break a mapping done in signed arithmetic.
  for (int64_t v : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                    int64_t{-123456789}}) {
    std::string out;
    PackInt(out, v);
    BytesReader r(out);
    auto got = ReadVarint(r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, v);
  }
}

// Overflow is found in two ways. Ten bytes that all carry the continue flag end the loop before an
// eleventh is read, and a tenth byte of 2 would set a bit beyond the 64th.
TEST(BinpackVarint, ReadFailures) {
  struct Case {
    const char* name;
    std::string in;
    const errs::Error* want;
  } cases[] = {
      {"empty", "", &ErrEOF},
      {"ends inside", Bytes({0x80}), &ErrUnexpectedEOF},
      {"ends inside long", Bytes({0xff, 0xff, 0xff}), &ErrUnexpectedEOF},
      {"eleven bytes", std::string(10, '\xff') + Bytes({0x01}), &ErrVarintOverflow},
      {"tenth byte too big", std::string(9, '\xff') + Bytes({0x02}), &ErrVarintOverflow},
  };
  for (const auto& c : cases) {
    BytesReader r(c.in);
    auto got = ReadUVarint(r);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(errs::is(got.error(), *c.want)) << c.name << ": " << got.error().message();
  }
  EXPECT_EQ(ErrEOF.message(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF.message(), "unexpected EOF");
  EXPECT_EQ(ErrVarintOverflow.message(), "binary: varint overflows a 64-bit integer");

  // A longer form than needed is still read.
  std::string loose = Bytes({0x80, 0x80, 0x00});
  BytesReader r(loose);
  auto got = ReadUVarint(r);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);
}

TEST(BinpackValue, PackAndUnpack) {
  // Longer than four read chunks of 64 KiB, so the source without a known size has to go round the
  // chunk loop.
  std::string big(300000, 'q');
  big[12345] = '\0';
  for (const std::string& v :
       {std::string(), std::string("x"), std::string("h\xc3\xa9llo \xe2\x9c\x93"),
        std::string("\0\0\xff", 3), big}) {
    std::string out;
    PackValue(out, v);
    BytesReader r(out);
    auto got = UnpackValue(r);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, v);
    EXPECT_TRUE(r.Rest().empty());
    // The same bytes again through the chunked path, which must give the same value.
    TrickleReader tr(out);
    auto got2 = UnpackValue(tr);
    ASSERT_TRUE(got2.ok());
    EXPECT_EQ(*got2, v);
  }
  std::string out;
  PackValue(out, "abc");
  EXPECT_EQ(out, Bytes({0x03, 'a', 'b', 'c'}));
}

// A length with nothing after it counts as EOF, and one with some bytes after it as unexpected
// EOF. Both sources must agree, although one compares the length with what is left and the other
// finds out by reading.
TEST(BinpackValue, ShortInputFailsWithoutReservingDeclaredLength) {
  std::string huge;
  PutUVarint(huge, uint64_t{1} << 62);  // would be a fatal allocation if trusted
  struct Case {
    const char* name;
    std::string in;
    const errs::Error* want;
  } cases[] = {
      {"no length", "", &ErrEOF},
      {"no bytes", Bytes({0x05}), &ErrEOF},
      {"some bytes", Bytes({0x05, 'a', 'b'}), &ErrUnexpectedEOF},
      {"huge length", huge + "abc", &ErrUnexpectedEOF},
      {"huge length nothing after", huge, &ErrEOF},
  };
  for (const auto& c : cases) {
    BytesReader r(c.in);
    auto got = UnpackValue(r);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(errs::is(got.error(), *c.want)) << c.name << ": " << got.error().message();
    TrickleReader tr(c.in);
    auto got2 = UnpackValue(tr);
    ASSERT_FALSE(got2.ok()) << c.name;
    EXPECT_TRUE(errs::is(got2.error(), *c.want)) << c.name << ": " << got2.error().message();
  }
}

TEST(BinpackStrArr, AbsentAndEmptyDifferAndRoundTrip) {
  struct Case {
    StrArr arr;
    std::string json;
  } cases[] = {
      {std::nullopt, "null"},
      {std::vector<std::string>{}, "[]"},
      {std::vector<std::string>{"a", "b"}, R"(["a","b"])"},
      {std::vector<std::string>{"", "d84Dd9770Rt3sfStVMpA6l7yhJA="},
       R"(["","d84Dd9770Rt3sfStVMpA6l7yhJA="])"},
      // Non-ASCII stays as UTF-8; HTML-sensitive and control characters are escaped.
      {std::vector<std::string>{"\xc3\xa9", "<&>", "a\"b\\\n"},
       "[\"\xc3\xa9\",\"\\u003c\\u0026\\u003e\",\"a\\\"b\\\\\\n\"]"},
  };
  for (const auto& c : cases) {
    std::string out;
    PackStrArr(out, c.arr);
    // The expected bytes are built with PackValue, so a mismatch points at the JSON text and not
    // at the length prefix.
    std::string want;
    PackValue(want, c.json);
    EXPECT_EQ(out, want) << c.json;
    BytesReader r(out);
    auto got = UnpackStrArr(r);
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().message();
    EXPECT_EQ(*got, c.arr) << c.json;
  }
}

// Each value is packed whole, so UnpackValue succeeds and the failure comes from the JSON step,
// even for the empty text. A list holding anything but texts is refused, not converted.
TEST(BinpackStrArr, BadListsFail) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"[\"a\"", "unexpected end of JSON input"},
      {"{}", "json: cannot unmarshal object into value of type array"},
      {"[1]", "json: cannot unmarshal number into value of type string"},
  };
  for (const auto& c : cases) {
    std::string in;
    PackValue(in, c.value);
    BytesReader r(in);
    auto got = UnpackStrArr(r);
    ASSERT_FALSE(got.ok()) << c.value;
    EXPECT_EQ(got.error().message(), c.want) << c.value << ": " << got.error().message();
  }
}

// The cut value declares 9 bytes, but only 7 follow: the "x" and the 6 bytes of the packed
// "after".
TEST(BinpackUnpacker, FirstFailureSticksAndLaterReadsStop) {
  std::string in;
  PackInt(in, 0);
  PackValue(in, "one");
  in += Bytes({0x09, 'x'});  // a value cut short
  PackValue(in, "after");
  BytesReader r(in);
  Unpacker u = MakeUnpacker(r);
  EXPECT_EQ(u.UnpackInt("v"), 0);
  EXPECT_EQ(u.UnpackValue("first"), "one");
  EXPECT_EQ(u.UnpackValue("second"), "");
  ASSERT_TRUE(u.Error());
  EXPECT_EQ(u.Error().message(), "cannot unpack second: unexpected EOF");
  // The failed read has consumed the length but not the bytes after it. If a later call touched
  // the source, it would take "x" for a length and this count would change.
  size_t left = r.Rest().size();
  EXPECT_EQ(u.UnpackValue("third"), "");
  EXPECT_EQ(u.UnpackInt("fourth"), 0);
  EXPECT_FALSE(u.UnpackStrArr("fifth").has_value());
  EXPECT_EQ(r.Rest().size(), left);
  EXPECT_EQ(u.Error().message(), "cannot unpack second: unexpected EOF");
}

}  // namespace
TEST(Split, PiecesBetweenSeparators) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(binpack::Split("", '\n'), V{""});
  EXPECT_EQ(binpack::Split("a\nb", '\n'), (V{"a", "b"}));
  // The length is given explicitly because a view made from the bare literal would stop at the
  // first NUL. Neighbouring separators and the final one each give an empty piece.
  EXPECT_EQ(binpack::SplitNul(std::string_view("a\0\0b\0", 5)), (V{"a", "", "b", ""}));
}

}  // namespace binpack
