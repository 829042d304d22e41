// Bounded UTF-16 text in fixed buffers. Capacities count units including the terminator; an
// append that would not fit ends the process (abort), since every caller sized its buffer for the
// longest text it can meet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"  // PATH_CAPACITY

size_t text_length(const char16_t *text);
bool text_equal(const char16_t *left, const char16_t *right);

// Appends count units (not necessarily terminated) after the text already in buffer.
void append_units(char16_t *buffer, const char16_t *units, size_t count, size_t capacity);
void append_text(char16_t *buffer, const char16_t *text, size_t capacity);
void copy_text(char16_t *buffer, const char16_t *text, size_t capacity);

// Heap copy, for std::free; null when it cannot be allocated.
char16_t *duplicate_text(const char16_t *text);

// Decimal digits of an unsigned number as ASCII, terminated; returns the digit count.
size_t format_decimal(uint64_t value, char *digits);
