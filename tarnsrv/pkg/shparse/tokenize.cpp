// The tolerant tokenizer: it keeps every code point of an unfinished line and marks a construct
// the line does not close as incomplete. It never fails.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "tarnsrv/pkg/shparse/chars.h"
#include "tarnsrv/pkg/shparse/shparse.h"

namespace shparse {
namespace {

using chars::isDigit;
using chars::isNameChar;
using chars::isNameStart;
using chars::isSpace;
using chars::isSpecialParam;

bool isOpStart(char32_t c) {
  return c == '&' || c == '(' || c == ')' || c == ';' || c == '<' || c == '>' || c == '|';
}

// What every nested reader of one line shares.
struct tokenizeShared {
  // No "))" starts at or after this absolute position: a failed search for an arithmetic
  // command's end is never repeated, so a run of "(" stays linear.
  int noPairFrom = std::numeric_limits<int>::max();
};

struct parseContext {
  const char32_t* Input = nullptr;
  int Len = 0;
  int Pos = 0;
  QuoteContext QC;
  int Base = 0;  // absolute position of Input[0]; every Input runs to the end of the line
  tokenizeShared* Shared = nullptr;

  // Code point 0 stands for the end of the input everywhere.
  char32_t at(int i) const { return i >= 0 && i < Len ? Input[i] : 0; }
  char32_t cur() const { return at(Pos); }
  Runes slice(int from, int to) const {
    from = std::clamp(from, 0, Len);
    to = std::clamp(to, from, Len);
    return Runes(Input + from, Input + to);
  }

  // The reader for a construct whose opening delimiter of delimLen code points is at Pos.
  parseContext nested(int delimLen, std::string_view qc) const {
    parseContext c;
    int start = std::min(Pos + delimLen, Len);
    c.Input = Input + start;
    c.Len = Len - start;
    c.QC = QC.push(qc);
    c.Base = Base + start;
    c.Shared = Shared;
    return c;
  }
};

[[noreturn]] void fault(const std::string& msg) { throw std::logic_error(msg); }

struct tokenizeOutputState {
  std::vector<WordPtr> Rtn;
  WordPtr CurWord;
  Runes SavedPrefix;

  void delimit() {
    if (!CurWord) return;
    Rtn.push_back(std::move(CurWord));
    CurWord = nullptr;
  }

  void takePrefix(WordType& w) {
    if (SavedPrefix.empty()) return;
    w.Prefix = std::move(SavedPrefix);
    SavedPrefix.clear();
  }

  void appendStandaloneWord(WordPtr w) {
    delimit();
    takePrefix(*w);
    Rtn.push_back(std::move(w));
  }

  void ensureGroupWord() {
    if (CurWord->Type == WordTypeGroup) return;
    auto g = std::make_shared<WordType>();
    g->Type = WordTypeGroup;
    g->Offset = CurWord->Offset;
    g->QC = CurWord->QC;
    g->Prefix = std::move(CurWord->Prefix);
    g->Raw = CurWord->Raw;
    g->Complete = true;
    CurWord->Offset = 0;
    CurWord->Prefix.clear();
    g->Subs.push_back(std::move(CurWord));
    CurWord = std::move(g);
  }

  // A quoted string or expansion: it joins adjacent text into one shell word.
  void appendWord(WordPtr w) {
    takePrefix(*w);
    if (!CurWord) {
      CurWord = std::move(w);
      return;
    }
    ensureGroupWord();
    w->Offset -= CurWord->Offset;
    CurWord->Raw += w->Raw;
    CurWord->Subs.push_back(std::move(w));
  }

  void ensureLiteral(const parseContext& ctx) {
    if (!CurWord) {
      auto w = std::make_shared<WordType>();
      w->Type = WordTypeLit;
      w->Offset = ctx.Pos;
      w->QC = ctx.QC;
      w->Complete = true;
      takePrefix(*w);
      CurWord = std::move(w);
      return;
    }
    if (CurWord->Type == WordTypeLit) return;
    ensureGroupWord();
    if (CurWord->Subs.empty()) fault(errs::sprintf("invalid curword type (group) %q", CurWord->Type));
    if (CurWord->Subs.back()->Type != WordTypeLit) {
      auto w = std::make_shared<WordType>();
      w->Type = WordTypeLit;
      w->Offset = ctx.Pos - CurWord->Offset;
      w->QC = ctx.QC;
      w->Complete = true;
      CurWord->Subs.push_back(std::move(w));
    }
  }

  void appendLiteral(const parseContext& ctx, char32_t c) {
    ensureLiteral(ctx);
    if (CurWord->Type == WordTypeLit) {
      CurWord->Raw.push_back(c);
    } else if (CurWord->Type == WordTypeGroup) {
      CurWord->Subs.back()->Raw.push_back(c);
      CurWord->Raw.push_back(c);
    } else {
      fault(errs::sprintf("invalid curword type %q", CurWord->Type));
    }
  }

  // A backslash and the character it escapes, kept as they stand; false when c starts no escape.
  bool appendEscape(parseContext& ctx, char32_t c) {
    if (c != '\\' || ctx.at(ctx.Pos + 1) == 0) return false;
    appendLiteral(ctx, c);
    appendLiteral(ctx, ctx.at(ctx.Pos + 1));
    ctx.Pos += 2;
    return true;
  }

  // Trailing whitespace ends up as the prefix of a final empty "lit" word.
  void finish(const parseContext& ctx) {
    delimit();
    if (!SavedPrefix.empty()) {
      ensureLiteral(ctx);
      if (!SavedPrefix.empty()) fault("invalid state, there can be no saved prefix");
      delimit();
    }
  }
};

struct readResult {
  std::vector<WordPtr> words;
  bool closed = false;
};

WordPtr newWord(std::string_view type, const parseContext& ctx, int start, int end, bool complete) {
  auto w = std::make_shared<WordType>();
  w->Type = type;
  w->Offset = start;
  w->QC = ctx.QC;
  w->Raw = ctx.slice(start, end);
  w->Complete = complete;
  return w;
}

// Searches for ch from start; gives the end of the text that belongs to the word and whether ch
// was found (it is included then).
std::pair<int, bool> skipToChar(const parseContext& ctx, int start, char32_t ch, bool allowEsc) {
  int i = start;
  while (i < ctx.Len) {
    char32_t c = ctx.at(i);
    if (allowEsc && c == '\\') {
      if (i + 1 >= ctx.Len) return {ctx.Len, false};
      i += 2;
      continue;
    }
    if (c == ch) return {i + 1, true};
    i++;
  }
  return {ctx.Len, false};
}

std::pair<int, bool> skipToChar2(const parseContext& ctx, int start, char32_t c1, char32_t c2,
                                 bool allowEsc) {
  int i = start;
  while (i < ctx.Len) {
    if (i + 1 >= ctx.Len) return {ctx.Len, false};
    if (allowEsc && ctx.at(i) == '\\') {
      i += 2;
      continue;
    }
    if (ctx.at(i) == c1 && ctx.at(i + 1) == c2) return {i + 2, true};
    i++;
  }
  return {ctx.Len, false};
}

// The length of the operator at Pos, 0 for none.
int opLength(const parseContext& ctx) {
  char32_t c = ctx.cur();
  if (!isOpStart(c)) return 0;
  char32_t n = ctx.at(ctx.Pos + 1);
  if (n == 0) return 1;
  if (c == '<' && n == '<' && (ctx.at(ctx.Pos + 2) == '-' || ctx.at(ctx.Pos + 2) == '<')) return 3;
  static const char32_t* const twos[] = {U"<<", U">>", U"&&", U"||", U";;", U"<&", U">&", U"<>", U">|"};
  for (const char32_t* t : twos) {
    if (c == t[0] && n == t[1]) return 2;
  }
  return 1;
}

readResult tokenizeRaw(parseContext& ctx);
readResult tokenizeDQ(parseContext& ctx);
bool tokenizeVarBrace(parseContext& ctx);

WordPtr readSQ(parseContext& ctx) {
  if (ctx.cur() != '\'') return nullptr;
  int start = ctx.Pos;
  auto [end, found] = skipToChar(ctx, start + 1, '\'', false);
  ctx.Pos = end;
  return newWord(WordTypeSQ, ctx, start, end, found);
}

WordPtr readDSQ(parseContext& ctx) {
  if (ctx.cur() != '$' || ctx.at(ctx.Pos + 1) != '\'') return nullptr;
  int start = ctx.Pos;
  auto [end, found] = skipToChar(ctx, start + 2, '\'', true);
  ctx.Pos = end;
  return newWord(WordTypeDSQ, ctx, start, end, found);
}

// A construct read by a nested reader: its Raw is the opening delimiter plus what the reader
// consumed. A construct that would nest past MaxNesting is not read into: like one the line never
// closes, it takes the rest of the line and stays incomplete, so the depth of the readers (and of
// the words they make) stays bounded whatever the line.
template <class Reader>
WordPtr readNested(parseContext& ctx, std::string_view type, int delimLen, std::string_view qc,
                   Reader reader) {
  int start = ctx.Pos;
  if (static_cast<int>(ctx.QC.size()) >= MaxNesting) {
    ctx.Pos = ctx.Len;
    return newWord(type, ctx, start, ctx.Len, false);
  }
  parseContext inner = ctx.nested(delimLen, qc);
  readResult r = reader(inner);
  int end = std::min(start + delimLen + inner.Pos, ctx.Len);
  WordPtr w = newWord(type, ctx, start, end, r.closed);
  w->Subs = std::move(r.words);
  ctx.Pos = end;
  return w;
}

// A string's contents come back as one flat list of pieces.
std::vector<WordPtr> ungroupWords(std::vector<WordPtr> words) {
  if (words.size() != 1 || words[0]->Type != WordTypeGroup) return words;
  WordPtr g = words[0];
  std::vector<WordPtr> out = std::move(g->Subs);
  for (auto& p : out) p->Offset += g->Offset;
  if (!out.empty()) out[0]->Prefix = g->Prefix + out[0]->Prefix;
  return out;
}

WordPtr readDQ(parseContext& ctx) {
  if (ctx.cur() != '"') return nullptr;
  return readNested(ctx, WordTypeDQ, 1, WordTypeDQ, [](parseContext& c) {
    readResult r = tokenizeDQ(c);
    r.words = ungroupWords(std::move(r.words));
    return r;
  });
}

WordPtr readDDQ(parseContext& ctx) {
  if (ctx.cur() != '$' || ctx.at(ctx.Pos + 1) != '"') return nullptr;
  return readNested(ctx, WordTypeDDQ, 2, WordTypeDQ, [](parseContext& c) {
    readResult r = tokenizeDQ(c);
    r.words = ungroupWords(std::move(r.words));
    return r;
  });
}

WordPtr readBQ(parseContext& ctx) {
  if (ctx.cur() != '`') return nullptr;
  return readNested(ctx, WordTypeBQ, 1, WordTypeBQ, [](parseContext& c) { return tokenizeRaw(c); });
}

WordPtr readExpansion(parseContext& ctx) {
  if (ctx.cur() != '$') return nullptr;
  int start = ctx.Pos;
  char32_t n = ctx.at(start + 1);
  if (n == '(' && ctx.at(start + 2) == '(') {
    auto [end, found] = skipToChar2(ctx, start + 3, ')', ')', false);
    ctx.Pos = end;
    return newWord(WordTypeDPP, ctx, start, end, found);
  }
  if (n == '(') {
    return readNested(ctx, WordTypeDP, 2, WordTypeDP, [](parseContext& c) { return tokenizeRaw(c); });
  }
  if (n == '[') {
    auto [end, found] = skipToChar(ctx, start + 2, ']', false);
    ctx.Pos = end;
    return newWord(WordTypeDB, ctx, start, end, found);
  }
  if (n == '{') {
    WordPtr w = readNested(ctx, WordTypeVarBrace, 2, WordTypeVarBrace, [](parseContext& c) {
      readResult r;
      r.closed = tokenizeVarBrace(c);
      return r;
    });
    return w;
  }
  if (n == 0 || isSpace(n)) return nullptr;
  int end;
  if (isNameStart(n)) {
    end = start + 2;
    while (isNameChar(ctx.at(end))) end++;
  } else if (isSpecialParam(n) || isDigit(n)) {
    end = start + 2;
  } else {
    return nullptr;
  }
  ctx.Pos = end;
  return newWord(WordTypeSimpleVar, ctx, start, end, true);
}

// Whatever begins with "$": an ANSI-C string, a dollar-double-quoted string or an expansion.
WordPtr readDollar(parseContext& ctx) {
  if (WordPtr w = readDSQ(ctx)) return w;
  if (WordPtr w = readDDQ(ctx)) return w;
  return readExpansion(ctx);
}

readResult tokenizeRaw(parseContext& ctx) {
  tokenizeOutputState out;
  bool closeParen = ctx.QC.cur() == WordTypeDP;
  bool closeBQ = ctx.QC.cur() == WordTypeBQ;
  int parenLevel = 0;
  for (;;) {
    char32_t c = ctx.cur();
    if (c == 0) {
      out.finish(ctx);
      return {std::move(out.Rtn), false};
    }
    if ((closeParen && c == ')' && parenLevel == 0) || (closeBQ && c == '`')) {
      ctx.Pos++;
      out.finish(ctx);
      return {std::move(out.Rtn), true};
    }
    if (int n = opLength(ctx)) {
      if (n == 1 && c == '(') {
        if (ctx.at(ctx.Pos + 1) == '(') {
          int from = ctx.Base + ctx.Pos + 2;
          if (from < ctx.Shared->noPairFrom) {
            auto [end, found] = skipToChar2(ctx, ctx.Pos + 2, ')', ')', false);
            if (found) {
              out.appendStandaloneWord(newWord(WordTypePP, ctx, ctx.Pos, end, true));
              ctx.Pos = end;
              continue;
            }
            ctx.Shared->noPairFrom = from;
          }
        }
        parenLevel++;
      } else if (n == 1 && c == ')') {
        parenLevel--;
      }
      out.appendStandaloneWord(newWord(WordTypeOp, ctx, ctx.Pos, ctx.Pos + n, true));
      ctx.Pos += n;
      continue;
    }
    WordPtr w;
    if (c == '\'') {
      w = readSQ(ctx);
    } else if (c == '"') {
      w = readDQ(ctx);
    } else if (c == '`') {
      w = readBQ(ctx);
    } else if (c == '$') {
      w = readDollar(ctx);
    }
    if (w) {
      out.appendWord(std::move(w));
      continue;
    }
    if (out.appendEscape(ctx, c)) continue;
    if (c == '\n') {
      out.appendStandaloneWord(newWord(WordTypeOp, ctx, ctx.Pos, ctx.Pos + 1, true));
    } else if (isSpace(c)) {
      out.delimit();
      out.SavedPrefix.push_back(c);
    } else {
      out.appendLiteral(ctx, c);
    }
    ctx.Pos++;
  }
}

readResult tokenizeDQ(parseContext& ctx) {
  tokenizeOutputState out;
  bool closed = false;
  for (;;) {
    char32_t c = ctx.cur();
    if (c == 0) break;
    if (c == '"') {
      ctx.Pos++;
      closed = true;
      break;
    }
    if (c == '$' && ctx.at(ctx.Pos + 1) != 0) {
      if (WordPtr w = readDollar(ctx)) {
        out.appendWord(std::move(w));
        continue;
      }
    }
    if (out.appendEscape(ctx, c)) continue;
    out.appendLiteral(ctx, c);
    ctx.Pos++;
  }
  out.finish(ctx);
  return {std::move(out.Rtn), closed};
}

// Only how far the braces reach matters; the contents make no words.
bool tokenizeVarBrace(parseContext& ctx) {
  for (;;) {
    char32_t c = ctx.cur();
    if (c == 0) return false;
    if (c == '}') {
      ctx.Pos++;
      return true;
    }
    WordPtr w;
    if (c == '\'') {
      w = readSQ(ctx);
    } else if (c == '"') {
      w = readDQ(ctx);
    } else if (c == '$' && ctx.at(ctx.Pos + 1) != '}') {
      w = readDollar(ctx);
    }
    if (w) continue;
    if (c == '\\' && ctx.at(ctx.Pos + 1) != 0) {
      ctx.Pos += 2;
      continue;
    }
    ctx.Pos++;
  }
}

}  // namespace

std::vector<WordPtr> Tokenize(std::string_view line) {
  Runes runes = DecodeRunes(line);  // cut at the first NUL
  tokenizeShared shared;
  parseContext ctx;
  ctx.Input = runes.data();
  ctx.Len = static_cast<int>(runes.size());
  ctx.Shared = &shared;
  return tokenizeRaw(ctx).words;
}

}  // namespace shparse
