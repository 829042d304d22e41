// Small text helpers shared by the test programs: the fixture that reports what it received,
// the Windows drivers, the fake platform and the tests that read their reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_text {

// Appends one code point in UTF-8 (a lone surrogate as its three-byte form, so nothing is lost).
inline void append_utf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The content hash the fixture reports for each unpacked file and the tests compute from the
// source tree: both sides must use the same one.
inline uint64_t fnv1a(const std::string &data) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : data) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

// size bytes of numbered lines, each naming tag: lines that differ from each other, so that a
// file's bytes show where they came from, and that compress fast at level 1.
inline std::string numbered_lines(const std::string &tag, size_t size) {
  std::string text;
  for (size_t line = 0; text.size() < size; ++line)
    text += tag + " line " + std::to_string(line) + "\n";
  text.resize(size);
  return text;
}

}  // namespace test_text
