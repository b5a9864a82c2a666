// Parsing of bash-dialect text into statements and words. Nothing is ever run: the parser only
// reads the text. Failures name the line and column (1-based, columns in bytes).
#pragma once

#include <string_view>
#include <vector>

#include "platform/bashsyn/ast.h"
#include "platform/errs/errs.h"

namespace bashsyn {

// Nested constructs deeper than this fail to parse instead of exhausting the stack.
constexpr int kMaxNesting = 200;

// Parses a whole script. name, when not empty, prefixes the messages ("name:line:col: ...").
errs::Result<StmtList> Parse(std::string_view src, std::string_view name = "");

// Parses text that must be exactly one word, as written in a command line.
errs::Result<Word> ParseWord(std::string_view src);

// Splits text into its words. Operators and redirections are refused with a parse error;
// newlines separate words like blanks, and comments are skipped.
errs::Result<std::vector<Word>> SplitWords(std::string_view src);

}  // namespace bashsyn
