// Run identity values: the random token, the time values, and how they travel through the
// environment so that both instances name the same directory.
#include "launcher/launcher_main.h"
#include "paths_env/path_template.h"
#include "paths_env/run_identity.h"
#include "tests/unit/unit_support.h"

namespace unit {
namespace {

class RunIdentityTest : public FakeTest {};

std::string token_of(uint32_t seed) {
  // 64 bits at 6 per character need 11 characters; the twelfth unit is the terminator.
  char16_t token[12];
  encode_random_token(seed, token);
  return fake::utf8(token);
}

// The eight bytes a token encodes, as hex; the final two bits must be zero.
std::string token_bytes(const std::string &token) {
  static const std::string ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint64_t bits = 0;
  for (char c : token) bits = (bits << 6) | ALPHABET.find(c);
  // The complaint is returned as the result, so it shows up in the comparison with the expected
  // bytes.
  if (bits & 3) return "low bits set";
  bits >>= 2;
  char text[32];
  std::string hex;
  for (int i = 7; i >= 0; --i) {
    std::snprintf(text, sizeof text, i == 0 ? "%02X" : "%02X ",
                  static_cast<unsigned>((bits >> (8 * i)) & 0xFF));
    hex += text;
  }
  return hex;
}

struct TokenCase {
  const char *name;
  uint32_t seed;
  std::string token;
  std::string bytes;
};

class TokenTest : public RunIdentityTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenTest, EncodesEightXorshiftBytesInTheUrlAlphabet) {
  const TokenCase &row = GetParam();
  std::string token = token_of(row.seed);
  EXPECT_EQ(token, row.token);
  EXPECT_EQ(token_bytes(token), row.bytes);
}

// Each byte is the low one of the next xorshift state: seed 1 steps to 0x42021 and then 0x4080601,
// giving 21 and 01. In the token, I, Q, H and F stand for 8, 16, 7 and 5, whose 24 bits are the
// bytes 21 01 C5. Eight bytes leave 2 of the 66 bits of 11 characters unused, and those stay zero.
INSTANTIATE_TEST_SUITE_P(
    RunIdentity, TokenTest,
    ::testing::Values(TokenCase{"seed_1", 1, "IQHFT9HQGrI", "21 01 C5 4F D1 D0 1A B2"},
                      TokenCase{"seed_42", 42, "KKwDwMS22K4", "28 AC 03 C0 C4 B6 D8 AE"},
                      TokenCase{"seed_0x88989BBC", 0x88989BBCu, "K7sNnvVEnUQ",
                                "2B BB 0D 9E F5 44 9D 44"}),
    [](const auto &info) { return std::string(info.param.name); });

struct SeedCase {
  const char *name;
  uint64_t counter;
  uint64_t address;
  uint32_t process_id;
  uint32_t seed;
};

class SeedTest : public RunIdentityTest, public ::testing::WithParamInterface<SeedCase> {};

TEST_P(SeedTest, MixesCounterAddressAndProcessId) {
  const SeedCase &row = GetParam();
  EXPECT_EQ(random_seed(row.counter, row.address, row.process_id), row.seed);
}

// The three values are combined by exclusive or, and the high half is folded onto the low one: the
// reference row gives 0x9AACCDC4 below and 0x12345678 above, together 0x88989BBC. In
// zero_after_mixing_becomes_one the process id cancels and the two equal halves 0xABCD wipe each
// other out. A result of 0 becomes 1 because xorshift cannot leave zero.
INSTANTIATE_TEST_SUITE_P(
    RunIdentity, SeedTest,
    ::testing::Values(
        SeedCase{"reference_values", 0x123456789ABCDEF0ull, 0x100100, 0x1234, 0x88989BBCu},
        SeedCase{"zero_becomes_one", 0, 0, 0, 1},
        SeedCase{"zero_after_mixing_becomes_one", 0x0000ABCD0000ABCDull ^ 0x1234, 0, 0x1234, 1},
        SeedCase{"address_counts", 0, 0x0000000300000000ull, 0, 3},
        SeedCase{"high_half_mixed", 0x0000000500000000ull, 0, 0, 5}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RunIdentityTest, SeedZeroGivesTheTokenOfSeedOne) {
  // Goes through both steps at once: the seed 0 is replaced before the generator sees it, so the
  // token is that of the row seed_1.
  EXPECT_EQ(token_of(random_seed(0, 0, 0)), "IQHFT9HQGrI");
}

struct TimeCase {
  const char *name;
  uint64_t filetime;
  std::string time;
  std::string time_us;
};

class TimeTest : public RunIdentityTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(TimeTest, FormatsTheFiletime) {
  const TimeCase &row = GetParam();
  // The longest signed 64-bit text is the most negative number with 20 characters; six digits of
  // microseconds need 7 units with the terminator.
  char16_t time[24];
  char16_t time_us[8];
  format_start_time(row.filetime, time);
  format_time_us(row.filetime, time_us);
  EXPECT_EQ(fake::utf8(time), row.time);
  EXPECT_EQ(fake::utf8(time_us), row.time_us);
}

// A filetime counts steps of 100 nanoseconds, so the microseconds are the value divided by 10,
// modulo 1000000: 133500000001234567 gives 123456. The two texts read the number differently:
// UINT64_MAX prints as -1 for the time, while its microseconds come from the unsigned
// 18446744073709551615 and give 955161. Leading zeros are kept in the microseconds, so zero gives
// 000000.
INSTANTIATE_TEST_SUITE_P(
    RunIdentity, TimeTest,
    ::testing::Values(
        TimeCase{"reference_values", 133500000001234567ull, "133500000001234567", "123456"},
        TimeCase{"whole_seconds", 133500000000000000ull, "133500000000000000", "000000"},
        TimeCase{"zero", 0, "0", "000000"}, TimeCase{"read_as_signed", UINT64_MAX, "-1", "955161"},
        TimeCase{"most_negative", 0x8000000000000000ull, "-9223372036854775808", "477580"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Values through the environment ------------------------------------------------------------

Outcome expand_twice(const std::u16string &path_template) {
  return run_here([path_template] {
    static char16_t first[4096];
    static char16_t second[4096];
    bool one = expand_path_template(first, path_template.c_str(), 4096);
    bool two = expand_path_template(second, path_template.c_str(), 4096);
    fake::note("first", first);
    fake::note("second", second);
    // Two flags in one number: 3 means that both expansions succeeded, 1 or 2 tells which one did.
    return (one ? 1 : 0) + (two ? 2 : 0);
  });
}

struct PidCase {
  const char *name;
  const char16_t *variable;  // null: absent
  bool expanded;
  std::string output;
};

class PidVariableTest : public RunIdentityTest, public ::testing::WithParamInterface<PidCase> {};

TEST_P(PidVariableTest, UsesTheVariableVerbatimWhenItHoldsOnlyDigits) {
  const PidCase &row = GetParam();
  // A null leaves the variable unset, which differs from setting it to an empty string, though
  // both rows end in the process id 732.
  if (row.variable != nullptr) sys().environment[u"OMBRIX_ONEFILE_PARENT"] = row.variable;
  Outcome outcome = run_here([] {
    static char16_t buffer[4096];
    bool expanded = expand_path_template(buffer, u"p{PID}", 4096);
    fake::note("output", buffer);
    return expanded ? 1 : 0;
  });
  ASSERT_TRUE(outcome.returned(row.expanded ? 1 : 0)) << outcome;
  // After a refusal the buffer holds what was written before {PID}, here the p.
  EXPECT_EQ(outcome.note("output"), row.output);
  // {PID} never exports anything.
  EXPECT_EQ(outcome.count("set_environment_variable"), 0u);
}

// Accepted text is copied as it stands, so 0042 keeps its zeros. A sign or a leading blank is
// refused although a number parser such as wcstol would take it.
INSTANTIATE_TEST_SUITE_P(RunIdentity, PidVariableTest,
                         ::testing::Values(PidCase{"leading_zeros", u"0042", true, "p0042"},
                                           PidCase{"absent", nullptr, true, "p732"},
                                           PidCase{"empty_counts_as_absent", u"", true, "p732"},
                                           PidCase{"letter", u"12a", false, "p"},
                                           PidCase{"plus_sign", u"+12", false, "p"},
                                           PidCase{"minus_sign", u"-12", false, "p"},
                                           PidCase{"leading_blank", u" 12", false, "p"},
                                           PidCase{"inner_blank", u"1 2", false, "p"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The one reading of OMBRIX_ONEFILE_PARENT: the role test takes `number`, {PID} `digits_only`.
struct ParentTextCase {
  const char *name;
  std::u16string text;
  // The two answers are independent: 2147483648 is digits only but too large for a number, and +42
  // is a number but not digits only.
  bool number;
  bool digits_only;
  uint32_t value;
};

class ParentTextTest : public RunIdentityTest,
                       public ::testing::WithParamInterface<ParentTextCase> {};

TEST_P(ParentTextTest, ReadsTheNumberAsWcstolAndTellsWhetherOnlyDigitsStand) {
  const ParentTextCase &row = GetParam();
  ProcessIdText parsed = parse_process_id_text(row.text.c_str());
  EXPECT_EQ(parsed.number, row.number);
  EXPECT_EQ(parsed.digits_only, row.digits_only);
  // The value is compared for numbers alone; the 0 in the other rows is a filler.
  if (row.number) {
    EXPECT_EQ(parsed.value, row.value);
  }
}

// Blanks and a sign may lead, but anything after the digits rejects the text. The range is that of
// signed 32 bits, and a negative result is kept as its unsigned pattern: -42 becomes 4294967296 -
// 42 = 4294967254.
INSTANTIATE_TEST_SUITE_P(
    RunIdentity, ParentTextTest,
    ::testing::Values(
        ParentTextCase{"digits", u"42", true, true, 42},
        ParentTextCase{"leading_zeros", u"0042", true, true, 42},
        ParentTextCase{"empty", u"", false, false, 0},
        ParentTextCase{"leading_blank", u" 42", true, false, 42},
        ParentTextCase{"leading_tab_and_line_feed", u"\t\n42", true, false, 42},
        ParentTextCase{"plus_sign", u"+42", true, false, 42},
        ParentTextCase{"minus_sign", u"-42", true, false, 4294967254u},
        ParentTextCase{"sign_alone", u"+", false, false, 0},
        ParentTextCase{"blank_alone", u" ", false, false, 0},
        ParentTextCase{"trailing_blank", u"42 ", false, false, 0},
        ParentTextCase{"inner_blank", u"1 2", false, false, 0},
        ParentTextCase{"letters_after", u"12abc", false, false, 0},
        ParentTextCase{"largest_signed_32_bits", u"2147483647", true, true, 2147483647u},
        ParentTextCase{"beyond_signed_32_bits", u"2147483648", false, true, 0},
        ParentTextCase{"smallest_signed_32_bits", u"-2147483648", true, false, 2147483648u},
        ParentTextCase{"below_signed_32_bits", u"-2147483649", false, false, 0},
        ParentTextCase{"beyond_64_bits", u"99999999999999999999999", false, true, 0},
        // Only ASCII digits count, in every runtime and locale.
        ParentTextCase{"superscript_two", u"4\u00B2", false, false, 0},
        ParentTextCase{"arabic_indic_digit", u"\u0664", false, false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RunIdentityTest, ProcessIdIsWrittenInPlainDecimal) {
  // The last value would print as -1 if it were formatted as signed.
  for (uint32_t id : {0u, 7u, 732u, 4294967295u}) {
    char16_t digits[GENERATED_VALUE_CAPACITY];
    format_process_id(id, digits);
    EXPECT_EQ(fake::utf8(digits), std::to_string(id));
  }
}

TEST_F(RunIdentityTest, ValuesFromTheEnvironmentAreUsedVerbatimAndNotExported) {
  // The texts for the microseconds and the token do not have the generated form, which shows that
  // they are neither checked nor replaced.
  sys().environment[u"OMBRIX_ONEFILE_TIME_US"] = u"abc";
  sys().environment[u"OMBRIX_ONEFILE_RANDOM"] = u"not a token";
  sys().environment[u"OMBRIX_ONEFILE_START"] = u"-5";
  Outcome outcome = expand_twice(u"{TIME_US}|{RANDOM}|{TIME}");
  ASSERT_TRUE(outcome.returned(3)) << outcome;
  EXPECT_EQ(outcome.note("first"), "abc|not a token|-5");
  EXPECT_EQ(outcome.count("set_environment_variable"), 0u);
  EXPECT_EQ(outcome.count("system_time_as_filetime"), 0u);
  EXPECT_EQ(outcome.count("read_token_seed"), 0u);
}

TEST_F(RunIdentityTest, EmptyRandomVariableCountsAsAbsentAndAFreshTokenIsExported) {
  sys().environment[u"OMBRIX_ONEFILE_RANDOM"] = u"";
  // A real address changes from run to run. With this switch token_seed stands for the counter
  // already mixed with the address, so just the process id 732 is left to fold in, and it cancels
  // the 732 below.
  sys().token_seed_relative_to_address = true;
  sys().token_seed = 42 ^ 732;  // seed 42
  Outcome outcome = expand_twice(u"{RANDOM}");
  ASSERT_TRUE(outcome.returned(3)) << outcome;
  EXPECT_EQ(outcome.note("first"), "KKwDwMS22K4");
  EXPECT_EQ(outcome.environment.at("OMBRIX_ONEFILE_RANDOM"), "KKwDwMS22K4");
  EXPECT_EQ(outcome.own_runtime.at("OMBRIX_ONEFILE_RANDOM"), "KKwDwMS22K4");
}

TEST_F(RunIdentityTest, GeneratedTokenFollowsTheCounterTheAddressAndTheProcessId) {
  sys().process_id = 0x1234;
  sys().token_seed_relative_to_address = true;
  // With process id 0x1234 this folds to 0x88989BBC, the reference row of SeedTest, whose token is
  // the third row of TokenTest.
  sys().token_seed = 0x123456789ABCDEF0ull ^ 0x100100;  // counter XOR address of the example
  Outcome outcome = expand_twice(u"{RANDOM}");
  ASSERT_TRUE(outcome.returned(3)) << outcome;
  EXPECT_EQ(outcome.note("first"), "K7sNnvVEnUQ");
}

TEST_F(RunIdentityTest, TimeValuesAreGeneratedFromTheFiletimeAndExported) {
  sys().filetime = 133500000001234567ull;
  Outcome outcome = expand_twice(u"{TIME}_{TIME_US}");
  ASSERT_TRUE(outcome.returned(3)) << outcome;
  EXPECT_EQ(outcome.note("first"), "133500000001234567_123456");
  // {TIME} travels under the name OMBRIX_ONEFILE_START.
  EXPECT_EQ(outcome.environment.at("OMBRIX_ONEFILE_START"), "133500000001234567");
  EXPECT_EQ(outcome.environment.at("OMBRIX_ONEFILE_TIME_US"), "123456");
}

TEST_F(RunIdentityTest, ASecondExpansionGivesTheSameDirectoryFromTheExportedValues) {
  sys().filetime = 133500000001234567ull;
  // The step is one second and 7 microseconds. A second read would turn 123456 into 123463; a
  // whole second alone would leave the microseconds as they are and hide the extra read.
  sys().filetime_step = 10000000 + 70;  // the clock moves between reads
  sys().token_seed_relative_to_address = true;
  // Cancels the process id 732 and leaves seed 1, hence IQHFT9HQGrI.
  sys().token_seed = 732 ^ 1;
  Outcome outcome = run_here([] {
    static char16_t first[4096];
    static char16_t second[4096];
    bool one = expand_path_template(first, target_directory_template(), 4096);
    // Read between the two expansions, so the values are known to come from the first.
    fake::note("time_us", fake::sys().environment[u"OMBRIX_ONEFILE_TIME_US"].c_str());
    fake::note("random", fake::sys().environment[u"OMBRIX_ONEFILE_RANDOM"].c_str());
    fake::sys().token_seed = 99;  // another token, if one were generated again
    bool two = expand_path_template(second, target_directory_template(), 4096);
    fake::note("first", first);
    fake::note("second", second);
    return (one ? 1 : 0) + (two ? 2 : 0);
  });
  ASSERT_TRUE(outcome.returned(3)) << outcome;
  std::string expected = "C:\\Users\\u\\AppData\\Local\\Temp\\onefile_732_123456_IQHFT9HQGrI";
  EXPECT_EQ(outcome.note("first"), expected);
  EXPECT_EQ(outcome.note("second"), expected);
  EXPECT_EQ(outcome.note("time_us"), "123456");
  EXPECT_EQ(outcome.note("random"), "IQHFT9HQGrI");
  // The second expansion takes the exported values, so the clock and the seed are read once
  // although the template is expanded twice.
  EXPECT_EQ(outcome.count("system_time_as_filetime"), 1u);
  EXPECT_EQ(outcome.count("read_token_seed"), 1u);
  // Generated values are exported before they are used, in the order they are met.
  EXPECT_EQ(outcome.texts("set_environment_variable"),
            (std::vector<std::string>{"OMBRIX_ONEFILE_TIME_US=123456",
                                      "OMBRIX_ONEFILE_RANDOM=IQHFT9HQGrI"}));
}

}  // namespace
}  // namespace unit
