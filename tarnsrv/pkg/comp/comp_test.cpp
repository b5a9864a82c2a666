// Completion through the real agent on the local remote, and the pure pieces of the driver.
#include "tarnsrv/pkg/comp/comp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>

#include "tarnsrv/pkg/shparse/shparse.h"
#include "tests/fixtures/remoteconn.h"

namespace comp {
namespace {

// Builds a result of ordinary entries, none of them a meta-command, in the given order.
CompReturn ret(std::vector<std::string> words, bool more = false) {
  CompReturn r;
  for (auto& w : words) r.Entries.push_back(CompEntry{w, false});
  r.HasMore = more;
  return r;
}

TEST(CompExtensionTest, Table) {
  struct Case {
    std::string prefix;
    std::vector<std::string> words;
    bool more;
    std::string ext;
    bool complete;
  };
  // In the first row both words share "foo", so "o" is added, but "foobar" keeps the word open; in
  // the second row "foo" stands alone and is complete. The "caf" row shares one byte of the last
  // character too, and just "af" is added. For "ab" the common part is no longer than what was
  // typed.
  const std::vector<Case> cases = {
      {"fo", {"foo", "foobar"}, false, "o", false},
      {"fo", {"foo"}, false, "o", true},
      {"fo", {"foobar", "foobaz"}, true, "", false},  // a cut list never extends
      {"", {"\xc3\xa9", "\xc3\xa8"}, false, "", false},  // common bytes end inside a character
      {"c", {"caf\xc3\xa9", "caf\xc3\xa8"}, false, "af", false},
      {"ab", {"abc", "abd"}, false, "", false},
      {"x", {}, false, "", false},
      {"x", {"yz"}, false, "", false},
      {"\xc3\xa9t", {"\xc3\xa9t\xc3\xa9"}, false, "\xc3\xa9", true},
  };
  for (const auto& tc : cases) {
    CompReturn r = ret(tc.words, tc.more);
    auto [ext, complete] = computeCompExtension(tc.prefix, &r);
    EXPECT_EQ(ext, tc.ext) << tc.prefix;
    EXPECT_EQ(complete, tc.complete) << tc.prefix;
  }
  EXPECT_EQ(computeCompExtension("a", nullptr).first, "");
}

TEST(CompReturnTest, SortCombineAndDisplay) {
  auto a = std::make_shared<CompReturn>(ret({"zeta", "clear"}));
  auto b = std::make_shared<CompReturn>();
  b->Entries = {{"clear", true}, {"/screen", true}};
  b->HasMore = true;
  // With one side null the very same object comes back, and the next line shows that it was not
  // even sorted.
  EXPECT_EQ(CombineCompReturn("x", nullptr, a), a);
  EXPECT_EQ(a->GetCompStrs(), (std::vector<std::string>{"zeta", "clear"}));  // unchanged, unsorted
  EXPECT_EQ(CombineCompReturn("x", b, nullptr), b);
  EXPECT_EQ(CombineCompReturn("x", nullptr, nullptr), nullptr);
  auto c = CombineCompReturn("command", a, b);
  EXPECT_EQ(c->CompType, "command");
  EXPECT_TRUE(c->HasMore);
  // In byte order "/" comes before the letters. The two "clear" entries both survive, the
  // meta-command first. HasMore is true although just one side had it set.
  EXPECT_EQ(c->GetCompDisplayStrs(), (std::vector<std::string>{"^/screen", "^clear", "clear", "zeta"}));
}

TEST(CompReturnTest, AnswerData) {
  auto r = compReturnFromData(boost::json::parse(R"({"comps":["a",1,"b",null,{"x":1}],"hasmore":true})"));
  EXPECT_EQ(r->GetCompStrs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r->HasMore);
  // Wrong types are read as absent: the text "true" and the number 1 do not count as a set flag,
  // and a plain string is not taken as a list.
  for (const char* d : {"[\"a\"]", "\"x\"", "null", R"({"comps":"a","hasmore":"true"})", R"({"hasmore":1})"}) {
    auto e = compReturnFromData(boost::json::parse(d));
    EXPECT_TRUE(e->Entries.empty()) << d;
    EXPECT_FALSE(e->HasMore) << d;
  }
}

TEST(CompDriverTest, PrefixFixupAndCompleterChoice) {
  EXPECT_EQ(fixupVarPrefix("${HO"), "HO");
  EXPECT_EQ(fixupVarPrefix("${HO}"), "HO");
  EXPECT_EQ(fixupVarPrefix("${"), "");
  EXPECT_EQ(fixupVarPrefix("$HO"), "HO");
  EXPECT_EQ(fixupVarPrefix("HO"), "HO");
  EXPECT_EQ(getCompType("var"), "variable");
  EXPECT_EQ(getCompType("command"), "command+meta");
  EXPECT_EQ(getCompType("command-meta"), "command+meta");
  // Whatever is neither a variable nor a command falls back to files.
  for (const char* t : {"command-arg", "assignment", "basic"}) EXPECT_EQ(getCompType(t), "file");
}

TEST(CompDriverTest, Errors) {
  ctx::Context c;
  auto r = DoSimpleComp(c, "no\"such", "", CompContext{}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no simple comp fn for \"no\\\"such\"");
  // No remote: nothing is sent.
  r = DoSimpleComp(c, "file", "a", CompContext{}, {});
  ASSERT_FALSE(r.ok());
  CompContext cc;
  // A well-formed id that belongs to no remote, so the lookup fails before anything could be sent.
  cc.RemotePtr = sstore::RemotePtrType{"", "6e1f0b1c-0000-4000-8000-000000000000", "x"};
  r = DoSimpleComp(c, "file", "a", cc, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid remote '&{ 6e1f0b1c-0000-4000-8000-000000000000 x}', not found");
  // The remote in cc does not exist either, so this message shows that the type is checked first.
  r = doCompGen(c, "a", "bogus", cc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "/_compgen invalid type 'bogus'");
  // Nothing completable: no result, no line, no error; nothing is asked of any completer. A line
  // nested past the tokenizer's bound ends in an unclosed substitution, like "$(ls" would.
  std::string deep;
  // Opens 200 quotes, each with a command substitution inside, and closes none of them.
  for (int i = 0; i < 200; i++) deep += "\"$(";
  // The lines cover a glob, a history reference, a variable inside a path and a closed
  // substitution. Because the remote in cc does not exist, asking a built-in completer would give
  // an error, so a plain success shows that none was asked.
  for (std::string line : {std::string("ls *.t"), std::string("ls !x"), std::string("ls $HOME/fo"),
                           std::string("echo $(ls)"), deep}) {
    // The byte count can serve as the cursor here because these lines are pure ASCII.
    auto g = DoCompGen(c, utilfn::StrWithPos{line, static_cast<int>(line.size())}, cc);
    ASSERT_TRUE(g.ok()) << line << ": " << g.error().message();
    EXPECT_FALSE(g->Comps) << line;
    EXPECT_FALSE(g->NewLine) << line;
  }
}

class CompAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto err = testfix::SetUpLocalAgent(home_, p_, &agent_);
    ASSERT_FALSE(err) << err.message();
    dir_ = home_->path() + "/files";
    namespace fs = std::filesystem;
    // The names are chosen to need care when written into a shell line: a space, both kinds of
    // quotes and a non-ASCII letter.
    fs::create_directories(dir_ + "/caf\xc3\xa9 dir");
    fs::create_directories(dir_ + "/sub");
    for (const char* f : {"my file.txt", "it's.txt", "say \"hi\".txt", "sub/inner.md"}) std::ofstream(dir_ + "/" + f) << "x";
    cc_.RemotePtr = sstore::RemotePtrType{"", p_->GetRemoteId(), ""};
    cc_.Cwd = dir_;
  }
  void TearDown() override { testfix::TearDownLocalAgent(home_, agent_); }
  // The line completed at its end.
  CompGenResult complete(const std::string& line) {
    // Counts code points, as the cursor does; line.size() would be too large for non-ASCII text.
    int n = static_cast<int>(shparse::DecodeRunes(line).size());
    auto r = DoCompGen(c_, utilfn::StrWithPos{line, n}, cc_);
    EXPECT_TRUE(r.ok()) << line << ": " << (r.ok() ? "" : r.error().message());
    // After an error the result is empty, so the caller's ASSERT on Comps stops the test.
    return r.ok() ? *r : CompGenResult{};
  }

  ctx::Context c_;
  std::unique_ptr<testfix::TempHome> home_;
  remote::SkiffProcPtr p_;
  std::unique_ptr<testfix::LocalAgent> agent_;
  std::string dir_;
  CompContext cc_;
};

TEST_F(CompAgentTest, FilesAndFolders) {
  struct Case {
    std::string line;
    std::string want;  // the line after completion
    int cursor;        // in characters
  };
  const std::vector<Case> cases = {
      {"cat my", "cat my\\ file.txt ", 17},
      {"cat \"my", "cat \"my file.txt\" ", 18},
      {"cat it", "cat it\\'s.txt ", 14},
      {"cat 'it", "cat 'it'\\''s.txt' ", 18},
      {"cat sa", "cat say\\ \\\"hi\\\".txt ", 20},
      // non-ASCII text is written as $'...' groups; a folder gets no closing space
      {"cd caf", "cd caf$'\\xc3\\xa9'\\ dir/", 23},
      {"cat su", "cat sub/", 8},
      {"cat sub/in", "cat sub/inner.md ", 17},
  };
  for (const auto& tc : cases) {
    auto r = complete(tc.line);
    ASSERT_TRUE(r.Comps) << tc.line;
    EXPECT_EQ(r.Comps->CompType, "file") << tc.line;
    ASSERT_TRUE(r.NewLine) << tc.line;
    EXPECT_EQ(r.NewLine->Str, tc.want) << tc.line;
    EXPECT_EQ(r.NewLine->Pos, tc.cursor) << tc.line;
  }
  // Several candidates: only listed, and extended by their common part.
  auto r = complete("cat ");
  ASSERT_TRUE(r.Comps);
  auto words = r.Comps->GetCompStrs();
  // Sorted so that the test does not depend on the order in which the agent lists the names.
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, (std::vector<std::string>{"caf\xc3\xa9 dir/", "it's.txt", "my file.txt", "say \"hi\".txt", "sub/"}));
  // The names begin with different letters, so there is no common part to add.
  EXPECT_FALSE(r.NewLine);
  // Folders only.
  auto d = DoSimpleComp(c_, "directory", "", cc_, {});
  ASSERT_TRUE(d.ok()) << d.error().message();
  words = (*d)->GetCompStrs();
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, (std::vector<std::string>{"caf\xc3\xa9 dir/", "sub/"}));
  EXPECT_EQ((*d)->CompType, "directory");
  // For display: the list, never a line.
  cc_.ForDisplay = true;
  r = complete("cat my");
  ASSERT_TRUE(r.Comps);
  EXPECT_EQ(r.Comps->GetCompStrs(), (std::vector<std::string>{"my file.txt"}));
  EXPECT_FALSE(r.NewLine);
}

TEST_F(CompAgentTest, CursorInsideNonAsciiLine) {
  // The cursor counts characters: after "my" in a line with non-ASCII text after it.
  std::string line = "cat my \xc3\xa9t\xc3\xa9";
  auto r = DoCompGen(c_, utilfn::StrWithPos{line, 6}, cc_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->NewLine);
  // A complete word always gets its own space, also before the space already there.
  EXPECT_EQ(r->NewLine->Str, "cat my\\ file.txt  \xc3\xa9t\xc3\xa9");
  // The sixteen characters up to the end of the file name plus the new space. The old space stays
  // behind the cursor, hence the two spaces in the line.
  EXPECT_EQ(r->NewLine->Pos, 17);
}

TEST_F(CompAgentTest, VariablesAndCommands) {
  // All four forms must lead to the same bare prefix "HOM", whatever stands around the name.
  for (const char* line : {"echo $HOM", "echo ${HOM", "echo ${HOM}", "echo \"$HOM"}) {
    auto r = complete(line);
    ASSERT_TRUE(r.Comps) << line;
    EXPECT_EQ(r.Comps->CompType, "variable") << line;
    auto words = r.Comps->GetCompStrs();
    EXPECT_NE(std::find(words.begin(), words.end(), "HOME"), words.end()) << line;
  }
  // A single variable is finished, its brace closed.
  auto r = complete("echo ${HOM");
  // The environment of the test run may hold more names that begin with HOM, so the exact line is
  // checked just when there is a single candidate.
  if (r.Comps && r.Comps->Entries.size() == 1) {
    ASSERT_TRUE(r.NewLine);
    EXPECT_EQ(r.NewLine->Str, "echo ${HOME} ");
  }
  // Calls the "command" completer by name, because DoCompGen would ask for "command+meta" at a
  // command word, and that is not a built-in one.
  auto c = DoSimpleComp(c_, "command", "ech", cc_, {});
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto words = (*c)->GetCompStrs();
  EXPECT_NE(std::find(words.begin(), words.end(), "echo"), words.end());
  for (const auto& w : words) EXPECT_TRUE(w.starts_with("ech")) << w;
}

TEST_F(CompAgentTest, DisconnectedRemote) {
  agent_->Kill();
  agent_.reset();
  // Waits for the background tasks, so that the loss of the agent has been dealt with before the
  // completion is tried.
  remote::GlobalStore().Tasks.Join();
  auto r = DoCompGen(c_, utilfn::StrWithPos{"cat my", 6}, cc_);
  ASSERT_FALSE(r.ok());
  // The failed request comes back through DoCompGen as an error, not as an empty list.
  EXPECT_EQ(r.error().message(), "remote is not connected");
}

}  // namespace
}  // namespace comp
