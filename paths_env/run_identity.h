// The values that name one run's target directory: the launcher's process id, the start time,
// its microseconds and a random token. Each is read from its variable when present, else made
// once and exported, so the hosting instance finds the same values as the launcher instance.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for any generated value and its terminator.
constexpr size_t GENERATED_VALUE_CAPACITY = 32;

// The one reading of OMBRIX_ONEFILE_PARENT's text. The role test takes it as a number the way
// wcstol reads base 10 (leading white space and a sign allowed, nothing after the digits, within
// the signed 32-bit range); {PID} takes it verbatim, but only when it holds nothing but digits.
struct ProcessIdText {
  bool number;       // a whole number in the signed 32-bit range
  bool digits_only;  // one decimal digit or more, and nothing else
  uint32_t value;    // the number as a process id (a negative one as its 32-bit pattern)
};
ProcessIdText parse_process_id_text(const char16_t *text);
// A process id in decimal, as {PID} and OMBRIX_ONEFILE_PARENT hold it, into digits
// (GENERATED_VALUE_CAPACITY units).
void format_process_id(uint32_t process_id, char16_t *digits);

// Each returns the value's text: the environment's copy, or the generated value written into
// generated (GENERATED_VALUE_CAPACITY units). process_id_value returns null when the variable
// holds something other than digits.
const char16_t *process_id_value(char16_t *generated);
const char16_t *start_time_value(char16_t *generated);
const char16_t *time_us_value(char16_t *generated);
const char16_t *random_token_value(char16_t *generated);

// The pieces of the generated values, kept apart so that their results can be checked exactly.
uint32_t random_seed(uint64_t system_seed, uint64_t seed_address, uint32_t process_id);
void encode_random_token(uint32_t seed, char16_t *token);  // RUN_TOKEN_UNITS and a terminator
void format_time_us(uint64_t filetime, char16_t *digits);  // RUN_TIME_US_DIGITS and a terminator
void format_start_time(uint64_t filetime, char16_t *digits);
