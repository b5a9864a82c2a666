// The tolerant tokenizer and command grouper for the line being typed, the finder of what the
// cursor is on, expansion of the typed prefix and quoting-aware insertion of a completion.
//
// Every position and length here counts Unicode code points of the line, never bytes. The line
// is decoded once; a byte that is not valid UTF-8 becomes one U+FFFD, and a NUL ends the line.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errs/errs.h"
#include "tarnsrv/pkg/utilfn/utilfn.h"

namespace shparse {

using Runes = std::u32string;

// The word-type names.
inline constexpr std::string_view WordTypeRaw = "raw";
inline constexpr std::string_view WordTypeLit = "lit";
inline constexpr std::string_view WordTypeOp = "op";
inline constexpr std::string_view WordTypeKey = "key";
inline constexpr std::string_view WordTypeGroup = "grp";
inline constexpr std::string_view WordTypeSimpleVar = "svar";
inline constexpr std::string_view WordTypeVarBrace = "varb";
inline constexpr std::string_view WordTypeDQ = "dq";
inline constexpr std::string_view WordTypeDDQ = "ddq";
inline constexpr std::string_view WordTypeDP = "dp";
inline constexpr std::string_view WordTypeBQ = "bq";
inline constexpr std::string_view WordTypeSQ = "sq";
inline constexpr std::string_view WordTypeDSQ = "dsq";
inline constexpr std::string_view WordTypeDPP = "dpp";
inline constexpr std::string_view WordTypePP = "pp";
inline constexpr std::string_view WordTypeDB = "db";

// How deeply quoted strings, substitutions and braced variables may nest in one line. Real
// lines stay far below it; in a crafted line the construct at the bound is read as unclosed (the
// rest of the line, incomplete) instead of exhausting the stack.
inline constexpr int MaxNesting = 64;

// The code points of a UTF-8 text, cut at its first NUL; a stray byte gives one U+FFFD.
Runes DecodeRunes(std::string_view s);
std::string EncodeRunes(const Runes& r);

// The code-point position of a cursor given as a byte offset into line. An offset past the end
// is clamped to the end; one inside a multi-byte character, or below 0, is refused.
errs::Result<int> CharPosFromByteOffset(std::string_view line, long long byteOffset);

// The quoting contexts that enclose a word, innermost last. A list is never changed once made,
// so words share it.
class QuoteContext {
 public:
  QuoteContext() = default;
  // The innermost entry; "" when there is none.
  std::string_view cur() const;
  // A new list with one more entry.
  QuoteContext push(std::string_view qc) const;
  size_t size() const { return list_ ? list_->size() : 0; }
  std::vector<std::string> entries() const { return list_ ? *list_ : std::vector<std::string>{}; }

 private:
  std::shared_ptr<const std::vector<std::string>> list_;
};

struct WordType;
using WordPtr = std::shared_ptr<WordType>;

// One word. Offset counts in its frame: a top-level word in the line, a piece of a "grp" from
// the group's first code point, a sub-word of "dq", "ddq", "dp" or "bq" from the first code
// point after the parent's opening delimiter.
struct WordType {
  std::string Type;
  int Offset = 0;
  QuoteContext QC;
  Runes Raw;              // the exact source text, delimiters included
  bool Complete = true;   // false when the line ended before the construct was closed
  Runes Prefix;           // the whitespace right before the word
  std::vector<WordPtr> Subs;

  // A one-line description for diagnostics.
  std::string String() const;
  std::string RawText() const { return EncodeRunes(Raw); }
};

// The static facts of one word type.
struct wordMeta {
  std::string Type;
  Runes EmptyWord;  // opening delimiter followed by closing delimiter
  int PrefixLen = 0;
  int SuffixLen = 0;
  bool CanExtend = false;
  bool QuoteContext = false;
};
// Every word type's row, built once.
const std::map<std::string, wordMeta, std::less<>>& wordMetaMap();
// The row of a type; the "raw" row for a type without one.
const wordMeta& metaOf(std::string_view type);

Runes getPrefix(const wordMeta& m);
Runes getSuffix(const wordMeta& m);
int contentStartPos(const WordType& w);
int contentEndPos(const WordType& w);
bool canHaveSubs(const WordType& w);
// Completion cannot work at such a word itself.
bool uncompletable(const WordType& w);
WordPtr MakeEmptyWord(std::string_view type, const QuoteContext& qc, int offset, bool complete);

// The top-level words of a line. Concatenating Prefix and Raw of the words gives back the decoded
// line. Unclosed constructs give incomplete words, and so does the construct at MaxNesting.
std::vector<WordPtr> Tokenize(std::string_view line);

// ---- grouping ----

inline constexpr std::string_view CmdTypeSimple = "simple";
inline constexpr std::string_view CmdTypeNone = "none";

// One command of a line: a simple command, or the reserved words, separators and compound
// heads around them ("none").
struct CmdType {
  std::string Type;
  std::vector<WordPtr> AssignmentWords;  // simple only
  std::vector<WordPtr> Words;
  bool NoneComplete = false;  // none only: a new command starts after it

  WordPtr firstWord() const;
  WordPtr lastWord() const;
  int offset() const;
  int endOffset() const;
  bool isEmpty() const { return AssignmentWords.empty() && Words.empty(); }
};
using CmdPtr = std::shared_ptr<CmdType>;

// Groups words into commands. Reserved words in command position get the type "key" in place;
// the words must not be parsed by two tasks at once.
std::vector<CmdPtr> ParseCommands(const std::vector<WordPtr>& words);
bool isAssignmentWord(const WordType& w);

// ---- completion position ----

inline constexpr std::string_view CompTypeCommand = "command";
inline constexpr std::string_view CompTypeCommandMeta = "command-meta";
inline constexpr std::string_view CompTypeArg = "command-arg";
inline constexpr std::string_view CompTypeAssignment = "assignment";
inline constexpr std::string_view CompTypeBasic = "basic";
inline constexpr std::string_view CompTypeVar = "var";
inline constexpr std::string_view CompTypeInvalid = "invalid";

// What the cursor is on. SuperOffset + RawPos is the cursor in the line; with a CompWord,
// SuperOffset + CompWord->Offset is the word's first code point and adding CompWordOffset gives
// the cursor again.
struct CompletionPos {
  int RawPos = 0;
  int SuperOffset = 0;
  std::string CompType;
  CmdPtr Cmd;  // none outside simple commands
  int CmdWordPos = 0;
  WordPtr CompWord;  // none where a completion starts a new word
  int CompWordOffset = 0;

  // The line with ext inserted at this position, quoted as the word there needs, and the new
  // cursor. line.Pos is not read. Refused when this position was not computed on this line.
  errs::Result<utilfn::StrWithPos> Extend(const utilfn::StrWithPos& line, std::string_view ext,
                                          bool complete) const;
};

// The position for a cursor in the line the commands were made from; a cursor outside the line
// is clamped to it.
CompletionPos FindCompletionPos(const std::vector<CmdPtr>& cmds, int pos);
WordPtr findCompletionWordAtPos(const std::vector<WordPtr>& words, int pos, bool allowEndMatch);

// ---- prefix expansion and extension ----

struct ExpandContext {
  std::string HomeDir;  // passed down, read by no step: a leading "~" stays as written
};

// What the expansion met and could not expand without running anything.
struct ExpandInfo {
  bool HasTilde = false;  // never set
  bool HasVar = false;
  bool HasGlob = false;
  bool HasExtGlob = false;
  bool HasHistory = false;
  bool HasSpecial = false;
  bool operator==(const ExpandInfo&) const = default;
};

// The literal text of the word's first pos code points, as the shell would read it.
std::pair<std::string, ExpandInfo> SimpleExpandPrefix(const ExpandContext& ctx, const WordType& w,
                                                      int pos);

// The new raw text of one word with ext inserted at pos, and the cursor inside it.
utilfn::StrWithPos Extend(const WordType& w, int pos, std::string_view ext, bool complete);

struct extendResult {
  Runes Text;
  int Pos = 0;
  bool Open = true;  // the text written leaves the word's own quote open
};
extendResult extendInternal(const WordType& w, int wordPos, std::string_view ext, bool complete,
                            bool requiresQuoteBalance);

}  // namespace shparse
