// Path template expansion, on a fake acting as Windows unless a row says otherwise.
#include "launcher/launcher_main.h"
#include "paths_env/path_template.h"
#include "tests/unit/unit_support.h"

namespace unit {
namespace {

// A unit that no expected output contains, so finding it unchanged means nothing else was written
// there.
constexpr char16_t SENTINEL = 0xBEEF;
// Must stay larger than the capacity of every row. The biggest is 4096, which leaves 4096 units
// behind it to inspect; with a capacity of 8192 or more the check for stray writes would look at
// nothing and pass.
constexpr size_t BUFFER_UNITS = 8192;

// Run identity inputs that give the reference values: the random seed becomes 1
// (token IQHFT9HQGrI) and the FILETIME's microseconds are 123456.
void example_identity() {
  sys().token_seed_relative_to_address = true;
  // 732 is the number {PID} expands to in the expected outputs. XORing 732 ^ 1 with 732 again
  // leaves 1, the seed the token depends on.
  sys().token_seed = 732 ^ 1;
  // A FILETIME counts steps of 100 ns, so dividing by 10 gives 13350000000123456 microseconds, and
  // the last six digits are the 123456 that {TIME_US} shows.
  sys().filetime = 133500000001234567ull;
}

// Expands in a buffer filled with a sentinel; notes the output and whether anything was
// written at or beyond the capacity.
Outcome expand(const std::u16string &path_template, size_t capacity) {
  return run_here([path_template, capacity] {
    // Static, so it keeps the text of the previous call; the refill below is what makes each check
    // independent.
    static char16_t buffer[BUFFER_UNITS];
    for (char16_t &unit : buffer) unit = SENTINEL;
    bool expanded = expand_path_template(buffer, path_template.c_str(), capacity);
    // Noted after a failure too, because failing rows also state the text left in the buffer. This
    // relies on a terminator being written in both cases.
    fake::note("output", buffer);
    bool beyond = false;
    // The capacity counts the terminator, so index capacity is already the first unit that must
    // stay untouched.
    for (size_t i = capacity; i < BUFFER_UNITS; ++i) beyond = beyond || buffer[i] != SENTINEL;
    fake::note("written_beyond_capacity", beyond);
    return expanded ? 1 : 0;
  });
}

// The rows are aggregates, so field order matters: a row that needs a setup has to spell out the
// capacity before it, even when it is the default.
struct TemplateCase {
  const char *name;
  std::u16string path_template;
  // When false, output holds what was expanded before the failing part, such as "ab" for
  // "ab{FOO}cd".
  bool expanded;
  std::string output;
  size_t capacity = 4096;
  // Runs after SetUp, so it can override the directories, arguments and failures of the fake for
  // one row.
  std::function<void()> setup = [] {};
};

class TemplateTest : public FakeTest, public ::testing::WithParamInterface<TemplateCase> {
protected:
  void SetUp() override {
    // Has to come first: it resets the fake, and the values set below belong to the fresh one.
    FakeTest::SetUp();
    example_identity();
    // Ends in a separator on purpose. {TEMP} drops it, so "{TEMP}\\x" does not get two in a row.
    sys().temp_directory = u"C:\\Users\\u\\AppData\\Local\\Temp\\";
    sys().arguments = {u"C:\\dir\\app.exe"};
  }
};

TEST_P(TemplateTest, ExpandsToTheExpectedText) {
  const TemplateCase &row = GetParam();
  row.setup();
  Outcome outcome = expand(row.path_template, row.capacity);
  // Stops here on any other ending, since the status and notes compared below presuppose that the
  // call returned.
  ASSERT_EQ(outcome.ending, Outcome::Ending::returned) << outcome;
  EXPECT_EQ(outcome.status, row.expanded ? 1 : 0);
  EXPECT_EQ(outcome.note("output"), row.output);
  EXPECT_EQ(outcome.note("written_beyond_capacity"), "0");
}

// Spelled out here instead of asking target_directory_template(). WindowsUsesTheBackslash compares
// that function with the same text, so a change of the template must be made in both places.
const std::u16string TARGET = u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";

void argument0(const char16_t *value) { sys().arguments = {value}; }

// Capacities sit at the exact limits. "C:\\dir\\app.exe" has 14 units, so 15 fits and 14 fails.
// {PROGRAM_BASE} after "ab" needs 2 + 14 + 1 = 17 although its result is shorter, because the
// suffix must fit before it is dropped. An unknown name fails, while an unterminated one succeeds
// and vanishes. Row names become test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Templates, TemplateTest,
    ::testing::Values(
        TemplateCase{"target_directory", TARGET, true,
                     "C:\\Users\\u\\AppData\\Local\\Temp\\onefile_732_123456_IQHFT9HQGrI"},
        TemplateCase{"target_directory_in_a_drive_root", TARGET, true,
                     "C:\\onefile_732_123456_IQHFT9HQGrI", 4096,
                     [] { sys().temp_directory = u"C:\\"; }},
        TemplateCase{"temp_lower_case", u"{temp}", true, "C:\\Users\\u\\AppData\\Local\\Temp"},
        TemplateCase{"temp_mixed_case", u"{Temp}", true, "C:\\Users\\u\\AppData\\Local\\Temp"},
        TemplateCase{"temp_upper_case", u"{TEMP}", true, "C:\\Users\\u\\AppData\\Local\\Temp"},
        TemplateCase{"temp_failing_fails_and_keeps_the_text_before", u"a\\\\{TEMP}", false, "a\\\\",
                     4096, [] { sys().temp_fails = true; }},
        TemplateCase{"temp_not_fitting_fails", u"{TEMP}\\x", false, "", 10},
        TemplateCase{"temp_of_only_separators_leaves_nothing", u"{TEMP}", true, "", 4096,
                     [] { sys().temp_directory = u"\\\\"; }},
        TemplateCase{"program", u"{PROGRAM}", true, "C:\\dir\\app.exe"},
        TemplateCase{"program_base", u"{PROGRAM_BASE}", true, "C:\\dir\\app"},
        TemplateCase{"program_base_upper_case_suffix", u"{PROGRAM_BASE}", true, "C:\\dir\\app",
                     4096, [] { argument0(u"C:\\dir\\app.EXE"); }},
        TemplateCase{"program_base_one_suffix_only", u"{PROGRAM_BASE}", true, "C:\\d.exe\\app.exe",
                     4096, [] { argument0(u"C:\\d.exe\\app.exe.exe"); }},
        TemplateCase{"program_base_of_only_the_suffix", u"{PROGRAM_BASE}", true, "", 4096,
                     [] { argument0(u".exe"); }},
        TemplateCase{"program_base_of_three_units", u"{PROGRAM_BASE}", true, "exe", 4096,
                     [] { argument0(u"exe"); }},
        TemplateCase{"program_base_needs_the_dot", u"{PROGRAM_BASE}", true, "C:\\dir\\appexe", 4096,
                     [] { argument0(u"C:\\dir\\appexe"); }},
        TemplateCase{"program_dir", u"{PROGRAM_DIR}", true, "C:\\dir"},
        TemplateCase{"program_dir_without_separator", u"{PROGRAM_DIR}", true, "app.exe", 4096,
                     [] { argument0(u"app.exe"); }},
        TemplateCase{"program_dir_slash_is_no_separator", u"{PROGRAM_DIR}", true, "C:/dir/app.exe",
                     4096, [] { argument0(u"C:/dir/app.exe"); }},
        TemplateCase{"program_dir_of_a_directory", u"{PROGRAM_DIR}", true, "C:\\dir", 4096,
                     [] { argument0(u"C:\\dir\\"); }},
        TemplateCase{"program_without_argument_0", u"x{PROGRAM}", false, "x", 4096,
                     [] { sys().no_argument_vector = true; }},
        TemplateCase{"program_base_without_argument_0", u"x{PROGRAM_BASE}", false, "x", 4096,
                     [] { sys().no_argument_vector = true; }},
        TemplateCase{"home_loses_every_trailing_separator", u"{HOME}", true, "C:\\Users\\u", 4096,
                     [] { sys().profile_directory = u"C:\\Users\\u\\\\\\"; }},
        TemplateCase{"cache_dir", u"{CACHE_DIR}\\x", true, "C:\\Users\\u\\AppData\\Local\\x"},
        TemplateCase{"home_query_fails", u"a{HOME}", false, "a", 4096,
                     [] { sys().profile_fails = true; }},
        TemplateCase{"cache_dir_query_fails", u"a{CACHE_DIR}", false, "a", 4096,
                     [] { sys().local_app_data_fails = true; }},
        TemplateCase{"unknown_name", u"ab{FOO}cd", false, "ab"},
        TemplateCase{"empty_name", u"ab{}cd", false, "ab"},
        TemplateCase{"name_of_1100_units", u"ab{" + repeat16(u'P', 1100) + u"}cd", false, "ab"},
        TemplateCase{"unterminated_placeholder", u"ab{TEMP", true, "ab"},
        TemplateCase{"brace_restarts_the_name", u"ab{X{PID}c", true, "ab7c", 4096,
                     [] { sys().environment[u"OMBRIX_ONEFILE_PARENT"] = u"7"; }},
        TemplateCase{"closing_brace_outside_is_literal", u"a}b", true, "a}b"},
        TemplateCase{"empty_template", u"", true, ""},
        TemplateCase{"capacity_3_fits_two_units", u"ab", true, "ab", 3},
        TemplateCase{"capacity_3_refuses_three_units", u"abc", false, "ab", 3},
        TemplateCase{"program_capacity_15", u"{PROGRAM}", true, "C:\\dir\\app.exe", 15},
        TemplateCase{"program_capacity_14", u"{PROGRAM}", false, "", 14},
        TemplateCase{"program_base_capacity_17", u"ab{PROGRAM_BASE}", true, "abC:\\dir\\app", 17},
        TemplateCase{"program_base_capacity_16_needs_the_whole_argument", u"ab{PROGRAM_BASE}",
                     false, "ab", 16},
        TemplateCase{"pid_not_fitting", u"abc{PID}", false, "abc", 5},
        TemplateCase{"random_not_fitting", u"{RANDOM}", false, "", 11},
        TemplateCase{"random_fitting", u"{RANDOM}", true, "IQHFT9HQGrI", 12}),
    [](const auto &info) { return std::string(info.param.name); });

class TargetTemplateTest : public FakeTest {};

TEST_F(TargetTemplateTest, PosixUsesTheSlash) {
  // Replaces the Windows fake from SetUp, and so precedes the identity and directory settings,
  // which must land in the new one.
  fake::reset(false);
  example_identity();
  sys().temp_directory = u"/tmp/";
  Outcome outcome = run_here([] {
    static char16_t buffer[4096];
    fake::note("template", target_directory_template());
    // Expands the launcher's own template, so the separator it chose and the trimming of "/tmp/"
    // are checked together.
    bool expanded = expand_path_template(buffer, target_directory_template(), 4096);
    fake::note("output", buffer);
    return expanded ? 1 : 0;
  });
  ASSERT_TRUE(outcome.returned(1)) << outcome;
  EXPECT_EQ(outcome.note("template"), "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}");
  EXPECT_EQ(outcome.note("output"), "/tmp/onefile_732_123456_IQHFT9HQGrI");
}

// Checks the template text alone; its expansion on Windows is covered by the target_directory
// rows.
TEST_F(TargetTemplateTest, WindowsUsesTheBackslash) {
  Outcome outcome = run_here([] {
    fake::note("template", target_directory_template());
    return 0;
  });
  EXPECT_EQ(outcome.note("template"), "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}");
}

}  // namespace
}  // namespace unit
