// The shallow command grouper: completion only needs to know whether the cursor stands where a
// command name, an argument or an assignment goes, or somewhere else.
#include <algorithm>

#include "tarnsrv/pkg/shparse/chars.h"
#include "tarnsrv/pkg/shparse/shparse.h"

namespace shparse {
namespace {

// Being on this list is not enough: identifyReservedWords also looks at where the word stands, so
// the `if` in `echo if` stays an argument.
const std::u32string_view bashReservedWords[] = {
    U"if",   U"then", U"elif",   U"else",   U"fi",       U"time", U"for", U"in",
    U"until", U"while", U"do",   U"done",   U"case",     U"esac", U"coproc",
    U"select", U"function", U"{", U"}",     U"[[",       U"]]",   U"!"};

// The reserved words after which a new command starts at once.
const std::u32string_view bashNoneRW[] = {U"if",   U"then", U"elif", U"else", U"fi",
                                          U"time", U"until", U"while", U"do", U"done",
                                          U"esac", U"coproc", U"{",    U"}",  U"!"};

bool oneOf(const Runes& s, const std::u32string_view* list, size_t n) {
  return std::find(list, list + n, std::u32string_view(s)) != list + n;
}

bool isReservedWord(const Runes& s) {
  return oneOf(s, bashReservedWords, std::size(bashReservedWords));
}

bool isNoneRW(const Runes& s) { return oneOf(s, bashNoneRW, std::size(bashNoneRW)); }

// The type has to match as well as the text, so a `do` that is still a plain literal does not pass
// for the key word.
bool isWord(const WordType& w, std::string_view type, std::u32string_view text) {
  return w.Type == type && std::u32string_view(w.Raw) == text;
}

// "|&" never comes from the tokenizer (it gives "|" then "&"), but it separates all the same.
bool isSeparatorOp(const WordType& w) {
  if (w.Type != WordTypeOp) return false;
  static const std::u32string_view seps[] = {U";", U"\n", U"&", U"|", U"&&", U"||", U"(", U")", U"|&"};
  // Other operators do not end a command; ParseCommands puts them among its words.
  return oneOf(w.Raw, seps, std::size(seps));
}

// Retypes words in place from literal to key. A word qualifies right after a separator, at the
// start, or after a key word that opens a new command; sinceSep counts the ordinary words since
// the last separator.
void identifyReservedWords(const std::vector<WordPtr>& words) {
  int sinceSep = 0;
  bool afterRW = false;
  for (size_t i = 0; i < words.size(); i++) {
    WordType& w = *words[i];
    if ((sinceSep == 0 || afterRW) && w.Type == WordTypeLit && isReservedWord(w.Raw)) {
      w.Type = WordTypeKey;
    }
    if (w.Type == WordTypeKey) {
      // The word after `for` or `case` is a name or value, so `in` or `do` is looked for one
      // further on. It has to be marked from here, because the name raises sinceSep and the
      // general rule would then pass it by.
      WordType* two = i + 2 < words.size() ? words[i + 2].get() : nullptr;
      if (isWord(w, WordTypeKey, U"for")) {
        if (two && isWord(*two, WordTypeLit, U"in")) two->Type = WordTypeKey;
        if (two && isWord(*two, WordTypeLit, U"do")) two->Type = WordTypeKey;
        afterRW = false;
      } else if (isWord(w, WordTypeKey, U"case")) {
        if (two && isWord(*two, WordTypeLit, U"in")) two->Type = WordTypeKey;
        afterRW = false;
      } else if (isWord(w, WordTypeKey, U"in")) {
        afterRW = false;
      } else {
        // In `for x do if`, x has already raised sinceSep to 1, so only this flag lets `if` become
        // a key word.
        afterRW = true;
      }
      continue;
    }
    afterRW = false;
    if (isSeparatorOp(w)) {
      sinceSep = 0;
    } else {
      sinceSep++;
    }
  }
}

// Walks the words once. Cur is the command still taking words, or null when the next word must
// start a new one; it is also already in Rtn, so dropping Cur loses nothing.
struct parseCmdState {
  const std::vector<WordPtr>& Input;
  size_t InputPos = 0;
  std::vector<CmdPtr> Rtn;
  CmdPtr Cur;

  bool isEof() const { return InputPos >= Input.size(); }
  // Must not be called at the end of the input, since the index is not checked.
  const WordPtr& curWord() const { return Input[InputPos]; }

  void makeNoneCmd() {
    if (Cur && Cur->Type == CmdTypeNone) return;
    Cur = std::make_shared<CmdType>();
    Cur->Type = CmdTypeNone;
    Rtn.push_back(Cur);
  }

  // The current word ends a none command after which a new command starts.
  void addCompleteNone() {
    // After `case x in ... esac` the none command is still open, so a `;` that follows joins it
    // and completes it.
    makeNoneCmd();
    Cur->Words.push_back(curWord());
    Cur->NoneComplete = true;
    Cur = nullptr;
    InputPos++;
  }

  // Adds words to the open none command up to and including the first that satisfies isEnd;
  // false when the words ran out first.
  template <class Pred>
  bool swallowUntil(Pred isEnd) {
    while (!isEof()) {
      makeNoneCmd();
      const WordPtr& w = curWord();
      bool end = isEnd(*w);
      Cur->Words.push_back(w);
      InputPos++;
      if (end) return true;
    }
    return false;
  }

  // Each branch takes at least one word, which the loop in ParseCommands relies on to come to an
  // end.
  void handleKeyword() {
    const WordType& w = *curWord();
    const Runes& k = w.Raw;
    if (isNoneRW(k)) {
      addCompleteNone();
      return;
    }
    auto endAtKey = [](std::u32string_view text) {
      return [text](const WordType& x) { return isWord(x, WordTypeKey, text); };
    };
    // Once the end word is found, the body starts a new command. If the words ran out first, the
    // head stays open and is not marked complete.
    auto closeHead = [this](bool found) {
      if (!found) return;
      Cur->NoneComplete = true;
      Cur = nullptr;
    };
    if (k == U"[[") {
      // The "[[" itself is a key word, so the search for "]]" passes over it.
      swallowUntil([](WordType& x) {
        if (!isWord(x, WordTypeLit, U"]]")) return false;
        // In `[[ a ]]` the closing word does not stand where a command starts, so it is still a
        // literal and gets its type only here.
        x.Type = WordTypeKey;
        return true;
      });
    } else if (k == U"case") {
      makeNoneCmd();
      Cur->Words.push_back(curWord());
      InputPos++;
      // Everything up to `esac` lands in one none command, so commands inside the branches are not
      // split out.
      swallowUntil(endAtKey(U"esac"));
    } else if (k == U"for" || k == U"select") {
      makeNoneCmd();
      Cur->Words.push_back(curWord());
      InputPos++;
      // Only the head is swallowed: `for x in a; do echo b` gives a none command up to `do`, then
      // the simple command `echo b`.
      closeHead(swallowUntil(endAtKey(U"do")));
    } else if (k == U"in") {
      makeNoneCmd();
      Cur->Words.push_back(curWord());
      InputPos++;
    } else if (k == U"function") {
      makeNoneCmd();
      Cur->Words.push_back(curWord());
      InputPos++;
      closeHead(swallowUntil(endAtKey(U"{")));
    } else {
      addCompleteNone();
    }
  }
};

WordPtr stripPrefix(CmdType& c) {
  std::vector<WordPtr>& list = c.AssignmentWords.empty() ? c.Words : c.AssignmentWords;
  if (list.empty() || list[0]->Prefix.empty()) return nullptr;
  WordPtr old = list[0];
  // Words are shared with the caller's token list, so the prefix is cleared on a copy. The
  // untouched word is returned because the caller still needs its whitespace.
  auto copy = std::make_shared<WordType>(*old);
  copy->Prefix.clear();
  list[0] = copy;
  return old;
}

// The whitespace between a simple command and the separator or keyword after it belongs to the
// simple command, so a cursor there completes a further argument instead of a new command.
void cmdWhitespaceFixup(std::vector<CmdPtr>& cmds) {
  // Written as i + 1 because size() - 1 would wrap round on an empty list.
  for (size_t i = 0; i + 1 < cmds.size(); i++) {
    CmdType& c = *cmds[i];
    if (c.Type != CmdTypeSimple || c.isEmpty()) continue;
    WordPtr old = stripPrefix(*cmds[i + 1]);
    if (!old) continue;
    auto blank = std::make_shared<WordType>();
    blank->Type = WordTypeLit;
    blank->Complete = true;
    blank->Prefix = old->Prefix;
    blank->QC = c.lastWord()->QC;
    // An empty word standing where the separator begins: in `ls ;` the command ends at 2 and the
    // prefix is 1 long, giving 3. This and QC are read before the push, after which the blank
    // itself is the last word.
    blank->Offset = c.endOffset() + static_cast<int>(old->Prefix.size());
    c.Words.push_back(std::move(blank));
  }
}

}  // namespace

// Assignments come first because ParseCommands accepts them only while Words is empty; lastWord
// looks in the opposite order for the same reason.
WordPtr CmdType::firstWord() const {
  if (!AssignmentWords.empty()) return AssignmentWords.front();
  if (!Words.empty()) return Words.front();
  return nullptr;
}

WordPtr CmdType::lastWord() const {
  if (!Words.empty()) return Words.back();
  if (!AssignmentWords.empty()) return AssignmentWords.back();
  return nullptr;
}

int CmdType::offset() const {
  WordPtr w = firstWord();
  return w ? w->Offset : 0;
}

// One past the last character, or 0 for a command without words. A blank added by
// cmdWhitespaceFixup counts, so `ls ;` gives 3 for the first command.
int CmdType::endOffset() const {
  WordPtr w = lastWord();
  return w ? w->Offset + static_cast<int>(w->Raw.size()) : 0;
}

bool isAssignmentWord(const WordType& w) {
  if (w.Type != WordTypeLit && w.Type != WordTypeGroup) return false;
  size_t eq = w.Raw.find(U'=');
  // Needs at least one character before the first `=`: `A=b` passes this test and `=b` does not.
  if (eq == Runes::npos || eq == 0) return false;
  if (!chars::isNameStart(w.Raw[0])) return false;
  return std::all_of(w.Raw.begin() + 1, w.Raw.begin() + static_cast<std::ptrdiff_t>(eq),
                     chars::isNameChar);
}

std::vector<CmdPtr> ParseCommands(const std::vector<WordPtr>& words) {
  // Has to run first, since the loop below goes by the types it sets. The vector is const, but the
  // words it points to are changed for the caller too.
  identifyReservedWords(words);
  parseCmdState st{words};
  while (!st.isEof()) {
    const WordPtr& w = st.curWord();
    if (w->Type == WordTypeKey) {
      st.handleKeyword();
      continue;
    }
    if (isSeparatorOp(*w)) {
      st.addCompleteNone();
      continue;
    }
    if (!st.Cur || st.Cur->Type != CmdTypeSimple) {
      st.Cur = std::make_shared<CmdType>();
      st.Cur->Type = CmdTypeSimple;
      st.Rtn.push_back(st.Cur);
    }
    // Only leading assignments count: in `A=1 env B=2` the second one is an ordinary argument, as
    // Words already holds env.
    if (st.Cur->Words.empty() && isAssignmentWord(*w)) {
      st.Cur->AssignmentWords.push_back(w);
    } else {
      st.Cur->Words.push_back(w);
    }
    st.InputPos++;
  }
  // Waits for the finished list, because it moves whitespace from each command's successor.
  cmdWhitespaceFixup(st.Rtn);
  // A member is not moved out implicitly on return, so without std::move the list would be copied.
  return std::move(st.Rtn);
}

}  // namespace shparse
