// The word model: code points, quoting contexts, the word-type table and the word helpers.
#include <stdexcept>

#include "platform/utf8/utf8.h"
#include "platform/bashsyn/ansic.h"
#include "tarnsrv/pkg/shparse/shparse.h"
#include "platform/utf8/utf8.h"

namespace shparse {

// Turns UTF-8 bytes into code points, so positions count characters and not bytes. An undecodable
// sequence, for which decode_rune gives a negative value, becomes one U+FFFD: the bytes "\xff x"
// give three code points. Reserving one slot per byte is enough, since a character takes at least
// one byte.
Runes DecodeRunes(std::string_view s) {
  Runes out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    int32_t cp = utf8::decode_rune(s, i, &n);
    // A NUL ends the text here, so "ab\0 cd" yields just "ab" and the words built from it cover
    // nothing after the NUL.
    if (cp == 0) break;
    out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp));
    i += n;
  }
  return out;
}

// Not an exact inverse of DecodeRunes: bytes that became U+FFFD come back as the encoding of
// U+FFFD, and text after a NUL is gone.
std::string EncodeRunes(const Runes& r) {
  std::string out;
  out.reserve(r.size());
  for (char32_t c : r) utf8::append_rune(out, c);
  return out;
}

// Steps over whole characters until the byte offset is reached or the line ends. In "é中x" the
// starts are bytes 0, 2, 5 and 6, so offset 5 gives 2, and offset 600 stops at the end with 3.
errs::Result<int> CharPosFromByteOffset(std::string_view line, long long byteOffset) {
  if (byteOffset < 0) return errs::errorf("invalid cursor position %d", byteOffset);
  int chars = 0;
  size_t i = 0;
  while (i < line.size() && static_cast<long long>(i) < byteOffset) {
    size_t n = 1;
    utf8::decode_rune(line, i, &n);
    i += n;
    chars++;
  }
  // Overshooting means the offset fell within the last character stepped over: for offset 3 in
  // "é中x" the walk goes from 2 to 5.
  if (static_cast<long long>(i) > byteOffset) {
    return errs::errorf("cursor at byte %d is inside a multi-byte character", byteOffset);
  }
  return chars;
}

// The view points into the shared list, so it must not outlive the last QuoteContext that holds
// that list.
std::string_view QuoteContext::cur() const {
  if (!list_ || list_->empty()) return {};
  return list_->back();
}

// Copies the list before adding to it, because words that hold the old context share it and must
// keep seeing their own nesting.
QuoteContext QuoteContext::push(std::string_view qc) const {
  auto l = list_ ? std::make_shared<std::vector<std::string>>(*list_)
                 : std::make_shared<std::vector<std::string>>();
  l->emplace_back(qc);
  QuoteContext out;
  out.list_ = std::move(l);
  return out;
}

// Debug form: type, offset, "*" when incomplete, one underscore per prefix character, then the
// quoted text.
std::string WordType::String() const {
  return errs::sprintf("%-4s[%3d]%s %s%q", Type, Offset, Complete ? " " : "*",
                       std::string(Prefix.size(), '_'), RawText());
}

namespace {

// Requires the empty text to be exactly opener plus closer, as in "${}" with 2 + 1 = 3; getPrefix
// and getSuffix cut it by these lengths without checking again.
wordMeta makeWordMeta(std::string_view type, std::u32string_view empty, int prefixLen,
                      int suffixLen, bool canExtend, bool quoteContext) {
  if (static_cast<int>(empty.size()) != prefixLen + suffixLen) {
    // A broken table is a programming fault: stop before anything uses it.
    throw std::logic_error(errs::sprintf("invalid empty word %s %d %d",
                                         EncodeRunes(Runes(empty)), prefixLen, suffixLen));
  }
  return wordMeta{std::string(type), Runes(empty), prefixLen, suffixLen, canExtend, quoteContext};
}

std::map<std::string, wordMeta, std::less<>> buildWordMeta() {
  std::map<std::string, wordMeta, std::less<>> m;
  // The key is taken from the row itself, so the name and its row cannot disagree.
  auto add = [&m](wordMeta w) { m.emplace(w.Type, std::move(w)); };
  add(makeWordMeta(WordTypeRaw, U"", 0, 0, false, false));
  add(makeWordMeta(WordTypeLit, U"", 0, 0, true, false));
  add(makeWordMeta(WordTypeOp, U"", 0, 0, false, false));
  add(makeWordMeta(WordTypeKey, U"", 0, 0, false, false));
  add(makeWordMeta(WordTypeGroup, U"", 0, 0, false, false));
  add(makeWordMeta(WordTypeSimpleVar, U"$", 1, 0, true, false));
  add(makeWordMeta(WordTypeVarBrace, U"${}", 2, 1, true, true));
  add(makeWordMeta(WordTypeDQ, U"\"\"", 1, 1, true, true));
  add(makeWordMeta(WordTypeDDQ, U"$\"\"", 2, 1, true, true));
  add(makeWordMeta(WordTypeDP, U"$()", 2, 1, false, false));
  add(makeWordMeta(WordTypeBQ, U"``", 1, 1, false, false));
  add(makeWordMeta(WordTypeSQ, U"''", 1, 1, true, false));
  add(makeWordMeta(WordTypeDSQ, U"$''", 2, 1, true, false));
  add(makeWordMeta(WordTypeDPP, U"$(())", 3, 2, false, false));
  add(makeWordMeta(WordTypePP, U"(())", 2, 2, false, false));
  add(makeWordMeta(WordTypeDB, U"$[]", 2, 1, false, false));
  return m;
}

// Built while the program starts, so a broken row stops it there.
[[maybe_unused]] const bool wordMetaBuilt = (wordMetaMap(), true);

}  // namespace

// A local static is built on the first call, so an initializer in another source file may call
// this before wordMetaBuilt is set.
const std::map<std::string, wordMeta, std::less<>>& wordMetaMap() {
  static const std::map<std::string, wordMeta, std::less<>> m = buildWordMeta();
  return m;
}

// An unknown type gets the raw row, so callers need no check; that row must stay in the table, or
// the fallback would dereference end().
const wordMeta& metaOf(std::string_view type) {
  const auto& m = wordMetaMap();
  auto it = m.find(type);
  if (it == m.end()) it = m.find(WordTypeRaw);
  return it->second;
}

Runes getPrefix(const wordMeta& m) {
  if (m.PrefixLen <= 0) return {};
  return m.EmptyWord.substr(0, static_cast<size_t>(m.PrefixLen));
}

// Counts from the end: "$(())" has a suffix of 2, so the cut starts at 5 - 2 = 3 and gives "))".
Runes getSuffix(const wordMeta& m) {
  if (m.SuffixLen <= 0) return {};
  return m.EmptyWord.substr(m.EmptyWord.size() - static_cast<size_t>(m.SuffixLen));
}

int contentStartPos(const WordType& w) { return metaOf(w.Type).PrefixLen; }

// An incomplete word has no closer to subtract: "${}" ends its content at 2 when complete and at 3
// when not.
int contentEndPos(const WordType& w) {
  int n = static_cast<int>(w.Raw.size());
  if (w.Complete) return n - metaOf(w.Type).SuffixLen;
  return n;
}

bool canHaveSubs(const WordType& w) {
  return w.Type == WordTypeBQ || w.Type == WordTypeDP || w.Type == WordTypeDQ ||
         w.Type == WordTypeDDQ || w.Type == WordTypeGroup;
}

bool uncompletable(const WordType& w) {
  return w.Type == WordTypeDP || w.Type == WordTypeOp || w.Type == WordTypePP ||
         w.Type == WordTypeBQ || w.Type == WordTypeDB || w.Type == WordTypeDPP ||
         w.Type == WordTypeKey || w.Type == WordTypeRaw;
}

// The type is taken from the table row, so an unknown name becomes "raw". Raw holds both
// delimiters even when complete is false, and Prefix stays empty.
WordPtr MakeEmptyWord(std::string_view type, const QuoteContext& qc, int offset, bool complete) {
  const wordMeta& m = metaOf(type);
  auto w = std::make_shared<WordType>();
  w->Type = m.Type;
  w->QC = qc;
  w->Offset = offset;
  w->Complete = complete;
  w->Raw = m.EmptyWord;
  return w;
}

}  // namespace shparse
