// The two operations on either side of asking for candidates: the literal text of the typed
// prefix, and putting a completion back into the line with the quoting its word needs.
#include <algorithm>
#include <array>

#include "platform/utf8/utf8.h"
#include "platform/bashsyn/ansic.h"
#include "tarnsrv/pkg/shparse/chars.h"
#include "tarnsrv/pkg/shparse/shparse.h"
#include "platform/utf8/utf8.h"

namespace shparse {
namespace {

constexpr char HexDigits[] = "0123456789abcdef";

// Characters written bare in unquoted text; every other printable ASCII one gets a backslash.
const std::array<bool, 256> noEscChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (int c = 'A'; c <= 'Z'; c++) t[c] = true;
  for (int c = 'a'; c <= 'z'; c++) t[c] = true;
  for (char c : std::string_view("-./:=_")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Characters with a short escape. An empty entry tells writeSpecial to spell the character out in
// hex bytes instead.
const std::array<std::u32string_view, 256> specialEsc = [] {
  std::array<std::u32string_view, 256> t{};
  t[7] = U"\\a";
  t[8] = U"\\b";
  t[9] = U"\\t";
  t[10] = U"\\n";
  t[11] = U"\\v";
  t[12] = U"\\f";
  t[13] = U"\\r";
  t[27] = U"\\E";
  return t;
}();

int rawLen(const WordType& w) { return static_cast<int>(w.Raw.size()); }

// Both ends are clamped, so no range can throw: a start past the end or a reversed range, such as
// 2 to 1, gives empty text.
Runes sub(const Runes& r, int from, int to) {
  int n = static_cast<int>(r.size());
  from = std::clamp(from, 0, n);
  to = std::clamp(to, from, n);
  return r.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

void appendUTF8(std::string& out, std::u32string_view r) {
  for (char32_t c : r) utf8::append_rune(out, c);
}

// ---- prefix expansion ----

bool canExpand(const WordType& w) {
  return w.Type == WordTypeLit || w.Type == WordTypeSQ || w.Type == WordTypeDSQ ||
         w.Type == WordTypeDQ || w.Type == WordTypeDDQ || w.Type == WordTypeGroup;
}

bool isExtGlobLead(char32_t c) { return c == '?' || c == '*' || c == '+' || c == '@' || c == '!'; }

// Unquoted literal text: escapes resolved, and what needs running or matching noted.
void expandLiteral(std::string& buf, ExpandInfo& info, std::u32string_view text) {
  bool escape = false, afterExtGlob = false, afterDollar = false;
  for (char32_t c : text) {
    // A NUL ends the literal, and whatever follows it is left out.
    if (c == 0) return;
    if (escape) {
      if (c != '\n') utf8::append_rune(buf, c);  // a backslash-newline pair vanishes
      escape = false;
      continue;
    }
    if (c == '\\') {
      escape = true;
      // An escaped character has no effect on the next one: in \$( the dollar is plain text, so
      // neither a variable nor a substitution is noted.
      afterExtGlob = afterDollar = false;
      continue;
    }
    if (c == '*' || c == '?' || c == '[' || c == '{') info.HasGlob = true;
    if (c == '`') info.HasSpecial = true;
    if (c == '!') info.HasHistory = true;
    if (c == '(' && afterExtGlob) info.HasExtGlob = true;
    // The dollar counts once something follows it, so a lone $ at the end notes nothing. "$(" sets
    // both HasVar and HasSpecial.
    if (afterDollar) {
      info.HasVar = true;
      if (c == '(' || c == '[') info.HasSpecial = true;
    }
    utf8::append_rune(buf, c);
    afterExtGlob = isExtGlobLead(c);
    afterDollar = c == '$';
  }
  // The prefix may stop right behind a backslash, which then has nothing to escape and is kept as
  // typed.
  if (escape) buf += '\\';
}

// Literal text inside double quotes: a backslash escapes only " $ \ and the backquote there.
void expandDQLiteral(std::string& buf, ExpandInfo& info, std::u32string_view text) {
  bool escape = false, afterDollar = false;
  for (char32_t c : text) {
    if (c == 0) return;
    if (escape) {
      // Before other characters the backslash is ordinary text: \$ gives $, while \n gives both
      // characters.
      if (c != '"' && c != '$' && c != '\\' && c != '`') buf += '\\';
      utf8::append_rune(buf, c);
      escape = false;
      continue;
    }
    if (c == '\\') {
      escape = true;
      afterDollar = false;
      continue;
    }
    if (c == '`') info.HasSpecial = true;
    if (c == '!') info.HasHistory = true;
    if (afterDollar) {
      info.HasVar = true;
      if (c == '(' || c == '[') info.HasSpecial = true;
    }
    utf8::append_rune(buf, c);
    afterDollar = c == '$';
  }
  if (escape) buf += '\\';
}

// Appends the text of w up to pos, which counts from the start of Raw, and adds to info what it
// met on the way. Nothing is run or looked up; info tells the caller that buf may differ from what
// the shell would make of it.
void simpleExpandWord(const ExpandContext& ctx, const WordType& w, int pos, std::string& buf,
                      ExpandInfo& info) {
  int start = contentStartPos(w);
  int p;
  if (canExpand(w)) {
    // Held to the content, so a cursor behind the closing quote adds nothing more, and one within
    // the opening mark gives no text at all.
    p = std::min(pos, contentEndPos(w));
    if (p <= start) return;
  } else {
    p = std::min(pos, rawLen(w));
    if (p <= 0) return;
  }
  std::u32string_view raw(w.Raw);
  p = std::min(p, rawLen(w));
  if (w.Type == WordTypeLit) {
    // A literal has no quotes of its own; its quote context tells whether it stands inside double
    // quotes, where the escape rules differ.
    if (w.QC.cur() == WordTypeDQ) {
      expandDQLiteral(buf, info, raw.substr(0, p));
    } else {
      expandLiteral(buf, info, raw.substr(0, p));
    }
  } else if (w.Type == WordTypeSQ) {
    appendUTF8(buf, raw.substr(start, p - start));
  } else if (w.Type == WordTypeDSQ) {
    // Gathered first and decoded in one go, because one escape can span several characters.
    std::string body;
    appendUTF8(body, raw.substr(start, p - start));
    buf += bashsyn::DecodeANSIC(body);  // what a failed decoding produced is kept
  } else if (w.Type == WordTypeDQ || w.Type == WordTypeDDQ || w.Type == WordTypeGroup) {
    // Each sub-word gets what is left of the prefix and caps it itself. With sub-words of 3 and 4
    // characters and a prefix of 5, the first is offered 5 and uses 3, and the second is offered
    // 2.
    int subStart = start;
    for (const WordPtr& s : w.Subs) {
      if (p - subStart <= 0) break;
      simpleExpandWord(ctx, *s, p - subStart, buf, info);
      subStart += rawLen(*s);
    }
  } else if (w.Type == WordTypeSimpleVar || w.Type == WordTypeVarBrace) {
    // A variable stays in the text as typed, with its dollar, and is flagged so that the caller
    // knows it was not replaced.
    info.HasVar = true;
    appendUTF8(buf, raw.substr(0, p));
  } else {
    info.HasSpecial = true;
    appendUTF8(buf, raw.substr(0, p));
  }
}

// ---- extension ----

Runes getWordOpenStr(const WordType& w) {
  if (w.Type == WordTypeLit) return w.QC.cur() == WordTypeDQ ? Runes(U"\"") : Runes();
  return getPrefix(metaOf(w.Type));
}

bool isPrintableASCII(char32_t c) { return c >= 32 && c <= 126; }

// Writes a character that cannot stand bare: a tab becomes \t, and U+00E9, which has no short
// escape, becomes its UTF-8 bytes \xc3\xa9. wrap adds the $'...' around it and must be false when
// the text is already inside such quotes.
void writeSpecial(Runes& buf, char32_t c, bool wrap) {
  if (wrap) buf += U"$'";
  if (c < 128 && !specialEsc[c].empty()) {
    buf += specialEsc[c];
  } else {
    std::string bytes;
    utf8::append_rune(bytes, c);
    for (unsigned char b : bytes) {
      buf += U"\\x";
      buf.push_back(static_cast<char32_t>(HexDigits[b >> 4]));
      buf.push_back(static_cast<char32_t>(HexDigits[b & 15]));
    }
  }
  if (wrap) buf.push_back('\'');
}

void extendLit(Runes& buf, char32_t c) {
  if (!isPrintableASCII(c)) {
    writeSpecial(buf, c, true);
    return;
  }
  // A space comes out as a backslash and a space. The table lookup is in range because c is at
  // most 126 here.
  if (!noEscChars[c]) buf.push_back('\\');
  buf.push_back(c);
}

void extendDQLit(Runes& buf, char32_t c, bool& open) {
  if (!isPrintableASCII(c)) {
    // $'...' has no meaning inside double quotes, so they are closed first and opened again by the
    // next printable character. Adding a, tab, b to open quotes writes a"$'\t'"b.
    if (open) {
      buf.push_back('"');
      open = false;
    }
    writeSpecial(buf, c, true);
    return;
  }
  if (!open) {
    buf.push_back('"');
    open = true;
  }
  if (c == '"' || c == '$' || c == '\\' || c == '`') buf.push_back('\\');
  buf.push_back(c);
}

void extendSQ(Runes& buf, char32_t c, bool& open) {
  if (!isPrintableASCII(c)) {
    if (open) {
      buf.push_back('\'');
      open = false;
    }
    writeSpecial(buf, c, true);
    return;
  }
  // Nothing can be escaped inside single quotes, so the quote is written outside them: it's
  // becomes it'\''s. The quotes open again just when more text comes.
  if (c == '\'') {
    if (open) {
      buf.push_back('\'');
      open = false;
    }
    buf += U"\\'";
    return;
  }
  if (!open) {
    buf.push_back('\'');
    open = true;
  }
  buf.push_back(c);
}

// Unlike the other two quoted forms, this one never has to close, since its own escapes can
// express any character.
void extendDSQ(Runes& buf, char32_t c, bool& open) {
  if (!open) {
    buf += U"$'";
    open = true;
  }
  if (!isPrintableASCII(c)) {
    writeSpecial(buf, c, false);
    return;
  }
  if (c == '\'' || c == '\\') buf.push_back('\\');
  buf.push_back(c);
}

void extendVar(Runes& buf, char32_t c) {
  // Characters that cannot be part of a variable name are dropped, because they would end the
  // name.
  if (chars::isNameChar(c)) buf.push_back(c);
}

// open says whether the word's quotes are open at the end of buf, and is carried from one
// character to the next. Types without a branch here take no text.
void extendLeafCh(Runes& buf, const WordType& w, char32_t c, bool& open) {
  if (c == 0) return;
  if (w.Type == WordTypeLit) {
    if (w.QC.cur() == WordTypeDQ) {
      extendDQLit(buf, c, open);
    } else {
      extendLit(buf, c);
    }
  } else if (w.Type == WordTypeSQ) {
    extendSQ(buf, c, open);
  } else if (w.Type == WordTypeDSQ) {
    extendDSQ(buf, c, open);
  } else if (w.Type == WordTypeSimpleVar || w.Type == WordTypeVarBrace) {
    extendVar(buf, c);
  }
}

// Extends a word made of sub-words by extending the one under the cursor and putting the untouched
// text back around it. Positions are moved into the sub-word's count for the call and back out
// again for the result.
extendResult extendWithSubs(const WordType& w, int wordPos, std::string_view ext, bool complete) {
  int n = rawLen(w);
  extendResult r;
  if (w.Type == WordTypeGroup) {
    wordPos = std::clamp(wordPos, 0, n);
    if (WordPtr s = findCompletionWordAtPos(w.Subs, wordPos, true)) {
      // The closing space belongs behind the whole group, so it is asked for just when the cursor
      // is at the group's end.
      bool subComplete = complete && wordPos == n;
      extendResult in = extendInternal(*s, wordPos - s->Offset, ext, subComplete, false);
      r.Text = sub(w.Raw, 0, s->Offset) + in.Text + sub(w.Raw, s->Offset + rawLen(*s), n);
      r.Pos = s->Offset + in.Pos;
      return r;
    }
    // No sub-word matches at position 0, since a match needs a cursor behind the word's start. An
    // empty literal with the group's quote context then gives the new text its escaping.
    WordPtr e = MakeEmptyWord(WordTypeLit, w.QC, 0, true);
    extendResult in = extendInternal(*e, 0, ext, complete && n == 0, false);
    r.Text = sub(w.Raw, 0, wordPos) + in.Text + sub(w.Raw, wordPos, n);
    r.Pos = wordPos + in.Pos;
    return r;
  }
  if (w.Type == WordTypeDQ || w.Type == WordTypeDDQ) {
    const wordMeta& m = metaOf(w.Type);
    // A cursor after the closing quote extends the text inside the quotes, so the quotes
    // stay balanced.
    int p = std::clamp(wordPos, m.PrefixLen, std::max(contentEndPos(w), m.PrefixLen));
    // True when text still follows the cursor inside the quotes. That text relies on the quotes
    // being open, so the sub-word must open them again if the extension closed them.
    bool quoteBalance = p < n - m.SuffixLen;
    WordPtr s = findCompletionWordAtPos(w.Subs, p - m.PrefixLen, true);
    extendResult in;
    Runes rest;
    if (s) {
      int off = m.PrefixLen + s->Offset;
      in = extendInternal(*s, p - off, ext, false, quoteBalance);
      r.Text = sub(w.Raw, 0, off) + in.Text;
      r.Pos = off + in.Pos;
      rest = sub(w.Raw, off + rawLen(*s), n);
    } else {
      WordPtr e = MakeEmptyWord(WordTypeLit, w.QC.push(WordTypeDQ), 0, true);
      in = extendInternal(*e, 0, ext, false, quoteBalance);
      r.Text = sub(w.Raw, 0, p) + in.Text;
      r.Pos = p + in.Pos;
      rest = sub(w.Raw, p, n);
    }
    // Nothing is due if the extension left the quotes closed, as a tab at its end does: a further
    // quote would start a new string.
    Runes due = in.Open && m.SuffixLen > 0 ? getSuffix(m) : Runes();
    // The rest brings its own closing quote along. No space is added in the middle of a word, even
    // when complete is set.
    if (quoteBalance) {
      r.Text += rest;
    } else if (complete) {
      r.Text += due;
      r.Text.push_back(' ');
      r.Pos = static_cast<int>(r.Text.size());
    } else if (w.Complete) {
      // The old closing quote went with the unused rest, so it is put back here. Pos stays ahead
      // of it, ready for more typing inside the quotes.
      r.Text += due;
    }
    return r;
  }
  // Substitutions are never rewritten.
  r.Text = w.Raw;
  r.Pos = wordPos;
  return r;
}

}  // namespace

std::pair<std::string, ExpandInfo> SimpleExpandPrefix(const ExpandContext& ctx, const WordType& w,
                                                      int pos) {
  std::string buf;
  ExpandInfo info;
  simpleExpandWord(ctx, w, pos, buf, info);
  return {std::move(buf), info};
}

extendResult extendInternal(const WordType& w, int wordPos, std::string_view ext, bool complete,
                            bool requiresQuoteBalance) {
  // With nothing to add the word stays as it is; not even the closing space is written when
  // complete is set.
  if (ext.empty()) return {w.Raw, wordPos, true};
  if (canHaveSubs(w)) {
    extendResult r = extendWithSubs(w, wordPos, ext, complete);
    r.Open = true;
    return r;
  }
  int n = rawLen(w);
  int start = std::min(contentStartPos(w), n);
  int end = std::clamp(contentEndPos(w), start, n);
  // A cursor on the opening or closing mark is moved to the nearest end of the content, so new
  // text never lands within a mark.
  int p = std::clamp(wordPos, start, end);
  extendResult r;
  r.Text = sub(w.Raw, 0, p);
  for (char32_t c : DecodeRunes(ext)) extendLeafCh(r.Text, w, c, r.Open);
  // Text follows the cursor, so it is kept together with its closing mark, and the quotes are
  // opened again first if the extension closed them. complete has no effect in this case.
  if (wordPos < end) {
    r.Pos = static_cast<int>(r.Text.size());
    if (!r.Open) {
      r.Text += getWordOpenStr(w);
      r.Open = true;
    }
    r.Text += sub(w.Raw, p, n);
    return r;
  }
  // Taken before the closing mark is added, so the cursor stays inside the quotes unless the space
  // below moves it.
  r.Pos = static_cast<int>(r.Text.size());
  // Still open quotes need their closing mark. Closed ones are opened again just when the caller
  // has more text to place inside them.
  if (r.Open) {
    r.Text += getSuffix(metaOf(w.Type));
  } else if (requiresQuoteBalance) {
    r.Text += getWordOpenStr(w);
    r.Open = true;
  }
  if (complete) {
    r.Text.push_back(' ');
    r.Pos = static_cast<int>(r.Text.size());
  }
  return r;
}

// Works on the word by itself: the position returned counts characters from the word's start, not
// bytes.
utilfn::StrWithPos Extend(const WordType& w, int pos, std::string_view ext, bool complete) {
  extendResult r = extendInternal(w, pos, ext, complete, false);
  return {EncodeRunes(r.Text), r.Pos};
}

errs::Result<utilfn::StrWithPos> CompletionPos::Extend(const utilfn::StrWithPos& line,
                                                       std::string_view ext, bool complete) const {
  // With no word under the cursor, an empty literal at the cursor takes its place. It covers no
  // characters, so the splice below becomes a plain insertion.
  WordPtr w = CompWord ? CompWord : MakeEmptyWord(WordTypeLit, QuoteContext(), RawPos, true);
  if (!ext.empty() && ext.back() == '/') complete = false;  // a folder is never closed off
  extendResult r = extendInternal(*w, CompWordOffset, ext, complete, false);

  // Splice by bytes, so the rest of the line keeps its bytes exactly (stray ones too).
  std::string_view s = line.Str;
  std::vector<size_t> byteAt;  // the byte offset of each character, then of the end
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 1;
    if (utf8::decode_rune(s, i, &n) == 0) break;
    byteAt.push_back(i);
    i += n;
  }
  // The extra entry lets a word reach to the very end of the line. For "é x" the table is 0, 2, 3,
  // 4, which makes three characters.
  byteAt.push_back(i);
  long long chars = static_cast<long long>(byteAt.size()) - 1;
  // The word's offset counts within its frame; adding the frame's start gives its place in the
  // line.
  long long start = static_cast<long long>(SuperOffset) + w->Offset;
  long long stop = start + rawLen(*w);
  if (start < 0 || stop > chars) {
    return errs::errorf("completion position %d is outside the line of %d characters", start,
                        chars);
  }
  size_t from = byteAt[static_cast<size_t>(start)], to = byteAt[static_cast<size_t>(stop)];
  // The position was found on an earlier parse. If the line now holds other text there, the splice
  // is refused, since it would overwrite characters the completion knows nothing of.
  if (DecodeRunes(s.substr(from, to - from)) != w->Raw) {
    return errs::errorf("completion position %d does not match the line", start);
  }
  std::string out(s.substr(0, from));
  appendUTF8(out, r.Text);
  out += s.substr(to);
  // The cursor is given in characters of the whole line, although the splice itself went by bytes.
  return utilfn::StrWithPos{std::move(out), static_cast<int>(start) + r.Pos};
}

}  // namespace shparse
