// UTF-8 for code that counts, steps over, checks, encodes or cuts characters of byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utf8 {

// The code point of the UTF-8 character at s[i], its length in *len; -1 (length 1) for a byte
// that starts no valid character (overlong forms, surrogates and values above U+10FFFF included).
int32_t decode_rune(std::string_view s, size_t i, size_t* len);
// Bytes of the UTF-8 character at s[i]; a byte that starts no valid character counts as one.
size_t char_len(std::string_view s, size_t i);
// Number of characters (UTF-8 code points; a stray byte counts as one) in s.
size_t char_count(std::string_view s);
// Length of the run of ASCII bytes (below 0x80) that starts s[i]. Text is mostly ASCII, and the
// run is passed over a word at a time.
size_t ascii_run(std::string_view s, size_t i = 0);
// Length of the longest prefix of s that is valid UTF-8 (all of s when it is valid).
size_t valid_prefix(std::string_view s);

// Appends the UTF-8 form of the code point r; what is no Unicode scalar value (negative, a
// surrogate, above U+10FFFF) is written as U+FFFD.
void append_rune(std::string& out, int64_t r);
// The UTF-8 form of r, as append_rune writes it.
std::string encode_rune(int64_t r);

// The largest length <= n (and <= s.size()) at which s may be cut without splitting a character:
// a character that begins before n but would need bytes at or past n is left out whole. Only the
// bytes before n are looked at, so this also trims a text that was already cut short. Stray bytes
// (those that could start no valid character) count as characters of their own and are kept.
size_t cut_len(std::string_view s, size_t n);

}  // namespace utf8
