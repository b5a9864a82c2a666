/*
 * Turns shell source into words, assignments, redirections and arithmetic commands, all read
 * through one shared cursor, pos. ReadParts is the core: its Ctx decides which characters end a
 * run, and quotes, expansions and extended globs go to readers that fill a WordPart and move the
 * cursor past it. Command substitutions call back into the parser through sub_, so lexer and
 * parser can recurse into each other, with depth_ as the shared bound. A here-document body is
 * read as soon as its redirection is seen, and hdocSkips_ remembers where TakeOp must resume after
 * the newline. The Try functions put the cursor back when they return false.
 */
#include "platform/bashsyn/lexer.h"

#include <cstring>

#include "platform/bashsyn/parse.h"
#include "platform/errs/errs.h"

namespace bashsyn::detail {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// strchr also finds the terminating zero of its string, so without the first test a zero character
// would count as a match. The same holds for isMeta.
bool IsSpecialParam(char c) { return c != 0 && std::strchr("@*#?-$!", c) != nullptr; }
static bool isMeta(char c) { return c != 0 && std::strchr(";&|<>()", c) != nullptr; }

// Lines and columns count from 1, and columns count bytes. With source "a\nbc" and position 3, the
// second line starts at 2, so the result begins with 2:2. A position past the end is pulled back
// to the end.
std::string FormatError(std::string_view src, std::string_view name, const SyntaxError& e) {
  size_t at = e.pos > src.size() ? src.size() : e.pos;
  int line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < at; i++) {
    if (src[i] == '\n') {
      line++;
      lineStart = i + 1;
    }
  }
  int col = static_cast<int>(at - lineStart) + 1;
  if (name.empty()) return errs::sprintf("%d:%d: %s", line, col, e.msg);
  return errs::sprintf("%s:%d:%d: %s", name, line, col, e.msg);
}

Lexer::Guard::Guard(Lexer& lx, size_t at) : lx_(lx) {
  // Tested before depth_ is raised: a constructor left by an exception gets no destructor call, so
  // a level added first would never be given back.
  if (lx.depth_ >= kMaxNesting) lx.Fail(at, "nesting too deep");
  lx.depth_++;
}

// Adds one level to the shared depth for each link of a chain, and links_ keeps how many of those
// levels belong to this guard.
void Lexer::ChainGuard::Link(size_t at) {
  if (lx_.depth_ >= kMaxNesting) lx_.Fail(at, "nesting too deep");
  lx_.depth_++;
  links_++;
}

// Call this at a token boundary: there # begins a comment, while in the middle of a word ReadParts
// treats it as an ordinary character. The newline after a comment is left in place because it is a
// token of its own.
void Lexer::SkipBlanks() {
  while (!eof()) {
    char c = cur();
    if (IsBlank(c)) {
      pos++;
    } else if (c == '\\' && at(pos + 1) == '\n') {
      pos += 2;
    } else if (c == '#') {
      while (!eof() && cur() != '\n') pos++;
    } else {
      break;
    }
  }
}

// Returns the longest operator at the cursor without moving it, or an empty string when there is
// none. Longer forms have to be tested first, or ;;& would come out as ;; and a stray &.
std::string Lexer::PeekOp() const {
  char c = cur(), n = at(pos + 1), n2 = at(pos + 2);
  switch (c) {
    case '\n':
      return "\n";
    case ';':
      if (n == ';') return n2 == '&' ? ";;&" : ";;";
      return n == '&' ? ";&" : ";";
    case '&':
      if (n == '&') return "&&";
      if (n == '>') return n2 == '>' ? "&>>" : "&>";
      return "&";
    case '|':
      if (n == '|') return "||";
      return n == '&' ? "|&" : "|";
    case '(':
      return "(";
    case ')':
      return ")";
    case '<':
      // <( opens a process substitution, which is part of a word, so it must not be reported as a
      // redirection. The same goes for >( below.
      if (n == '(') return "";
      if (n == '<') return n2 == '<' ? "<<<" : (n2 == '-' ? "<<-" : "<<");
      if (n == '&' || n == '>') return std::string{c, n};
      return "<";
    case '>':
      if (n == '(') return "";
      if (n == '>' || n == '&' || n == '|') return std::string{c, n};
      return ">";
    default:
      return "";
  }
}

// op has to be what PeekOp just returned, since the cursor moves by its length without looking at
// the text.
void Lexer::TakeOp(const std::string& op) {
  if (op == "\n") {
    size_t nl = pos++;
    // After a line with here-documents the cursor jumps over their bodies. In "cat <<E\nhi\nE\nls"
    // the newline at 7 maps to 13, the start of ls; without the jump the body would be read as
    // commands.
    auto it = hdocSkips_.find(nl);
    if (it != hdocSkips_.end()) pos = it->second;
    return;
  }
  pos += op.size();
}

void Lexer::SkipNewlines() {
  for (;;) {
    SkipBlanks();
    if (cur() != '\n') return;
    TakeOp("\n");
  }
}

// Gives an empty string as soon as a quote, backslash or expansion turns up, so a quoted "if"
// cannot be mistaken for the bare word.
std::string Lexer::PeekPlainWord() const {
  size_t i = pos;
  while (i < src_.size()) {
    char c = src_[i];
    if (IsBlank(c) || c == '\n' || isMeta(c)) break;
    if (c == '\\' || c == '\'' || c == '"' || c == '$' || c == '`') return "";
    i++;
  }
  return std::string(src_.substr(pos, i - pos));
}

std::string Lexer::Describe() const {
  if (eof()) return "end of file";
  std::string op = PeekOp();
  if (op == "\n") return "newline";
  if (!op.empty()) return "`" + op + "'";
  std::string w = PeekPlainWord();
  // The plain word is empty when it contains quoting or an expansion, so the message falls back to
  // the single character at the cursor, such as the dollar of $x.
  if (w.empty()) w = std::string(1, cur());
  return "`" + w + "'";
}

bool Lexer::IsRedirectOp(const std::string& op) {
  // The first character settles all forms beginning with < or >. Those beginning with & are
  // compared whole, because & and && are not redirections.
  return !op.empty() && (op[0] == '<' || op[0] == '>' || op == "&>" || op == "&>>");
}

// Yields a word without parts when the cursor already stands on a terminator; callers that need a
// word test for empty().
Word Lexer::ReadWord(Ctx ctx) {
  Word w;
  w.pos = pos;
  w.parts = ReadParts(ctx);
  w.end = pos;
  return w;
}

// For callers that run ReadParts themselves, because they must see the closing bracket before they
// accept the parts as a word.
static Word makeWord(size_t start, size_t end, std::vector<WordPart> parts) {
  Word w;
  w.pos = start;
  w.end = end;
  w.parts = std::move(parts);
  return w;
}

// Whether "$" followed by n begins an expansion or a quoted string rather than standing for itself.
static bool dollarOpens(char n, Ctx ctx) {
  // Within double quotes the $ in "a$" is literal and the quote after it closes the string, so
  // neither quote may open a new one there.
  if (n == '\'' || n == '"') return ctx != Ctx::Dq;
  return n == '(' || n == '[' || n == '{' || IsNameStart(n) || IsDigit(n) || IsSpecialParam(n);
}

// Stops on the character that ends the context without consuming it. At the end of input it just
// returns, so the caller has to look at cur() to tell a proper close from missing text.
std::vector<WordPart> Lexer::ReadParts(Ctx ctx) {
  Guard g(*this, pos);
  std::vector<WordPart> out;
  std::string lit;
  size_t litPos = pos;
  // Uses pos as the end of the literal, so it has to run before a reader moves the cursor. The
  // clear() is needed because a moved-from string has no specified content.
  auto flush = [&] {
    if (lit.empty()) return;
    WordPart p;
    p.kind = PartKind::Lit;
    p.pos = litPos;
    p.end = pos;
    p.text = std::move(lit);
    lit.clear();
    out.push_back(std::move(p));
  };
  auto addLit = [&](size_t n) {
    if (lit.empty()) litPos = pos;
    lit.append(src_.substr(pos, n));
    pos += n;
  };
  const bool dqLike = ctx == Ctx::Dq || ctx == Ctx::BraceArgDq;
  int depth = 0;  // parentheses or brackets opened inside this run
  while (!eof()) {
    char c = cur(), n = at(pos + 1);
    if (c == '\\') {
      // The backslash stays in the text together with its character. Taking both at once keeps an
      // escaped quote, brace or blank from ending the run; at the end of input there is just the
      // backslash to take.
      addLit(n ? 2 : 1);
      continue;
    }
    // Has to come before the stop test, where < and > would end a normal word.
    if (ctx == Ctx::Normal && (c == '<' || c == '>') && n == '(') {
      flush();
      WordPart p;
      readCmdSubst(p, pos, pos + 2);
      out.push_back(std::move(p));
      continue;
    }
    bool stop = false;
    switch (ctx) {
      case Ctx::Normal:
        stop = IsBlank(c) || c == '\n' || isMeta(c);
        break;
      case Ctx::TestRegex:
        if (c == '(') depth++;
        // The old depth is compared before it drops: in "(a)" the closing parenthesis finds 1 and
        // goes on, whereas one with nothing open finds 0 and stops.
        if (c == ')') stop = depth-- == 0;
        // Blanks and separators inside parentheses belong to the regular expression; they end it
        // only when no group is open.
        if (depth == 0 && (IsBlank(c) || c == '\n' || c == ';' || c == '&')) stop = true;
        break;
      case Ctx::Dq:
        stop = c == '"';
        break;
      case Ctx::BraceArg:
      case Ctx::BraceArgDq:
        stop = c == '}';
        break;
      case Ctx::BracePattern:
        stop = c == '}' || c == '/';
        break;
      case Ctx::SliceOffset:
        stop = c == '}' || c == ':';
        break;
      case Ctx::Index:
      case Ctx::ArithBracket:
        if (c == '[') depth++;
        if (c == ']') stop = depth-- == 0;
        break;
      case Ctx::Arith:
      case Ctx::ArithFor:
        if (c == '(') depth++;
        if (c == ')') stop = depth-- == 0;
        // A semicolon divides the sections of for (( )) only outside nested parentheses.
        if (ctx == Ctx::ArithFor && c == ';' && depth == 0) stop = true;
        break;
    }
    // The switch sets a flag because a break inside it would leave the switch and not the loop.
    if (stop) break;
    if (c == '\'' && !dqLike) {
      flush();
      WordPart p;
      readSingleQuoted(p, false);
      out.push_back(std::move(p));
    } else if (c == '"' && ctx != Ctx::Dq) {
      // In a brace argument inside double quotes, as in "${u:-"a b"}", a quote opens a nested
      // string, so only the Dq context treats it as the end.
      flush();
      WordPart p;
      readDoubleQuoted(p, false);
      out.push_back(std::move(p));
    } else if (c == '`') {
      flush();
      WordPart p;
      readBackquote(p, dqLike);
      out.push_back(std::move(p));
    } else if (c == '$' && dollarOpens(n, ctx)) {
      flush();
      WordPart p;
      readDollar(p, ctx);
      out.push_back(std::move(p));
    } else if ((ctx == Ctx::Normal || ctx == Ctx::TestRegex) && n == '(' &&
               std::strchr("?*+@!", c) != nullptr) {
      // In a normal word the parenthesis would otherwise count as an operator and end the word, so
      // the whole group is taken as one part.
      flush();
      WordPart p;
      readExtGlob(p);
      out.push_back(std::move(p));
    } else {
      addLit(1);
    }
  }
  flush();
  return out;
}

void Lexer::readSingleQuoted(WordPart& p, bool dollar) {
  size_t start = pos;
  pos += dollar ? 2 : 1;
  // In $'...' a backslash carries the next character along, so \' does not close the string. In
  // plain single quotes it is an ordinary character. The escapes stay undecoded in text.
  size_t body = pos;
  while (!eof() && cur() != '\'') pos += (dollar && cur() == '\\' && pos + 1 < src_.size()) ? 2 : 1;
  // The lines below take it that a closing quote was found, so they depend on Fail leaving the
  // function.
  if (eof()) Fail(start, "reached EOF without closing quote '");
  p.kind = PartKind::SglQuoted;
  p.dollar = dollar;
  p.pos = start;
  p.text = std::string(src_.substr(body, pos - body));
  pos++;
  p.end = pos;
}

void Lexer::readDoubleQuoted(WordPart& p, bool dollar) {
  size_t start = pos;
  pos += dollar ? 2 : 1;
  p.kind = PartKind::DblQuoted;
  p.dollar = dollar;
  p.pos = start;
  p.parts = ReadParts(Ctx::Dq);
  // ReadParts(Ctx::Dq) ends either at the closing quote or at the end of the input, and this test
  // tells them apart. The error points at the opening quote.
  if (cur() != '"') Fail(start, "reached EOF without closing quote \"");
  pos++;
  p.end = pos;
}

void Lexer::readDollar(WordPart& p, Ctx ctx) {
  const bool dqLike = ctx == Ctx::Dq || ctx == Ctx::BraceArgDq;
  size_t start = pos;
  char n = at(pos + 1);
  p.pos = start;
  // Inside "${x:-...}" plain single quotes are ordinary characters, yet $'...' still decodes.
  if (n == '\'' && ctx != Ctx::Dq) {
    readSingleQuoted(p, true);
  } else if (n == '"' && ctx != Ctx::Dq) {
    readDoubleQuoted(p, true);
  } else if (n == '(') {
    // "$((" may also begin a command substitution. In "$((echo a); echo b)" the first unmatched )
    // is followed by ; so tryArith declines without moving the cursor, and the text is read again
    // as commands.
    if (!(at(pos + 2) == '(' && tryArith(p, start))) readCmdSubst(p, start, start + 2);
  } else if (n == '[') {
    pos += 2;
    p.kind = PartKind::ArithmExp;
    p.parts = ReadParts(Ctx::ArithBracket);
    if (cur() != ']') Fail(start, "reached EOF without matching $[ with ]");
    pos++;
  } else if (n == '{') {
    readParamBraced(p, dqLike);
  } else {
    auto pe = std::make_shared<ParamExp>();
    pe->shortForm = true;
    size_t i = pos + 1;
    if (IsNameStart(n)) {
      while (IsNameChar(at(i))) i++;
    } else {
      // Without braces a positional parameter is one digit long: $10 is $1 followed by a literal
      // 0.
      i++;
    }
    pe->name = std::string(src_.substr(pos + 1, i - pos - 1));
    pos = i;
    p.kind = PartKind::ParamExp;
    p.param = std::move(pe);
  }
  p.end = pos;
}

// Removes one level of backslashes, so `echo a\`echo b\`` gets the body "echo a`echo b`". The body
// stays text here and is not parsed into statements. bodyPos and bodyEnd mark the raw source,
// which can be longer than the body.
void Lexer::readBackquote(WordPart& p, bool inDq) {
  size_t start = pos++;
  size_t body = pos;
  while (!eof() && cur() != '`') pos += (cur() == '\\' && pos + 1 < src_.size()) ? 2 : 1;
  if (eof()) Fail(start, "reached EOF without closing quote `");
  auto cs = std::make_shared<CmdSubst>();
  cs->bodyPos = body;
  cs->bodyEnd = pos;
  for (size_t i = body; i < pos; i++) {
    char c = src_[i];
    char n = i + 1 < pos ? src_[i + 1] : '\0';
    // A backslash before other characters is kept for the command itself. \" loses its backslash
    // only when the backquotes stand inside double quotes.
    if (c == '\\' && (n == '$' || n == '`' || n == '\\' || (inDq && n == '"'))) {
      cs->body += n;
      i++;
    } else {
      cs->body += c;
    }
  }
  pos++;
  p.kind = PartKind::CmdSubst;
  p.backquote = true;
  p.pos = start;
  p.end = pos;
  p.cmd = std::move(cs);
}

void Lexer::readCmdSubst(WordPart& p, size_t start, size_t bodyStart) {
  Guard g(*this, start);
  p.kind = src_[start] == '$' ? PartKind::CmdSubst : PartKind::ProcSubst;
  p.procOut = src_[start] == '>';
  p.pos = start;
  pos = bodyStart;
  auto cs = std::make_shared<CmdSubst>();
  // The parser moves the same cursor and should leave it on the closing parenthesis. Counting
  // parentheses instead would go wrong on a case pattern, whose ) has no partner.
  cs->stmts = sub_->ParseUntilParen();
  if (cur() != ')') Fail(start, "reached EOF without matching ( with )");
  cs->bodyPos = bodyStart;
  cs->bodyEnd = pos;
  cs->body = std::string(src_.substr(bodyStart, pos - bodyStart));
  pos++;
  p.end = pos;
  p.cmd = std::move(cs);
}

// Whether the text from `from` closes its first unmatched ")" with "))", as an arithmetic
// expansion or command does; otherwise "$((" and "((" open a command substitution or a subshell.
// Deciding by this scan rather than by a parse that may fail keeps the work polynomial.
bool Lexer::looksArith(size_t from) const {
  int depth = 0;
  for (size_t i = from; i < src_.size(); i++) {
    char c = src_[i];
    if (c == '\\') {
      i++;
    } else if (c == '\'' || c == '`') {
      size_t close = src_.find(c, i + 1);
      // A quote that never closes cannot lead to "))", so the text is treated as commands.
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '"') {
      // Ends with i on the closing quote, which the outer loop then steps over.
      for (i++; i < src_.size() && src_[i] != '"'; i++) {
        if (src_[i] == '\\') i++;
      }
    } else if (c == '(') {
      depth++;
    } else if (c == ')') {
      // For "(1+2)*3))" the first ) brings the depth back to 0, and the next one finds nothing
      // open and is followed by another, so the text is arithmetic.
      if (depth == 0) return at(i + 1) == ')';
      depth--;
    }
  }
  return false;
}

bool Lexer::tryArith(WordPart& p, size_t start) {
  if (!looksArith(start + 3)) return false;
  pos = start + 3;
  p.kind = PartKind::ArithmExp;
  p.parts = ReadParts(Ctx::Arith);
  // Tested again because the scan is rougher than ReadParts, which follows nested expansions and
  // may stop elsewhere.
  if (!(cur() == ')' && at(pos + 1) == ')')) Fail(start, "reached EOF without matching $(( with ))");
  pos += 2;
  return true;
}

void Lexer::readParamBraced(WordPart& p, bool inDq) {
  size_t start = pos;
  pos += 2;
  p.kind = PartKind::ParamExp;
  auto pe = std::make_shared<ParamExp>();
  // Returns false when the text does not fit the grammar, possibly with the cursor moved and pe
  // half filled; the code after it undoes both.
  auto parsed = [&]() -> bool {
    char c = cur(), n = at(pos + 1);
    // ${#} is the parameter # itself, while ${#x} asks for a length, so the character after #
    // decides.
    if (c == '#' && n != '}' && (IsNameStart(n) || IsDigit(n) || IsSpecialParam(n))) {
      pe->length = true;
      pos++;
    } else if (c == '!' && n != '}') {
      pe->indirect = true;
      pos++;
    }
    c = cur();
    size_t i = pos;
    if (IsNameStart(c)) {
      while (IsNameChar(at(i))) i++;
    } else if (IsDigit(c)) {
      while (IsDigit(at(i))) i++;
    } else if (IsSpecialParam(c)) {
      i++;
    } else {
      return false;
    }
    pe->name = std::string(src_.substr(pos, i - pos));
    pos = i;
    if (cur() == '[') {
      size_t ip = ++pos;
      auto parts = ReadParts(Ctx::Index);
      if (cur() != ']') return false;
      pe->hasIndex = true;
      pe->index = makeWord(ip, pos, std::move(parts));
      pos++;
    }
    if (pe->indirect && !pe->hasIndex && (cur() == '*' || cur() == '@') && at(pos + 1) == '}') {
      // ${!re*} looks like an indirect expansion until the star before the brace shows that it
      // lists the names beginning with re.
      pe->indirect = false;
      pe->names = true;
      pos++;
    }
    if (cur() == '}') return true;
    if (pe->length || pe->names) return false;
    readParamOps(*pe, inDq);
    return cur() == '}';
  };
  // Remembering a failed start matters for nesting: each bad level is read twice, once by parsed
  // and once for its raw text, so without the record the work would double with every level.
  if (failedBefore(ParamAt, start) || !parsed()) {
    markFailed(ParamAt, start);
    pos = start + 2;
    // Run just to find the matching brace past nested quotes and expansions; the parts are thrown
    // away. The result is a parameter marked bad that holds its source text, so the word itself
    // still parses.
    ReadParts(Ctx::BraceArg);
    if (cur() != '}') Fail(start, "reached EOF without matching ${ with }");
    pe = std::make_shared<ParamExp>();
    pe->bad = true;
    pe->raw = std::string(src_.substr(start + 2, pos - start - 2));
  }
  pos++;
  p.param = std::move(pe);
}

// Leaves the cursor on whatever it does not understand, and the caller rejects the expansion
// unless that is the closing brace.
void Lexer::readParamOps(ParamExp& pe, bool inDq) {
  // Inside double quotes the arguments of -, =, ? and + take single quotes literally. The other
  // operators read their arguments in contexts where quotes still quote, as in "${x#'h'}".
  const Ctx argCtx = inDq ? Ctx::BraceArgDq : Ctx::BraceArg;
  auto word = [&](Ctx ctx) { return ReadWord(ctx); };
  char c = cur(), n = at(pos + 1);
  auto twoOrOne = [&](ParamOp two, ParamOp one) {
    pe.op = n == c ? two : one;
    pos += n == c ? 2 : 1;
    pe.arg = word(Ctx::BraceArg);
  };
  switch (c) {
    case ':':
      switch (n) {
        case '-': pe.op = ParamOp::DefaultUnsetOrNull; break;
        case '=': pe.op = ParamOp::AssignUnsetOrNull; break;
        case '?': pe.op = ParamOp::ErrorUnsetOrNull; break;
        case '+': pe.op = ParamOp::AltSetNotNull; break;
        default:
          // Any other character after the colon makes it a slice. That is why ${x: -2} needs its
          // blank: without it, :- would be read as the default operator.
          pe.op = ParamOp::Slice;
          pos++;
          pe.arg = word(Ctx::SliceOffset);
          if (cur() == ':') {
            pos++;
            pe.hasSliceLen = true;
            pe.sliceLen = word(Ctx::BraceArg);
          }
          return;
      }
      pos += 2;
      pe.arg = word(argCtx);
      return;
    case '-': pe.op = ParamOp::DefaultUnset; break;
    case '=': pe.op = ParamOp::AssignUnset; break;
    case '?': pe.op = ParamOp::ErrorUnset; break;
    case '+': pe.op = ParamOp::AltSet; break;
    case '#': return twoOrOne(ParamOp::RemLargePrefix, ParamOp::RemSmallPrefix);
    case '%': return twoOrOne(ParamOp::RemLargeSuffix, ParamOp::RemSmallSuffix);
    case '^': return twoOrOne(ParamOp::UpperAll, ParamOp::UpperFirst);
    case ',': return twoOrOne(ParamOp::LowerAll, ParamOp::LowerFirst);
    case '~': return twoOrOne(ParamOp::ToggleAll, ParamOp::ToggleFirst);
    case '/':
      pe.op = n == '/' ? ParamOp::ReplAll
              : n == '#' ? ParamOp::ReplPrefix
              : n == '%' ? ParamOp::ReplSuffix
                         : ParamOp::ReplOne;
      pos += pe.op == ParamOp::ReplOne ? 1 : 2;
      // The pattern ends at the first unquoted slash, but the replacement runs to the brace and
      // may contain slashes. With no second slash, as in ${x//l}, hasRepl stays false.
      pe.arg = word(Ctx::BracePattern);
      if (cur() == '/') {
        pos++;
        pe.hasRepl = true;
        pe.repl = word(Ctx::BraceArg);
      }
      return;
    case '@':
      // Without a letter after @ the cursor does not move, so the caller finds no brace and marks
      // the expansion bad.
      if (IsNameStart(n)) {
        pe.op = ParamOp::Transform;
        pe.transform = n;
        pos += 2;
      }
      return;
    default:
      return;
  }
  pos++;
  pe.arg = word(argCtx);
}

// Finds the matching parenthesis by counting and keeps the raw text, quotes included. Nested
// groups add no recursion, so no Guard is needed.
void Lexer::readExtGlob(WordPart& p) {
  size_t start = pos;
  pos += 2;
  int depth = 1;
  while (depth > 0) {
    if (eof()) Fail(start, "reached EOF without matching ( with )");
    char c = cur();
    if (c == '\\') {
      pos += 2;
      continue;
    }
    if (c == '\'' || c == '"') {
      size_t q = pos++;
      while (!eof() && cur() != c) pos += (c == '"' && cur() == '\\') ? 2 : 1;
      if (eof()) Fail(q, std::string("reached EOF without closing quote ") + c);
    } else if (c == '(') {
      depth++;
    } else if (c == ')') {
      depth--;
    }
    pos++;
  }
  if (pos > src_.size()) pos = src_.size();
  p.kind = PartKind::ExtGlob;
  p.pos = start;
  p.end = pos;
  p.text = std::string(src_.substr(start, pos - start));
}

bool Lexer::TryAssign(Assign& out, bool declOperand) {
  if (!IsNameStart(cur())) return false;
  size_t start = pos;
  size_t i = pos;
  while (IsNameChar(at(i))) i++;
  Assign a;
  a.name = std::string(src_.substr(pos, i - pos));
  pos = i;
  if (cur() == '[') {
    // An index that had no closing bracket here before is not scanned again when the same position
    // is retried.
    if (failedBefore(AssignAt, start)) {
      pos = start;
      return false;
    }
    size_t ip = ++pos;
    auto parts = ReadParts(Ctx::Index);
    if (cur() != ']') {
      markFailed(AssignAt, start);
      pos = start;
      return false;
    }
    a.hasIndex = true;
    a.index = makeWord(ip, pos, std::move(parts));
    pos++;
  }
  if (cur() == '+' && at(pos + 1) == '=') {
    a.append = true;
    pos += 2;
  } else if (cur() == '=') {
    pos++;
  } else {
    char c = cur();
    // Operands of declaration commands may be a bare name, as in "export d", so the name must end
    // at a blank, an operator, a newline or the end of input.
    if (declOperand && (eof() || IsBlank(c) || c == '\n' || isMeta(c))) {
      a.naked = true;
      a.pos = start;
      a.end = pos;
      out = std::move(a);
      return true;
    }
    pos = start;
    return false;
  }
  if (cur() == '(') {
    a.isArray = true;
    pos++;
    for (;;) {
      // Array elements may be spread over several lines with comments between them.
      SkipNewlines();
      if (cur() == ')') {
        pos++;
        break;
      }
      if (eof()) Fail(start, "reached EOF without matching ( with )");
      ArrayElem e;
      if (cur() == '[') {
        size_t save = pos;
        size_t ip = ++pos;
        auto parts = ReadParts(Ctx::Index);
        // Only "]=" makes the bracket a subscript. An element such as [ab]c is rewound and read as
        // an ordinary word.
        if (cur() == ']' && at(pos + 1) == '=') {
          e.hasIndex = true;
          e.index = makeWord(ip, pos, std::move(parts));
          pos += 2;
        } else {
          pos = save;
        }
      }
      e.value = ReadWord();
      // An operator such as ; gives an empty word without moving the cursor, so the loop would
      // never end. An empty value after [k]= is allowed.
      if (!e.hasIndex && e.value.empty()) Fail(pos, "syntax error near unexpected token " + Describe());
      a.elems.push_back(std::move(e));
    }
  } else {
    a.value = ReadWord();
  }
  a.pos = start;
  a.end = pos;
  out = std::move(a);
  return true;
}

// The here-document delimiter as bash compares it: quotes and backslashes removed, nothing
// expanded. Any quoting turns expansion of the body off.
static std::string delimiterText(std::string_view src, const Word& w, bool& quoted) {
  std::string d;
  quoted = false;
  for (const auto& p : w.parts) {
    switch (p.kind) {
      case PartKind::Lit:
        for (size_t i = 0; i < p.text.size(); i++) {
          if (p.text[i] == '\\' && i + 1 < p.text.size()) {
            quoted = true;
            // A backslash before a newline vanishes with it, yet still counts as quoting.
            if (p.text[++i] != '\n') d += p.text[i];
          } else {
            d += p.text[i];
          }
        }
        break;
      case PartKind::SglQuoted:
        quoted = true;
        d += p.text;
        break;
      case PartKind::DblQuoted:
        quoted = true;
        // Takes the source between the quotes: two characters are cut for the quotes, three when a
        // dollar comes first.
        d += src.substr(p.pos + (p.dollar ? 2 : 1), p.end - p.pos - (p.dollar ? 3 : 2));
        break;
      default:
        // Expansions stand for their own source text, so <<$x is closed by a line reading $x.
        d += src.substr(p.pos, p.end - p.pos);
    }
  }
  return d;
}

// The offset of the first newline after `from` that ends the line as a token: newlines inside
// quotes, substitutions and ${...} do not, and a comment runs to the newline that does.
size_t Lexer::newlineTokenAfter(size_t from) const {
  int depth = 0;  // open $( ( ${ {
  for (size_t i = from; i < src_.size(); i++) {
    char c = src_[i];
    char prev = i > from ? src_[i - 1] : ' ';
    if (c == '\\') {
      i++;
    } else if (c == '\'') {
      size_t close = src_.find('\'', i + 1);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close;
    } else if (c == '"' || c == '`') {
      for (i++; i < src_.size() && src_[i] != c; i++) {
        if (src_[i] == '\\') i++;
      }
    } else if (c == '#' && depth == 0 && (IsBlank(prev) || isMeta(prev) || prev == '\n')) {
      while (i + 1 < src_.size() && src_[i + 1] != '\n') i++;
    } else if (c == '(' || (c == '{' && prev == '$')) {
      depth++;
    } else if ((c == ')' || c == '}') && depth > 0) {
      // The scan may start inside a substitution, as after the delimiter in $(cat <<E), whose )
      // has no opening partner here; the test keeps the depth from going negative.
      depth--;
    } else if (c == '\n' && depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Reads the body ahead of the rest of its line and leaves the cursor where it is, so the words
// after the delimiter are still lexed normally.
void Lexer::readHeredoc(Redirect& r) {
  std::string delim = delimiterText(src_, r.word, r.hdocQuoted);
  bool stripTabs = r.op == "<<-";
  // A second here-document on the same line starts where the first one ended.
  size_t nl = std::string_view::npos;
  size_t start = 0;
  // For "cat <<A <<B" the first body has already recorded the newline of this line. The search
  // from the cursor finds that entry, and B's body starts at its resume offset.
  if (auto it = hdocSkips_.lower_bound(pos); it != hdocSkips_.end()) {
    nl = it->first;
    start = it->second;
  }
  if (nl == std::string_view::npos) {
    nl = newlineTokenAfter(pos);
    if (nl == std::string_view::npos) {
      r.hdocPos = r.hdocEnd = src_.size();
      return;
    }
    start = nl + 1;
  }
  // These defaults hold when no line equals the delimiter: the body then runs to the end of the
  // input.
  size_t ls = start, bodyEnd = src_.size(), resume = src_.size();
  while (ls < src_.size()) {
    size_t le = src_.find('\n', ls);
    size_t lend = le == std::string_view::npos ? src_.size() : le;
    std::string_view line = src_.substr(ls, lend - ls);
    // Tabs are removed only for the comparison with the delimiter; the stored body still has them.
    if (stripTabs) {
      while (!line.empty() && line[0] == '\t') line.remove_prefix(1);
    }
    if (line == delim) {
      bodyEnd = ls;
      resume = le == std::string_view::npos ? src_.size() : le + 1;
      break;
    }
    ls = le == std::string_view::npos ? src_.size() : le + 1;
  }
  r.hdocPos = start;
  r.hdocEnd = bodyEnd;
  r.hdoc = std::string(src_.substr(start, bodyEnd - start));
  // Replaces an entry from an earlier here-document on the line, so TakeOp jumps past all of the
  // bodies.
  hdocSkips_[nl] = resume;
}

bool Lexer::TryRedirect(Redirect& out) {
  size_t start = pos;
  size_t i = pos;
  std::string fd;
  if (IsDigit(cur())) {
    while (IsDigit(at(i))) i++;
  } else if (cur() == '{' && IsNameStart(at(pos + 1))) {
    i = pos + 1;
    while (IsNameChar(at(i))) i++;
    if (at(i) != '}') return false;
    i++;
  }
  if (i > pos) {
    // A number or {name} is a descriptor only when it touches < or >. In "2 >f" the 2 is a word,
    // and 2<(cmd) holds a process substitution.
    if (!(at(i) == '<' || at(i) == '>') || at(i + 1) == '(') return false;
    fd = std::string(src_.substr(pos, i - pos));
    pos = i;
  }
  std::string op = PeekOp();
  if (!IsRedirectOp(op) || (!fd.empty() && op[0] == '&')) {
    pos = start;
    return false;
  }
  TakeOp(op);
  SkipBlanks();
  Redirect r;
  r.pos = start;
  r.fd = fd;
  r.op = op;
  r.word = ReadWord();
  if (r.word.empty()) Fail(pos, "syntax error near unexpected token " + Describe());
  r.end = pos;
  // Has to follow ReadWord, since the delimiter comes from r.word and the search for the newline
  // starts behind it.
  if (op == "<<" || op == "<<-") readHeredoc(r);
  out = std::move(r);
  return true;
}

bool Lexer::TryArithCmd(Word& out) {
  // "((a); b)" is a subshell inside a subshell: looksArith sees ; after the first unmatched ) and
  // the cursor stays put.
  if (!(cur() == '(' && at(pos + 1) == '(') || !looksArith(pos + 2)) return false;
  size_t start = pos;
  pos += 2;
  out = ReadWord(Ctx::Arith);
  if (!(cur() == ')' && at(pos + 1) == ')')) Fail(start, "reached EOF without matching (( with ))");
  pos += 2;
  return true;
}

// The cursor must be on "((", which is skipped unchecked. Sections are read character by character
// and may be empty, so ((;;)) gives three empty words and ;; is not taken as one operator.
void Lexer::ReadArithFor(Word& init, Word& check, Word& post) {
  size_t start = pos;
  pos += 2;
  init = ReadWord(Ctx::ArithFor);
  if (cur() != ';') Fail(start, "expected ; in for (( ))");
  pos++;
  check = ReadWord(Ctx::ArithFor);
  if (cur() != ';') Fail(start, "expected ; in for (( ))");
  pos++;
  post = ReadWord(Ctx::Arith);
  if (!(cur() == ')' && at(pos + 1) == ')')) Fail(start, "reached EOF without matching (( with ))");
  pos += 2;
}

}  // namespace bashsyn::detail
