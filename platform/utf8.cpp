/*
 * Converts between native bytes and UTF-16 so that any byte string survives the trip to text and
 * back. On the way in, text_from_bytes decodes one sequence at a time and turns each undecodable
 * byte into a lone low surrogate. On the way out, append_bytes_from_text joins surrogate pairs,
 * restores those escaped bytes and encodes the rest as UTF-8. The decoder must refuse encoded
 * surrogates, or they would be mistaken for escapes on the way back. The functions share no state,
 * and lengths are explicit, so zero units and zero bytes pass through as ordinary characters.
 */
#include "platform/utf8.h"

// Returns the bytes used, or 0 for empty, truncated or malformed input, and then leaves
// *code_point unset.
size_t decode_utf8_sequence(const unsigned char *bytes, size_t count, uint32_t *code_point) {
  if (count == 0) return 0;
  unsigned lead = bytes[0];
  size_t length = 0;
  uint32_t value = 0;
  uint32_t smallest = 0;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  }
  if (length == 0 || length > count) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  // Refuses what the lead byte alone can't reveal: E0 80 80 yields 0, below the smallest
  // three-byte value 0x800, and ED A0 80 yields the surrogate 0xD800.
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code_point = value;
  return length;
}

// Needs *index < count and moves it by one unit, or by two for a pair. A surrogate without its
// partner is returned as it is, also when it is the last unit.
uint32_t next_code_point(const char16_t *text, size_t count, size_t *index) {
  uint32_t unit = text[*index];
  ++*index;
  if (unit >= 0xD800 && unit <= 0xDBFF && *index < count && text[*index] >= 0xDC00 &&
      text[*index] <= 0xDFFF) {
    uint32_t low = text[*index];
    ++*index;
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  return unit;
}

// U+00E9 takes the two-byte branch and gives C3 A9. Surrogate values aren't refused: a lone 0xD800
// becomes ED A0 80, so different texts don't collapse into one replacement character.
void append_utf8(std::string *bytes, uint32_t code_point) {
  if (code_point < 0x80) {
    bytes->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    bytes->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    bytes->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    bytes->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    bytes->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    bytes->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    bytes->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    bytes->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    bytes->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    bytes->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

void append_utf16(std::u16string *text, uint32_t code_point) {
  if (code_point < 0x10000) {
    text->push_back(static_cast<char16_t>(code_point));
    return;
  }
  code_point -= 0x10000;
  text->push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
  text->push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

std::u16string text_from_bytes(const char *bytes, size_t count) {
  const auto *units = reinterpret_cast<const unsigned char *>(bytes);
  std::u16string text;
  text.reserve(count);
  for (size_t i = 0; i < count;) {
    uint32_t code_point = 0;
    size_t length = decode_utf8_sequence(units + i, count - i, &code_point);
    if (length == 0) {
      // Advances by one byte only, so a valid sequence right after a bad byte is still found.
      text.push_back(static_cast<char16_t>(0xDC00 + units[i++]));
    } else {
      append_utf16(&text, code_point);
      i += length;
    }
  }
  return text;
}

// Appends without clearing, which lets a caller reuse one string's storage for many names.
void append_bytes_from_text(std::string *bytes, const char16_t *text, size_t count) {
  for (size_t i = 0; i < count;) {
    if (text[i] < 0x80) {  // most names are ASCII: one byte each, no decoding
      bytes->push_back(static_cast<char>(text[i++]));
      continue;
    }
    uint32_t code_point = next_code_point(text, count, &i);
    // Tested after pairs are joined, so the low half of a real pair can't be taken for an escaped
    // byte. A lone U+DCFF gives back the byte 0xFF.
    if (code_point >= 0xDC80 && code_point <= 0xDCFF)
      bytes->push_back(static_cast<char>(code_point - 0xDC00));  // a byte that was not UTF-8
    else
      append_utf8(bytes, code_point);
  }
}

std::string bytes_from_text(const char16_t *text, size_t count) {
  std::string bytes;
  append_bytes_from_text(&bytes, text, count);
  return bytes;
}
