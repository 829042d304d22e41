// The name of a run directory of the default mode, "onefile_<process id>_<microseconds>_<token>":
// the launcher names its directory by this template, the run identity values fill it in, the
// removal of leftovers knows a killed run's directory by it, and the packer counts its length
// against the longest path a run can unpack to.
#pragma once

#include <cstddef>

// Below the temporary directory; the placeholders are the run identity values.
constexpr char16_t RUN_DIRECTORY_NAME_TEMPLATE[] = u"onefile_{PID}_{TIME_US}_{RANDOM}";
constexpr char16_t RUN_DIRECTORY_PREFIX[] = u"onefile_";
constexpr size_t RUN_DIRECTORY_PREFIX_UNITS = sizeof RUN_DIRECTORY_PREFIX / sizeof(char16_t) - 1;
// Between the parts.
constexpr char16_t RUN_DIRECTORY_PART_SEPARATOR = u'_';
// {PID}: the launcher's process id in decimal, a 32-bit number.
constexpr size_t RUN_PROCESS_ID_MAX_DIGITS = 10;
// {TIME_US}: the microseconds of the start time, always this many digits.
constexpr size_t RUN_TIME_US_DIGITS = 6;
// {RANDOM}: 64 random bits, six to a character.
constexpr size_t RUN_TOKEN_UNITS = 11;
// All of the name but the process id's digits.
constexpr size_t RUN_DIRECTORY_NAME_FIXED_UNITS =
    RUN_DIRECTORY_PREFIX_UNITS + 1 + RUN_TIME_US_DIGITS + 1 + RUN_TOKEN_UNITS;

// A character of the random token: a letter, a digit, "-" or "_" (the token's alphabet).
constexpr bool is_token_unit(char16_t unit) {
  return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'Z') ||
         (unit >= u'a' && unit <= u'z') || unit == u'-' || unit == u'_';
}

constexpr bool run_directory_template_has_prefix() {
  for (size_t i = 0; i < RUN_DIRECTORY_PREFIX_UNITS; ++i)
    if (RUN_DIRECTORY_NAME_TEMPLATE[i] != RUN_DIRECTORY_PREFIX[i]) return false;
  return true;
}
static_assert(run_directory_template_has_prefix(), "the template names directories of the prefix");
