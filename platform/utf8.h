// The one UTF-8 / UTF-16 codec: portable code that the POSIX layer, the packer and the fake
// platform of the tests share. No operating-system header here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of bytes, with its code point;
// 0 when there is none. Overlong forms, encoded surrogates and values above U+10FFFF are not well
// formed: every accepted sequence is the only spelling of its code point.
size_t decode_utf8_sequence(const unsigned char *bytes, size_t count, uint32_t *code_point);

// The code point at text[*index], and *index moved past it: a surrogate pair gives one code point
// above U+FFFF, a lone surrogate stands for itself.
uint32_t next_code_point(const char16_t *text, size_t count, size_t *index);

// Appends a code point in UTF-8; a lone surrogate gets the three-byte form, so nothing is lost.
void append_utf8(std::string *bytes, uint32_t code_point);
// Appends a code point in UTF-16: one unit, or a surrogate pair above U+FFFF.
void append_utf16(std::u16string *text, uint32_t code_point);

// Bytes to UTF-16: well-formed UTF-8 becomes its code points; every other byte b becomes the lone
// surrogate U+DC00 + b, so that bytes_from_text gives the same bytes back.
std::u16string text_from_bytes(const char *bytes, size_t count);
// The inverse of text_from_bytes: U+DC80..U+DCFF alone become the byte they stand for.
std::string bytes_from_text(const char16_t *text, size_t count);
// The same bytes appended to *bytes, which a caller converting many names reuses.
void append_bytes_from_text(std::string *bytes, const char16_t *text, size_t count);
