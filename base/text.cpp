/*
 * Bounded writes all end in append_units, which finds the end by scanning, so a buffer must be
 * terminated before anything is appended.
 */
#include "base/text.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

size_t text_length(const char16_t *text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

bool text_equal(const char16_t *left, const char16_t *right) {
  size_t i = 0;
  while (left[i] != 0 && left[i] == right[i]) ++i;
  // u"ab" against u"abc" stops at i = 2, where 0 and 'c' differ, so a prefix is unequal.
  return left[i] == right[i];
}

void append_units(char16_t *buffer, const char16_t *units, size_t count, size_t capacity) {
  size_t length = text_length(buffer);
  // Testing length first keeps the subtraction from wrapping; with capacity 8 and length 5, count
  // may be at most 2.
  if (length >= capacity || count > capacity - length - 1) abort_process();
  for (size_t i = 0; i < count; ++i) buffer[length + i] = units[i];
  buffer[length + count] = 0;
}

void append_text(char16_t *buffer, const char16_t *text, size_t capacity) {
  append_units(buffer, text, text_length(text), capacity);
}

void copy_text(char16_t *buffer, const char16_t *text, size_t capacity) {
  if (capacity == 0) abort_process();
  buffer[0] = 0;
  append_text(buffer, text, capacity);
}

char16_t *duplicate_text(const char16_t *text) {
  size_t bytes = (text_length(text) + 1) * sizeof(char16_t);
  auto *copy = static_cast<char16_t *>(std::malloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

size_t format_decimal(uint64_t value, char *digits) {
  char reversed[24];
  size_t count = 0;
  // Runs once even for 0; the largest value has 20 digits, so digits needs room for 21.
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
  digits[count] = 0;
  return count;
}
