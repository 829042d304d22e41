// Command lines on Windows: the launcher's quoting rules against both parsers of a Windows
// program, and raw command lines of our own making through the real launcher.
#include <filesystem>

#include "argument_cases.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

// Quoted by the launcher's rules, the arguments split back unchanged with CommandLineToArgvW and
// in the C runtime's argv of a child.
TEST(WindowsQuoting, LauncherRulesRoundTripThroughBothParsers) {
  IT_REQUIRE(WINDOWS);
  Workspace workspace;
  std::string lines;
  for (const std::string &argument : HARD_ARGUMENTS) lines += escape_for_driver(argument) + "\n";
  lines += "lone \\uD800 surrogate\n";
  lines += "\\\\\\\\\\\\\n";  // three backslashes alone
  std::string arguments_file = workspace.path("arguments.txt");
  write_text(arguments_file, lines);
  std::string result = workspace.path("quote_check.txt");
  Outcome outcome = run_wine(workspace, {windows_tool("ombrix_quote_check.exe"),
                                         windows_path(result), windows_path(arguments_file)});
  EXPECT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  std::string report = read_text(result);
  EXPECT_NE(report.find("\nok\n"), std::string::npos) << report;
}

// Command lines as other programs write them: the application receives what the system's split
// of the launcher's command line gives, empty arguments excepted. Groups of tails, so that the
// Wine runs of the groups go in parallel.
struct RawCommandLines {
  const char *name;
  std::vector<std::string> tails;
};

std::string raw_command_lines_name(const testing::TestParamInfo<RawCommandLines> &info) {
  return info.param.name;
}

class WindowsRawCommandLines : public testing::TestWithParam<RawCommandLines> {};

TEST_P(WindowsRawCommandLines, ReachTheApplicationAsTheSystemSplitsThem) {
  IT_REQUIRE(WINDOWS);
  const std::vector<std::string> &tails = GetParam().tails;
  Workspace workspace;
  std::string executable = app_path(WINDOWS, "basic");
  std::vector<std::string> command_lines;
  std::string lines;
  for (const std::string &tail : tails) {
    command_lines.push_back("basic.exe " + tail);
    lines += escape_for_driver(command_lines.back()) + "\n";
  }
  std::string lines_file = workspace.path("command_lines.txt");
  write_text(lines_file, lines);
  std::string split_file = workspace.path("split.txt");
  Outcome split_outcome = run_wine(workspace, {windows_tool("ombrix_quote_check.exe"), "--split",
                                               windows_path(split_file), windows_path(lines_file)});
  ASSERT_TRUE(split_outcome.exited && split_outcome.code == 0) << describe(split_outcome);
  Report split(read_text(split_file));

  for (size_t n = 0; n < command_lines.size(); ++n) {
    SCOPED_TRACE("command line: " + command_lines[n]);
    std::vector<std::string> expected = split.all(std::to_string(n));
    ASSERT_FALSE(expected.empty());
    expected.erase(expected.begin());
    std::vector<std::string> kept;
    for (const std::string &argument : expected)
      if (!argument.empty()) kept.push_back(argument);
    Launch launch;
    launch.program = executable;
    launch.command_line = command_lines[n];
    Outcome outcome = run(WINDOWS, workspace, launch);
    ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
    Report report(outcome.out);
    std::vector<std::string> received;
    for (size_t i = 1; report.has("argv[" + std::to_string(i) + "]"); ++i)
      received.push_back(report.get("argv[" + std::to_string(i) + "]"));
    EXPECT_EQ(received, kept);
    EXPECT_EQ(report.get("argv[0]"), windows_path(executable));
    EXPECT_EQ(report.get("env.OMBRIX_ORIGINAL_ARGV0"), "basic.exe");
    EXPECT_TRUE(removed_without_leftovers(WINDOWS, workspace, report));
  }
}

INSTANTIATE_TEST_SUITE_P(
    WindowsQuoting, WindowsRawCommandLines,
    testing::Values(
        RawCommandLines{"quotes_inside_words",
                        {"a\"b c\"d e", "\"a b\"c", "a\"\"b", "\"a\"\"b\"", "ends with quote\""}},
        RawCommandLines{
            "unterminated_and_doubled_quotes",
            {"\"unterminated quote", "\"\"", "\"\" x \"\"", "\"\"\"", "a\"\"\"b\"\"\"c"}},
        RawCommandLines{"backslashes",
                        {"\\\\\"x y\"", "a\\\\\\\\\"b c\"", "x\\\\", "\"x\\\\\"",
                         "\"\\\\\\\\server\\\\share\\\\\"", "\\\"", "\\\\\\\"b", "\"a\\\\\\\"b\""}},
        RawCommandLines{"spaces_tabs_and_non_ascii",
                        {"   lots   of   spaces   ", "tab\there\t",
                         "\xc3\xbcn\xc3\xaf \"c\xc3\xb8"
                         "d\xc3\xa9\""}}),
    raw_command_lines_name);

// The hosting instance's command line is the executable's full path, a space and the arguments.
// The launcher's own command line can be shorter (argument 0 typed short), so the rebuilt one can
// exceed what the system carries. Up to the limit the argument arrives whole; at the limit it
// arrives whole or the launch is refused with a message, never cut short; beyond it the launcher
// refuses with its message.
TEST(WindowsQuoting, ChildCommandLineAtItsLimit) {
  IT_REQUIRE(WINDOWS);
  std::string executable = app_path(WINDOWS, "basic");
  size_t full_length = windows_path(executable).size() + 1;  // argument 0 and the space
  for (size_t total : {32766u, 32767u, 32768u}) {
    SCOPED_TRACE("child command line of " + std::to_string(total) + " units");
    Workspace workspace;
    std::string argument(total - full_length, 'a');
    Launch launch;
    launch.program = executable;
    launch.command_line = "x " + argument;
    Outcome outcome = run(WINDOWS, workspace, launch);
    ASSERT_TRUE(outcome.exited) << describe(outcome).substr(0, 2000);
    if (outcome.code == 0) {
      EXPECT_LT(total, 32768u);
      Report report(outcome.out);
      EXPECT_EQ(report.get("argv[1]").size(), argument.size()) << "the argument was cut short";
      EXPECT_TRUE(removed_without_leftovers(WINDOWS, workspace, report));
      continue;
    }
    EXPECT_GE(total, 32767u) << describe(outcome).substr(0, 2000);
    EXPECT_EQ(outcome.code, 2u);
    if (total > 32767) {
      EXPECT_EQ(outcome.out, "Error, couldn't launch child: the command line is too long.\r\n");
      EXPECT_EQ(outcome.err, "");
    }
    // Like every failure, it removes the unpacked directory before it ends.
    EXPECT_TRUE(workspace.leftovers().empty()) << workspace.leftovers()[0];
  }
}

}  // namespace
}  // namespace it
