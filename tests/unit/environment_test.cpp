// Environment access: reading a variable, widening names, and the export and removal patterns
// that reach the process environment and every loaded C runtime.
#include <algorithm>

#include "paths_env/environment.h"
#include "tests/unit/unit_support.h"

namespace unit {
namespace {

using Strings = std::vector<std::string>;

class EnvironmentTest : public FakeTest {};

// An unset variable and one set to an empty string are separate rows, so the flag says whether to
// set it and the value says to what.
struct ReadCase {
  const char *name;
  bool present;
  std::u16string value;
  bool found;
};

class ReadVariableTest : public EnvironmentTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadVariableTest, ReturnsTheWholeValueOrNothing) {
  const ReadCase &row = GetParam();
  // The absent row skips this, so the name has no entry in the fake environment at all.
  if (row.present) sys().environment[u"OMBRIX_ONEFILE_RANDOM"] = row.value;
  Outcome outcome = run_here([] {
    char16_t *value = get_env_copy(ENV_ONEFILE_RANDOM);
    // A null result is noted as a word of its own, so it cannot pass for an empty string.
    fake::note("value", value == nullptr ? "<null>" : fake::utf8(value));
    return 0;
  });
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  // The one-element list also proves that a single read is made, even for the value that is too
  // long.
  EXPECT_EQ(outcome.texts("read_environment_variable"), Strings{"OMBRIX_ONEFILE_RANDOM"});
  // Comparing with == keeps a value of 32767 characters out of the failure message.
  if (row.found)
    EXPECT_TRUE(outcome.note("value") == fake::utf8(row.value)) << "value differs";
  else
    EXPECT_EQ(outcome.note("value"), "<null>");
}

// The last two rows straddle the limit: 32767 units come back whole, one more gives null and not a
// shortened value.
INSTANTIATE_TEST_SUITE_P(
    Environment, ReadVariableTest,
    ::testing::Values(ReadCase{"absent", false, u"", false},
                      ReadCase{"empty_counts_as_absent", true, u"", false},
                      ReadCase{"one_unit", true, u"x", true},
                      ReadCase{"value_of_32767_units", true, repeat16(u'v', 32767), true},
                      ReadCase{"value_of_32768_units", true, repeat16(u'v', 32768), false}),
    [](const auto &info) { return std::string(info.param.name); });

struct AppendCase {
  const char *name;
  std::u16string initial;
  std::string text;
  // Counted in UTF-16 units and including the terminator.
  size_t capacity;
  bool fits;
  std::string result;  // also what stands in the buffer when it aborts
};

class AppendAsciiTest : public EnvironmentTest, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(AppendAsciiTest, AppendsWhileTheTextAndItsTerminatorFit) {
  const AppendCase &row = GetParam();
  // Static, so both lambdas reach it without a capture. It keeps its content between rows, which
  // is why the whole array is refilled below.
  static char16_t buffer[128];
  // A text that does not fit ends the process.
  auto run = row.fits ? run_here : run_isolated;
  // The second function also runs after an abort, so it can report what the buffer held at that
  // moment.
  Outcome outcome = run(
      [&row] {
        for (char16_t &unit : buffer) unit = 0xBEEF;
        std::copy(row.initial.begin(), row.initial.end(), buffer);
        // append_ascii is given no length, so the existing text has to be terminated for its end
        // to be found.
        buffer[row.initial.size()] = 0;
        append_ascii(buffer, row.text.c_str(), row.capacity);
        return 0;
      },
      [&row] {
        fake::note("buffer", buffer);
        bool beyond = false;
        // Units from the capacity on must still hold the fill value; with a capacity of 5 these
        // are units 5 to 127.
        for (size_t i = row.capacity; i < 128; ++i) beyond = beyond || buffer[i] != 0xBEEF;
        fake::note("written_beyond_capacity", beyond);
      });
  if (row.fits)
    EXPECT_TRUE(outcome.returned(0)) << outcome;
  else
    EXPECT_TRUE(outcome.aborted()) << outcome;
  // The note reads the buffer as a string, so the text must be terminated even when the append
  // aborts part way.
  EXPECT_EQ(outcome.note("buffer"), row.result);
  EXPECT_EQ(outcome.note("written_beyond_capacity"), "0");
}

// Existing text, new text and terminator must fit together: 2 + 2 + 1 fills 5, while 2 + 3 + 1
// needs 6 and aborts after "abcd". The last row has room to spare, so there the byte 0xC3 causes
// the abort.
INSTANTIATE_TEST_SUITE_P(
    Environment, AppendAsciiTest,
    ::testing::Values(
        AppendCase{"name_of_39_into_40", u"", repeat('N', 39), 40, true, repeat('N', 39)},
        AppendCase{"name_of_40_into_40", u"", repeat('N', 40), 40, false, repeat('N', 39)},
        AppendCase{"two_after_two_into_5", u"ab", "cd", 5, true, "abcd"},
        AppendCase{"three_after_two_into_5", u"ab", "cde", 5, false, "abcd"},
        AppendCase{"empty_text", u"ab", "", 3, true, "ab"},
        AppendCase{"no_room_for_any_unit", u"", "A", 1, false, ""},
        // Whatever the locale: only ASCII is widened.
        AppendCase{"byte_beyond_ascii", u"", "a\xC3\xA9", 8, false, "a"}),
    [](const auto &info) { return std::string(info.param.name); });

struct PatternCase {
  const char *name;
  std::vector<std::string> loaded;
};

class ExportPatternTest : public EnvironmentTest,
                          public ::testing::WithParamInterface<PatternCase> {};

// Export and removal happen in one run, so the exported state has to be noted between the two
// calls.
TEST_P(ExportPatternTest, ReachesTheProcessTheOwnRuntimeAndEveryLoadedRuntime) {
  for (const std::string &module : GetParam().loaded) sys().loaded_runtimes.insert(module);
  Outcome outcome = run_here(
      [] {
        export_env(ENV_ONEFILE_RANDOM, u"IQHFT9HQGrI");
        const auto &state = fake::sys();
        // Looking the name up first turns a failed export into a readable mismatch, where at()
        // would throw.
        fake::note("exported", state.environment.count(u"OMBRIX_ONEFILE_RANDOM")
                                   ? fake::utf8(state.environment.at(u"OMBRIX_ONEFILE_RANDOM"))
                                   : "<absent>");
        fake::note("own_exported", state.own_runtime.count(u"OMBRIX_ONEFILE_RANDOM")
                                       ? fake::utf8(state.own_runtime.at(u"OMBRIX_ONEFILE_RANDOM"))
                                       : "<absent>");
        for (const auto &runtime : state.runtime_environment)
          fake::note("exported_in_" + runtime.first,
                     fake::utf8(runtime.second.at(u"OMBRIX_ONEFILE_RANDOM")));
        remove_env(ENV_ONEFILE_RANDOM);
        return 0;
      },
      [] {
        // The size covers the runtime's whole environment, so anything else left there would show
        // too.
        for (const auto &runtime : fake::sys().runtime_environment)
          fake::note("left_in_" + runtime.first, static_cast<long long>(runtime.second.size()));
      });
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.note("exported"), "IQHFT9HQGrI");
  EXPECT_EQ(outcome.note("own_exported"), "IQHFT9HQGrI");
  // One call each: the platform reaches the process environment and every runtime's copy.
  EXPECT_EQ(outcome.texts("set_environment_variable"),
            (Strings{"OMBRIX_ONEFILE_RANDOM=IQHFT9HQGrI", "-OMBRIX_ONEFILE_RANDOM"}));
  // With no runtime loaded this loop is empty, and the checks on the process and the own runtime
  // carry the row.
  for (const std::string &module : GetParam().loaded) {
    EXPECT_EQ(outcome.note("exported_in_" + module), "IQHFT9HQGrI") << module;
    EXPECT_EQ(outcome.note("left_in_" + module), "0") << module;
  }
  // These maps hold the state at the end of the run, after the removal.
  EXPECT_EQ(outcome.environment.count("OMBRIX_ONEFILE_RANDOM"), 0u);
  EXPECT_EQ(outcome.own_runtime.count("OMBRIX_ONEFILE_RANDOM"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, ExportPatternTest,
    ::testing::Values(PatternCase{"no_runtime_loaded", {}},
                      PatternCase{"two_runtimes_loaded", {"msvcrt.dll", "msvcr120.dll"}},
                      PatternCase{"first_and_middle_loaded", {"msvcr90.dll", "ucrtbase.dll"}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace unit
