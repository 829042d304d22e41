// Progress while unpacking (--progress), end to end. Linux: the line on a standard error that is
// a terminal (a pseudo-terminal made by script(1)), erased before the application prints, and
// nothing on one that is a file or without the option. The unpacking of many small files is made
// to last through a preloaded slow disk (hold_writes.c), which the test lets go once it has seen
// what it waits for. Windows: a console program's line on the console Wine gives a program
// started on a terminal; under Wine on a virtual X display of the test's own (Xvfb): the
// window while a payload of many files unpacks, gone once the application runs, none without the
// option, and closing it ends the run as Ctrl+C does; the driver ombrix_progress_window.exe
// watches, and its picture of the window stays in the build tree for a person to look at.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <iostream>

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
  // It packs its own executable with the build's packer: applications from elsewhere (the
  // sanitizer trees') would not be under test.
  if (applications_from_elsewhere()) GTEST_SKIP() << "applications packed elsewhere";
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
    EXPECT_TRUE(wait_for_file_text(running.out_file, "Unpacking many_files: ", 60000, running.pid))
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

// A Windows console program started on a terminal has a console under Wine: the line goes
// there, and the application's output comes after it, not into it.
TEST(WindowsProgressLine, OnTheConsoleBeforeTheApplication) {
  IT_REQUIRE(WINDOWS);
  const std::string script = find_program("script");
  if (script.empty()) GTEST_SKIP() << "script(1) is missing";
  Workspace workspace;
  std::string why;
  // Seconds of unpacking under Wine.
  std::string program =
      pack_many_files(WINDOWS, workspace, 3000, &why, {"--progress", "--console"});
  ASSERT_FALSE(program.empty()) << why;
  Launch launch;
  launch.program = script;
  launch.argv0 = "script";
  launch.args = {"-qfec", quote_shell(wine_program()) + " " + quote_shell(program) + " argument",
                 "/dev/null"};
  launch.env = {{"SHELL", "/bin/sh"}, {"WINEPREFIX", wine_prefix()}, {"WINEDEBUG", "-all"}};
  Outcome outcome = run(LINUX, workspace, launch);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 0u) << describe(outcome);
  // The console's own escape sequences left out.
  std::string text;
  for (size_t i = 0; i < outcome.out.size(); ++i) {
    if (outcome.out[i] != '\x1b') {
      text += outcome.out[i];
      continue;
    }
    if (i + 1 < outcome.out.size() && outcome.out[i + 1] == '[') i += 2;
    while (i < outcome.out.size() && !std::isalpha(static_cast<unsigned char>(outcome.out[i]))) ++i;
  }
  const size_t line = text.find("Unpacking many_files.exe: ");
  const size_t application = text.find("argc=2");
  ASSERT_NE(line, std::string::npos) << testing::PrintToString(text);
  ASSERT_NE(application, std::string::npos) << testing::PrintToString(text);
  EXPECT_LT(line, application);
  EXPECT_EQ(text.find("Unpacking", application), std::string::npos) << text;
  // Removed at the end as ever: the directory the application was given is gone.
  Report report(text.substr(application));
  std::string directory = target_directory_of(WINDOWS, report);
  EXPECT_FALSE(directory.empty()) << text;
  EXPECT_FALSE(fs::exists(directory)) << directory;
}

// ---- Windows: the progress window -----------------------------------------------------------------

// A virtual X display for the time of one test: Xvfb picks a free number and tells it once it
// accepts connections.
class VirtualDisplay {
public:
  VirtualDisplay() {
    const std::string xvfb = find_program("Xvfb");
    if (xvfb.empty()) {
      problem_ = "Xvfb is missing; scripts/setup.sh installs it";
      return;
    }
    int ready[2];
    if (pipe(ready) != 0) {
      problem_ = "no pipe";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(ready[1]);
      execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
            "-nolisten", "tcp", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    std::string number;
    char unit = 0;
    while (read(ready[0], &unit, 1) == 1 && unit != '\n') number += unit;
    close(ready[0]);
    if (number.empty())
      problem_ = "Xvfb did not start";
    else
      name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  VirtualDisplay(const VirtualDisplay &) = delete;
  VirtualDisplay &operator=(const VirtualDisplay &) = delete;
  const std::string &name() const { return name_; }
  const std::string &problem() const { return problem_; }

private:
  pid_t pid_ = -1;
  std::string name_, problem_;
};

struct WindowCase {
  const char *name;
  bool progress;
  const char *mode;  // the driver's: "watch" or "close"
};

void PrintTo(const WindowCase &row, std::ostream *out) { *out << row.name; }

class WindowsProgressWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(WindowsProgressWindow, WhileUnpackingWithoutTheFocusAndClosingActsAsCtrlC) {
  const WindowCase &row = GetParam();
  IT_REQUIRE(WINDOWS);
  VirtualDisplay display;
  if (!display.problem().empty()) GTEST_SKIP() << display.problem();
  Workspace workspace;
  std::string why;
  std::vector<std::string> options = {"--version-info", "ProductName=Ombrix Progress Test"};
  if (row.progress) options.push_back("--progress");
  // Seconds of unpacking under Wine.
  std::string program = pack_many_files(WINDOWS, workspace, 3000, &why, options);
  ASSERT_FALSE(program.empty()) << why;
  const std::string result = workspace.path("window.result");
  const std::string marker = workspace.path("marker");
  const std::string picture =
      std::string(OMBRIX_IT_OUTPUT_DIR) + "/progress-window-" + row.name + ".bmp";
  fs::remove(picture);
  const std::string temp = windows_path(workspace.temp());
  // A desktop of its own in a window on the display: the Wine server's default desktop may have
  // been made without one by the suite's other runs.
  const std::string desktop =
      "/desktop=ombrix-" + fs::path(workspace.root()).filename().string() + ",640x480";
  Running running =
      start_wine(workspace,
                 {"explorer", desktop, windows_tool("ombrix_progress_window.exe"),
                  windows_path(result), row.mode, windows_path(picture), windows_path(marker),
                  "--env", "TEMP=" + temp, "--env", "TMP=" + temp, "--env",
                  "OMBRIX_FIXTURE_MARKER=" + windows_path(marker), "--app", windows_path(program)},
                 {{"DISPLAY", display.name()}}, result);
  ASSERT_TRUE(wait_for_file_text(result, "done\n", 120000, running.pid)) << read_text(result);
  Outcome outcome = finish(running);
  const std::string seen = read_text(result);
  EXPECT_NE(seen.find("holder_foreground=1\n"), std::string::npos) << seen;
  if (!row.progress) {
    EXPECT_NE(seen.find("window_seen=0\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("exit_code=0\n"), std::string::npos) << seen;
    EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
    return;
  }
  // Seen while the payload unpacked, titled with the product's name, shown without taking the
  // focus from the window that had it.
  EXPECT_NE(seen.find("window_seen=1\ntitle=Ombrix Progress Test\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("visible=1\nkept_focus=1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("bar_moved=1\n"), std::string::npos) << seen;
  EXPECT_TRUE(fs::exists(picture)) << picture;
  std::cout << "picture of the progress window: " << picture << std::endl;
  if (std::string(row.mode) == "watch") {
    EXPECT_NE(seen.find("window_when_running=0\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("exit_code=0\n"), std::string::npos) << seen;
  } else {
    // As Ctrl+C during the unpacking: the application never starts, nothing is left, and the
    // run ends as the default handling ends it (STATUS_CONTROL_C_EXIT).
    EXPECT_NE(seen.find("exit_code=3221225786\n"), std::string::npos) << seen;
    EXPECT_EQ(read_text(marker), "") << "the application ran";
    EXPECT_TRUE(eventually([&] { return workspace.leftovers().empty(); }))
        << testing::PrintToString(workspace.leftovers());
  }
  (void)outcome;
}

INSTANTIATE_TEST_SUITE_P(Wine, WindowsProgressWindow,
                         testing::Values(WindowCase{"shown", true, "watch"},
                                         WindowCase{"closed", true, "close"},
                                         WindowCase{"without_the_option", false, "watch"}),
                         [](const testing::TestParamInfo<WindowCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace it
