// The harness's wait for a marker's text: it ends as soon as the process that would write the
// text has ended without it, so that a run that failed early fails its test at once instead of
// after the whole time limit, and it still sees text written just before that end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "harness.h"

namespace it {
namespace {

struct WaitCase {
  const char *name;
  const char *written;  // by the process, before it ends or waits to be ended
  bool keeps_running;
  bool found;
  const char *failure_says;
};

void PrintTo(const WaitCase &c, std::ostream *out) { *out << c.name; }

// A process that writes text into path and then ends, or waits to be ended.
pid_t start_writer(const std::string &path, const char *text, bool keeps_running) {
  pid_t child = fork();
  if (child != 0) return child;
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file >= 0 && write(file, text, std::strlen(text)) < 0) _exit(3);
  close(file);
  if (keeps_running)
    for (;;) pause();
  _exit(0);
}

class WaitForFileText : public testing::TestWithParam<WaitCase> {};

// Ten minutes of time limit: a wait that went on after the end would outlast the test's own.
TEST_P(WaitForFileText, EndsWithTheWriterAndSeesWhatItWroteLast) {
  const WaitCase &c = GetParam();
  Workspace workspace;
  std::string marker = workspace.path("marker");
  pid_t writer = start_writer(marker, c.written, c.keeps_running);
  ASSERT_GT(writer, 0);
  testing::AssertionResult result = wait_for_file_text(marker, "running ", 600000, writer);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(static_cast<bool>(result), c.found) << result.message();
  if (!c.found) {
    EXPECT_NE(std::string(result.message()).find(c.failure_says), std::string::npos)
        << result.message();
    EXPECT_NE(std::string(result.message()).find(marker), std::string::npos) << result.message();
    EXPECT_NE(std::string(result.message()).find("\"running \""), std::string::npos)
        << result.message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Harness, WaitForFileText,
    testing::Values(WaitCase{"written_just_before_the_end", "running 1\n", false, true, ""},
                    WaitCase{"written_while_it_runs", "running 1\n", true, true, ""},
                    WaitCase{"ended_without_it", "starting\n", false, false,
                             "ended without writing it; the file holds \"starting\n\""}),
    [](const testing::TestParamInfo<WaitCase> &info) { return std::string(info.param.name); });

// Without a process to watch, only the time limit ends the wait.
TEST(WaitForFileTextAlone, GivesUpAtTheTimeLimit) {
  Workspace workspace;
  std::string marker = workspace.path("marker");
  write_text(marker, "starting\n");
  testing::AssertionResult result = wait_for_file_text(marker, "running ", 50, NO_PROCESS);
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("not there within 50 ms"), std::string::npos)
      << result.message();
}

}  // namespace
}  // namespace it
