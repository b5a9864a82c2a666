// Decoding of the body of a $'...' string (the text between "$'" and the closing quote).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"

namespace bashsyn {

// Resolves the backslash escapes \a \b \e \E \f \n \r \t \v \\ \' \" \?, \NNN (octal, one to
// three digits), \xHH, \uHHHH, \UHHHHHHHH and \cX. An escape that is cut short or unknown is
// kept as written, as bash keeps it; a NUL byte ends the text, as it ends a bash string.
// A code point that is no Unicode scalar value (a surrogate or above U+10FFFF) stops the decoding
// with an error; *err (when given) receives it and the text decoded so far is returned.
std::string DecodeANSIC(std::string_view body, errs::Error* err = nullptr);

}  // namespace bashsyn
