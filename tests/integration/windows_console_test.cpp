// Console control events on Windows, under Wine. The launcher gets a console from the driver
// ombrix_console_run.exe; Ctrl+C is delivered as Wine delivers it, a SIGINT to the Wine process,
// which runs the console control handlers on a thread of their own. (Wine 8 does not run the
// handlers for GenerateConsoleCtrlEvent, so the driver's ctrl-c mode is not used here.)
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

struct ConsoleCase {
  const char *name;
  bool to_application_too;  // Ctrl+C at a console reaches every process attached to it
  bool app_ignores;         // the application consumes the event: the launcher's grace runs out
  bool twice;               // a second Ctrl+C while the first one's grace period runs
  // The application ends by itself during the grace, with exit code 42: the launcher still ends
  // as the event demands, not with that code.
  bool app_returns = false;
};

void PrintTo(const ConsoleCase &param, std::ostream *out) { *out << param.name; }

std::string console_case_name(const testing::TestParamInfo<ConsoleCase> &info) {
  return info.param.name;
}

// The exit code of a plain program that leaves Ctrl+C to the system's default handling, run
// the same way as the launcher: what "ending as the event demands" means here.
uint32_t default_ctrl_c_ending(Workspace &workspace, std::string *problem) {
  std::string ready = workspace.path("default_ctrl.ready");
  std::string name = "default-ctrl-" + fs::path(workspace.root()).filename().string() + ".exe";
  Launch launch;
  launch.program = windows_tool("ombrix_default_ctrl.exe");
  launch.command_line = name + " " + quote_windows_argument(windows_path(ready));
  Running running = start_with_console(workspace, launch, "signal", ready, "ready");
  pid_t program = -1;
  if (wait_for_file_text(running.result_file, "waiting", 30000, running.pid))
    program = wait_for_process(name + " ");
  if (program > 0) kill(program, SIGINT);
  Outcome outcome = finish(running);
  if (program <= 0 || !outcome.exited)
    *problem = "no default ending measured: " + describe(outcome);
  return outcome.code;
}

class WindowsConsole : public testing::TestWithParam<ConsoleCase> {};

TEST_P(WindowsConsole, CtrlCEndsTheApplicationAndRemovesTheDirectory) {
  const ConsoleCase &param = GetParam();
  IT_REQUIRE(WINDOWS);
  Workspace workspace;
  // A copy of its own, so that its processes are told apart from those of parallel tests.
  std::string directory = workspace.path("app");
  fs::create_directory(directory);
  std::string executable = directory + "/basic.exe";
  fs::copy_file(app_path(WINDOWS, "basic"), executable);
  std::string marker = workspace.path("marker");
  std::string launcher_name = "launcher-" + fs::path(workspace.root()).filename().string() + ".exe";

  Launch launch;
  launch.program = executable;
  launch.command_line = launcher_name + " console";
  // Long enough for the event to come first; short enough to end within the launcher's grace.
  launch.env = {{"OMBRIX_FIXTURE_SLEEP_MS", param.app_returns ? "4000" : "120000"},
                {"OMBRIX_FIXTURE_MARKER", windows_path(marker)}};
  if (param.app_ignores) launch.env.emplace_back("OMBRIX_FIXTURE_IGNORE_SIGNALS", "1");
  if (param.app_returns) launch.env.emplace_back("OMBRIX_FIXTURE_EXIT", "42");
  std::string problem;
  uint32_t default_ending = default_ctrl_c_ending(workspace, &problem);
  ASSERT_EQ(problem, "");
  Running running = start_with_console(workspace, launch, "signal", marker, "running ");
  ASSERT_TRUE(wait_for_file_text(marker, "running ", 30000, running.pid))
      << describe(finish(running, 1));
  ASSERT_TRUE(wait_for_file_text(running.result_file, "waiting", 30000, running.pid))
      << describe(finish(running, 1));
  Report report(read_text(running.out_file));
  std::string target_directory = target_directory_of(WINDOWS, report);
  ASSERT_TRUE(fs::is_directory(target_directory)) << target_directory;

  pid_t launcher = wait_for_process(launcher_name + " ");
  pid_t application = wait_for_process(windows_path(executable) + " ");
  ASSERT_GT(launcher, 0) << "no Wine process for the launcher";
  ASSERT_GT(application, 0) << "no Wine process for the application";
  kill(launcher, SIGINT);
  if (param.to_application_too) kill(application, SIGINT);
  if (param.twice) {
    ASSERT_TRUE(wait_for_file_text(marker, "signal 1000", 30000, running.pid)) << read_text(marker);
    kill(launcher, SIGINT);
    kill(application, SIGINT);
  }
  if (param.app_ignores) {
    EXPECT_TRUE(wait_for_file_text(marker, "alive after signal", 30000, running.pid))
        << read_text(marker);
  }

  Outcome outcome = finish(running);
  std::string progress = read_text(marker);
  if (param.app_returns && progress.find("signal 1000") == std::string::npos)
    GTEST_SKIP() << "the application ended before the event reached it:\n" << progress;
  ASSERT_FALSE(outcome.timed_out) << describe(outcome);
  EXPECT_TRUE(outcome.exited) << describe(outcome);
  // The default handling's ending, never the application's exit code.
  EXPECT_EQ(outcome.code, default_ending) << describe(outcome);
  EXPECT_FALSE(fs::exists(target_directory)) << target_directory;
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
  if (!param.app_returns) {
    EXPECT_EQ(progress.find("returning"), std::string::npos) << "the application ran to its end:\n"
                                                             << progress;
  }
  if (param.app_ignores) {
    EXPECT_NE(progress.find("signal 1000"), std::string::npos) << progress;  // CTRL_C_EVENT
  }
  // Wine's process for the ended application goes away on its own time.
  for (int i = 0; i < 3000 && find_process(windows_path(executable) + " ") != -1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(find_process(windows_path(executable) + " "), -1) << "the application still runs";
}

INSTANTIATE_TEST_SUITE_P(
    Wine, WindowsConsole,
    testing::Values(ConsoleCase{"ctrl_c_to_the_console", true, false, false},
                    ConsoleCase{"ctrl_c_to_the_launcher_only", false, false, false},
                    ConsoleCase{"ctrl_c_ignored_by_the_application", true, true, false},
                    ConsoleCase{"second_ctrl_c_during_the_grace", true, true, true},
                    ConsoleCase{"application_returns_during_the_grace", true, true, false, true}),
    console_case_name);

// Ctrl+C in the middle of a long unpacking: the walk stops, the application never starts,
// nothing is printed, the directory goes and the launcher ends as the default handling ends it.
TEST(WindowsConsoleUnpacking, CtrlCDuringUnpackingStopsItWithoutAWord) {
  IT_REQUIRE(WINDOWS);
  Workspace workspace;
  std::string why;
  // Many seconds of unpacking under Wine.
  std::string program = pack_many_files(WINDOWS, workspace, 10000, &why);
  ASSERT_FALSE(program.empty()) << why;
  std::string problem;
  uint32_t default_ending = default_ctrl_c_ending(workspace, &problem);
  ASSERT_EQ(problem, "");
  std::string marker = workspace.path("marker");
  std::string launcher_name =
      "unpacking-" + fs::path(workspace.root()).filename().string() + ".exe";
  Launch launch;
  launch.program = program;
  launch.command_line = launcher_name + " unpack";
  launch.env = {{"OMBRIX_FIXTURE_MARKER", windows_path(marker)}};
  // The driver waits for a text that never comes, until the launcher has ended.
  Running running =
      start_with_console(workspace, launch, "signal", workspace.path("never"), "never");

  // Under way: the target directory holds its first files.
  std::string target_directory;
  for (int i = 0; i < 3000 && target_directory.empty(); ++i) {
    std::vector<std::string> names = workspace.run_directories();
    std::error_code error;
    if (names.size() == 1 && !fs::is_empty(workspace.temp() + "/" + names[0], error) && !error)
      target_directory = workspace.temp() + "/" + names[0];
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(target_directory.empty()) << describe(finish(running, 1));
  pid_t launcher = wait_for_process(launcher_name + " ");
  ASSERT_GT(launcher, 0) << "no Wine process for the launcher";
  kill(launcher, SIGINT);

  Outcome outcome = finish(running);
  ASSERT_FALSE(outcome.timed_out) << describe(outcome);
  EXPECT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, default_ending) << describe(outcome);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(read_text(marker), "") << "the application ran";
  EXPECT_FALSE(fs::exists(target_directory)) << target_directory;
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
}

}  // namespace
}  // namespace it
