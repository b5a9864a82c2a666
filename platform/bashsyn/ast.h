// Syntax tree of the bash dialect: words made of parts with byte offsets into the parsed source,
// and statements made of commands. Nodes are plain values; shared pointers only break the cycles
// (a word holds a command substitution that holds statements that hold words).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace bashsyn {

struct Stmt;
struct Command;
struct ParamExp;
struct CmdSubst;
struct TestExpr;
using StmtList = std::vector<Stmt>;

enum class PartKind {
  Lit,        // unquoted text, raw: backslashes and line continuations kept
  SglQuoted,  // '...' or $'...' (text is the body between the quotes, undecoded)
  DblQuoted,  // "..." or $"..." (parts are its contents)
  ParamExp,   // $x or ${...}
  CmdSubst,   // $(...) or `...`
  ArithmExp,  // $((...)) or $[...] (parts are the expression's contents)
  ProcSubst,  // <(...) or >(...)
  ExtGlob,    // ?(...) *(...) +(...) @(...) !(...) (text is the whole construct)
};

struct WordPart {
  PartKind kind = PartKind::Lit;
  size_t pos = 0;  // offset of the part's first byte in the source
  size_t end = 0;  // offset just past its last byte
  std::string text;
  bool dollar = false;     // $'...' / $"..."
  bool backquote = false;  // `...` form of a command substitution
  bool procOut = false;    // >(...) rather than <(...)
  bool closed = true;      // false when a lenient parse reached the end before the closing quote
  std::vector<WordPart> parts;
  std::shared_ptr<ParamExp> param;
  std::shared_ptr<CmdSubst> cmd;  // CmdSubst and ProcSubst
};

struct Word {
  size_t pos = 0, end = 0;
  std::vector<WordPart> parts;

  // The literal text when the word is one plain unquoted literal part, else "".
  std::string Lit() const;
  bool empty() const { return parts.empty(); }
};

enum class ParamOp {
  None,
  DefaultUnsetOrNull,  // :-
  DefaultUnset,        // -
  AssignUnsetOrNull,   // :=
  AssignUnset,         // =
  ErrorUnsetOrNull,    // :?
  ErrorUnset,          // ?
  AltSetNotNull,       // :+
  AltSet,              // +
  RemSmallPrefix,      // #
  RemLargePrefix,      // ##
  RemSmallSuffix,      // %
  RemLargeSuffix,      // %%
  ReplOne,             // /
  ReplAll,             // //
  ReplPrefix,          // /#
  ReplSuffix,          // /%
  UpperFirst,          // ^
  UpperAll,            // ^^
  LowerFirst,          // ,
  LowerAll,            // ,,
  ToggleFirst,         // ~
  ToggleAll,           // ~~
  Slice,               // :offset[:length]
  Transform,           // @X
};

struct ParamExp {
  bool shortForm = false;  // $x rather than ${x}
  bool indirect = false;   // ${!x}
  bool length = false;     // ${#x}
  bool names = false;      // ${!prefix*} / ${!prefix@}
  std::string name;        // a name, a positional number or a special parameter
  bool hasIndex = false;
  Word index;  // subscript; its single literal "@" or "*" selects every element
  ParamOp op = ParamOp::None;
  Word arg;            // default/alternative/message word, pattern, slice offset
  Word repl;           // replacement of the / forms
  bool hasRepl = false;
  Word sliceLen;
  bool hasSliceLen = false;
  char transform = 0;  // letter after @
  // Contents bash only rejects when expanding ("bad substitution"); raw keeps them.
  bool bad = false;
  std::string raw;
};

struct CmdSubst {
  // The statements of a $( ) or <( ) body. A backquoted body is kept as text only: bash itself
  // reads it as commands only when it runs it.
  StmtList stmts;
  size_t bodyPos = 0, bodyEnd = 0;  // offsets of the text between the delimiters
  std::string body;                  // that text (backquote escapes resolved)
};

struct ArrayElem {
  bool hasIndex = false;
  Word index;
  Word value;
};

struct Assign {
  size_t pos = 0, end = 0;
  std::string name;
  bool append = false;  // +=
  bool hasIndex = false;
  Word index;
  bool naked = false;  // a declaration operand without "=" (declare -x NAME)
  Word value;
  bool isArray = false;  // name=( ... )
  std::vector<ArrayElem> elems;
};

struct Redirect {
  size_t pos = 0, end = 0;
  std::string fd;  // digits or {name} written before the operator, or ""
  std::string op;  // < > >> <> >| <& >& &> &>> << <<- <<<
  Word word;       // target, or the here-document delimiter
  // Here-documents: the body text and whether the delimiter was quoted (no expansion).
  bool hdocQuoted = false;
  size_t hdocPos = 0, hdocEnd = 0;
  std::string hdoc;
};

struct TestExpr {
  TestExpr() = default;
  TestExpr(const TestExpr&) = default;
  TestExpr(TestExpr&&) = default;
  TestExpr& operator=(const TestExpr&) = default;
  TestExpr& operator=(TestExpr&&) = default;
  ~TestExpr();  // iterative: chains of ! && || can be long

  enum Kind { Operand, Unary, Binary, Not, And, Or, Paren } kind = Operand;
  std::string op;  // -f, ==, =~, ...
  Word word;       // Operand
  std::shared_ptr<TestExpr> x, y;
};

struct CaseItem {
  std::vector<Word> patterns;
  StmtList body;
  std::string op;  // ;; ;& ;;& or "" for a last item without one
};

struct Elif {
  StmtList cond, body;
};

enum class CmdKind {
  Call,      // simple command: assignments, words (redirections are on the statement)
  Decl,      // declare, local, export, readonly, typeset, nameref
  Func,      // function definition
  Binary,    // && || | |&
  Subshell,  // ( ... )
  Block,     // { ...; }
  If,
  While,   // while / until
  For,     // for / select, word list or arithmetic form
  Case,
  Arithm,  // (( ... ))
  Test,    // [[ ... ]]
};

struct Command {
  Command() = default;
  Command(const Command&) = default;
  Command(Command&&) = default;
  Command& operator=(const Command&) = default;
  Command& operator=(Command&&) = default;
  ~Command();  // iterative: chains of && || | make trees as deep as they are long

  CmdKind kind = CmdKind::Call;
  size_t pos = 0, end = 0;

  // Call and Decl
  std::vector<Assign> assigns;  // leading assignments (Call), assignment operands (Decl)
  std::vector<Word> args;       // Call: the words; Decl: the builtin's word then option words
  std::string variant;          // Decl: the builtin's name
  // Decl operands in written order: index into assigns when isAssign, else into args.
  struct DeclOperand {
    bool isAssign;
    size_t index;
  };
  std::vector<DeclOperand> operands;

  // Func
  std::string name;
  bool funcKeyword = false;  // written with "function"
  std::shared_ptr<Stmt> body;

  // Binary
  std::string op;
  std::shared_ptr<Stmt> x, y;

  // Subshell, Block; loop and branch bodies
  StmtList stmts;
  StmtList cond;      // If, While: the condition list
  std::vector<Elif> elifs;
  bool hasElse = false;
  StmtList elseStmts;
  bool until = false;  // While

  // For
  bool select = false;
  std::string loopVar;
  bool hasIn = false;
  std::vector<Word> items;
  bool cStyle = false;
  Word init, check, post;  // For in (( ; ; )) form

  // Case
  Word subject;
  std::vector<CaseItem> cases;

  // Arithm
  Word expr;

  // Test
  std::shared_ptr<TestExpr> test;
};

struct Stmt {
  size_t pos = 0, end = 0;
  std::shared_ptr<Command> cmd;
  bool negated = false;     // ! pipeline
  bool timed = false;       // time [-p]
  bool background = false;  // ended by &
  std::vector<Redirect> redirs;
};

// The names bash treats as declaration builtins.
bool IsDeclBuiltin(const std::string& word);

}  // namespace bashsyn
