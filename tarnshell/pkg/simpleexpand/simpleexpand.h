// A small word expander that never runs or looks anything up: it removes quotes and escapes,
// replaces a leading tilde with a given home folder, decodes $'...' strings, copies every other
// construct as written, and reports which special characters it met on the way.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/bashsyn/ast.h"

namespace simpleexpand {

struct SimpleExpandContext {
  std::string HomeDir;  // empty: no tilde expansion
};

// What an expansion met.
struct SimpleExpandInfo {
  bool HasTilde = false;    // a leading "~/" was replaced
  bool HasVar = false;      // a character followed a "$"
  bool HasGlob = false;     // one of * ? [ {
  bool HasExtGlob = false;  // a "(" right after one of ? * + @ !
  bool HasHistory = false;  // a "!"
  bool HasSpecial = false;  // a backquote, or "(" or "[" right after a "$"

  bool operator==(const SimpleExpandInfo&) const = default;
};

// Expands a parsed word; source is the text the word was parsed from (its offsets point there).
std::pair<std::string, SimpleExpandInfo> SimpleExpandWord(const SimpleExpandContext& ctx,
                                                          const bashsyn::Word& word,
                                                          std::string_view source);

// Expands the text of a word or of its beginning; the closing quote may be missing. multiPart is
// true when more parts of the same word follow the text.
std::pair<std::string, SimpleExpandInfo> SimpleExpandPartialWord(const SimpleExpandContext& ctx,
                                                                 std::string_view text,
                                                                 bool multiPart);

}  // namespace simpleexpand
