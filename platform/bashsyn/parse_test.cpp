/*
 * Checks the bash parser from the outside, through Parse, ParseWord and SplitWords. Most tests
 * hand over a piece of source text, then compare either the returned tree or the exact error
 * message; offsets are checked by cutting the source at pos and end, so a wrong offset shows up as
 * wrong text. Two tests run the real /bin/bash and use it as the reference for what is valid and
 * how functions are printed. The rest guard resource use: nesting and chain limits, destruction of
 * very deep trees, and parse time. The tests share no state, only small helpers that describe,
 * slice and time.
 */
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/bashsyn/parse.h"
#include "tests/support/bashrun.h"

namespace bashsyn {
namespace {

// Each part as its kind and its source slice, so that a wrong offset shows in the text.
std::string describe(std::string_view src, const std::vector<WordPart>& ps) {
  std::string r;
  for (const auto& p : ps) {
    if (!r.empty()) r += " ";
    switch (p.kind) {
      case PartKind::Lit: r += "lit"; break;
      // Plain and dollar forms share one kind and differ only in a flag, so they get separate tags
      // here; otherwise a lost flag would go unnoticed. Backquotes against $( ) are told apart the
      // same way below.
      case PartKind::SglQuoted: r += p.dollar ? "dsq" : "sq"; break;
      case PartKind::DblQuoted: r += p.dollar ? "ddq" : "dq"; break;
      case PartKind::ParamExp: r += "param"; break;
      case PartKind::CmdSubst: r += p.backquote ? "bq" : "cmd"; break;
      case PartKind::ArithmExp: r += "arith"; break;
      case PartKind::ProcSubst: r += "proc"; break;
      case PartKind::ExtGlob: r += "extglob"; break;
    }
    r += '<';
    // pos and end form a half-open byte range. An end before pos would wrap to a huge count and
    // print the rest of the source, which still fails the comparison; a pos beyond the source
    // makes substr throw.
    r.append(src.substr(p.pos, p.end - p.pos));
    r += '>';
    // Only double quotes are descended into; other nested constructs show as one slice. The inner
    // parts are cut from the same src because their offsets count from the start of the whole
    // text: in "a $x" with its quotes, the outer part is 0 to 6, the literal 1 to 3 and the
    // parameter 3 to 5.
    if (p.kind == PartKind::DblQuoted) {
      r += '{';
      r.append(describe(src, p.parts));
      r += '}';
    }
  }
  return r;
}

// Several rows pin down readings that depend on context. $((1+(2*3))) is arithmetic, while $((echo
// a); (echo b)) opens with the same characters but must come out as a command substitution. $'x'
// is a quoted part on its own and plain literal text inside double quotes.
TEST(ParseWord, PartsAndOffsets) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"abc", "lit<abc>"},
      {"a\\ b\\\nc", "lit<a\\ b\\\nc>"},
      {"'x y'z", "sq<'x y'> lit<z>"},
      {"$'a\\'b'c", "dsq<$'a\\'b'> lit<c>"},
      {"\"a $x\"", "dq<\"a $x\">{lit<a > param<$x>}"},
      {"$\"hi\"", "ddq<$\"hi\">{lit<hi>}"},
      {"${y:-\"}\"}z", "param<${y:-\"}\"}> lit<z>"},
      {"$(echo \")\" 'a)b')x", "cmd<$(echo \")\" 'a)b')> lit<x>"},
      {"`echo \\`x\\``y", "bq<`echo \\`x\\``> lit<y>"},
      {"$((1+(2*3)))", "arith<$((1+(2*3)))>"},
      {"$((echo a); (echo b))", "cmd<$((echo a); (echo b))>"},
      {"$[1+2]", "arith<$[1+2]>"},
      {"a<(ls)>(cat)", "lit<a> proc<<(ls)> proc<>(cat)>"},
      {"@(a|b)*.c", "extglob<@(a|b)> lit<*.c>"},
      {"x!(a)", "lit<x> extglob<!(a)>"},
      {"$x$1$@${#a[@]}", "param<$x> param<$1> param<$@> param<${#a[@]}>"},
      {"$(case x in a) echo;; esac)", "cmd<$(case x in a) echo;; esac)>"},
      {"\"$(echo \"in)side\")\"", "dq<\"$(echo \"in)side\")\">{cmd<$(echo \"in)side\")>}"},
      {"${x/a\\/b/c}", "param<${x/a\\/b/c}>"},
      {"a$", "lit<a$>"},
      {"~/x", "lit<~/x>"},
      {"\"a\\\"b\"", "dq<\"a\\\"b\">{lit<a\\\"b>}"},
      {"$'x'\"y\"'z'", "dsq<$'x'> dq<\"y\">{lit<y>} sq<'z'>"},
      {"\"$'x'\"", "dq<\"$'x'\">{lit<$'x'>}"},
      {"${x:-'a'}", "param<${x:-'a'}>"},
      {"$(echo $(echo `echo x`))", "cmd<$(echo $(echo `echo x`))>"},
      {"${!p*}${x@Q}${a[$i]}", "param<${!p*}> param<${x@Q}> param<${a[$i]}>"},
  };
  for (const auto& c : cases) {
    auto w = ParseWord(c.src);
    // Must be an ASSERT: the lines after it read the word through w, which holds one only on
    // success.
    ASSERT_TRUE(w.ok()) << c.src << ": " << w.error().message();
    EXPECT_EQ(describe(c.src, w->parts), c.want) << c.src;
    EXPECT_EQ(w->pos, 0u);
    // The word has to cover the source to its last byte, so nothing may be dropped unnoticed.
    // Escapes and line continuations count as written: the second row is 7 bytes long, including
    // the backslash and newline that the shell would remove.
    EXPECT_EQ(w->end, std::string_view(c.src).size()) << c.src;
  }
}

TEST(ParseWord, ParamStructure) {
  auto w = ParseWord("${x//a*/\"b\"}");
  ASSERT_TRUE(w.ok());
  const auto& pe = *w->parts[0].param;
  EXPECT_EQ(pe.name, "x");
  // The doubled slash selects ReplAll. The pattern then ends at the next slash, so a* lands in arg
  // and the quoted b in repl, which keeps its quoting as a DblQuoted part.
  EXPECT_EQ(pe.op, ParamOp::ReplAll);
  EXPECT_EQ(pe.arg.Lit(), "a*");
  EXPECT_TRUE(pe.hasRepl);
  ASSERT_EQ(pe.repl.parts.size(), 1u);
  EXPECT_EQ(pe.repl.parts[0].kind, PartKind::DblQuoted);

  // bash rejects odd contents only when expanding, so the parser keeps them for that moment.
  auto bad = ParseWord("${x!y}");
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(bad->parts[0].param->bad);
  // raw holds the text between the braces, without the ${ and }, so the contents can still be
  // reported or judged at expansion time.
  EXPECT_EQ(bad->parts[0].param->raw, "x!y");

  auto cs = ParseWord("$( echo  hi )");
  ASSERT_TRUE(cs.ok());
  // The body is the exact text between the parentheses, with its leading, doubled and trailing
  // blanks, while stmts holds the parsed form, in which those blanks only separate the two words.
  EXPECT_EQ(cs->parts[0].cmd->body, " echo  hi ");
  ASSERT_EQ(cs->parts[0].cmd->stmts.size(), 1u);
  EXPECT_EQ(cs->parts[0].cmd->stmts[0].cmd->args.size(), 2u);
}

TEST(ParseWord, Errors) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"'abc", "1:1: reached EOF without closing quote '"},
      {"$(echo\n'x)", "2:1: reached EOF without closing quote '"},
      {"x$(echo", "1:2: reached EOF without matching ( with )"},
      {"${x", "1:1: reached EOF without matching ${ with }"},
      {"`ls", "1:1: reached EOF without closing quote `"},
      {"ab;", "1:3: not a single word: unexpected `;'"},
  };
  for (const auto& c : cases) {
    auto w = ParseWord(c.src);
    ASSERT_FALSE(w.ok()) << c.src;
    EXPECT_EQ(w.error().message(), c.want) << c.src;
  }
}

TEST(SplitWords, WordsOnly) {
  auto ws = SplitWords("a 'b c'  \"d $x\" e\\ f\ng # comment");
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  std::vector<std::string> got;
  std::string src = "a 'b c'  \"d $x\" e\\ f\ng # comment";
  // The offsets returned for the literal above are valid for src because both hold the same text.
  // The slices keep quotes and backslashes: splitting finds where words lie and removes no
  // quoting.
  for (const auto& w : *ws) got.push_back(src.substr(w.pos, w.end - w.pos));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "'b c'", "\"d $x\"", "e\\ f", "g"}));

  for (const char* bad : {"a ; b", "a | b", "a & b", "a > f", "a 2>&1", "a <<EOF", "a && b", "(a)"}) {
    auto r = SplitWords(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  auto r = SplitWords("x=1 y;z");
  ASSERT_FALSE(r.ok());
  // The semicolon is byte 5 counted from zero, hence column 6. That the error lands there also
  // shows that x=1 before it passed as an ordinary word, not as a refused assignment.
  EXPECT_EQ(r.error().message(), "1:6: unexpected token `;', only words are allowed");
}

// Snippets whose parse-or-fail outcome must match `bash -n`.
TEST(Parse, AgreesWithBashOnSnippets) {
  // The group headings inside the table are only for the reader: the loop compares the two
  // outcomes and does not look at which group a snippet is in.
  const char* snippets[] = {
      // accepted by both
      "a=1 b=2 cmd x >out 2>&1 <in",
      "declare -A m=([a]=1 [b]=2); local x=(1 2 3) y; export P=1 Q",
      "f() { echo; }\nfunction g { :; }\nfunction h() ( : )",
      "if a; then b; elif c; then d; else e; fi",
      "while read -r x; do :; done < f",
      "until false; do break; done",
      "for x in a b c; do echo $x; done; for ((i=0;i<3;i++)); do :; done; for y; do :; done",
      "for ((;;))\ndo :; done",
      "select x in a b; do break; done",
      "case $x in a|b) echo;; (c) ;& *) ;;& esac",
      "case x in esac",
      "case x in\n  a)\n    ;;\n  *) b\nesac",
      "(( x = 1 + 2 )); [[ -f a && ! ( $b == c* || $d =~ ^[0-9]+(a|b)$ ) ]]",
      "cat <<EOF\nhello $x )\nEOF\necho after",
      "cat <<-'E1' <<E2\n\tfoo (\n\tE1\nbar\nE2\necho ok",
      "cat <<EOF; echo \"a\nb\"\nbody (\nEOF\necho ok",
      "cat <<EOF $(echo a\nb)\nbody (\nEOF",
      "cat <<EOF # don't\nbody (\nEOF",
      "cat <<EOF\nbody (\nEOF\n)",
      "a | b |& c && d || e &",
      "! time -p a | b",
      "{ a; b; } > x; ( c )",
      "echo $(( (1+2) * 3 )) $( (echo a) ) `echo b`",
      "x=$(cat <<EOF\nin )\nEOF\n)",
      "arr+=(x); a[1+2]=3; echo ${arr[@]}",
      "echo a#b # comment ;(",
      "exec {fd}>file; echo hi >&$fd; exec {fd}>&-",
      "echo <(ls) >(cat)",
      "f ()\n{\n  :\n}",
      "for x in a b\ndo :\ndone",
      "echo \\\n continued",
      "[[ a < b ]] && [[ -n $x ]]",
      "echo } {",
      "a=(\n  one # c\n  [5]=two\n)",
      "x=${y:-$(echo \")\")}",
      "echo ${x#\"}\"}",
      "time",
      "f() { case $1 in -h) return;; esac; }",
      "while :; do :; done &",
      "a | { while read -r x; do echo; done }",
      "for f in *; { echo; }",
      "for ((i=0; i<2; i++)) { echo; }",
      "for x { echo; }",
      "a=(1 2\n3)",
      "echo $(( x ? y : z ))",
      "if a; then b; fi > out 2>&1 &",
      "f() { echo; } && g",
      "echo \"$(cat <<EOF\ninner\nEOF\n)\"",
      "case x in\n  a) ;;\n  # comment\n  b) ;;\nesac",
      "a=$(\n  echo hi # comment )\n)",
      "if a; then { b; } fi",
      "{ a; } }",
      "{ a; } b",
      "echo $'\\'' \"\\\"\" '\\'",
      "cmd &>/dev/null; cmd &>>log",
      "if ! a; then :; fi",
      "echo $((1 + $(echo 2)))",
      // refused by both
      "if a; then b",
      "fi",
      "echo (",
      "{ a }",
      "a &&",
      "f() echo",
      "case x in a) b",
      "for x in a; do done",
      "( )",
      "a | | b",
      "[[ a b ]]",
      "[[ -f ]]",
      "[[ ( a ]]",
      "echo 'x",
      "echo \"x",
      "echo ${x",
      "while a; do b; fi",
      ";",
      "a ;;",
      "then",
      "{ }",
      "a >",
      "echo $(",
      "if then fi",
  };
  for (const char* s : snippets) {
    // With -n bash reads the commands without executing them, so snippets that would write files
    // or loop do no harm here. Each one goes in as a single argument, so no further quoting is
    // needed.
    auto bash = testsupport::Run({"/bin/bash", "-n", "-c", s});
    auto ours = Parse(s);
    // EXPECT rather than ASSERT lets one run list all the snippets on which the two disagree.
    EXPECT_EQ(ours.ok(), testsupport::BashAccepts(bash))
        << "snippet: " << s << "\nbash -n status " << bash.status << ", ours: "
        << (ours.ok() ? "parsed" : ours.error().message());
  }
}

// These are deliberate differences from bash -n. They cannot live in the snippet table, where each
// would fail the comparison.
TEST(Parse, RefusedOnPurpose) {
  // bash accepts coprocesses; the layer refuses them (nothing here ever runs one).
  auto r = Parse("coproc cat");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "1:1: coproc is not supported");
  // Extended globs are always read as such; bash reads them only once "shopt -s extglob" has
  // run, which a parse never runs.
  EXPECT_TRUE(Parse("echo +(a|b) @(x)").ok());
  // bash -n passes an empty [[ ]] silently, yet running it runs nothing of the line at all; the
  // layer calls it what it is.
  EXPECT_FALSE(Parse("[[ ]]").ok());
}

TEST(Parse, ErrorsNameLineAndColumn) {
  auto r = Parse("echo ok\nif a; then\n  b\n", "funcs");
  ASSERT_FALSE(r.ok());
  // The position is that of the unclosed if, not of the end of the text, and the name given to
  // Parse comes first. The next case passes no name, so its message starts directly with the line
  // number.
  EXPECT_EQ(r.error().message(), "funcs:2:1: syntax error: unexpected end of file, `if' needs `fi'");
  r = Parse("a\n  b )");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "2:5: syntax error near unexpected token `)'");
}

// Copies the half-open range a to b out of src. It needs a no greater than b and no greater than
// the size of src.
std::string slice(std::string_view src, size_t a, size_t b) { return std::string(src.substr(a, b - a)); }

TEST(Parse, StatementsForCallers) {
  std::string src =
      "export A=1 B\nx=1\ncd /tmp && ls\nf() { echo hi; }\nfunction g ( :; ) >x\nalias ll='ls -l'\n"
      "git checkout main; ( y=2 )";
  auto r = Parse(src);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& s = *r;
  // The fixed indexes below rely on this count, so the test stops here when it is wrong. The &&
  // list counts as one statement, while the semicolon after checkout separates two.
  ASSERT_EQ(s.size(), 8u);

  EXPECT_EQ(s[0].cmd->kind, CmdKind::Decl);
  EXPECT_EQ(s[0].cmd->variant, "export");
  ASSERT_EQ(s[0].cmd->assigns.size(), 2u);
  EXPECT_EQ(s[0].cmd->assigns[0].name, "A");
  EXPECT_EQ(s[0].cmd->assigns[0].value.Lit(), "1");
  EXPECT_TRUE(s[0].cmd->assigns[1].naked);

  // An assignment with no command word is still a Call, one with assigns filled and args empty;
  // callers have to check args before reading the first.
  EXPECT_EQ(s[1].cmd->kind, CmdKind::Call);
  EXPECT_EQ(s[1].cmd->assigns.size(), 1u);
  EXPECT_TRUE(s[1].cmd->args.empty());

  EXPECT_EQ(s[2].cmd->kind, CmdKind::Binary);
  EXPECT_EQ(s[2].cmd->op, "&&");

  EXPECT_EQ(s[3].cmd->kind, CmdKind::Func);
  EXPECT_EQ(s[3].cmd->name, "f");
  EXPECT_EQ(slice(src, s[3].cmd->body->cmd->pos, s[3].cmd->body->cmd->end), "{ echo hi; }");

  EXPECT_EQ(s[4].cmd->name, "g");
  EXPECT_TRUE(s[4].cmd->funcKeyword);
  EXPECT_EQ(slice(src, s[4].cmd->body->cmd->pos, s[4].cmd->body->cmd->end), "( :; )");
  // The redirection after the function's body belongs to the body's statement, not to the command
  // inside it. That is why the command's slice above ends at the parenthesis and leaves out >x.
  ASSERT_EQ(s[4].cmd->body->redirs.size(), 1u);

  ASSERT_EQ(s[5].cmd->args.size(), 2u);
  EXPECT_EQ(s[5].cmd->args[0].Lit(), "alias");
  EXPECT_EQ(s[5].cmd->args[1].Lit(), "");  // quoted part: not one plain literal

  EXPECT_EQ(s[6].cmd->args[1].Lit(), "checkout");
  EXPECT_EQ(s[7].cmd->kind, CmdKind::Subshell);
}

TEST(Parse, HereDocuments) {
  std::string src = "cat <<A <<-'B'; echo next\nbody $x\nA\n\tquoted $y\n\tB\necho last\n";
  auto r = Parse(src);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  const auto& rd = (*r)[0].redirs;
  // Two here-documents opened on one line take their bodies in the order of their operators: the
  // text up to A goes to the first, and what follows up to B to the second.
  ASSERT_EQ(rd.size(), 2u);
  EXPECT_EQ(rd[0].hdoc, "body $x\n");
  EXPECT_FALSE(rd[0].hdocQuoted);
  // The leading tab stays in the stored body although the operator is <<-, so whoever uses the
  // text has to strip it. The closing line is still recognised behind its own tab.
  EXPECT_EQ(rd[1].hdoc, "\tquoted $y\n");
  EXPECT_TRUE(rd[1].hdocQuoted);
  EXPECT_EQ((*r)[1].cmd->args[0].Lit(), "echo");
  EXPECT_EQ((*r)[2].cmd->args[1].Lit(), "last");

  // The body begins after the newline that ends the command line, not after one inside a word.
  std::string src2 = "cat <<EOF; echo \"a\nb\"\nbody (\nEOF\necho ok";
  auto r2 = Parse(src2);
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  ASSERT_EQ(r2->size(), 3u);
  EXPECT_EQ((*r2)[0].redirs[0].hdoc, "body (\n");
  EXPECT_EQ((*r2)[2].cmd->args[1].Lit(), "ok");
}

TEST(Parse, DeepNestingFailsCleanly) {
  // Writes n openings, the middle, then n closings, so 5000 levels lie far beyond kMaxNesting,
  // which is 200.
  auto nest = [](const std::string& open, const std::string& mid, const std::string& close, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += open;
    s += mid;
    for (int i = 0; i < n; i++) s += close;
    return s;
  };
  for (const auto& src : {nest("echo $(", "x", ")", 5000), nest("{ ", "x;", " }", 5000),
                          nest("( ", "x", " )", 5000), nest("\"${x:-", "y", "}\"", 5000),
                          "[[ " + nest("( ", "x", " )", 5000) + " ]]", nest("if a; then ", "b", "; fi", 5000)}) {
    auto r = Parse(src);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("nesting too deep"), std::string::npos) << r.error().message();
  }
  // Unclosed openings that could be read two ways must not make the parser retry every nested
  // one (each retry doubling the work).
  for (const char* open : {"$((", "((", "${x!", "$(( $(", "a[$(", "${a[$("}) {
    // 150 copies of a single opening stay below the limit of 200, so the limit alone cannot be
    // relied on to end the read early. Doubling the work at each of them would take about 2 to the
    // power 150 steps, so a regression shows as a test that never finishes.
    std::string src = "echo ";
    for (int i = 0; i < 150; i++) src += open;
    EXPECT_FALSE(Parse(src).ok()) << open;
  }
  // Moderate nesting, as real scripts have it, parses.
  EXPECT_TRUE(Parse(nest("echo $(", "x", ")", 40)).ok());
  EXPECT_TRUE(Parse(nest("{ ", "x", "; }", 40)).ok());
}

// Chains make trees as deep as they are long: their links count against the nesting bound, so
// parsing, destroying and evaluating them never exhausts the stack. Short chains still parse.
TEST(Parse, LongChainsCountAsNesting) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  // The last source mixes the two kinds of depth: 150 braces and 150 && links each stay under 200,
  // but together they make 300. It fails as required only if both count against one shared bound.
  for (const auto& src : {"true" + repeat(" && true", 100000), "true" + repeat(" || x", 100000),
                          "a" + repeat(" | a", 100000),
                          "[[ " + repeat("! ", 50000) + "x ]]",
                          "[[ x" + repeat(" && x", 100000) + " ]]",
                          "[[ x" + repeat(" || x", 100000) + " ]]",
                          "{ " + repeat("a && { ", 150) + "x" + repeat("; }", 150) + "; }"}) {
    auto r = Parse(src);
    ASSERT_FALSE(r.ok()) << src.substr(0, 40);
    EXPECT_NE(r.error().message().find("nesting too deep"), std::string::npos)
        << r.error().message();
  }
  // The pipe binds tighter than &&, so the 41 pipe links hang below the last of the 150 && links.
  // Together that is 191 links, just under the bound of 200, and the whole chain is one statement.
  auto ok = Parse("true" + repeat(" && true", 150) + " | cat" + repeat(" | cat", 40));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].cmd->kind, CmdKind::Binary);
  auto nots = Parse("[[ ! ! ! x ]]");
  ASSERT_TRUE(nots.ok());
  // A borrowed pointer into the tree that nots owns. Each ! adds one Not node whose operand is x,
  // so three steps down must reach the plain operand.
  const TestExpr* e = (*nots)[0].cmd->test.get();
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(e->kind, TestExpr::Not);
    e = e->x.get();
  }
  EXPECT_EQ(e->kind, TestExpr::Operand);
}

// Trees built by hand can be deeper than any parse gives: destroying them is iterative.
TEST(Parse, DeepTreesDestroyIteratively) {
  Stmt root;
  root.cmd = std::make_shared<Command>();
  // Follows the newest command without owning it; each level is kept alive by its parent alone, so
  // dropping the root releases the whole chain.
  Command* at = root.cmd.get();
  for (int i = 0; i < 300000; i++) {
    at->kind = CmdKind::Binary;
    at->x = std::make_shared<Stmt>();
    at->y = std::make_shared<Stmt>();
    at->x->cmd = std::make_shared<Command>();
    at = at->x->cmd.get();
  }
  // Assigning an empty statement releases 300,000 nested levels at once. A destructor that called
  // itself for each level would run out of stack here, and the crash itself would be the test
  // failure.
  root = Stmt{};
  auto t = std::make_shared<TestExpr>();
  TestExpr* te = t.get();
  for (int i = 0; i < 300000; i++) {
    te->kind = TestExpr::Not;
    te->x = std::make_shared<TestExpr>();
    te = te->x.get();
  }
  t.reset();
  SUCCEED();
}

// The processor time this process has used so far. Unlike the wall clock it does not grow while
// a busy machine runs other work.
std::chrono::nanoseconds cpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Many here-documents are read in time linear in the text: 300,000 of them parse well within
// a limit that the quadratic lookup of earlier bodies could not meet.
TEST(Parse, ManyHeredocsParseInLinearTime) {
  std::string src;
  const int n = 300000;
  for (int i = 0; i < n; i++) src += "cat <<E\nx\nE\n";
  // The clock starts after the source has been built, so only the parse is measured.
  auto start = cpuTime();
  auto r = Parse(src);
  auto took = cpuTime() - start;
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), static_cast<size_t>(n));
  EXPECT_EQ((*r)[n - 1].redirs[0].hdoc, "x\n");
  // Scanning all earlier bodies at each here-document would cost about 300,000 squared over two,
  // or 45 billion steps; the ordered lookup needs only a logarithmic search each time.
  EXPECT_LT(took, std::chrono::seconds(60));
}

// `declare -f` prints every function in bash's own layout; each must parse back to a function
// whose body slice, defined again, prints the same text.
TEST(Parse, DeclareFRoundTrip) {
  // The raw string passes quotes and backslashes to bash unchanged. Its lines start at the margin
  // because the EOF that closes the here-document in f4 must stand at the start of its line.
  const char* defs = R"BASH(
f1() { echo "a b" 'c' $x ${y:-z} $(date) `id` $((1+2)); }
f2() { if [[ -n $1 && $1 != x* ]]; then return 1; elif (( $# > 2 )); then :; else echo; fi; }
f3() { local -a arr=(1 "two" [7]=x); for i in "${arr[@]}"; do echo "$i"; done; }
f4() { case "$1" in a|b) echo ab ;; *) cat <<EOF
here $1 doc
EOF
;; esac; }
f5() ( cd /tmp && ls | wc -l )
f6() { while read -r l; do printf '%s\n' "$l"; done < <(echo hi) 2>/dev/null; }
f7() { for ((i=0; i<3; i++)) { echo $i; }; x=$'\t'; declare -g G=1; }
my-func.x() { { echo grouped; } >&2; ! true; time sleep 0; }
)BASH";
  // The functions are only defined and printed, never called, so the commands in their bodies do
  // not run.
  std::string script = std::string(defs) + "\ndeclare -f\n";
  auto out = testsupport::Run({"/bin/bash", "-c", script});
  ASSERT_EQ(out.status, 0);
  auto r = Parse(out.out, "funcs");
  ASSERT_TRUE(r.ok()) << r.error().message() << "\n" << out.out;
  std::vector<std::string> names;
  for (const auto& st : *r) {
    ASSERT_EQ(st.cmd->kind, CmdKind::Func);
    names.push_back(st.cmd->name);
    std::string body = slice(out.out, st.cmd->body->cmd->pos, st.cmd->body->cmd->end);
    // This holds for f5 too, though it is defined with a ( ) body: bash prints it wrapped in
    // braces.
    EXPECT_EQ(body.front(), '{');
    EXPECT_EQ(body.back(), '}');
    // The newline after the body ends the definition; without it declare would follow the closing
    // brace directly and be a syntax error. A slice cut too short or too long breaks the
    // definition or changes what is printed.
    auto again = testsupport::Run(
        {"/bin/bash", "-c", st.cmd->name + " () " + body + "\ndeclare -f " + st.cmd->name});
    // declare -f ends its output with a newline that the statement's range does not include, so it
    // is added before comparing.
    std::string orig = slice(out.out, st.pos, st.end) + "\n";
    EXPECT_EQ(again.out, orig) << st.cmd->name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5", "f6", "f7", "my-func.x"}));
}

}  // namespace
}  // namespace bashsyn
