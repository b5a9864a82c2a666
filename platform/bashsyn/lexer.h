// Internal to bashsyn: the character-level half of the parser. The lexer reads blanks, comments,
// operators, redirections, assignments and words (with every nested part); for the statements
// inside $( ) and <( ) it calls back into the statement parser through SubstParser.
#pragma once

#include <map>
#include <string>
#include <unordered_set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bashsyn/ast.h"

namespace bashsyn::detail {

// A syntax error at a byte offset; thrown inside the parser only and turned into an errs::Error
// with line and column at the package's entry points.
struct SyntaxError {
  size_t pos;
  std::string msg;
};

class SubstParser {
 public:
  virtual ~SubstParser() = default;
  // Parses statements up to an unmatched ")" and leaves the lexer on it.
  virtual StmtList ParseUntilParen() = 0;
};

// Where a run of word parts stops.
enum class Ctx {
  Normal,        // command words: blanks, newlines and operators end them
  Dq,            // inside "...": the closing quote
  BraceArg,      // word of ${x:-...}: "}"
  BraceArgDq,    // the same inside "...": single quotes are plain characters there
  BracePattern,  // pattern of ${x/.../...}: "}" or "/"
  SliceOffset,   // offset of ${x:...:...}: "}" or ":"
  Index,         // subscript: the matching "]"
  Arith,         // $(( ... )) and (( ... )): an unmatched ")"
  ArithFor,      // for (( ... ; ... ; ... )): also ";"
  ArithBracket,  // $[ ... ]: the matching "]"
  TestRegex,     // right side of =~ in [[ ]]: a blank outside parentheses
};

std::string FormatError(std::string_view src, std::string_view name, const SyntaxError& e);

class Lexer {
 public:
  Lexer(std::string_view src, SubstParser* sub) : src_(src), sub_(sub) {}

  std::string_view src() const { return src_; }
  size_t pos = 0;

  bool eof() const { return pos >= src_.size(); }
  char at(size_t i) const { return i < src_.size() ? src_[i] : '\0'; }
  char cur() const { return at(pos); }
  [[noreturn]] void Fail(size_t at, std::string msg) const { throw SyntaxError{at, std::move(msg)}; }

  // Blanks, line continuations and comments; never a newline.
  void SkipBlanks();
  // The control operator at pos ("\n", ";", ";;", "&&", "|", "(", ...) or "" for none. Redirection
  // operators count too, so that a caller sees where a word cannot start.
  std::string PeekOp() const;
  // Consumes an operator returned by PeekOp; a newline also skips the here-document bodies
  // that begin after it.
  void TakeOp(const std::string& op);
  // Skips blanks and newlines.
  void SkipNewlines();
  // The next token when it is plain unquoted text followed by a break ("if", "}", "[["), else "".
  std::string PeekPlainWord() const;
  void TakePlainWord(const std::string& w) { pos += w.size(); }
  // A text describing the next token for messages.
  std::string Describe() const;
  // Whether an operator returned by PeekOp begins a redirection.
  static bool IsRedirectOp(const std::string& op);

  // Reads one word (possibly empty when pos is on an operator or at the end).
  Word ReadWord(Ctx ctx = Ctx::Normal);
  // Reads parts until ctx says stop; pos is left on the stopping character.
  std::vector<WordPart> ReadParts(Ctx ctx);
  // name=, name+=, name[i]= with its value or array; false (pos unchanged) when none is here.
  bool TryAssign(Assign& out, bool declOperand);
  // A redirection with its fd prefix and target; false (pos unchanged) when none is here.
  bool TryRedirect(Redirect& out);
  // ((...)) at pos as an arithmetic command; false (pos unchanged) when it is not one.
  bool TryArithCmd(Word& out);
  // The three parts of for (( ; ; )); pos on "((".
  void ReadArithFor(Word& init, Word& check, Word& post);

  // Bounds the nesting of constructs.
  class Guard {
   public:
    Guard(Lexer& lx, size_t at);
    ~Guard() { lx_.depth_--; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Lexer& lx_;
  };

  // Counts the links of a chain (a && b && ..., a | b | ..., ! ! ...) against the same bound:
  // each link makes the tree one level deeper.
  class ChainGuard {
   public:
    explicit ChainGuard(Lexer& lx) : lx_(lx) {}
    ~ChainGuard() { lx_.depth_ -= links_; }
    ChainGuard(const ChainGuard&) = delete;
    ChainGuard& operator=(const ChainGuard&) = delete;
    void Link(size_t at);

   private:
    Lexer& lx_;
    int links_ = 0;
  };

 private:
  void readSingleQuoted(WordPart& p, bool dollar);
  void readDoubleQuoted(WordPart& p, bool dollar);
  // A part that begins with "$" (pos on it), when dollarOpens says it is one.
  void readDollar(WordPart& p, Ctx ctx);
  void readBackquote(WordPart& p, bool inDq);
  void readCmdSubst(WordPart& p, size_t start, size_t bodyStart);
  bool tryArith(WordPart& p, size_t start);
  bool looksArith(size_t from) const;
  void readParamBraced(WordPart& p, bool inDq);
  void readParamOps(ParamExp& pe, bool inDq);
  void readExtGlob(WordPart& p);
  void readHeredoc(Redirect& r);
  size_t newlineTokenAfter(size_t from) const;

  std::string_view src_;
  SubstParser* sub_;
  int depth_ = 0;
  // Tentative reads that failed, by kind and start, so that nested constructs are never tried
  // again on each retry of an enclosing one (which would take exponential time).
  enum Attempt { ParamAt = 0, AssignAt = 1 };
  bool failedBefore(Attempt a, size_t at) const { return failed_.count(at * 2 + a) != 0; }
  void markFailed(Attempt a, size_t at) { failed_.insert(at * 2 + a); }
  std::unordered_set<size_t> failed_;
  // Here-document bodies already read: the newline they follow and where reading resumes. Looked
  // up at every newline, so kept ordered for a logarithmic search.
  std::map<size_t, size_t> hdocSkips_;
};

bool IsNameStart(char c);
bool IsNameChar(char c);
bool IsBlank(char c);
bool IsDigit(char c);
// One of the one-character special parameters: @ * # ? - $ !
bool IsSpecialParam(char c);

}  // namespace bashsyn::detail
