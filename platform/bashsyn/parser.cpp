// The statement half of the parser: lists, and-or lists, pipelines, simple and compound commands,
// function definitions and [[ ]] expressions, over the tokens the lexer reads.
#include <algorithm>
#include <initializer_list>

#include "platform/bashsyn/lexer.h"
#include "platform/bashsyn/parse.h"

namespace bashsyn {

// Gives the text of a word made of exactly one literal part, and "" for everything else. Callers
// treat "" as "not a plain literal", so a word with several parts is refused as a loop variable or
// function name and is not taken for a declaration builtin.
std::string Word::Lit() const {
  if (parts.size() != 1 || parts[0].kind != PartKind::Lit) return "";
  return parts[0].text;
}

// A long chain (a && b && ...) is a tree as deep as the chain is long. Destroying it member by
// member would recurse once per level; instead every uniquely owned child command is detached
// into a work list first, so that each destructor below this one finds no children left.
Command::~Command() {
  std::vector<std::shared_ptr<Command>> pending;
  auto take = [&](Stmt& s) {
    // A command that something else still holds is left in place for its other owner. The move
    // leaves s.cmd null, so the member destructors that run later find nothing to descend into.
    if (s.cmd && s.cmd.use_count() == 1) pending.push_back(std::move(s.cmd));
  };
  auto takeList = [&](StmtList& l) {
    for (Stmt& s : l) take(s);
  };
  auto takePtr = [&](std::shared_ptr<Stmt>& p) {
    // The Stmt itself stays where it is and only its command is taken, and only if no one else
    // shares the Stmt.
    if (p && p.use_count() == 1) take(*p);
  };
  auto strip = [&](Command& c) {
    takePtr(c.body);
    takePtr(c.x);
    takePtr(c.y);
    takeList(c.stmts);
    takeList(c.cond);
    for (Elif& e : c.elifs) {
      takeList(e.cond);
      takeList(e.body);
    }
    takeList(c.elseStmts);
    for (CaseItem& it : c.cases) takeList(it.body);
  };
  strip(*this);
  while (!pending.empty()) {
    // c dies at the end of this round, after strip has emptied it, so its own destructor finds no
    // uniquely owned children and the call depth stays constant.
    std::shared_ptr<Command> c = std::move(pending.back());
    pending.pop_back();
    strip(*c);
  }
}

// Works like ~Command: uniquely owned operands go to a work list, so a long || or && chain, or a
// long run of "!", is freed in a loop and not by recursion.
TestExpr::~TestExpr() {
  std::vector<std::shared_ptr<TestExpr>> pending;
  auto take = [&](std::shared_ptr<TestExpr>& p) {
    if (p && p.use_count() == 1) pending.push_back(std::move(p));
  };
  take(x);
  take(y);
  while (!pending.empty()) {
    std::shared_ptr<TestExpr> e = std::move(pending.back());
    pending.pop_back();
    take(e->x);
    take(e->y);
  }
}

bool IsDeclBuiltin(const std::string& word) {
  return word == "declare" || word == "local" || word == "export" || word == "readonly" ||
         word == "typeset" || word == "nameref";
}

namespace detail {
namespace {

// What ends a statement list besides the end of input. parseList leaves the stop unread, so the
// caller has to check for it and consume it.
struct Stops {
  std::initializer_list<const char*> words;
  bool paren = false;    // an unmatched ")" ends the list
  bool caseSep = false;  // ;; ;& ;;& end the list
};

bool isCompound(CmdKind k) {
  switch (k) {
    case CmdKind::Block:
    case CmdKind::Subshell:
    case CmdKind::If:
    case CmdKind::While:
    case CmdKind::For:
    case CmdKind::Case:
    case CmdKind::Arithm:
    case CmdKind::Test:
      return true;
    default:
      return false;
  }
}

// "-a" and "-o" count as unary tests here; inside [[ ]] the joining of conditions is done with &&
// and || by testAnd and testOr.
bool isUnaryTestOp(const std::string& s) {
  static const char* const ops[] = {"-a", "-b", "-c", "-d", "-e", "-f", "-g", "-h", "-k", "-p",
                                    "-r", "-s", "-t", "-u", "-w", "-x", "-G", "-L", "-N", "-O",
                                    "-S", "-z", "-n", "-o", "-v", "-R"};
  return std::find(std::begin(ops), std::end(ops), s) != std::end(ops);
}

// "<" and ">" are not in this table because they arrive as operators from PeekOp, not as plain
// words; testPrimary checks them separately.
bool isBinaryTestOp(const std::string& s) {
  static const char* const ops[] = {"==",  "=",   "!=",  "=~",  "-eq", "-ne", "-lt",
                                    "-le", "-gt", "-ge", "-nt", "-ot", "-ef"};
  return std::find(std::begin(ops), std::end(ops), s) != std::end(ops);
}

class Parser : public SubstParser {
 public:
  explicit Parser(std::string_view src) : lx(src, this) {}

  Lexer lx;

  // Stops in front of the ")" without consuming it. The end of input ends the list too, so a
  // normal return does not prove that a ")" is there.
  StmtList ParseUntilParen() override { return parseList(Stops{{}, true, false}); }

  // Without stops the list runs to the end of input. A stray closing word such as "fi" is refused
  // on the way, by parseCommandStmt.
  StmtList parseScript() {
    StmtList l = parseList(Stops{});
    if (!lx.eof()) unexpected();
    return l;
  }

  [[noreturn]] void unexpected() {
    if (lx.eof()) lx.Fail(lx.pos, "syntax error: unexpected end of file");
    lx.Fail(lx.pos, "syntax error near unexpected token " + lx.Describe());
  }

 private:
  // Looks ahead without consuming anything. parseList asks both before a statement and after one,
  // so "fi" ends a list only where a command could start: in "echo fi" parseSimple has already
  // taken it as an argument.
  bool atStop(const Stops& s) const {
    if (s.paren && lx.cur() == ')') return true;
    if (s.caseSep) {
      std::string op = lx.PeekOp();
      if (op == ";;" || op == ";&" || op == ";;&") return true;
    }
    if (s.words.size() == 0) return false;
    std::string w = lx.PeekPlainWord();
    for (const char* sw : s.words) {
      if (w == sw) return true;
    }
    return false;
  }

  // Consumes the given reserved word or fails. When the input has run out, the error points at the
  // opener, as that is the construct left open: "if a; then b" is reported at the "if" with "`if'
  // needs `fi'". Otherwise it points at the token found instead.
  void expect(const char* word, size_t openedAt, const char* opener) {
    lx.SkipBlanks();
    if (lx.PeekPlainWord() == word) {
      lx.TakePlainWord(word);
      return;
    }
    if (lx.eof()) {
      lx.Fail(openedAt, errs::sprintf("syntax error: unexpected end of file, `%s' needs `%s'",
                                      opener, word));
    }
    lx.Fail(lx.pos, errs::sprintf("syntax error near unexpected token %s, expected `%s'",
                                  lx.Describe(), word));
  }

  // For bodies and conditions that must hold a statement. In "if then" the list stops at once, and
  // the error names "then", the token where a command was due.
  StmtList nonEmptyList(const Stops& s) {
    StmtList l = parseList(s);
    if (l.empty()) unexpected();
    return l;
  }

  // Reads statements until the end of input or a stop. Each one has to be followed by ";", "&", a
  // newline, the end of input or a stop. A newline is not taken here; SkipNewlines in the next
  // round does that, along with blank lines.
  StmtList parseList(const Stops& stops) {
    StmtList list;
    for (;;) {
      lx.SkipNewlines();
      if (lx.eof() || atStop(stops)) break;
      Stmt s = parseAndOr();
      lx.SkipBlanks();
      std::string op = lx.PeekOp();
      if (op == ";" || op == "&") {
        lx.TakeOp(op);
        if (op == "&") {
          s.background = true;
          // The "&" belongs to the statement, so its range is stretched past the operator.
          s.end = lx.pos;
        }
      } else if (op != "\n" && !lx.eof() && !atStop(stops)) {
        // Reached by an operator that does not fit this list, such as ";;" outside a case.
        unexpected();
      }
      list.push_back(std::move(s));
    }
    return list;
  }

  // Joins two statements under a new Binary command whose range spans both. The positions are
  // copied first, before x and y are moved into the command.
  static Stmt binary(const std::string& op, Stmt x, Stmt y) {
    Stmt s;
    s.pos = x.pos;
    s.end = y.end;
    auto c = std::make_shared<Command>();
    c->kind = CmdKind::Binary;
    c->pos = s.pos;
    c->end = s.end;
    c->op = op;
    c->x = std::make_shared<Stmt>(std::move(x));
    c->y = std::make_shared<Stmt>(std::move(y));
    s.cmd = std::move(c);
    return s;
  }

  // && and || have equal rank and group to the left: "a || b && c" becomes (a || b) && c. Each
  // operator puts the tree so far under a new node, so the depth grows although the parser loops;
  // chain is told of each link for that reason.
  Stmt parseAndOr() {
    Stmt x = parsePipeline();
    Lexer::ChainGuard chain(lx);
    for (;;) {
      lx.SkipBlanks();
      std::string op = lx.PeekOp();
      if (op != "&&" && op != "||") return x;
      chain.Link(lx.pos);
      lx.TakeOp(op);
      // Newlines may follow the operator but not precede it: a newline before "&&" shows up as the
      // next operator and ends the chain.
      lx.SkipNewlines();
      x = binary(op, std::move(x), parsePipeline());
    }
  }

  // "time" and "!" only count as keywords when a command follows them.
  bool keywordBeforeCommand(const std::string& w) {
    // On success pos is left behind the keyword and its blanks, ready for the command. On failure
    // it is put back, so that a lone "time" is read as an ordinary command word.
    size_t save = lx.pos;
    lx.TakePlainWord(w);
    lx.SkipBlanks();
    std::string op = lx.PeekOp();
    bool cmdFollows = !lx.eof() && (op.empty() || op == "(" || Lexer::IsRedirectOp(op));
    if (!cmdFollows) lx.pos = save;
    return cmdFollows;
  }

  // Prefix keywords apply to the pipeline as a whole: "! a | b" negates the Binary statement, not
  // "a". "time" counts once, so a second one becomes the command word.
  Stmt parsePipeline() {
    lx.SkipBlanks();
    size_t start = lx.pos;
    bool timed = false, negated = false;
    for (;;) {
      std::string w = lx.PeekPlainWord();
      if (w == "time" && !timed && keywordBeforeCommand(w)) {
        timed = true;
        if (lx.PeekPlainWord() == "-p") {
          // The option is accepted but leaves no trace in the tree.
          lx.TakePlainWord("-p");
          lx.SkipBlanks();
        }
      } else if (w == "!" && keywordBeforeCommand(w)) {
        // Pairs cancel out: "! ! a" gives a statement that is not negated and whose pos is that of
        // "a".
        negated = !negated;
      } else {
        break;
      }
    }
    Stmt s = parseCommandStmt();
    Lexer::ChainGuard chain(lx);
    for (;;) {
      lx.SkipBlanks();
      std::string op = lx.PeekOp();
      if (op != "|" && op != "|&") break;
      chain.Link(lx.pos);
      lx.TakeOp(op);
      lx.SkipNewlines();
      s = binary(op, std::move(s), parseCommandStmt());
    }
    if (timed || negated) {
      // The range now starts at the first keyword, while s.cmd keeps the position of the command
      // proper.
      s.pos = start;
      s.timed = timed;
      s.negated = negated;
    }
    return s;
  }

  // Chooses the parser by the first character or plain word. Nested commands of every kind come
  // back through here, which is why the depth guard g sits at this point.
  Stmt parseCommandStmt() {
    lx.SkipBlanks();
    Lexer::Guard g(lx, lx.pos);
    Stmt s;
    s.pos = lx.pos;
    auto cmd = std::make_shared<Command>();
    cmd->pos = lx.pos;
    s.cmd = cmd;
    std::string w = lx.PeekPlainWord();
    if (lx.cur() == '(') {
      // The arithmetic form is tried first because "((" can also open two nested subshells.
      // parseSubshell steps over one "(", so it relies on pos still being there after a failed
      // try.
      if (lx.TryArithCmd(cmd->expr)) {
        cmd->kind = CmdKind::Arithm;
      } else {
        parseSubshell(*cmd);
      }
    } else if (w == "if") {
      parseIf(*cmd);
    } else if (w == "while" || w == "until") {
      parseWhile(*cmd, w);
    } else if (w == "for" || w == "select") {
      parseFor(*cmd, w);
    } else if (w == "case") {
      parseCase(*cmd);
    } else if (w == "{") {
      lx.TakePlainWord(w);
      cmd->kind = CmdKind::Block;
      cmd->stmts = nonEmptyList(Stops{{"}"}});
      expect("}", cmd->pos, "{");
    } else if (w == "[[") {
      lx.TakePlainWord(w);
      cmd->kind = CmdKind::Test;
      cmd->test = testOr();
      lx.SkipNewlines();
      expect("]]", cmd->pos, "[[");
    } else if (w == "function") {
      lx.TakePlainWord(w);
      lx.SkipBlanks();
      Word name = lx.ReadWord();
      // After the keyword the "()" is optional, so the result does not matter.
      tryFuncParens();
      parseFuncBody(*cmd, name, true);
    } else if (w == "coproc") {
      lx.Fail(lx.pos, "coproc is not supported");
    } else if (w == "then" || w == "else" || w == "elif" || w == "fi" || w == "do" ||
               w == "done" || w == "esac" || w == "}" || w == "]]") {
      // A list that waits for one of these words stops before it gets here. What arrives is a word
      // that closes nothing, or one that cuts a chain short, as in "a && fi".
      unexpected();
    } else {
      // parseSimple collects redirections and sets the ends itself, so the steps for compound
      // commands below are skipped.
      parseSimple(s, *cmd);
      return s;
    }
    cmd->end = s.end = lx.pos;
    // Redirections behind a compound command belong to the statement: s.end moves past them and
    // cmd->end does not. For a function they were already read with the body and are kept in the
    // body's statement.
    if (cmd->kind != CmdKind::Func) {
      for (;;) {
        lx.SkipBlanks();
        Redirect r;
        if (!lx.TryRedirect(r)) break;
        s.redirs.push_back(std::move(r));
        s.end = lx.pos;
      }
    }
    noWordAfterCompound();
    return s;
  }

  // After a compound command only an operator or a closing reserved word may follow on the line
  // ("{ while a; do b; done }" is fine); the enclosing list decides whether that word fits.
  void noWordAfterCompound() {
    lx.SkipBlanks();
    if (lx.eof() || !lx.PeekOp().empty()) return;
    static const char* const closers[] = {"}", "fi", "done", "esac", "then", "else", "elif", "do"};
    std::string w = lx.PeekPlainWord();
    for (const char* c : closers) {
      if (w == c) return;
    }
    // "(a) b" ends here.
    unexpected();
  }

  // Reads assignments, words and redirections up to the next operator. Redirections are tried
  // first in every round and may stand anywhere, as in ">f echo a". end follows the last piece
  // read, so trailing blanks stay outside the range.
  void parseSimple(Stmt& s, Command& cmd) {
    cmd.kind = CmdKind::Call;
    bool decl = false;
    size_t end = lx.pos;
    for (;;) {
      lx.SkipBlanks();
      Redirect r;
      if (lx.TryRedirect(r)) {
        s.redirs.push_back(std::move(r));
        end = lx.pos;
        continue;
      }
      if (lx.eof() || !lx.PeekOp().empty()) break;
      Assign a;
      // Assignments count only before the first word: in "A=1 cmd B=2", B=2 is an ordinary
      // argument.
      if (cmd.args.empty() && lx.TryAssign(a, false)) {
        cmd.assigns.push_back(std::move(a));
        end = lx.pos;
        continue;
      }
      if (decl && lx.TryAssign(a, true)) {
        // operands keeps the written order across the two vectors, each entry giving the vector
        // and the index about to be filled. "X=1 declare -x A=1" gives args {declare, -x}, assigns
        // {X=1, A=1} and operands {false, 1}, {true, 1}; the prefix X=1 is not an operand.
        cmd.operands.push_back({true, cmd.assigns.size()});
        cmd.assigns.push_back(std::move(a));
        end = lx.pos;
        continue;
      }
      Word w = lx.ReadWord();
      if (w.empty()) unexpected();
      if (cmd.args.empty()) {
        // A definition has to start the statement; after an assignment or a redirection "()" is
        // not looked for.
        if (cmd.assigns.empty() && s.redirs.empty() && tryFuncParens()) {
          parseFuncBody(cmd, w, false);
          s.end = cmd.end;
          noWordAfterCompound();
          return;
        }
        if (IsDeclBuiltin(w.Lit())) {
          decl = true;
          cmd.kind = CmdKind::Decl;
          cmd.variant = w.Lit();
        }
      } else if (decl) {
        cmd.operands.push_back({false, cmd.args.size()});
      }
      cmd.args.push_back(std::move(w));
      end = lx.pos;
    }
    // A lone assignment or redirection is a complete command. Having none of the three means that
    // an operator stood where a command was due, as in "a && ;".
    if (cmd.args.empty() && cmd.assigns.empty() && s.redirs.empty()) unexpected();
    cmd.end = s.end = end;
  }

  // "()" after a command's first word; pos unchanged when absent.
  bool tryFuncParens() {
    size_t save = lx.pos;
    lx.SkipBlanks();
    if (lx.cur() == '(') {
      lx.pos++;
      lx.SkipBlanks();
      if (lx.cur() == ')') {
        lx.pos++;
        return true;
      }
    }
    // A "(" without its ")" is given back too, so the caller sees the word followed by an open
    // parenthesis.
    lx.pos = save;
    return false;
  }

  // The body may start on a later line and is parsed as a full command, so it brings its own
  // redirections.
  void parseFuncBody(Command& cmd, const Word& name, bool keyword) {
    cmd.kind = CmdKind::Func;
    cmd.funcKeyword = keyword;
    cmd.name = name.Lit();
    if (cmd.name.empty()) lx.Fail(name.pos, "invalid function name");
    lx.SkipNewlines();
    size_t bodyAt = lx.pos;
    Stmt body = parseCommandStmt();
    // The kind is known only after parsing, so the error goes back to bodyAt. "f() echo a" fails
    // here, and so does a second definition used as a body.
    if (!isCompound(body.cmd->kind)) {
      lx.Fail(bodyAt, "syntax error: a function body must be a compound command");
    }
    cmd.end = body.end;
    cmd.body = std::make_shared<Stmt>(std::move(body));
  }

  void parseSubshell(Command& cmd) {
    cmd.kind = CmdKind::Subshell;
    lx.pos++;
    cmd.stmts = parseList(Stops{{}, true, false});
    // This check comes before the one for an empty list, so that a "(" cut off by the end of input
    // is reported at the parenthesis. "()" fails at its ")".
    if (lx.cur() != ')') {
      if (lx.eof()) lx.Fail(cmd.pos, "syntax error: unexpected end of file, `(' needs `)'");
      unexpected();
    }
    if (cmd.stmts.empty()) unexpected();
    lx.pos++;
  }

  // The lists stop in front of their closing word, and the loop then decides by that word: elif
  // starts another round, else and fi lead to the end.
  void parseIf(Command& cmd) {
    lx.TakePlainWord("if");
    cmd.kind = CmdKind::If;
    cmd.cond = nonEmptyList(Stops{{"then"}});
    expect("then", cmd.pos, "if");
    cmd.stmts = nonEmptyList(Stops{{"elif", "else", "fi"}});
    for (;;) {
      lx.SkipBlanks();
      std::string w = lx.PeekPlainWord();
      if (w == "elif") {
        lx.TakePlainWord(w);
        Elif e;
        e.cond = nonEmptyList(Stops{{"then"}});
        expect("then", cmd.pos, "elif");
        e.body = nonEmptyList(Stops{{"elif", "else", "fi"}});
        cmd.elifs.push_back(std::move(e));
        continue;
      }
      if (w == "else") {
        lx.TakePlainWord(w);
        cmd.hasElse = true;
        // Only "fi" stops this list, so an elif or second else after it is refused as a misplaced
        // word.
        cmd.elseStmts = nonEmptyList(Stops{{"fi"}});
      }
      expect("fi", cmd.pos, "if");
      return;
    }
  }

  // while and until share one kind; the until flag tells them apart. The word itself is passed on
  // for error messages.
  void parseWhile(Command& cmd, const std::string& w) {
    lx.TakePlainWord(w);
    cmd.kind = CmdKind::While;
    cmd.until = w == "until";
    cmd.cond = nonEmptyList(Stops{{"do"}});
    parseDoDone(cmd, w.c_str());
  }

  // The body of a loop; after a for or select word list, "{ ...; }" may stand for do ... done.
  void parseDoDone(Command& cmd, const char* opener, bool braceAllowed = false) {
    lx.SkipBlanks();
    if (braceAllowed && lx.PeekPlainWord() == "{") {
      lx.TakePlainWord("{");
      cmd.stmts = nonEmptyList(Stops{{"}"}});
      expect("}", cmd.pos, "{");
      return;
    }
    expect("do", cmd.pos, opener);
    cmd.stmts = nonEmptyList(Stops{{"done"}});
    expect("done", cmd.pos, opener);
  }

  void parseFor(Command& cmd, const std::string& w) {
    lx.TakePlainWord(w);
    cmd.kind = CmdKind::For;
    cmd.select = w == "select";
    lx.SkipBlanks();
    // The two parentheses must be adjacent, and select has no arithmetic form.
    if (!cmd.select && lx.cur() == '(' && lx.at(lx.pos + 1) == '(') {
      cmd.cStyle = true;
      lx.ReadArithFor(cmd.init, cmd.check, cmd.post);
      lx.SkipBlanks();
      if (lx.PeekOp() == ";") lx.TakeOp(";");
      lx.SkipNewlines();
      parseDoDone(cmd, w.c_str(), true);
      return;
    }
    Word v = lx.ReadWord();
    cmd.loopVar = v.Lit();
    // The variable must be a plain literal: "for $x" has an empty Lit and fails.
    if (cmd.loopVar.empty()) unexpected();
    lx.SkipNewlines();
    if (lx.PeekPlainWord() == "in") {
      lx.TakePlainWord("in");
      // Tells "for x in;", with an empty list, from "for x", with none; items is empty in both.
      cmd.hasIn = true;
      for (;;) {
        lx.SkipBlanks();
        std::string op = lx.PeekOp();
        // Just a ";" or newline ends the items, so in "for x in a do" the "do" is one more item.
        if (op == ";" || op == "\n") {
          lx.TakeOp(op);
          break;
        }
        if (lx.eof() || !op.empty()) unexpected();
        cmd.items.push_back(lx.ReadWord());
      }
    } else if (lx.PeekOp() == ";") {
      lx.TakeOp(";");
    }
    lx.SkipNewlines();
    parseDoDone(cmd, w.c_str(), cmd.hasIn);
  }

  void parseCase(Command& cmd) {
    lx.TakePlainWord("case");
    cmd.kind = CmdKind::Case;
    lx.SkipBlanks();
    cmd.subject = lx.ReadWord();
    if (cmd.subject.empty()) unexpected();
    lx.SkipNewlines();
    expect("in", cmd.pos, "case");
    for (;;) {
      lx.SkipNewlines();
      // "esac" in pattern position ends the command. To use it as a pattern it needs the optional
      // leading parenthesis, "(esac)", which hides it from this check.
      if (lx.PeekPlainWord() == "esac") {
        lx.TakePlainWord("esac");
        return;
      }
      if (lx.eof()) lx.Fail(cmd.pos, "syntax error: unexpected end of file, `case' needs `esac'");
      CaseItem it;
      if (lx.cur() == '(') lx.pos++;
      for (;;) {
        lx.SkipBlanks();
        Word p = lx.ReadWord();
        if (p.empty()) unexpected();
        it.patterns.push_back(std::move(p));
        lx.SkipBlanks();
        char c = lx.cur();
        lx.pos++;
        if (c == ')') break;
        if (c != '|') {
          // Steps back so that the error names the character that was neither "|" nor ")".
          lx.pos--;
          unexpected();
        }
      }
      // The body may be empty, as in "a) ;;", hence not nonEmptyList.
      it.body = parseList(Stops{{"esac"}, false, true});
      lx.SkipBlanks();
      std::string op = lx.PeekOp();
      if (op == ";;" || op == ";&" || op == ";;&") {
        lx.TakeOp(op);
        // Kept because the three separators differ in what runs next. The last item may do without
        // one; op then stays empty and the "esac" is left for the next round.
        it.op = op;
      } else if (lx.PeekPlainWord() != "esac") {
        unexpected();
      }
      cmd.cases.push_back(std::move(it));
    }
  }

  std::shared_ptr<TestExpr> makeTest(TestExpr::Kind k, std::string op,
                                     std::shared_ptr<TestExpr> x = nullptr,
                                     std::shared_ptr<TestExpr> y = nullptr) {
    auto e = std::make_shared<TestExpr>();
    e->kind = k;
    e->op = std::move(op);
    e->x = std::move(x);
    e->y = std::move(y);
    return e;
  }

  // Inside [[ ]] && binds tighter than ||, unlike in command lists: "a || b && c" is a || (b &&
  // c). Newlines are allowed on both sides of the operators.
  std::shared_ptr<TestExpr> testOr() {
    auto x = testAnd();
    Lexer::ChainGuard chain(lx);
    for (;;) {
      lx.SkipNewlines();
      if (lx.PeekOp() != "||") return x;
      chain.Link(lx.pos);
      lx.TakeOp("||");
      x = makeTest(TestExpr::Or, "||", x, testAnd());
    }
  }

  std::shared_ptr<TestExpr> testAnd() {
    auto x = testNot();
    Lexer::ChainGuard chain(lx);
    for (;;) {
      lx.SkipNewlines();
      if (lx.PeekOp() != "&&") return x;
      chain.Link(lx.pos);
      lx.TakeOp("&&");
      x = makeTest(TestExpr::And, "&&", x, testNot());
    }
  }

  // Counts the "!" in a loop, so a long run does not recurse, then wraps the operand once for
  // each: "! ! a" keeps two Not nodes. It covers one primary, so "! a && b" is (! a) && b.
  std::shared_ptr<TestExpr> testNot() {
    Lexer::ChainGuard chain(lx);
    int nots = 0;
    for (;;) {
      lx.SkipNewlines();
      if (lx.PeekPlainWord() != "!") break;
      chain.Link(lx.pos);
      lx.TakePlainWord("!");
      nots++;
    }
    auto e = testPrimary();
    for (; nots > 0; nots--) e = makeTest(TestExpr::Not, "!", std::move(e));
    return e;
  }

  std::shared_ptr<TestExpr> testPrimary() {
    // Parentheses lead back through testOr to this method, so nesting is guarded here.
    Lexer::Guard g(lx, lx.pos);
    lx.SkipNewlines();
    if (lx.cur() == '(') {
      lx.pos++;
      auto e = testOr();
      lx.SkipNewlines();
      if (lx.cur() != ')') unexpected();
      lx.pos++;
      return makeTest(TestExpr::Paren, "()", e);
    }
    if (lx.eof() || !lx.PeekOp().empty() || lx.PeekPlainWord() == "]]") unexpected();
    auto operand = [&](Ctx ctx) {
      auto e = makeTest(TestExpr::Operand, "");
      e->word = lx.ReadWord(ctx);
      if (e->word.empty()) unexpected();
      return e;
    };
    auto x = operand(Ctx::Normal);
    lx.SkipBlanks();
    std::string next = lx.PeekPlainWord();
    std::string op = lx.PeekOp();
    // Must precede the next check, which would accept "]]" as the operand of the test.
    if (isUnaryTestOp(x->word.Lit()) && next == "]]") {
      lx.Fail(lx.pos, "unexpected argument `]]' to conditional unary operator");
    }
    // A unary name followed by a binary operator is an ordinary left operand: "[[ -f == x ]]"
    // compares the text "-f". The same holds when an operator such as && comes next.
    if (isUnaryTestOp(x->word.Lit()) && op.empty() && !lx.eof() &&
        !isBinaryTestOp(next)) {
      return makeTest(TestExpr::Unary, x->word.Lit(), operand(Ctx::Normal));
    }
    if (isBinaryTestOp(next) || op == "<" || op == ">") {
      std::string bop = op.empty() ? next : op;
      // The operator was only peeked at, as a word or as an operator; skipping its length works
      // for both.
      lx.pos += bop.size();
      lx.SkipBlanks();
      // The right side of =~ is read in its own context, since a regular expression may hold
      // characters that end a normal word.
      return makeTest(TestExpr::Binary, bop, x, operand(bop == "=~" ? Ctx::TestRegex : Ctx::Normal));
    }
    // A word on its own is a complete test.
    return x;
  }
};

// Runs fn and turns a SyntaxError thrown at any depth of the parser into an error result with the
// position worked out from src. Other exceptions pass through.
template <class F>
auto guarded(std::string_view src, std::string_view name, F fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const SyntaxError& e) {
    return errs::New(FormatError(src, name, e));
  }
}

}  // namespace
}  // namespace detail

errs::Result<StmtList> Parse(std::string_view src, std::string_view name) {
  return detail::guarded(src, name, [&]() -> errs::Result<StmtList> {
    detail::Parser p(src);
    return p.parseScript();
  });
}

// The word has to reach the end of the input: "a b" fails after "a".
errs::Result<Word> ParseWord(std::string_view src) {
  return detail::guarded(src, "", [&]() -> errs::Result<Word> {
    detail::Parser p(src);
    Word w = p.lx.ReadWord();
    if (!p.lx.eof()) p.lx.Fail(p.lx.pos, "not a single word: unexpected " + p.lx.Describe());
    return w;
  });
}

// Blanks and newlines both separate words, and empty input gives an empty list.
errs::Result<std::vector<Word>> SplitWords(std::string_view src) {
  return detail::guarded(src, "", [&]() -> errs::Result<std::vector<Word>> {
    detail::Parser p(src);
    auto& lx = p.lx;
    std::vector<Word> words;
    for (;;) {
      lx.SkipBlanks();
      if (lx.eof()) return words;
      if (lx.cur() == '\n') {
        lx.TakeOp("\n");
        continue;
      }
      size_t at = lx.pos;
      Redirect r;
      // Tried before reading a word, as the digit in "2>f" would otherwise pass for one. The error
      // uses at because TryRedirect has moved pos.
      if (lx.TryRedirect(r)) lx.Fail(at, "redirections are not allowed here");
      std::string op = lx.PeekOp();
      if (!op.empty()) lx.Fail(at, errs::sprintf("unexpected token `%s', only words are allowed", op));
      words.push_back(lx.ReadWord());
    }
  });
}

}  // namespace bashsyn
