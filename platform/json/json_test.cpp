/*
 * Pins down how JSON text is written and read: quoting of arbitrary bytes, shortest text for
 * doubles, the streaming writer, parsing, and typed reads of members. Tests either walk a table of
 * inputs and exact outputs, or feed seeded random input and compare with a second path, such as
 * Boost.JSON's own parser or json::ToValidUTF8. Inner and Record carry the write_json and
 * read_json methods through which the writer and the readers handle a user type. An errs::Error
 * converts to true when it is set, so EXPECT_FALSE around a read or around error() means success.
 * Error texts are compared literally, so rewording a message in the library breaks tests here.
 */
#include "platform/json/json.h"

#include "platform/utf8/utf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <boost/json/parse.hpp>

namespace {

struct EscapeCase {
  const char* name;
  std::string in;
  std::string wire;    // expected JSON text, wire mode
  std::string packet;  // expected JSON text, packet mode
};

TEST(JsonQuote, EscapingTable) {
  const EscapeCase cases[] = {
      {"empty", "", R"("")", R"("")"},
      {"plain", "abc /x:y", R"("abc /x:y")", R"("abc /x:y")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"html", "<a>&", R"("\u003ca\u003e\u0026")", R"("\u003ca\u003e\u0026")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"controls", std::string("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")",
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"del", "\x7f", "\"\x7f\"", R"("\u007f")"},
      {"two-byte", "caf\xC3\xA9", "\"caf\xC3\xA9\"", R"("caf\u00e9")"},
      {"three-byte", "\xE2\x82\xAC", "\"\xE2\x82\xAC\"", R"("\u20ac")"},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"astral", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")"},
      {"max code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\"", R"("\udbff\udfff")"},
      {"valid replacement char", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", R"("\ufffd")"},
      {"stray byte", "a\xFFz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"truncated at end", "a\xC3", R"("a\ufffd")", R"("a\ufffd")"},
      {"truncated three-byte", "\xE2\x82x", R"("\ufffd\ufffdx")", R"("\ufffd\ufffdx")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lone continuation", "\x80", R"("\ufffd")", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Quote(c.in, json::Mode::Wire), c.wire) << c.name;
    EXPECT_EQ(json::Quote(c.in, json::Mode::Packet), c.packet) << c.name;
  }
}

// Any byte string: packet mode gives printable ASCII only, and both modes read back as the
// input with invalid bytes replaced.
TEST(JsonQuote, RandomBytesRoundTrip) {
  // The fixed seed makes a failing string come up again on the next run.
  std::mt19937 rng(12345);
  // bias towards bytes that matter: ASCII specials, lead and continuation bytes
  const std::string alphabet = std::string("a\"\\<>&\n\t\x01\x7f", 10) +
                               "\xC2\xC3\xDF\xE0\xE2\xED\xEF\xF0\xF4\xF5\xFF\x80\x8F\x9F\xA0\xBF";
  for (int n = 0; n < 3000; n++) {
    std::string s;
    // Lengths run from 0 to 11, short enough that sequences are often cut off by the end of the
    // string.
    size_t len = rng() % 12;
    for (size_t i = 0; i < len; i++) {
      if (rng() % 3 == 0)
        s += static_cast<char>(rng() % 256);
      else
        s += alphabet[rng() % alphabet.size()];
    }
    // Quoting has to lose exactly what this repair loses, so the repaired input is the expected
    // value after parsing in both modes.
    const std::string want = json::ToValidUTF8(s);
    for (json::Mode m : {json::Mode::Wire, json::Mode::Packet}) {
      std::string q = json::Quote(s, m);
      if (m == json::Mode::Packet) {
        for (unsigned char c : q) ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << json::Quote(s);
      }
      boost::json::error_code ec;
      // Boost's parser with default options rejects invalid UTF-8 and raw control characters, so a
      // clean parse also proves that the quoted text is well formed.
      boost::json::value v = boost::json::parse(q, ec);
      ASSERT_FALSE(ec) << q;
      ASSERT_TRUE(v.is_string());
      // The string is built from pointer and size because random input can hold a NUL, at which a
      // plain C string would stop.
      ASSERT_EQ(std::string(v.get_string().c_str(), v.get_string().size()), want) << q;
    }
  }
}

// Plain text is passed over in blocks and words: every byte value at every position around
// those steps is quoted as it is alone, and the text around it is kept.
TEST(JsonQuote, EveryByteAtEveryPosition) {
  for (json::Mode m : {json::Mode::Wire, json::Mode::Packet}) {
    for (int b = 0; b < 256; b++) {
      std::string alone = json::Quote(std::string(1, static_cast<char>(b)), m);
      alone = alone.substr(1, alone.size() - 2);
      // The total length is n + 1, so these give 1, 8, 9, 32, 33, 34 and 71 bytes: just at and
      // past 8 and 32, and one that needs several blocks plus a tail.
      for (size_t n : {0, 7, 8, 31, 32, 33, 70}) {
        for (size_t at = 0; at <= n; at++) {
          std::string s = std::string(at, 'x') + static_cast<char>(b) + std::string(n - at, 'y');
          ASSERT_EQ(json::Quote(s, m), "\"" + std::string(at, 'x') + alone + std::string(n - at, 'y') + "\"")
              << "byte " << b << " at " << at << " of " << n + 1;
          // A byte of 0x80 or more stands between ASCII letters here, so it can never be part of a
          // complete sequence and is replaced by the three bytes of U+FFFD.
          std::string valid = b < 0x80 ? s : std::string(at, 'x') + "\xEF\xBF\xBD" + std::string(n - at, 'y');
          ASSERT_EQ(json::ToValidUTF8(s), valid) << "byte " << b << " at " << at;
        }
      }
    }
  }
}

TEST(JsonDouble, GoLikeShortestForm) {
  // Plain decimals are used from 1e-6 up to but not including 1e21, exponents outside that range.
  // A positive exponent carries its plus sign and a negative one has no padding zero, hence 1e+21
  // but 1e-7.
  struct {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(json::AppendDouble(out, c.v));
    EXPECT_EQ(out, c.want);
    // the text reads back as the same double
    EXPECT_EQ(boost::json::parse(out).to_number<double>(), c.v) << out;
  }
  std::string out;
  // NaN and infinity have no JSON form: the append returns false and must leave the output
  // untouched, as the empty string afterwards shows.
  EXPECT_FALSE(json::AppendDouble(out, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(json::AppendDouble(out, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(out, "");

  json::Writer w;
  // A refused number does not break the chain. The writer keeps the error, so callers may finish
  // the document and look at error() once at the end.
  w.begin_array().dbl(1).dbl(-std::numeric_limits<double>::infinity()).end_array();
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.error().message(), "json: unsupported value: -Inf");
}

// A parse and write round trip is the identity for every double: the value comes back bit for bit
// and the text is the same after a second pass. -0 keeps its sign and stays a double.
TEST(JsonDouble, ParseWriteRoundTripIsExact) {
  // Takes one finite double to text, back to a value and to text again. Non-finite input would
  // already fail at AppendDouble, so callers filter it out.
  auto roundTrip = [](double v) {
    std::string text;
    EXPECT_TRUE(json::AppendDouble(text, v));
    auto parsed = json::Parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    // EXPECT_TRUE does not leave the lambda, so this return keeps the code below from using a
    // result that holds no value.
    if (!parsed.ok()) return;
    double back = parsed->is_double() ? parsed->get_double() : parsed->to_number<double>();
    // Comparing the bytes instead of using == tells -0 from 0, which are equal as numbers.
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text << " read back as " << back;
    EXPECT_EQ(json::Serialize(*parsed), text);
  };
  // Includes the smallest normal and smallest subnormal double, the largest finite one, and 2^53 +
  // 1, which no double can hold and which the compiler has already rounded to a neighbour.
  for (double v : {0.1, 0.3, 2.2250738585072014e-308, 5e-324, 1.7976931348623157e308,
                   123456789.123456789, 9007199254740993.0, 1e23, 8.41e21, 4.35e-10}) {
    roundTrip(v);
    roundTrip(-v);
  }
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 20000; i++) {
    // Random bit patterns spread over the whole exponent range, unlike random values from an
    // interval. About one in 2048 has all exponent bits set, meaning infinity or NaN, and is
    // skipped.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) roundTrip(v);
  }

  // An int64 cannot hold a negative zero, so every spelling of it has to parse as a double, even
  // "-0", which looks like an integer.
  for (const char* text : {"-0.0", "-0", "-0e0", "-0.0e+5"}) {
    auto z = json::Parse(text);
    ASSERT_TRUE(z.ok()) << text;
    ASSERT_TRUE(z->is_double()) << text;
    EXPECT_TRUE(std::signbit(z->get_double())) << text;
    EXPECT_EQ(json::Serialize(*z), "-0") << text;
  }
  // The special case is for negative zero alone: a plain 0 stays an int64, and 0.0 is written back
  // as 0 without a sign.
  auto pos = json::Parse("[0,1,-1,0.0]");
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(json::Serialize(*pos), "[0,1,-1,0]");
  EXPECT_TRUE(pos->as_array()[0].is_int64());
  // an integer field still takes -0
  int64_t i = 7;
  // The target starts at 7, so ending at 0 proves that the value was stored and not skipped.
  auto obj = json::Parse(R"({"i":-0})");
  ASSERT_TRUE(obj.ok());
  EXPECT_FALSE(json::Get(obj->as_object(), "i", i));
  EXPECT_EQ(i, 0);
  // a number split by nothing but long: exact beyond 17 digits
  auto longText = json::Parse("0.1000000000000000055511151231257827021181583404541015625");
  ASSERT_TRUE(longText.ok());
  // The text is the full decimal expansion of the double nearest to 0.1, so a reader that rounds
  // correctly must give that same double.
  EXPECT_EQ(longText->get_double(), 0.1);
}

// Long texts with runs of plain characters and every kind of byte between them quote exactly as
// the byte-by-byte rules say.
TEST(JsonQuote, LongRunsMatchByteRules) {
  std::mt19937 rng(7);
  // The first piece is a run of 30 plain characters, and the others are bytes with rules of their
  // own. Taking a random prefix of a piece also cuts multi-byte characters short, which adds
  // truncated sequences to the input.
  const std::string pieces[] = {"abcdefghijklmnopqrstuvwxyz0123", "<", ">", "&", "\"", "\\",
                                "\n", "\x01", "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xff",
                                "\xf0\x9f\x98\x80", " ", "~"};
  for (int round = 0; round < 200; round++) {
    std::string in;
    for (int k = rng() % 40; k > 0; k--) {
      const std::string& p = pieces[rng() % std::size(pieces)];
      in += p.substr(0, 1 + rng() % p.size());
    }
    for (auto mode : {json::Mode::Wire, json::Mode::Packet}) {
      std::string whole = json::Quote(in, mode);
      // quoting byte groups one at a time must give the same text
      std::string bytewise = "\"";
      // Walks the input one group at a time, so that each call to Quote sees a text too short for
      // long plain runs. The joined results are the reference for the single call above.
      for (size_t i = 0; i < in.size();) {
        size_t len = 1;
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c >= 0x80) {
          utf8::decode_rune(in, i, &len);
        }
        std::string one = json::Quote(in.substr(i, len), mode);
        bytewise += one.substr(1, one.size() - 2);
        i += len;
      }
      bytewise += '"';
      EXPECT_EQ(whole, bytewise);
      auto back = json::Parse(whole);
      ASSERT_TRUE(back.ok());
      // Reading through c_str() stops at the first NUL. That works because no piece contains one,
      // so a NUL added to the pieces would need a copy by size here.
      EXPECT_EQ(std::string(back->as_string().c_str()), json::ToValidUTF8(in));
    }
  }
}

// A small nested record for both directions. The rows member is written even when 0, while an
// empty term is left out, so Inner{24, ""} becomes {"rows":24}.
struct Inner {
  int64_t rows = 0;
  std::string term;
  void write_json(json::Writer& w) const {
    w.begin_object();
    w.field("rows", rows);
    w.field_opt("term", term);
    w.end_object();
  }
  // Members are read in order and the first failure ends the reading, without undoing earlier
  // ones: with {"rows":3,"term":1} rows is already 3 when the error comes back.
  errs::Error read_json(const boost::json::object& o) {
    return json::ObjectReader(o).get("rows", rows).get("term", term).error();
  }
};

// Has a member for each kind of value the writer has to tell apart when it is empty: text,
// numbers, optional, list, map, pointer and raw JSON.
struct Record {
  std::string type = "demo";
  std::string reqid;
  bool success = false;
  int64_t count = 0;
  uint64_t big = 0;
  double ratio = 0;
  std::optional<Inner> inner;
  std::vector<int64_t> list;
  std::map<std::string, std::string> env;
  std::shared_ptr<Inner> ptr;
  boost::json::value data;

  // The order of the calls is the order of members in the output, which the tests compare as exact
  // text. An empty value is dropped by field_opt, while an empty optional under field and an empty
  // list under field_nullable are written as null.
  void write_json(json::Writer& w) const {
    w.begin_object();
    w.field("type", type);
    w.field_opt("reqid", reqid);
    w.field("success", success);
    w.field_opt("count", count);
    w.field_opt("big", big);
    w.field_opt("ratio", ratio);
    w.field("inner", inner);
    w.field_nullable("list", list);
    w.field_opt("env", env);
    w.field_opt("ptr", ptr);
    w.field_opt("data", data);
    w.end_object();
  }
};

TEST(JsonWriter, FieldOrderOmissionAndNulls) {
  Record empty;
  json::Writer w;
  w.val(empty);
  ASSERT_FALSE(w.error());
  ASSERT_TRUE(w.complete());
  // Four members survive in a default record: the two plain fields, and inner and list as null.
  // Zero numbers, the empty text and map, the null pointer and the null JSON value are all gone.
  EXPECT_EQ(w.str(), R"({"type":"demo","success":false,"inner":null,"list":null})");

  Record full;
  full.reqid = "r1";
  full.success = true;
  full.count = -3;
  // The largest uint64 would come out as -1 if the writer passed it through a signed type.
  full.big = std::numeric_limits<uint64_t>::max();
  full.ratio = 0.5;
  full.inner = Inner{24, ""};
  full.list = {1, 2};
  // std::map sorts its keys, so the output has a before b whatever the order here. The JSON object
  // in data keeps its own order instead, z before a.
  full.env = {{"b", "2"}, {"a", "1"}};
  full.ptr = std::make_shared<Inner>(Inner{1, "xterm"});
  full.data = boost::json::parse(R"({"z":1,"a":[true,null]})");
  json::Writer w2;
  w2.val(full);
  ASSERT_FALSE(w2.error());
  EXPECT_EQ(w2.str(),
            R"({"type":"demo","reqid":"r1","success":true,"count":-3,"big":18446744073709551615,)"
            R"("ratio":0.5,"inner":{"rows":24},"list":[1,2],"env":{"a":"1","b":"2"},)"
            R"("ptr":{"rows":1,"term":"xterm"},"data":{"z":1,"a":[true,null]}})");
}

TEST(JsonWriter, ValuesAndContainers) {
  json::Writer w;
  std::vector<std::string> empty;
  std::vector<std::optional<std::string>> opts = {"x", std::nullopt};
  // An empty vector passed to val gives [], not the null that field_nullable writes. The uint8_t
  // must appear as the number 7 and not as a character, and raw puts finished JSON in the place of
  // a value after its key.
  w.begin_array()
      .val(empty)
      .val(opts)
      .val("lit")
      .val(std::string_view("sv"))
      .val(nullptr)
      .val(static_cast<uint8_t>(7))
      .val(static_cast<int16_t>(-7))
      .begin_object()
      .key("k")
      .raw(R"({"pre":1})")
      .end_object()
      .end_array();
  ASSERT_FALSE(w.error()) << w.error().message();
  EXPECT_EQ(w.str(), R"([[],["x",null],"lit","sv",null,7,-7,{"k":{"pre":1}}])");

  // field_opt of texts and string literals
  json::Writer w2;
  // Omission goes by content and not by pointer: the literal "" is a non-null pointer and is still
  // dropped.
  w2.begin_object().field_opt("a", "").field_opt("b", std::string()).field_opt("c", "x").end_object();
  EXPECT_EQ(w2.str(), R"({"c":"x"})");
}

TEST(JsonWriter, PacketModeEscapesKeysAndValues) {
  json::Writer w(json::Mode::Packet);
  std::map<std::string, std::string> m = {{"k\xC3\xA9", "\xF0\x9F\x98\x80<"}};
  // Map keys go through the same escaping as values, so the whole output stays ASCII. The
  // character < is escaped in this mode just as it is in wire mode.
  w.val(m);
  EXPECT_EQ(w.str(), R"({"k\u00e9":"\ud83d\ude00\u003c"})");
}

TEST(JsonWriter, MisuseIsReported) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each gets a fresh
    // writer and makes one wrong call at the end of its chain.
    void (*build)(json::Writer&);
  } cases[] = {
      {"value without key", [](json::Writer& w) { w.begin_object().int64(1); }},
      {"key in array", [](json::Writer& w) { w.begin_array().key("a"); }},
      {"two keys", [](json::Writer& w) { w.begin_object().key("a").key("b"); }},
      {"end array of object", [](json::Writer& w) { w.begin_object().end_array(); }},
      {"end object after key", [](json::Writer& w) { w.begin_object().key("a").end_object(); }},
      {"end with nothing open", [](json::Writer& w) { w.end_object(); }},
      {"two top-level values", [](json::Writer& w) { w.int64(1).int64(2); }},
  };
  for (const auto& c : cases) {
    json::Writer w;
    c.build(w);
    EXPECT_TRUE(w.error()) << c.name;
    // A writer with an error must not count as complete, even when a whole value was written
    // first, as in the case with two top-level values.
    EXPECT_FALSE(w.complete()) << c.name;
  }
  json::Writer open;
  // An unclosed container is not an error, since more calls may follow. Code that needs a finished
  // document therefore has to check complete() as well as error().
  open.begin_array();
  EXPECT_FALSE(open.error());
  EXPECT_FALSE(open.complete());
}

TEST(JsonSerialize, RoundTripKeepsOrderAndValues) {
  const std::string text =
      R"({"zeta":1,"alpha":{"y":[1,-2,3.25,1e+300,18446744073709551615,-9223372036854775808],)"
      R"("x":null},"t":true,"f":false,"s":"caf\u00e9 \ud83d\ude00 \u2028 <&> \"q\" \\ \n",)"
      R"("e":{},"a":[]})";
  // Both parses in this test use Boost directly, so a fault in json::Parse cannot hide one in
  // Serialize.
  boost::json::value v = boost::json::parse(text);
  for (json::Mode m : {json::Mode::Wire, json::Mode::Packet}) {
    std::string out = json::Serialize(v, m);
    boost::json::value back = boost::json::parse(out);
    // Equality of Boost.JSON objects ignores the order of members, which is why the keys are
    // collected and compared separately below.
    EXPECT_EQ(back, v) << out;
    // member order is kept
    std::vector<std::string> keys;
    for (const auto& kv : back.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "t", "f", "s", "e", "a"}));
    // serialising again is stable
    EXPECT_EQ(json::Serialize(back, m), out);
  }
  // The input has <&> unescaped and the output has it escaped, so the text is built anew from the
  // parsed value and not copied.
  EXPECT_EQ(json::Serialize(v, json::Mode::Packet),
            R"({"zeta":1,"alpha":{"y":[1,-2,3.25,1e+300,18446744073709551615,-9223372036854775808],)"
            R"("x":null},"t":true,"f":false,"s":"caf\u00e9 \ud83d\ude00 \u2028 \u003c\u0026\u003e \"q\" \\ \n",)"
            R"("e":{},"a":[]})");
}

TEST(JsonParse, ErrorsAndLeniency) {
  // Input that stops too early, such as "nul" or "1.5e", is reported as an unexpected end, while a
  // wrong byte is named. In "[1,}" the brace has three bytes before it, hence offset 3.
  struct {
    std::string in;
    std::string err;  // "" for success
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"[1,}", "invalid character '}' at offset 3"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"nul", "unexpected end of JSON input"},
      {"123abc", "invalid character 'a' after top-level value"},
      {"1.5e", "unexpected end of JSON input"},
      {"truex", "invalid character 'x' after top-level value"},
      {"[1,2] \n", ""},
      {"\"a\xFF\"", ""},
  };
  for (const auto& c : cases) {
    auto r = json::Parse(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      // Compares just the start of the message, so a table entry may leave out whatever detail
      // follows.
      EXPECT_EQ(r.error().message().substr(0, c.err.size()), c.err) << r.error().message();
    }
  }
  // nesting far beyond any real message fails cleanly
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  auto r = json::Parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("max depth"), std::string::npos);
  // moderate nesting is fine
  std::string ok(200, '[');
  ok += std::string(200, ']');
  EXPECT_TRUE(json::Parse(ok).ok());

  // invalid UTF-8 is accepted on input and decodes as U+FFFD
  auto v = json::Parse("{\"s\":\"a\xFF\"}");
  ASSERT_TRUE(v.ok());
  std::string s;
  ASSERT_FALSE(json::Get(v->as_object(), "s", s));
  EXPECT_EQ(s, "a\xEF\xBF\xBD");
}

// A request body: its first value counts, what follows is not read, and an empty or cut body
// gets the stream decoder's texts.
TEST(JsonParse, FirstValue) {
  // Blank input is "EOF" and a value that was begun but not finished is "unexpected EOF", where
  // Parse has one text for both. In the last row the lone surrogate escape becomes a real U+FFFD,
  // so writing it back gives its three raw bytes and not an escape.
  struct {
    std::string in;
    std::string want;  // the value written back, or the error
    bool ok;
  } cases[] = {
      {"", "EOF", false},
      {" \r\n\t", "EOF", false},
      {"[1,2", "unexpected EOF", false},
      {R"({"a":"b)", "unexpected EOF", false},
      {"[1,}", "invalid character '}' at offset 3", false},
      {R"( {"a":1} trailing)", R"({"a":1})", true},
      {"[1]{}", "[1]", true},
      {R"(["lone\ud83dsurrogate"] x)", "[\"lone\xEF\xBF\xBDsurrogate\"]", true},
  };
  for (const auto& c : cases) {
    auto r = json::ParseFirst(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(json::Serialize(*r), c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << r.error().message();
    }
  }
}

// Both readers allow MaxDepth levels of nesting and refuse one more with a clear error, whatever
// the kind of the levels.
TEST(JsonParse, DepthBound) {
  // Builds a number wrapped in the given count of levels: nested(2, false) is [[1]] and nested(2,
  // true) is {"k":{"k":1}}.
  auto nested = [](int levels, bool objects) {
    std::string s;
    for (int i = 0; i < levels; i++) s += objects ? R"({"k":)" : "[";
    s += "1";
    for (int i = 0; i < levels; i++) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    for (int levels : {40, json::MaxDepth}) {
      EXPECT_TRUE(json::Parse(nested(levels, objects)).ok()) << levels;
      EXPECT_TRUE(json::ParseFirst(nested(levels, objects)).ok()) << levels;
    }
    for (auto r : {json::Parse(nested(json::MaxDepth + 1, objects)), json::ParseFirst(nested(json::MaxDepth + 1, objects))}) {
      ASSERT_FALSE(r.ok());
      // A search with rfind from position 0 can match at the start and nowhere else, so this is a
      // prefix test. The offset is left open because a level takes one byte for arrays and five
      // for objects.
      EXPECT_EQ(r.error().message().rfind("exceeded max depth of 1000 at offset ", 0), 0u) << r.error().message();
    }
  }
}

// Escaped surrogates that do not form a pair read as U+FFFD, as other peers' readers do.
TEST(JsonParse, LoneSurrogateEscapes) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    std::string in, want;
  } cases[] = {
      {R"(["\ud800"])", fffd},
      {R"(["\udc00x"])", fffd + "x"},
      {R"(["\ud800\u0041"])", fffd + "A"},
      {R"(["\uD800\uD800\uDC00"])", fffd + "\xF0\x90\x80\x80"},
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {R"(["\\ud800"])", "\\ud800"},  // an escaped backslash, then plain text
      {R"(["\\\ud800"])", "\\" + fffd},
      {R"(["a\"\udfff"])", "a\"" + fffd},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    std::vector<std::string> got;
    ASSERT_FALSE(json::Decode(*v, got)) << c.in;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want) << c.in;
  }
  // error offsets still point into the original text
  auto r = json::Parse(R"(["\ud800",])");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().substr(0, 32), "invalid character ']' at offset ");
}

TEST(JsonRead, CaseInsensitiveLookup) {
  // Holds the same name in several spellings. For "reqid" no key matches exactly, so the later of
  // the two folding matches wins and gives "b".
  auto v = json::Parse(R"({"Type":"fold","type":"exact","RESPID":"r","reqId":"a","REQID":"b"})");
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();
  ASSERT_NE(json::Find(o, "type"), nullptr);
  EXPECT_EQ(json::Find(o, "type")->as_string(), "exact");   // exact match preferred
  EXPECT_EQ(json::Find(o, "Type")->as_string(), "fold");
  EXPECT_EQ(json::Find(o, "TYPE")->as_string(), "exact");  // last folding match
  EXPECT_EQ(json::Find(o, "respid")->as_string(), "r");
  EXPECT_EQ(json::Find(o, "reqid")->as_string(), "b");
  // Folding ignores case but not length: neither a prefix of RESPID nor a longer name may match
  // it.
  EXPECT_EQ(json::Find(o, "resp"), nullptr);
  EXPECT_EQ(json::Find(o, "respidx"), nullptr);
}

TEST(JsonRead, StrictKinds) {
  // The numbers sit at the edges of the integer types: i64max1 is one above the int64 maximum, min
  // is exactly -2^63 written as a double, and huge is too large for int64 but fits in uint64.
  auto v = json::Parse(R"({"s":"5","i":5,"d":5.0,"frac":1.5,"neg":-1,"big":18446744073709551615,
      "i64max1":9223372036854775808,"huge":1e19,"min":-9.223372036854775808e18,"b":true,
      "n":null,"o":{"rows":3},"a":[1,2],"bad":[1,"x"],"i8":300})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  const auto& o = v->as_object();

  int64_t i = 42;
  // A mismatch returns an error that names the kind found, the field and the target type, and
  // leaves the target at its old value.
  auto e = json::Get(o, "s", i);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), R"(json: cannot unmarshal string into field "s" of type int64)");
  EXPECT_EQ(i, 42);

  // Integer reads go by value and not by spelling: 5.0 is accepted as 5, while 1.5 and anything
  // outside the range is refused, never rounded or wrapped.
  struct {
    const char* key;
    bool ok;
    int64_t want;
  } ints[] = {{"i", true, 5},     {"d", true, 5},         {"neg", true, -1},
              {"min", true, std::numeric_limits<int64_t>::min()},
              {"frac", false, 0}, {"big", false, 0},      {"i64max1", false, 0},
              {"huge", false, 0}, {"b", false, 0},        {"o", false, 0}};
  for (const auto& c : ints) {
    int64_t x = 0;
    auto err = json::Get(o, c.key, x);
    EXPECT_EQ(!err, c.ok) << c.key << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(x, c.want) << c.key;
    }
  }
  EXPECT_EQ(json::Get(o, "frac", i).message(),
            R"(json: cannot unmarshal number 1.5 into field "frac" of type int64)");

  uint64_t u = 0;
  EXPECT_FALSE(json::Get(o, "big", u));
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  // Written as 1e19 this parses as a double, yet it is whole and below 2^64, so the unsigned read
  // takes it exactly.
  EXPECT_FALSE(json::Get(o, "huge", u));
  EXPECT_EQ(u, 10000000000000000000ull);
  EXPECT_EQ(json::Get(o, "neg", u).message(),
            R"(json: cannot unmarshal number -1 into field "neg" of type uint64)");
  int8_t i8 = 0;
  // The limit is that of the target type: 300 is above the int8 maximum of 127, and the same
  // member then reads without error into an int32.
  EXPECT_EQ(json::Get(o, "i8", i8).message(),
            R"(json: cannot unmarshal number 300 into field "i8" of type int8)");
  int32_t i32 = 0;
  EXPECT_FALSE(json::Get(o, "i8", i32));
  EXPECT_EQ(i32, 300);

  // numbers beyond a double's range
  auto huge = json::Parse(R"({"x":1e400})");
  ASSERT_TRUE(huge.ok());
  double hd = 1;
  EXPECT_EQ(json::Get(huge->as_object(), "x", hd).message(),
            R"(json: cannot unmarshal number out of range into field "x" of type float64)");
  EXPECT_EQ(hd, 1);
  EXPECT_TRUE(json::Get(huge->as_object(), "x", i));

  double d = 0;
  EXPECT_FALSE(json::Get(o, "i", d));
  EXPECT_EQ(d, 5.0);
  EXPECT_EQ(json::Get(o, "s", d).message(),
            R"(json: cannot unmarshal string into field "s" of type float64)");

  bool b = false;
  EXPECT_EQ(json::Get(o, "i", b).message(),
            R"(json: cannot unmarshal number into field "i" of type bool)");
  std::string s = "keep";
  EXPECT_EQ(json::Get(o, "i", s).message(),
            R"(json: cannot unmarshal number into field "i" of type string)");

  // null and missing members leave the target as it was; containers are emptied by null
  EXPECT_FALSE(json::Get(o, "n", s));
  EXPECT_FALSE(json::Get(o, "missing", s));
  EXPECT_EQ(s, "keep");
  // An optional can express null, so null clears it, unlike the string above, which keeps its
  // text.
  std::optional<int64_t> oi = 9;
  EXPECT_FALSE(json::Get(o, "n", oi));
  EXPECT_FALSE(oi.has_value());
  std::vector<int64_t> vec = {7};
  EXPECT_FALSE(json::Get(o, "n", vec));
  EXPECT_TRUE(vec.empty());
  EXPECT_FALSE(json::Get(o, "a", vec));
  EXPECT_EQ(vec, (std::vector<int64_t>{1, 2}));
  // a failed element leaves the vector as it was
  EXPECT_EQ(json::Get(o, "bad", vec).message(),
            R"(json: cannot unmarshal string into field "bad" of type int64)");
  EXPECT_EQ(vec, (std::vector<int64_t>{1, 2}));

  // records
  Inner in;
  EXPECT_FALSE(json::Get(o, "o", in));
  EXPECT_EQ(in.rows, 3);
  EXPECT_EQ(json::Get(o, "a", in).message(),
            R"(json: cannot unmarshal array into field "a" of type object)");
  std::shared_ptr<Inner> pin;
  // The pointer starts out null, so the read has to create the record as well as fill it.
  EXPECT_FALSE(json::Get(o, "o", pin));
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->rows, 3);

  // A value read as a whole has no field name, so the caller supplies the type name that the
  // message shows.
  auto whole = json::AsObject(o.at("a"), "BarePacketType");
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().message(), "json: cannot unmarshal array into value of type BarePacketType");
}

TEST(JsonRead, OptionalGettersAndReader) {
  auto v = json::Parse(R"({"Str":"x","int":3,"bool":true,"dbl":2.5,"obj":{},"arr":[],"nul":null})");
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();
  // These getters have three outcomes: a value, an empty optional or null pointer when the member
  // is null or missing, and an error for the wrong kind. Check ok() first where the kind is not
  // certain, then test for emptiness. The key "str" also finds "Str", by the same folding as Find.
  EXPECT_EQ(json::GetString(o, "str").value(), std::optional<std::string>("x"));
  EXPECT_EQ(json::GetString(o, "nul").value(), std::nullopt);
  EXPECT_EQ(json::GetString(o, "none").value(), std::nullopt);
  EXPECT_FALSE(json::GetString(o, "int").ok());
  EXPECT_EQ(json::GetInt(o, "int").value(), std::optional<int64_t>(3));
  EXPECT_EQ(json::GetUint(o, "int").value(), std::optional<uint64_t>(3));
  EXPECT_FALSE(json::GetInt(o, "dbl").ok());
  EXPECT_EQ(json::GetBool(o, "bool").value(), std::optional<bool>(true));
  EXPECT_EQ(json::GetDouble(o, "dbl").value(), std::optional<double>(2.5));
  // An empty object or array still gives a non-null pointer, which keeps {} and [] apart from a
  // null or missing member.
  EXPECT_NE(json::GetObject(o, "obj").value(), nullptr);
  EXPECT_EQ(json::GetObject(o, "nul").value(), nullptr);
  EXPECT_FALSE(json::GetObject(o, "arr").ok());
  EXPECT_NE(json::GetArray(o, "arr").value(), nullptr);
  EXPECT_EQ(json::GetArray(o, "none").value(), nullptr);
  EXPECT_FALSE(json::GetArray(o, "obj").ok());

  // the first error sticks; later members are not read
  std::string s;
  int64_t i = 0;
  bool b = false;
  json::ObjectReader r(o);
  // The second read fails because a bool is no int64. The third would succeed alone, since the
  // member is true, but it is skipped, and b staying false shows it.
  r.get("str", s).get("bool", i).get("bool", b);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(r.error().message(), R"(json: cannot unmarshal bool into field "bool" of type int64)");
  EXPECT_FALSE(b);
}

}  // namespace
