// Shared pieces of the unit tests: the fixture that resets the fake, and the messages the
// launcher prints.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "paths_env/self_path.h"
#include "tests/fake/blob_builder.h"
#include "tests/fake/fake_platform.h"
#include "tests/fake/isolation.h"
#include "tests/fake/test_run.h"

namespace unit {

using fake::Blob;
using fake::Outcome;
using fake::run_here;
using fake::run_isolated;
using fake::sys;
using fake::test_run;

constexpr const char *HEADER_MESSAGE = "Error, couldn't find attached data header.\n";
constexpr const char *DECODE_MESSAGE = "Error, couldn't decode attached data.\n";
constexpr const char *TARGET_TEMPLATE_MESSAGE_WINDOWS =
    "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\n";

// The values the process keeps once computed, forgotten so that each scenario computes them
// from its own fake.
inline void reset_process_state() {
  fake::reset_test_run();
  reset_self_paths();
}

// Every test starts from a fresh fake acting as Windows; POSIX tests call fake::reset(false).
class FakeTest : public ::testing::Test {
protected:
  void SetUp() override {
    fake::reset(true);
    reset_process_state();
  }
  void TearDown() override { reset_process_state(); }
};

inline std::string repeat(char unit, size_t count) { return std::string(count, unit); }
inline std::u16string repeat16(char16_t unit, size_t count) { return std::u16string(count, unit); }

// The paths in the simulated file system that lie below directory.
inline std::vector<std::string> paths_below(const Outcome &outcome, const std::string &directory) {
  std::vector<std::string> paths;
  for (const auto &item : outcome.files)
    if (item.first.compare(0, directory.size(), directory) == 0 && item.first != directory)
      paths.push_back(item.first);
  return paths;
}

// Position of the first call of op at or after start (calls.size() when none).
inline size_t index_of(const Outcome &outcome, const std::string &op, size_t start = 0,
                       const std::string &text = "\x01any") {
  for (size_t i = start; i < outcome.calls.size(); ++i)
    if (outcome.calls[i].op == op && (text == "\x01any" || outcome.calls[i].text == text)) return i;
  return outcome.calls.size();
}

// A console event ended the run: once the removal of target began, nothing was made or written
// any more, and target is gone.
inline void expect_nothing_written_after_the_removal(const Outcome &outcome,
                                                     const std::string &target) {
  ASSERT_TRUE(outcome.ended_by_console_event()) << outcome;
  size_t event = index_of(outcome, "console_event");
  ASSERT_LT(event, outcome.calls.size()) << outcome;
  size_t removal = std::min({index_of(outcome, "open_directory_listing", event),
                             index_of(outcome, "delete_file", event),
                             index_of(outcome, "remove_directory", event)});
  ASSERT_LT(removal, outcome.calls.size()) << outcome;
  for (size_t i = removal; i < outcome.calls.size(); ++i)
    for (const char *op : {"open_file_for_writing", "write_file", "create_directory"})
      EXPECT_NE(outcome.calls[i].op, op) << "after the removal began: " << outcome.calls[i].text;
  EXPECT_FALSE(outcome.has(target)) << outcome;
}

namespace {

// Parameter rows print as their names in test reports.
template <typename Row, typename = decltype(std::declval<const Row &>().name)>
std::ostream &operator<<(std::ostream &stream, const Row &row) {
  return stream << row.name;
}

}  // namespace
}  // namespace unit
