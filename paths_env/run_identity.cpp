#include "paths_env/run_identity.h"

#include "base/run_directory_name.h"
#include "base/text.h"
#include "paths_env/environment.h"
#include "platform/platform.h"

static const char TOKEN_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

uint32_t random_seed(uint64_t system_seed, uint64_t seed_address, uint32_t process_id) {
  uint64_t mixed = system_seed ^ seed_address;
  uint32_t seed = process_id ^ static_cast<uint32_t>(mixed) ^ static_cast<uint32_t>(mixed >> 32);
  // Zero must not reach encode_random_token: its shifts and exclusive ors turn zero into zero, so
  // the token would be eleven times "A".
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
  static_assert(6 * RUN_TOKEN_UNITS >= 64, "the token carries all 64 bits");
  for (int i = 0; i < static_cast<int>(RUN_TOKEN_UNITS); ++i) {
    int shift = 58 - 6 * i;
    uint64_t group = shift >= 0 ? (bits >> shift) & 0x3F : (bits << -shift) & 0x3F;
    token[i] = static_cast<char16_t>(TOKEN_ALPHABET[group]);
  }
  token[RUN_TOKEN_UNITS] = 0;
}

static bool is_blank(char16_t unit) { return unit == u' ' || (unit >= u'\t' && unit <= u'\r'); }

static bool is_digit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

ProcessIdText parse_process_id_text(const char16_t *text) {
  ProcessIdText result = {false, false, 0};
  size_t i = 0;
  // Starting from the first unit makes empty text come out as false.
  result.digits_only = is_digit(text[0]);
  for (size_t k = 0; text[k] != 0; ++k)
    result.digits_only = result.digits_only && is_digit(text[k]);
  while (is_blank(text[i])) ++i;
  bool negative = text[i] == u'-';
  if (text[i] == u'+' || text[i] == u'-') ++i;
  if (!is_digit(text[i])) return result;
  // Beyond this the number has left the signed 32-bit range whatever digits follow.
  constexpr uint64_t LIMIT = uint64_t{1} << 32;
  uint64_t magnitude = 0;
  for (; is_digit(text[i]); ++i) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - u'0');
    // Holding the number here keeps the next multiplication within 64 bits, while the limit still
    // exceeds both bounds below, so a long number is refused.
    if (magnitude > LIMIT) magnitude = LIMIT;
  }
  // The negative side reaches one further: 2147483648 against 2147483647.
  uint64_t largest = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (text[i] != 0 || magnitude > largest) return result;
  result.number = true;
  // "-5" becomes 4294967291.
  result.value = negative ? static_cast<uint32_t>(0 - magnitude) : static_cast<uint32_t>(magnitude);
  return result;
}

void format_process_id(uint32_t process_id, char16_t *digits) {
  char text[24];
  format_decimal(process_id, text);
  // append_ascii writes after the text already present, so the buffer has to be made empty first.
  digits[0] = 0;
  append_ascii(digits, text, GENERATED_VALUE_CAPACITY);
}

void format_time_us(uint64_t filetime, char16_t *digits) {
  uint64_t microseconds = (filetime / 10) % 1000000;
  for (size_t i = RUN_TIME_US_DIGITS; i-- > 0;) {
    digits[i] = static_cast<char16_t>(u'0' + microseconds % 10);
    microseconds /= 10;
  }
  digits[RUN_TIME_US_DIGITS] = 0;
}

void format_start_time(uint64_t filetime, char16_t *digits) {
  // Written as the signed number the time is taken for.
  auto value = static_cast<int64_t>(filetime);
  char text[24];
  if (value < 0) {
    text[0] = '-';
    // Negating as an unsigned number also works for the lowest signed value, whose positive
    // counterpart does not fit int64_t.
    format_decimal(0 - static_cast<uint64_t>(value), text + 1);
  } else {
    format_decimal(static_cast<uint64_t>(value), text);
  }
  digits[0] = 0;
  append_ascii(digits, text, GENERATED_VALUE_CAPACITY);
}

const char16_t *process_id_value(char16_t *generated) {
  const char16_t *value = get_env_copy(ENV_ONEFILE_PARENT);
  // A variable with other content gives null rather than this process's own id. Digits are
  // returned as written, so "007" keeps its zeros.
  if (value != nullptr) return parse_process_id_text(value).digits_only ? value : nullptr;
  format_process_id(current_process_id(), generated);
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

static void make_start_time(char16_t *output) {
  format_start_time(system_time_as_filetime(), output);
}
// Reads the clock anew, so the microseconds need not belong to the same instant as the start time.
static void make_time_us(char16_t *output) { format_time_us(system_time_as_filetime(), output); }
static void make_random_token(char16_t *output) {
  // Starts at zero so that the seed is defined even if the call stores nothing; the variable's
  // address and the process id are mixed in as well.
  uint64_t system_seed = 0;
  read_token_seed(&system_seed);
  uint32_t seed =
      random_seed(system_seed, reinterpret_cast<uintptr_t>(&system_seed), current_process_id());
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
