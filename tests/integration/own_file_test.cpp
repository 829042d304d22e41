// The executable's own file: cut short before it starts, truncated while it unpacks, and where it
// lies (the POSIX root).
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "failing_file.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

uint64_t le64_at(const std::string &bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The embedded record of a packed executable, found by its magic (the last thing of its kind in
// the file) and checked against the file size it names: the offset of the record, and the size
// of the file up to the record's end. Zero when there is none.
struct RecordPlace {
  uint64_t offset = 0;
  uint64_t file_size = 0;
};

RecordPlace find_record(const std::string &executable) {
  RecordPlace place;
  size_t record = executable.rfind("OMBRIXR1");
  if (record == std::string::npos) return place;
  uint64_t payload_size = le64_at(executable, record + 8);
  uint64_t file_size = le64_at(executable, record + 216);
  if (file_size != record + 256 + payload_size) return place;
  place.offset = record;
  place.file_size = file_size;
  return place;
}

struct CutCase {
  const char *name;
  int percent;  // of the file's size; 0: in the stream's last kilobyte
};

class CutShort : public testing::TestWithParam<std::tuple<Target, CutCase>> {};

// A partial download or an interrupted copy: the launcher says so and creates nothing (Wine
// refuses most such files itself, before the launcher runs).
TEST_P(CutShort, EndsWithAClearMessageAndCreatesNothing) {
  const Target &target = std::get<0>(GetParam());
  const CutCase &cut = std::get<1>(GetParam());
  IT_REQUIRE(target);
  Workspace workspace;
  std::string whole = read_text(app_path(target, "tree"));
  RecordPlace record = find_record(whole);
  ASSERT_GT(record.file_size, 0u) << "no embedded record found";
  // Measured on what the launcher needs of its file: up to the record's end (what lies behind,
  // the section headers of a Linux image and the resources of a Windows one, is small in a
  // release build; the stream ends with the blob's zero byte and trailer, 9 bytes before it).
  uint64_t size =
      cut.percent != 0 ? record.file_size * cut.percent / 100 : record.file_size - 9 - 512;
  if (size < record.offset + 256)
    GTEST_SKIP() << "the cut lies in the launcher's own code (a large build of it), which the "
                    "system loads before the launcher runs";
  Launch launch;
  launch.program = workspace.path(target.windows() ? "cut.exe" : "cut");
  write_text(launch.program, whole.substr(0, size));
  fs::permissions(launch.program, fs::perms::owner_all);
  Outcome outcome = run(target, workspace, launch);
  // The system's loader refuses what it cannot map (Windows: ERROR_BAD_EXE_FORMAT).
  bool refused_by_the_system =
      target.windows() && outcome.detail.find("start_error=193") != std::string::npos;
  if (!refused_by_the_system) {
    ASSERT_TRUE(outcome.exited) << describe(outcome);
    std::string path = target.windows() ? windows_path(launch.program) : launch.program;
    EXPECT_EQ(outcome.code, 2u);
    EXPECT_EQ(outcome.err, "Error, the executable '" + path +
                               "' is incomplete; copy or download it again." + newline(target));
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_EQ(names_in(workspace.temp()), std::vector<std::string>()) << "created something";
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CutShort,
    testing::Combine(testing::Values(LINUX, WINDOWS),
                     testing::Values(CutCase{"at_10_percent", 10}, CutCase{"at_50_percent", 50},
                                     CutCase{"at_90_percent", 90}, CutCase{"at_99_percent", 99},
                                     CutCase{"in_the_streams_last_kilobyte", 0})),
    [](const testing::TestParamInfo<std::tuple<Target, CutCase>> &info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Waits until something is created in directory; false after timeout_ms.
bool wait_for_creation(int inotify, int timeout_ms) {
  pollfd ready = {inotify, POLLIN, 0};
  return poll(&ready, 1, timeout_ms) == 1;
}

class TruncatedWhileUnpacking : public testing::TestWithParam<Target> {};

// The executable is cut to half its size once its run directory exists. Both systems refuse to
// shorten a file that a process runs from (Linux: ETXTBSY), and the run goes on whole; where the
// file does shrink (Wine maps no image from it), the launcher's reads of it fail and the run
// ends as damaged data ends, never by a fault.
TEST_P(TruncatedWhileUnpacking, EndsInOrder) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string tag = "truncated" + std::to_string(getpid());
  Launch launch;
  launch.program = workspace.path(target.windows() ? "app.exe" : "app");
  fs::copy_file(app_path(target, "tree"), launch.program);
  if (target.windows()) launch.command_line = tag;
  int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(inotify, 0);
  ASSERT_GE(inotify_add_watch(inotify, workspace.temp().c_str(), IN_CREATE), 0);
  Running running = start(target, workspace, launch);
  pid_t launcher = launcher_process(target, running, tag);
  bool created = launcher != -1 && wait_for_creation(inotify, 60000);
  // Held while the file is cut, so that the unpacking has surely not got far.
  if (created) kill(launcher, SIGSTOP);
  close(inotify);
  if (!created) FAIL() << describe(finish(running));
  uintmax_t whole = fs::file_size(launch.program);
  int refused = truncate(launch.program.c_str(), static_cast<off_t>(whole / 2)) == 0 ? 0 : errno;
  kill(launcher, SIGCONT);
  Outcome outcome = finish(running);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  if (refused != 0) {
    EXPECT_EQ(fs::file_size(launch.program), whole);
    EXPECT_EQ(outcome.code, 0u) << describe(outcome);
    Report report(outcome.out);
    EXPECT_EQ(report.all("library_path").size(), 1u) << outcome.out;
    EXPECT_TRUE(removed_without_leftovers(target, workspace, report));
  } else {
    EXPECT_EQ(outcome.code, 2u) << describe(outcome);
    EXPECT_EQ(outcome.out, "Error, couldn't decode attached data." + newline(target));
    EXPECT_EQ(outcome.err, "");
  }
  RecordProperty("truncation", refused != 0 ? std::strerror(refused) : "done");
}

INSTANTIATE_TEST_SUITE_P(Targets, TruncatedWhileUnpacking, testing::Values(LINUX, WINDOWS),
                         target_name);

// A medium that fails under the walk: here a file system in user space that stops reading past
// the middle of the executable once its run directory exists (Linux refuses to shorten the file
// itself). The unpacking ends as damaged data ends, never by a fault, as reading through the
// mapping did (SIGBUS).
TEST(LinuxOwnFile, MediumThatFailsWhileItUnpacksEndsAsDamagedData) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string backing = workspace.path("backing");
  fs::copy_file(app_path(LINUX, "tree"), backing);
  std::string mount_point = workspace.path("medium");
  fs::create_directory(mount_point);
  FailingFile medium(backing, mount_point);
  if (!medium.mounted())
    GTEST_SKIP() << "no file system in user space here (" << std::strerror(errno) << ")";
  int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(inotify, 0);
  ASSERT_GE(inotify_add_watch(inotify, workspace.temp().c_str(), IN_CREATE), 0);
  Launch launch;
  launch.program = medium.path();
  without_leak_checking(&launch);
  Running running = start(LINUX, workspace, launch);
  bool created = wait_for_creation(inotify, 60000);
  // Held while the medium starts failing, so that the unpacking has surely not got far.
  if (created) kill(running.pid, SIGSTOP);
  close(inotify);
  if (!created) FAIL() << describe(finish(running));
  medium.fail_from(fs::file_size(backing) / 2);
  kill(running.pid, SIGCONT);
  Outcome outcome = finish(running);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 2u);
  EXPECT_EQ(outcome.out, "Error, couldn't decode attached data.\n");
  EXPECT_EQ(outcome.err, "");
}

// An executable in the root directory lies in "/": the application finds its neighbours there.
TEST(LinuxOwnFile, ExecutableInTheRootExportsTheRootAsItsDirectory) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string executable = "/ombrix-it-root-" + std::to_string(getpid());
  std::error_code error;
  fs::copy_file(app_path(LINUX, "basic"), executable, error);
  if (error) GTEST_SKIP() << "cannot write into / (" << error.message() << ")";
  Launch launch;
  launch.program = executable;
  Outcome outcome = run(LINUX, workspace, launch);
  fs::remove(executable);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  EXPECT_EQ(report.get("env.OMBRIX_ONEFILE_DIRECTORY"), "/");
  EXPECT_TRUE(removed_without_leftovers(LINUX, workspace, report));
}

}  // namespace
}  // namespace it
