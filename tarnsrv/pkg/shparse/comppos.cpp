// What the cursor is on: which command and word, where inside the word, and what kind of
// completion applies there. The search descends into groups, quoted strings and substitutions.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "tarnsrv/pkg/shparse/shparse.h"

namespace shparse {
namespace {

// Lengths, offsets and cursor positions in the search count code points, not bytes.
int rawLen(const WordType& w) { return static_cast<int>(w.Raw.size()); }
int wordEnd(const WordType& w) { return w.Offset + rawLen(w); }

// p counts from the start of a frame, and frame is where that frame starts in the line, so the
// absolute cursor is the sum of the two.
CompletionPos makePos(int p, int frame, std::string_view type) {
  CompletionPos r;
  r.RawPos = p;
  r.SuperOffset = frame;
  r.CompType = type;
  return r;
}

// Walks the assignments and then the words, in line order. A cursor at a word's first character is
// before the word, so it gets an index but no CompWord; a cursor right behind the last character
// still belongs to the word.
CompletionPos findCompletionPos_simple(const CmdPtr& c, int p, int frame) {
  if (c->Type != CmdTypeSimple) {
    throw std::logic_error("findCompletetionPos_simple only works for CmdTypeSimple");
  }
  CompletionPos r = makePos(p, frame, CompTypeAssignment);
  r.Cmd = c;
  int n = static_cast<int>(c->AssignmentWords.size());
  for (int i = 0; i < n; i++) {
    const WordPtr& a = c->AssignmentWords[i];
    if (a->Offset >= p) {
      // Assignments are numbered backwards from the command word: two of them have positions -2
      // and -1, which leaves 0 for the command itself.
      r.CmdWordPos = i - n;
      return r;
    }
    if (wordEnd(*a) >= p) {
      r.CmdWordPos = i - n;
      r.CompWord = a;
      r.CompWordOffset = p - a->Offset;
      return r;
    }
  }
  int nw = static_cast<int>(c->Words.size());
  for (int i = 0; i < nw; i++) {
    const WordPtr& w = c->Words[i];
    if (w->Offset >= p) {
      r.CompType = i == 0 ? CompTypeCommand : CompTypeArg;
      r.CmdWordPos = i;
      return r;
    }
    // The cursor right after a redirection operator is not on the operator.
    if (wordEnd(*w) == p && w->Type == WordTypeOp) continue;
    if (wordEnd(*w) >= p) {
      // The word is still handed back as CompWord, so the search can go on inside it; the type
      // stays invalid just when nothing is found there.
      if (uncompletable(*w)) {
        r.CompType = CompTypeInvalid;
      } else {
        r.CompType = i == 0 ? CompTypeCommand : CompTypeArg;
      }
      r.CmdWordPos = i;
      r.CompWord = w;
      r.CompWordOffset = p - w->Offset;
      return r;
    }
  }
  r.CompType = CompTypeArg;
  r.CmdWordPos = nw;
  return r;
}

CompletionPos findCompletionPos_none(const CmdPtr& c, int p, int frame) {
  if (c->Type != CmdTypeNone) {
    throw std::logic_error("findCompletionPos_none only works for CmdTypeNone");
  }
  CompletionPos r = makePos(p, frame, CompTypeBasic);
  for (const WordPtr& w : c->Words) {
    if (w->Offset >= p) break;
    if (wordEnd(*w) < p || (wordEnd(*w) == p && w->Type == WordTypeOp)) continue;
    int o = p - w->Offset;
    // A cursor within the opening mark is not in the text yet: between the $ and the quote of a
    // $'...' word, o is 1 while the content starts at 2.
    if (uncompletable(*w) || (o > 0 && o < contentStartPos(*w))) r.CompType = CompTypeInvalid;
    r.CompWord = w;
    r.CompWordOffset = o;
    return r;
  }
  return r;
}

// Takes the first command that ends at or after the cursor, then leaves the search among its words
// to the function for its type.
CompletionPos findCompletionPosCmds(const std::vector<CmdPtr>& cmds, int p, int frame) {
  if (cmds.empty()) return makePos(p, frame, CompTypeCommand);
  CmdPtr found;
  for (const CmdPtr& c : cmds) {
    int end = c->endOffset();
    // A cursor right after a separator or reserved word belongs to what follows.
    if (end == p && c->Type == CmdTypeNone) continue;
    if (end >= p) {
      found = c;
      break;
    }
  }
  if (!found) {
    // The cursor is past the last command. After a simple command a further argument is expected;
    // otherwise NoneComplete decides whether a command may start here.
    const CmdPtr& last = cmds.back();
    if (last->Type == CmdTypeSimple) {
      CompletionPos r = makePos(p, frame, CompTypeArg);
      r.Cmd = last;
      r.CmdWordPos = static_cast<int>(last->Words.size());
      return r;
    }
    return makePos(p, frame, last->NoneComplete ? CompTypeCommand : CompTypeBasic);
  }
  // The cursor is in the gap ahead of the command found, or at its first character, where a new
  // command could be typed.
  if (found->offset() >= p) return makePos(p, frame, CompTypeCommand);
  if (found->Type == CmdTypeSimple) return findCompletionPos_simple(found, p, frame);
  return findCompletionPos_none(found, p, frame);
}

// Declared early because the search inside a word and the search over commands call each other,
// once for each level of nesting.
CompletionPos findCompletionPosInternal(const std::vector<CmdPtr>& cmds, int p, int frame);

// The search inside w, where q is the cursor inside its Raw and frame the absolute start of the
// frame in which w's Offset counts.
std::optional<CompletionPos> findCompletionPosInWord(const WordPtr& w, int q, int frame) {
  int start = contentStartPos(*w);
  int end = contentEndPos(*w);
  if (w->Type == WordTypeGroup || w->Type == WordTypeDQ || w->Type == WordTypeDDQ) {
    // No result here means that the caller keeps the position it found on the outer word.
    if (q <= start || q > end) return std::nullopt;
    WordPtr s = findCompletionWordAtPos(w->Subs, q - start, false);
    if (!s) return std::nullopt;
    // Each step inwards moves the frame to the start of the content. Take "a$HO" with its quotes
    // at offset 5 and the cursor behind the O, so q is 5: the content starts at 1, $HO lies at 1
    // within it, the new q is 3 and the new frame is 6. The variable's RawPos is then 3 + 1 = 4,
    // and 6 + 4 is again the absolute cursor, 10.
    return findCompletionPosInWord(s, q - start - s->Offset, frame + w->Offset + start);
  }
  if (w->Type == WordTypeDP || w->Type == WordTypeBQ) {
    // Unlike with quotes, a cursor right behind the opening mark counts as inside, since a command
    // can start there.
    if (q < start || q > end) return std::nullopt;
    // The inside of a substitution is a command line of its own, so it is split into commands
    // anew, with the cursor counted from its first character.
    return findCompletionPosInternal(ParseCommands(w->Subs), q - start, frame + w->Offset + start);
  }
  if (w->Type == WordTypeSimpleVar || w->Type == WordTypeVarBrace) {
    CompletionPos r = makePos(q + w->Offset, frame, CompTypeVar);
    r.CompWord = w;
    r.CompWordOffset = q;
    return r;
  }
  return std::nullopt;
}

CompletionPos findCompletionPosInternal(const std::vector<CmdPtr>& cmds, int p, int frame) {
  CompletionPos r = findCompletionPosCmds(cmds, p, frame);
  if (!r.CompWord) return r;
  // The innermost find wins and replaces the outer result whole, frame included.
  if (auto in = findCompletionPosInWord(r.CompWord, r.CompWordOffset, frame)) return *in;
  return r;
}

}  // namespace

// A position at a word's start does not match that word. With ab at 0 to 2 and cd at 2 to 4,
// position 2 gives ab if end matches are allowed and otherwise nothing. A simple variable matches
// at its end either way, so its name can be completed while it is being typed.
WordPtr findCompletionWordAtPos(const std::vector<WordPtr>& words, int pos, bool allowEndMatch) {
  for (const WordPtr& w : words) {
    int end = wordEnd(*w);
    if (w->Offset < pos && pos < end) return w;
    if (pos == end && (allowEndMatch || w->Type == WordTypeSimpleVar)) return w;
  }
  return nullptr;
}

CompletionPos FindCompletionPos(const std::vector<CmdPtr>& cmds, int pos) {
  // The last command ends where the tokenizer stopped, so this keeps the cursor in the line.
  int lineEnd = cmds.empty() ? 0 : cmds.back()->endOffset();
  pos = std::clamp(pos, 0, lineEnd);
  CompletionPos r = findCompletionPosInternal(cmds, pos, 0);
  // Applies just to a word at the very start of the line: a path after a separator or inside a
  // substitution stays an ordinary command.
  if (r.CompType == CompTypeCommand && r.SuperOffset == 0 && r.CompWord &&
      r.CompWord->Offset == 0 && !r.CompWord->Raw.empty() && r.CompWord->Raw[0] == U'/') {
    r.CompType = CompTypeCommandMeta;
  }
  return r;
}

}  // namespace shparse
