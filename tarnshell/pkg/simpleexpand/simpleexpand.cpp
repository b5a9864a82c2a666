/*
 * Turns a shell word into plain text in one pass, appending to a shared buffer and setting marks
 * in a shared info record. Parsed words go through a recursive walk over their parts, while
 * unfinished text is sorted by its opening quote; both end in the same small expanders for
 * unquoted and double-quoted text. Those two scan character by character and keep flags about the
 * previous character, because a mark often depends on a pair such as "$(". The marks only ever go
 * from false to true during a call.
 */
#include "tarnshell/pkg/simpleexpand/simpleexpand.h"

#include <cstring>

#include "platform/bashsyn/ansic.h"
#include "platform/errs/errs.h"
#include "platform/utf8/utf8.h"

namespace simpleexpand {
namespace {

// strchr also finds a set's terminating NUL, so NUL is ruled out first. Characters longer than one
// byte never match.
bool isOneOf(std::string_view ch, const char* set) {
  return ch.size() == 1 && ch[0] != '\0' && std::strchr(set, ch[0]) != nullptr;
}

// Unquoted text. An escaped character is copied without being examined, so "\*" gives "*" and no
// glob mark, while a bare "*" sets it.
void expandLiteral(std::string& buf, SimpleExpandInfo& info, std::string_view text) {
  bool afterBackslash = false, afterExtGlob = false, afterDollar = false;
  for (size_t i = 0; i < text.size(); i += utf8::char_len(text, i)) {
    std::string_view ch = text.substr(i, utf8::char_len(text, i));
    // A NUL ends the text here: "a", NUL, "b" gives "a".
    if (ch[0] == '\0') return;
    if (afterBackslash) {
      if (ch != "\n") buf += ch;  // a backslash-newline pair continues the line
      afterBackslash = false;
      continue;
    }
    if (ch == "\\") {
      afterBackslash = true;
      afterExtGlob = afterDollar = false;
      continue;
    }
    if (isOneOf(ch, "*?[{")) info.HasGlob = true;
    if (ch == "`") info.HasSpecial = true;
    if (ch == "!") info.HasHistory = true;
    if (ch == "(" && afterExtGlob) info.HasExtGlob = true;
    // The mark needs a character after the "$", so a lone "$" sets nothing. "$(date)" sets both
    // HasVar and HasSpecial, and the "{" of "${a[1]}" counts as a glob character as well.
    if (afterDollar) {
      info.HasVar = true;
      if (ch == "(" || ch == "[") info.HasSpecial = true;
    }
    buf += ch;
    afterExtGlob = isOneOf(ch, "?*+@!");
    afterDollar = ch == "$";
  }
  // Nothing followed the last backslash, so it is kept as an ordinary character.
  if (afterBackslash) buf += '\\';
}

// A lone "~" counts only when it is the whole word, and it leaves HasTilde unset; "~/" is replaced
// whether or not more parts follow. Other forms such as "~root" come back unchanged.
std::string expandHomeDir(const SimpleExpandContext& ctx, SimpleExpandInfo& info,
                          std::string_view text, bool multiPart) {
  if (ctx.HomeDir.empty()) return std::string(text);
  if (text == "~" && !multiPart) return ctx.HomeDir;
  if (text.substr(0, 2) == "~/") {
    info.HasTilde = true;
    // Dropping just the tilde keeps the slash: "~/x" with home "/home/u" gives "/home/u/x".
    return ctx.HomeDir + std::string(text.substr(1));
  }
  return std::string(text);
}

void expandLiteralPlus(std::string& buf, SimpleExpandInfo& info, const SimpleExpandContext& ctx,
                       std::string_view text, bool multiPart) {
  expandLiteral(buf, info, expandHomeDir(ctx, info, text, multiPart));
}

void expandSQLiteral(std::string& buf, std::string_view text) {
  if (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  buf += text;
}

// An escaped quote at the end of a $'...' body is part of the body, not its closing quote.
bool endsWithClosingQuote(std::string_view text) {
  if (text.empty() || text.back() != '\'') return false;
  size_t backslashes = 0;
  // An even number of backslashes before the quote pair up among themselves and leave it closing;
  // an odd number escapes it. So a\' still belongs to the body, while a\\' ends with a closing
  // quote.
  for (size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; i--) backslashes++;
  return backslashes % 2 == 0;
}

void expandSQANSILiteral(std::string& buf, std::string_view text) {
  if (endsWithClosingQuote(text)) text.remove_suffix(1);
  buf += bashsyn::DecodeANSIC(text);  // what a failed decoding produced is kept; its error is not
}

// Text after an opening double quote. Globs and tildes mean nothing here and set no mark, but "$",
// backquote and "!" still do.
void expandDQLiteral(std::string& buf, SimpleExpandInfo& info, std::string_view text) {
  bool afterBackslash = false, afterDollar = false;
  for (size_t i = 0; i < text.size(); i += utf8::char_len(text, i)) {
    std::string_view ch = text.substr(i, utf8::char_len(text, i));
    if (ch[0] == '\0') return;
    if (afterBackslash) {
      // Within double quotes a backslash disappears only before a double quote, "$", backslash or
      // backquote; before anything else both characters stay, so "\q" remains "\q".
      if (!isOneOf(ch, "\"$\\`")) buf += '\\';
      buf += ch;
      afterBackslash = false;
      continue;
    }
    if (ch == "\\") {
      afterBackslash = true;
      afterDollar = false;
      continue;
    }
    // The first unescaped quote ends the text, and whatever follows it is dropped: ab"cd gives
    // "ab".
    if (ch == "\"") return;
    if (ch == "`") info.HasSpecial = true;
    if (ch == "!") info.HasHistory = true;
    if (afterDollar) {
      info.HasVar = true;
      if (ch == "(" || ch == "[") info.HasSpecial = true;
    }
    buf += ch;
    afterDollar = ch == "$";
  }
  if (afterBackslash) buf += '\\';
}

// Walks the parts in order. A double-quoted part calls this again with inDq set and a deeper
// level, so its pieces follow double-quote rules and cannot be taken for the start of the word.
void simpleExpandWordInternal(const SimpleExpandContext& ctx, const std::vector<bashsyn::WordPart>& parts,
                              std::string_view source, bool inDq, int level, std::string& buf,
                              SimpleExpandInfo& info) {
  for (size_t i = 0; i < parts.size(); i++) {
    const auto& p = parts[i];
    switch (p.kind) {
      case bashsyn::PartKind::Lit:
        if (inDq) {
          expandDQLiteral(buf, info, p.text);
        } else if (i == 0 && level == 1 && !ctx.HomeDir.empty()) {
          expandLiteralPlus(buf, info, ctx, p.text, parts.size() > 1);
        } else {
          expandLiteral(buf, info, p.text);
        }
        break;
      case bashsyn::PartKind::SglQuoted:
        // The parser gives the body without its quotes.
        if (p.dollar) {
          buf += bashsyn::DecodeANSIC(p.text);
        } else {
          buf += p.text;
        }
        break;
      case bashsyn::PartKind::DblQuoted:
        simpleExpandWordInternal(ctx, p.parts, source, true, level + 1, buf, info);
        break;
      default:
        // Other constructs are copied from the source by their offsets, without marks. The check
        // keeps substr inside the source and the length from wrapping; a part with unusable
        // offsets adds nothing.
        if (p.pos <= p.end && p.end <= source.size()) buf += source.substr(p.pos, p.end - p.pos);
    }
  }
}

}  // namespace

std::pair<std::string, SimpleExpandInfo> SimpleExpandWord(const SimpleExpandContext& ctx,
                                                          const bashsyn::Word& word,
                                                          std::string_view source) {
  std::string buf;
  SimpleExpandInfo info;
  simpleExpandWordInternal(ctx, word.parts, source, false, 1, buf, info);
  return {buf, info};
}

std::pair<std::string, SimpleExpandInfo> SimpleExpandPartialWord(const SimpleExpandContext& ctx,
                                                                 std::string_view text,
                                                                 bool multiPart) {
  std::string buf;
  SimpleExpandInfo info;
  if (text.empty()) return {buf, info};
  // The opening quote is cut off before the call, since the expanders expect only the body. Text
  // with no leading quote is the one form that may begin with a tilde.
  if (text[0] == '"') {
    expandDQLiteral(buf, info, text.substr(1));
  } else if (text.substr(0, 2) == "$\"") {
    expandDQLiteral(buf, info, text.substr(2));
  } else if (text[0] == '\'') {
    expandSQLiteral(buf, text.substr(1));
  } else if (text.substr(0, 2) == "$'") {
    expandSQANSILiteral(buf, text.substr(2));
  } else {
    expandLiteralPlus(buf, info, ctx, text, multiPart);
  }
  return {buf, info};
}

}  // namespace simpleexpand
