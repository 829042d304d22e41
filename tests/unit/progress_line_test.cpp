// The progress line of a console program's unpacking (platform/progress_line.h): when it
// appears, what it says, and that its erasure leaves nothing behind and nothing after.
#include <gtest/gtest.h>

#include <string>

#include "platform/progress_line.h"
#include "tests/fake/fake_platform.h"

namespace unit {
namespace {

std::string shown(const char16_t *text) { return text == nullptr ? "(nothing)" : fake::utf8(text); }

struct LineStep {
  uint64_t done;
  uint64_t at_ms;  // since the start
  const char *expected;
};

struct LineCase {
  const char *name;
  uint64_t total;
  const char16_t *path;
  std::vector<LineStep> steps;
};

class ProgressLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProgressLineTest, AppearsAfterTheDelayAndOnlyWhenThePercentageMoves) {
  const LineCase &row = GetParam();
  ProgressLine line;
  const uint64_t start = 1000000;
  start_progress_line(&line, row.total, row.path, start);
  for (const LineStep &step : row.steps) {
    SCOPED_TRACE(std::to_string(step.done) + " at " + std::to_string(step.at_ms) + " ms");
    EXPECT_EQ(shown(progress_line_text(&line, step.done, start + step.at_ms)), step.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Progress, ProgressLineTest,
    ::testing::Values(
        LineCase{"megabytes_after_the_delay",
                 130000000,
                 u"/opt/app/viewer",
                 {{1000000, 0, "(nothing)"},
                  {50000000, PROGRESS_DELAY_MS - 1, "(nothing)"},
                  {55000000, PROGRESS_DELAY_MS, "\rUnpacking viewer: 42 % (55 of 130 MB)"},
                  {55500000, 600, "(nothing)"},
                  {130000000, 900, "\rUnpacking viewer: 100 % (130 of 130 MB)"}}},
        LineCase{"kilobytes_below_ten_megabytes_and_windows_paths",
                 2500000,
                 u"C:\\Apps\\viewer.exe",
                 {{250000, 800, "\rUnpacking viewer.exe: 10 % (250 of 2500 kB)"}}},
        LineCase{"a_long_name_is_cut",
                 10,
                 u"/x/abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH",
                 {{5, 700,
                   "\rUnpacking abcdefghijklmnopqrstuvwxyz0123456789ABCD...: 50 % (0 of 0 kB)"}}},
        LineCase{"an_empty_payload_is_complete",
                 0,
                 u"app",
                 {{0, 500, "\rUnpacking app: 100 % (0 of 0 kB)"}}},
        LineCase{"done_past_the_total_counts_as_the_total",
                 1000,
                 u"app",
                 {{5000, 500, "\rUnpacking app: 100 % (1 of 1 kB)"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// The erasure blanks every column the longest line used, and nothing appears after it.
TEST(ProgressLine, ErasureBlanksTheLineAndEndsIt) {
  ProgressLine line;
  start_progress_line(&line, 100, u"app", 0);
  EXPECT_EQ(shown(progress_line_erasure(&line)), "(nothing)") << "nothing shown, nothing erased";

  start_progress_line(&line, 100, u"app", 0);
  std::string text = shown(progress_line_text(&line, 100, 500));
  ASSERT_EQ(text, "\rUnpacking app: 100 % (0 of 0 kB)");
  EXPECT_EQ(shown(progress_line_erasure(&line)), "\r" + std::string(text.size() - 1, ' ') + "\r");
  EXPECT_EQ(shown(progress_line_text(&line, 50, 5000)), "(nothing)");
  EXPECT_EQ(shown(progress_line_erasure(&line)), "(nothing)");
}

}  // namespace
}  // namespace unit
