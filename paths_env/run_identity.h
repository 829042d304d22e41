// The values that name one run's target directory: the launcher's process id, the start time,
// its microseconds and a random token. Each is read from its variable when present, else made
// once and exported, so the hosting instance finds the same values as the launcher instance.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for any generated value and its terminator.
constexpr size_t GENERATED_VALUE_CAPACITY = 32;

// Each returns the value's text: the environment's copy, or the generated value written into
// generated (GENERATED_VALUE_CAPACITY units). process_id_value returns null when the variable
// holds something other than digits.
const char16_t *process_id_value(char16_t *generated);
const char16_t *start_time_value(char16_t *generated);
const char16_t *time_us_value(char16_t *generated);
const char16_t *random_token_value(char16_t *generated);

// The pieces of the generated values, kept apart so that their results can be checked exactly.
uint32_t random_seed(uint64_t counter, uint64_t counter_address, uint32_t process_id);
void encode_random_token(uint32_t seed, char16_t *token);  // 11 units and a terminator
void format_time_us(uint64_t filetime, char16_t *digits);  // 6 units and a terminator
void format_start_time(uint64_t filetime, char16_t *digits);
