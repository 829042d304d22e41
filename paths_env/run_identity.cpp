#include "paths_env/run_identity.h"

#include <cwctype>

#include "base/text.h"
#include "paths_env/environment.h"
#include "platform/platform.h"

static const char TOKEN_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

uint32_t random_seed(uint64_t counter, uint64_t counter_address, uint32_t process_id) {
  uint64_t mixed = counter ^ counter_address;
  uint32_t seed = process_id ^ static_cast<uint32_t>(mixed) ^ static_cast<uint32_t>(mixed >> 32);
  return seed == 0 ? 1 : seed;
}

void encode_random_token(uint32_t seed, char16_t *token) {
  uint32_t x = seed;
  uint64_t bits = 0;
  for (int step = 0; step < 8; ++step) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bits = (bits << 8) | (x & 0xFF);
  }
  // 64 bits, six at a time from the top; the last character gets the final four and two zeros.
  for (int i = 0; i < 11; ++i) {
    int shift = 58 - 6 * i;
    uint64_t group = shift >= 0 ? (bits >> shift) & 0x3F : (bits << -shift) & 0x3F;
    token[i] = static_cast<char16_t>(TOKEN_ALPHABET[group]);
  }
  token[11] = 0;
}

static void widen_digits(const char *digits, char16_t *output) {
  size_t i = 0;
  for (; digits[i] != 0; ++i) output[i] = static_cast<char16_t>(digits[i]);
  output[i] = 0;
}

void format_time_us(uint64_t filetime, char16_t *digits) {
  uint64_t microseconds = (filetime / 10) % 1000000;
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char16_t>(u'0' + microseconds % 10);
    microseconds /= 10;
  }
  digits[6] = 0;
}

void format_start_time(uint64_t filetime, char16_t *digits) {
  // Written as the signed number the time is taken for.
  auto value = static_cast<int64_t>(filetime);
  char text[24];
  if (value < 0) {
    text[0] = '-';
    format_decimal(0 - static_cast<uint64_t>(value), text + 1);
  } else {
    format_decimal(static_cast<uint64_t>(value), text);
  }
  widen_digits(text, digits);
}

const char16_t *process_id_value(char16_t *generated) {
  const char16_t *value = get_env_copy(ENV_ONEFILE_PARENT);
  if (value != nullptr) {
    for (const char16_t *unit = value; *unit != 0; ++unit)
      if (!std::iswdigit(static_cast<wint_t>(*unit))) return nullptr;
    return value;
  }
  char digits[24];
  format_decimal(current_process_id(), digits);
  generated[0] = 0;
  append_ascii(generated, digits, GENERATED_VALUE_CAPACITY);
  return generated;
}

// Reads the variable, or makes the value with make, exports it and returns it.
static const char16_t *exported_value(const char *name, char16_t *generated,
                                      void (*make)(char16_t *)) {
  const char16_t *value = get_env_copy(name);
  if (value != nullptr) return value;
  make(generated);
  export_env(name, generated);
  return generated;
}

static void make_start_time(char16_t *output) { format_start_time(system_time_as_filetime(), output); }
static void make_time_us(char16_t *output) { format_time_us(system_time_as_filetime(), output); }
static void make_random_token(char16_t *output) {
  uint64_t counter = 0;
  read_performance_counter(&counter);
  uint32_t seed = random_seed(counter, reinterpret_cast<uintptr_t>(&counter), current_process_id());
  encode_random_token(seed, output);
}

const char16_t *start_time_value(char16_t *generated) {
  return exported_value(ENV_ONEFILE_START, generated, make_start_time);
}
const char16_t *time_us_value(char16_t *generated) {
  return exported_value(ENV_ONEFILE_TIME_US, generated, make_time_us);
}
const char16_t *random_token_value(char16_t *generated) {
  return exported_value(ENV_ONEFILE_RANDOM, generated, make_random_token);
}
