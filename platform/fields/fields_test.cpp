/*
 * Runs two nested records through their field tables: out to JSON, back in, and through the walk
 * that rewrites secrets. One record type is held both by value and by shared pointer, because the
 * two differ in when they are omitted and in whether a rewrite copies them first.
 */
#include "platform/fields/fields.h"

#include <gtest/gtest.h>

namespace {

// Both members are omitted when empty, so a default Inner writes as {} and stays distinct from an
// absent record.
struct Inner : fields::Record<Inner> {
  std::string Pass;
  int64_t N = 0;
  static constexpr auto Fields() {
    return std::make_tuple(fields::Field("pass", &Inner::Pass, fields::kOpt | fields::kSecret),
                           fields::Field("n", &Inner::N, fields::kOpt));
  }
};

// No field here carries kSecret, so secrets are found only by descending into Inner.
struct Outer : fields::Record<Outer> {
  Inner ByValue;
  std::shared_ptr<Inner> ByRef;
  std::optional<std::vector<std::string>> List;
  std::vector<std::string> OptList;
  std::string Bytes;
  std::string Hidden;
  static constexpr auto Fields() {
    return std::make_tuple(fields::Field("byvalue", &Outer::ByValue, fields::kOpt),
                           fields::Field("byref", &Outer::ByRef, fields::kOpt),
                           fields::Field("list", &Outer::List), fields::Field("optlist", &Outer::OptList, fields::kOpt),
                           fields::Field("bytes", &Outer::Bytes, fields::kBytes),
                           fields::Column("hidden", &Outer::Hidden));
  }
};

std::string JsonOf(const Outer& o) {
  json::Writer w;
  w.val(o);
  return w.take();
}

static_assert(fields::KindOf<std::optional<std::vector<std::string>>>() == fields::Kind::List);
static_assert(fields::KindOf<std::optional<std::map<std::string, int>>>() == fields::Kind::Map);
static_assert(fields::KindOf<std::shared_ptr<Inner>>() == fields::Kind::Ptr);
static_assert(fields::KindOf<Inner>() == fields::Kind::Record);
// KindOf tests for Bytes ahead of the general list check, which keeps byte arrays from being
// classed as List.
static_assert(fields::KindOf<fields::Bytes>() == fields::Kind::Bytes);
static_assert(fields::HasSecrets<Outer>() && fields::HasSecrets<Inner>());

TEST(Fields, JsonFormOfTheTable) {
  Outer o;
  // Non-empty, so its absence from the JSON cannot be put down to emptiness.
  o.Hidden = "x";
  // A record held by value is written even when empty and marked omit; an absent optional list
  // is null, an empty omit list left out; a column-only member has no JSON form.
  EXPECT_EQ(JsonOf(o), R"({"byvalue":{},"list":null,"bytes":""})");
  o.List = std::vector<std::string>{};
  // A non-null pointer counts as present even though the record it holds is empty, so kOpt keeps
  // the key.
  o.ByRef = std::make_shared<Inner>();
  o.Bytes = "hi";
  EXPECT_EQ(JsonOf(o), R"({"byvalue":{},"byref":{},"list":[],"bytes":"aGk="})");

  Outer back;
  // "BYREF" matches without regard to case, while "hidden" matches no JSON key and is ignored.
  auto v = json::Parse(R"({"BYREF":{"n":3},"list":["a"],"bytes":"aGk=","hidden":"no"})");
  ASSERT_TRUE(v.ok());
  ASSERT_FALSE(json::Decode(*v, back));
  ASSERT_TRUE(back.ByRef);
  EXPECT_EQ(back.ByRef->N, 3);
  EXPECT_EQ(back.List, (std::vector<std::string>{"a"}));
  EXPECT_EQ(back.Bytes, "hi");
  EXPECT_EQ(back.Hidden, "");
}

TEST(Fields, SecretsAreMappedOnACopyOfSharedRecords) {
  Outer o;
  o.ByValue.Pass = "p1";
  auto shared = std::make_shared<Inner>();
  shared->Pass = "p2";
  o.ByRef = shared;
  auto up = [](std::string_view s) { return errs::Result<std::string>("<" + std::string(s) + ">"); };
  // The flags argument matters only when the member is itself a string; inside a record each field
  // passes its own flags.
  ASSERT_FALSE(fields::MapSecrets(o, 0, up));
  EXPECT_EQ(o.ByValue.Pass, "<p1>");
  EXPECT_EQ(o.ByRef->Pass, "<p2>");
  EXPECT_EQ(shared->Pass, "p2");  // the record the caller shares is untouched

  auto fail = [](std::string_view) { return errs::Result<std::string>(errs::New("no key")); };
  // ByValue.Pass is non-empty and comes first, so the walk stops there and ByRef is never copied.
  errs::Error e = fields::MapSecrets(o, 0, fail);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "no key");
  Inner empty;
  // An empty text returns before the function is called, so even one that always fails reports
  // success.
  EXPECT_FALSE(fields::MapSecrets(empty, 0, fail));  // empty secrets are left alone
}

}  // namespace
