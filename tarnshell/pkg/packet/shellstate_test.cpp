/*
 * Pins the packed bytes, identities, JSON text and error messages of shell states and state diffs
 * to literal values, and checks that decoding undoes encoding. Several tests share sampleState,
 * whose packed bytes and identity are written out, so changing one of its fields means changing
 * those literals too. The last test carries a diff through JSON and applies it with statediff,
 * which ties the record to the diff formats.
 */
#include "tarnshell/pkg/packet/shellstate.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>

#include "platform/b64/b64.h"
#include "platform/json/json.h"
#include "tarnshell/pkg/statediff/statediff.h"
#include "tests/support/bytes.h"

namespace packet {
namespace {

using namespace std::string_literals;

using testsupport::Bytes;

ShellState sampleState() {
  ShellState s;
  s.Version = "5.2.15(1)-release";
  s.Cwd = "/home/u";
  // The s suffix keeps the NUL bytes; as a plain C string the text would end after PATH. The 23
  // bytes are 17 for PATH, 4 for A and one NUL after each, hence the length \x17 in the packed
  // form.
  s.ShellVars = "x|PATH=\"/usr/bin\"\0|A=1\0"s;
  s.Aliases = "alias ll='ls -l'";
  s.Funcs = "f () \n{ \n    echo hi\n}";
  return s;
}

TEST(ShellState, PackedFormAndIdentityAreFixed) {
  ShellState empty;
  auto [emptyHash, emptyPacked] = empty.EncodeAndHash();
  // One byte for pack version 0 and one zero length for each of the six fields.
  EXPECT_EQ(emptyPacked, std::string(7, '\0'));
  EXPECT_EQ(emptyHash, "d84Dd9770Rt3sfStVMpA6l7yhJA=");
  EXPECT_EQ(empty.MarshalJSON(), "\"AAAAAAAAAA==\"");

  ShellState tmp;
  tmp.Cwd = "/tmp";
  EXPECT_EQ(tmp.EncodeAndHash().second, Bytes({0, 0, 4, '/', 't', 'm', 'p', 0, 0, 0, 0}));

  ShellState s = sampleState();
  auto [hash, packed] = s.EncodeAndHash();
  // Each field follows its length: \x11 is 17 for Version, \x10 is 16 for Aliases, \x16 is 22 for
  // Funcs. The literal is split after these because a hex escape swallows the hex digits that
  // follow it, such as the a of alias.
  EXPECT_EQ(packed,
            "\0\x11"
            "5.2.15(1)-release\x07/home/u\x17x|PATH=\"/usr/bin\"\0|A=1\0\x10"
            "alias ll='ls -l'\x16"
            "f () \n{ \n    echo hi\n}\0"s);
  EXPECT_EQ(hash, "CO0UXiVnVWdYs6kaHFFJqw+JaBE=");
  EXPECT_EQ(hash.size(), 28u);
  EXPECT_EQ(sha1Hash(packed), hash);
}

TEST(ShellState, GetHashValCachesUntilForced) {
  ShellState s = sampleState();
  EXPECT_EQ(s.GetHashVal(false), "CO0UXiVnVWdYs6kaHFFJqw+JaBE=");
  EXPECT_EQ(s.HashVal, "CO0UXiVnVWdYs6kaHFFJqw+JaBE=");
  // Changing a field does not clear HashVal, so the old identity comes back until a caller forces
  // a new one.
  s.Cwd = "/elsewhere";
  EXPECT_EQ(s.GetHashVal(false), "CO0UXiVnVWdYs6kaHFFJqw+JaBE=");
  EXPECT_NE(s.GetHashVal(true), "CO0UXiVnVWdYs6kaHFFJqw+JaBE=");
  EXPECT_EQ(s.HashVal, s.EncodeAndHash().first);
}

TEST(ShellState, RoundTrips) {
  std::string vars;
  for (int i = 0; i < 5000; i++)
    vars += "x|V" + std::to_string(i) + "='" + std::string(200, 'v') + "'\0"s;
  // cases[0] stays at its defaults, so the empty state makes the round trip too.
  ShellState cases[5];
  cases[1] = sampleState();
  cases[2].Cwd = "/home/\xc3\xa9l\xc3\xa8ve/\xe6\x96\x87\xe4\xbb\xb6";  // non-ASCII folder
  cases[2].Error = "\xf0\x9f\x98\x80 failed: \"quoted\" <tag> & \x01";
  cases[3].ShellVars = vars;  // about 1 MB
  // A length of 70000 needs a three-byte varint, while lengths up to 127 take one byte.
  cases[3].Funcs = std::string(70000, '\n');
  cases[4].Version = std::string("\xff\xfe\0bin", 6);  // bytes, not text
  for (auto& c : cases) {
    auto [hash, packed] = c.EncodeAndHash();
    ShellState back;
    ASSERT_FALSE(back.DecodeShellState(packed));
    EXPECT_EQ(back.HashVal, hash);
    // The comparison includes HashVal, and c has none, since EncodeAndHash returns the identity
    // without storing it.
    back.HashVal.clear();
    EXPECT_EQ(back, c);

    ShellState viaJSON;
    ASSERT_FALSE(viaJSON.UnmarshalJSON(c.MarshalJSON()));
    EXPECT_EQ(viaJSON.HashVal, hash);
    viaJSON.HashVal.clear();
    EXPECT_EQ(viaJSON, c);
  }
}

TEST(ShellState, DecodeFailures) {
  // Integers are zigzag varints, so 0x02 reads as 1 and 0x01 as -1. EOF means that no byte of the
  // field was left, unexpected EOF that the field began and was cut, as with length 10 followed by
  // three bytes. Six zeros cover the pack version and five fields, so only Error is missing. The
  // huge length is 2^63-1 with three bytes behind it.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"no bytes", "", "cannot unpack ShellState pack version: EOF"},
      {"version 1", Bytes({0x02}), "invalid ShellState pack version: 1"},
      {"version -1", Bytes({0x01}), "invalid ShellState pack version: -1"},
      {"cut version", Bytes({0x80}), "cannot unpack ShellState pack version: unexpected EOF"},
      {"overlong version", std::string(10, '\x80') + Bytes({0x01}),
       "cannot unpack ShellState pack version: binary: varint overflows a 64-bit integer"},
      {"cwd cut short", Bytes({0, 2, 'v', '1', 10, '/', 'a', 'b'}),
       "cannot unpack ShellState.Cwd: unexpected EOF"},
      {"ends before error", std::string(6, '\0'), "cannot unpack ShellState.Error: EOF"},
      {"huge vars length",
       Bytes({0, 0, 0}) + Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}) + "abc",
       "cannot unpack ShellState.ShellVars: unexpected EOF"},
  };
  for (const auto& c : cases) {
    ShellState s = sampleState();
    auto err = s.DecodeShellState(c.in);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(s.HashVal, sha1Hash(c.in)) << c.name;
  }

  // Fields before the failure are kept, later ones are empty, and nothing of the old record stays.
  ShellState s = sampleState();
  ASSERT_TRUE(s.DecodeShellState(Bytes({0, 2, 'v', '1', 10, '/', 'a', 'b'})));
  EXPECT_EQ(s.Version, "v1");
  EXPECT_EQ(s.Cwd, "");
  EXPECT_EQ(s.ShellVars, "");
  EXPECT_EQ(s.Funcs, "");

  ShellState e;
  ASSERT_TRUE(e.DecodeShellState(""));
  EXPECT_EQ(e.HashVal, "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
}

// Decoding accepts bytes the encoder would not write: extra bytes after the last field, and 0x80
// 0x00 as a longer spelling of version 0. HashVal then names the bytes as received, while forcing
// packs the fields afresh and gives the identity of the usual form.
TEST(ShellState, LooseBytesKeepTheirIdentityUntilForced) {
  ShellState s = sampleState();
  auto [canon, packed] = s.EncodeAndHash();
  std::string loose[] = {
      packed + "trailing",
      // The version written as a two-byte varint.
      Bytes({0x80, 0x00}) + packed.substr(1),
  };
  for (const auto& in : loose) {
    ShellState d;
    ASSERT_FALSE(d.DecodeShellState(in));
    EXPECT_EQ(d.HashVal, sha1Hash(in));
    EXPECT_NE(d.HashVal, canon);
    EXPECT_EQ(d.GetHashVal(false), sha1Hash(in));
    EXPECT_EQ(d.GetHashVal(true), canon);
  }
}

TEST(ShellState, IsEmpty) {
  ShellState s;
  EXPECT_TRUE(s.IsEmpty());
  s.HashVal = "d84Dd9770Rt3sfStVMpA6l7yhJA=";
  EXPECT_TRUE(s.IsEmpty());
  // Lists each packed field, so a field added to ShellState belongs both here and in IsEmpty.
  std::string ShellState::*fields[] = {&ShellState::Version,   &ShellState::Cwd,
                                       &ShellState::ShellVars, &ShellState::Aliases,
                                       &ShellState::Funcs,     &ShellState::Error};
  for (auto f : fields) {
    ShellState t;
    t.*f = "x";
    EXPECT_FALSE(t.IsEmpty());
  }
}

TEST(ShellState, JSONForm) {
  // The cases fail at different stages: JSON parsing, the kind of value, Base64 and the unpacker.
  // An empty JSON string is valid Base64 for no bytes, so it gets as far as the version read. Byte
  // 2 in the Base64 error counts from zero.
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  } bad[] = {
      {"number", "12", "json: cannot unmarshal number into value of type ShellState"},
      {"object", "{}", "json: cannot unmarshal object into value of type ShellState"},
      {"not base64", "\"AA*A\"", "illegal base64 data at input byte 2"},
      {"empty string", "\"\"", "cannot unpack ShellState pack version: EOF"},
      {"bad version", "\"" + b64::Encode("\x02") + "\"", "invalid ShellState pack version: 1"},
      {"not JSON", "\"abc", "unexpected end of JSON input"},
  };
  for (const auto& c : bad) {
    ShellState s;
    auto err = s.UnmarshalJSON(c.json);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
  }

  // Inside a packet: written as the Base64 string, an absent state as null; a present but empty
  // state is still written.
  auto state = std::make_shared<ShellState>(sampleState());
  std::shared_ptr<ShellState> none;
  json::Writer w;
  w.begin_object()
      .field("state", state)
      .field("none", none)
      .field_opt("omitted", none)
      .field_opt("empty", std::make_shared<ShellState>())
      .end_object();
  ASSERT_FALSE(w.error());
  std::string text = w.take();
  EXPECT_EQ(text,
            "{\"state\":" + state->MarshalJSON() + ",\"none\":null,\"empty\":\"AAAAAAAAAA==\"}");

  auto v = json::Parse(text);
  ASSERT_TRUE(v.ok());
  ShellState back;
  // Takes the overload for a parsed value, so the member need not become text again.
  ASSERT_FALSE(back.UnmarshalJSON(v->as_object().at("state")));
  EXPECT_EQ(back.HashVal, "CO0UXiVnVWdYs6kaHFFJqw+JaBE=");
}

TEST(ShellStateDiff, AbsentAndEmptyHashListsPackDifferently) {
  ShellStateDiff absent;
  absent.Version = "5.2.15(1)-release";
  absent.BaseHash = "AAAA";
  // A copy, so the two records differ in the list alone.
  ShellStateDiff empty = absent;
  empty.DiffHashArr = std::vector<std::string>{};

  auto [absentHash, absentPacked] = absent.EncodeAndHash();
  auto [emptyHash, emptyPacked] = empty.EncodeAndHash();
  // The five zeros after the list are the empty Cwd, the three diffs and Error.
  EXPECT_EQ(absentPacked,
            "\0\x11"
            "5.2.15(1)-release\x04"
            "AAAA\x04null\0\0\0\0\0"s);
  EXPECT_EQ(emptyPacked,
            "\0\x11"
            "5.2.15(1)-release\x04"
            "AAAA\x02[]\0\0\0\0\0"s);
  EXPECT_EQ(absentHash, "vgLm9NdnF3eTyvihLNyzTzm/DNo=");
  EXPECT_EQ(emptyHash, "GNeQtxqUpn7MslsLCfpTcy22WH8=");

  for (const ShellStateDiff* d : {&absent, &empty}) {
    ShellStateDiff back;
    ASSERT_FALSE(back.UnmarshalJSON(d->MarshalJSON()));
    EXPECT_EQ(back.DiffHashArr.has_value(), d->DiffHashArr.has_value());
    EXPECT_EQ(back.HashVal, d->EncodeAndHash().first);
    back.HashVal.clear();
    EXPECT_EQ(back, *d);
  }
}

TEST(ShellStateDiff, RoundTripAndFailures) {
  ShellStateDiff d;
  d.Version = "5.2";
  d.BaseHash = "CO0UXiVnVWdYs6kaHFFJqw+JaBE=";
  d.DiffHashArr =
      std::vector<std::string>{"vgLm9NdnF3eTyvihLNyzTzm/DNo=", "GNeQtxqUpn7MslsLCfpTcy22WH8="};
  d.Cwd = "/\xe6\x96\x87";
  // Packing treats the diffs as opaque strings, and the NULs here check that a length, not a
  // terminator, ends them.
  d.VarsDiff = "\0\x01K\0V\0"s;
  d.AliasesDiff = "\0\x01\0\x01x"s;
  d.FuncsDiff = std::string(100000, 'f');
  d.Error = "oops";
  auto [hash, packed] = d.EncodeAndHash();
  ShellStateDiff back;
  ASSERT_FALSE(back.DecodeShellStateDiff(packed));
  EXPECT_EQ(back.HashVal, hash);
  EXPECT_EQ(back.GetHashVal(false), hash);
  back.HashVal.clear();
  EXPECT_EQ(back, d);

  // Three zeros are the pack version, Version and BaseHash, so the list is read next. A list of
  // length 0 is not an empty list but empty text, which is no JSON. The cut drops the 5 bytes of
  // Error, its length and oops, and 50000 of the 100000 bytes of FuncsDiff, so the failure falls
  // inside that field.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"no bytes", "", "cannot unpack ShellState pack version: EOF"},
      {"version 1", Bytes({0x02}), "invalid ShellStateDiff pack version: 1"},
      {"no hash list", Bytes({0, 0, 0}), "cannot unpack ShellStateDiff.DiffHashArr: EOF"},
      {"empty hash list", Bytes({0, 0, 0, 0}),
       "cannot unpack ShellStateDiff.DiffHashArr: unexpected end of JSON input"},
      {"hash list not a list", Bytes({0, 0, 0, 1, '7'}),
       "cannot unpack ShellStateDiff.DiffHashArr: json: cannot unmarshal number into value of type "
       "array"},
      {"cut funcs diff", packed.substr(0, packed.size() - 5 - 50000),
       "cannot unpack ShellStateDiff.FuncsDiff: unexpected EOF"},
  };
  for (const auto& c : cases) {
    ShellStateDiff x = d;
    auto err = x.DecodeShellStateDiff(c.in);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(x.HashVal, sha1Hash(c.in)) << c.name;
  }
  ShellStateDiff j;
  auto err = j.UnmarshalJSON("[]");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "json: cannot unmarshal array into value of type ShellStateDiff");
}

// A diff that travels as JSON and is applied field by field on its base gives the target state.
TEST(ShellStateDiff, CarriedDiffsRebuildTheTarget) {
  ShellState base = sampleState();
  ShellStateDiff d;
  d.Version = base.Version;
  d.BaseHash = base.GetHashVal(false);
  statediff::MapDiffType vars;
  vars.ToAdd["B"] = "x|B=\"\xc3\xa9\"";
  vars.ToRemove = {"A"};
  d.VarsDiff = vars.Encode();
  // Keep the first alias line, then one new line.
  d.AliasesDiff = "\0\x02\x01\x01\0\x01"s + "alias g=git";

  ShellStateDiff got;
  ASSERT_FALSE(got.UnmarshalJSON(d.MarshalJSON()));
  // The map spells out base.ShellVars by variable name, because the diff works on names and not on
  // the NUL-separated text. Removing A, adding B and leaving PATH alone gives the two entries
  // expected below.
  auto newVars =
      statediff::ApplyMapDiff({{"A", "|A=1"}, {"PATH", "x|PATH=\"/usr/bin\""}}, got.VarsDiff);
  ASSERT_TRUE(newVars.ok()) << newVars.error().message();
  EXPECT_EQ(*newVars,
            (statediff::StrMap{{"B", "x|B=\"\xc3\xa9\""}, {"PATH", "x|PATH=\"/usr/bin\""}}));
  auto aliases = statediff::ApplyLineDiff(base.Aliases, got.AliasesDiff);
  ASSERT_TRUE(aliases.ok()) << aliases.error().message();
  EXPECT_EQ(*aliases, "alias ll='ls -l'\nalias g=git");
  // FuncsDiff was left unset, and an empty line diff gives the base text back unchanged.
  auto funcs = statediff::ApplyLineDiff(base.Funcs, got.FuncsDiff);
  ASSERT_TRUE(funcs.ok());
  EXPECT_EQ(*funcs, base.Funcs);
}

}  // namespace
}  // namespace packet
