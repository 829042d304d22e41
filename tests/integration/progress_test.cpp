// Progress while unpacking (--progress), end to end. Linux: the line on a standard error that is
// a terminal (a pseudo-terminal made by script(1)), erased before the application prints, and
// nothing on one that is a file or without the option. The unpacking of many small files is made
// to last through a preloaded slow disk (hold_writes.c), which the test lets go once it has seen
// what it waits for.
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

std::string find_program(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string directories = path == nullptr ? "/usr/bin:/bin" : path;
  size_t start = 0;
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string candidate = directories.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::string quote_shell(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct LineCase {
  const char *name;
  bool progress;  // packed with --progress
  bool terminal;  // standard error is a terminal
};

void PrintTo(const LineCase &row, std::ostream *out) { *out << row.name; }

class LinuxProgressLine : public testing::TestWithParam<LineCase> {};

TEST_P(LinuxProgressLine, OnlyOnATerminalAndErasedBeforeTheApplicationPrints) {
  const LineCase &row = GetParam();
  IT_REQUIRE(LINUX);
  const std::string script = find_program("script");
  if (row.terminal && script.empty()) GTEST_SKIP() << "script(1) is missing";
  Workspace workspace;
  std::string why;
  std::vector<std::string> options;
  if (row.progress) options.push_back("--progress");
  std::string program = pack_many_files(LINUX, workspace, 1000, &why, options);
  ASSERT_FALSE(program.empty()) << why;
  const std::string release = workspace.path("release");

  Launch launch;
  // Where a line is awaited, the disk is slow until the line has been seen (a minute at most);
  // elsewhere for a second, twice the time after which a line would appear.
  const bool line_expected = row.progress && row.terminal;
  launch.env = {{"OMBRIX_HOLD_RELEASE", release},
                {"OMBRIX_HOLD_MS", line_expected ? "60000" : "1000"}};
  if (row.terminal) {
    launch.program = script;
    launch.argv0 = "script";
    std::string command = "env LD_PRELOAD=" + quote_shell(OMBRIX_IT_HOLD_WRITES) + " " +
                          quote_shell(program) + " argument";
    launch.args = {"-qfec", command, "/dev/null"};
    launch.env.emplace_back("SHELL", "/bin/sh");
  } else {
    launch.program = program;
    launch.args = {"argument"};
    launch.env.emplace_back("LD_PRELOAD", OMBRIX_IT_HOLD_WRITES);
  }
  Running running = start(LINUX, workspace, launch);
  if (line_expected) {
    EXPECT_TRUE(wait_for_file_text(running.out_file, "Unpacking many_files: ", 60000))
        << read_text(running.out_file);
    write_text(release, "");
  }
  Outcome outcome = finish(running);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 0u) << describe(outcome);
  // On the terminal both streams arrive as one, with the terminal's line ends.
  const std::string &shown = outcome.out;
  const size_t application = shown.find("argc=2");
  ASSERT_NE(application, std::string::npos) << shown;
  if (!line_expected) {
    EXPECT_EQ(shown.find("Unpacking"), std::string::npos) << shown;
    EXPECT_EQ(shown.rfind("argc=2", 0), 0u) << "nothing in front of the application's output";
    EXPECT_EQ(outcome.err, "");
  } else {
    // Lines rewritten in place, the last one blanked out, then the application.
    const std::string before = shown.substr(0, application);
    EXPECT_TRUE(std::regex_search(
        before, std::regex("^(\\rUnpacking many_files: [0-9]+ % \\([0-9]+ of [0-9]+ kB\\) *)+"
                           "\\r +\\r$")))
        << testing::PrintToString(before);
    EXPECT_EQ(shown.find("Unpacking", application), std::string::npos) << shown;
  }
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Progress, LinuxProgressLine,
                         testing::Values(LineCase{"on_a_terminal", true, true},
                                         LineCase{"standard_error_a_file", true, false},
                                         LineCase{"without_the_option", false, true}),
                         [](const testing::TestParamInfo<LineCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace it
