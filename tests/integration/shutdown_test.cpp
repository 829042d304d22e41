// Termination requests on Linux, links inside the target directory, and removal that has to wait.
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

// Waits (bounded) for a process that was killed to be gone.
bool eventually_gone(pid_t pid) {
  return eventually([pid] { return process_gone(pid); });
}

struct SignalCase {
  const char *name;
  int signal;
  bool to_group;     // as a terminal delivers Ctrl+C: to the launcher and the application
  bool app_ignores;  // the application ignores it: the launcher's grace period runs out
};

std::string signal_case_name(const testing::TestParamInfo<SignalCase> &info) {
  return info.param.name;
}

class Signals : public testing::TestWithParam<SignalCase> {};

TEST_P(Signals, EndTheApplicationRemoveTheDirectoryAndEndTheLauncher) {
  const SignalCase &param = GetParam();
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string marker = workspace.path("marker");
  Launch launch;
  launch.program = app_path(LINUX, "basic");
  launch.env = {{"OMBRIX_FIXTURE_SLEEP_MS", "120000"}, {"OMBRIX_FIXTURE_MARKER", marker}};
  if (param.app_ignores) launch.env.emplace_back("OMBRIX_FIXTURE_IGNORE_SIGNALS", "1");
  Running running = start(LINUX, workspace, launch);
  ASSERT_TRUE(wait_for_file_text(marker, "running ", 30000, running.pid))
      << describe(finish(running, 1));
  pid_t app = pid_in_marker(marker);
  Report report(read_text(running.out_file));
  std::string target_directory = target_directory_of(LINUX, report);
  ASSERT_TRUE(fs::is_directory(target_directory)) << target_directory;

  kill(param.to_group ? -running.pid : running.pid, param.signal);
  if (param.app_ignores) {
    // The application had its chance: it saw the request and went on running for a while.
    EXPECT_TRUE(wait_for_file_text(marker, "alive after signal", 30000, running.pid))
        << read_text(marker);
  }
  Outcome outcome = finish(running);
  ASSERT_FALSE(outcome.timed_out) << describe(outcome);
  EXPECT_EQ(outcome.signal, param.signal) << describe(outcome);
  EXPECT_FALSE(fs::exists(target_directory)) << target_directory;
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
  EXPECT_TRUE(eventually_gone(app)) << "application process " << app << " still runs";
  std::string progress = read_text(marker);
  EXPECT_EQ(progress.find("returning"), std::string::npos) << "the application ran to its end:\n"
                                                           << progress;
  if (param.app_ignores) {
    EXPECT_NE(progress.find("signal " + std::to_string(param.signal)), std::string::npos)
        << progress;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Linux, Signals,
    testing::Values(SignalCase{"sigterm_forwarded", SIGTERM, false, false},
                    SignalCase{"sighup_forwarded", SIGHUP, false, false},
                    SignalCase{"sigint_to_the_group", SIGINT, true, false},
                    SignalCase{"sigint_to_the_launcher_only", SIGINT, false, false},
                    SignalCase{"sigterm_ignored_by_the_application", SIGTERM, false, true},
                    SignalCase{"sighup_ignored_by_the_application", SIGHUP, false, true},
                    SignalCase{"sigint_to_the_group_ignored", SIGINT, true, true}),
    signal_case_name);

// A second request while the first one's grace period runs neither cuts it short nor leaves the
// application running.
TEST(LinuxShutdown, SecondRequestDuringTheGracePeriod) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string marker = workspace.path("marker");
  Launch launch;
  launch.program = app_path(LINUX, "basic");
  launch.env = {{"OMBRIX_FIXTURE_SLEEP_MS", "120000"},
                {"OMBRIX_FIXTURE_MARKER", marker},
                {"OMBRIX_FIXTURE_IGNORE_SIGNALS", "1"}};
  Running running = start(LINUX, workspace, launch);
  ASSERT_TRUE(wait_for_file_text(marker, "running ", 30000, running.pid))
      << describe(finish(running, 1));
  pid_t app = pid_in_marker(marker);
  std::string target_directory = target_directory_of(LINUX, Report(read_text(running.out_file)));
  kill(running.pid, SIGTERM);
  ASSERT_TRUE(wait_for_file_text(marker, "signal 15", 30000, running.pid)) << read_text(marker);
  kill(running.pid, SIGINT);
  EXPECT_TRUE(wait_for_file_text(marker, "alive after signal", 30000, running.pid))
      << read_text(marker);
  Outcome outcome = finish(running);
  ASSERT_FALSE(outcome.timed_out) << describe(outcome);
  EXPECT_TRUE(outcome.signal == SIGTERM || outcome.signal == SIGINT) << describe(outcome);
  EXPECT_TRUE(eventually_gone(app)) << "application process " << app << " still runs";
  EXPECT_FALSE(fs::exists(target_directory)) << target_directory;
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
}

// A signal while the payload is being unpacked: what was unpacked is removed, nothing runs.
TEST(LinuxShutdown, SignalDuringUnpackingRemovesWhatWasUnpacked) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string marker = workspace.path("marker");
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, workspace.temp().c_str(), IN_CREATE), 0);
  Launch launch;
  launch.program = app_path(LINUX, "large");
  launch.env = {{"OMBRIX_FIXTURE_MARKER", marker}};
  Running running = start(LINUX, workspace, launch);

  // Stopped as soon as the target directory appears, so that the unpacking is surely under way.
  bool created = !wait_for_created_directory(watch, 30000).empty();
  if (created) kill(running.pid, SIGSTOP);
  close(watch);
  if (!created) FAIL() << describe(finish(running));
  std::vector<std::string> created_names = workspace.run_directories();
  ASSERT_EQ(created_names.size(), 1u);
  std::string target_directory = workspace.temp() + "/" + created_names[0];
  size_t files = 0;
  for (const auto &entry : fs::recursive_directory_iterator(target_directory))
    if (entry.is_regular_file()) ++files;
  bool unfinished = files < 1001 && read_text(marker).empty();
  kill(running.pid, SIGINT);
  kill(running.pid, SIGCONT);
  Outcome outcome = finish(running);
  if (!unfinished) GTEST_SKIP() << "the unpacking had finished before it could be interrupted";
  ASSERT_FALSE(outcome.timed_out) << describe(outcome);
  EXPECT_EQ(outcome.signal, SIGINT) << describe(outcome);
  EXPECT_FALSE(fs::exists(target_directory)) << target_directory;
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
  EXPECT_EQ(read_text(marker), "") << "the application ran";
  EXPECT_EQ(outcome.out + outcome.err, "") << "nothing is printed";
}

// Creations in a watched directory since the watch was made, read once the writer has ended.
size_t files_created(int watch, bool *overflowed) {
  size_t created = 0;
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    ssize_t length = read(watch, buffer, sizeof buffer);
    if (length <= 0) break;
    for (char *at = buffer; at < buffer + length;) {
      const auto *event = reinterpret_cast<const inotify_event *>(at);
      if (event->mask & IN_Q_OVERFLOW) *overflowed = true;
      if (event->mask & IN_CREATE) ++created;
      at += sizeof(inotify_event) + event->len;
    }
  }
  return created;
}

// A signal in the middle of a long unpacking: the walk stops at the next file, nothing is
// started, nothing is printed, the directory goes and the launcher ends as the signal.
TEST(LinuxShutdown, SignalDuringUnpackingStopsItWithoutAWord) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  // Far more files than the walk writes while the signal thread wakes up.
  constexpr size_t FILES = 10000;
  std::string why;
  std::string program = pack_many_files(LINUX, workspace, static_cast<int>(FILES), &why);
  ASSERT_FALSE(program.empty()) << why;
  std::string marker = workspace.path("marker");
  int temp_watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(temp_watch, 0);
  ASSERT_GE(inotify_add_watch(temp_watch, workspace.temp().c_str(), IN_CREATE), 0);
  Launch launch;
  launch.program = program;
  launch.env = {{"OMBRIX_FIXTURE_MARKER", marker}};
  Running running = start(LINUX, workspace, launch);

  // Stopped as soon as the target directory appears: the unpacking has surely begun.
  bool created = !wait_for_created_directory(temp_watch, 30000).empty();
  if (created) kill(running.pid, SIGSTOP);
  close(temp_watch);
  if (!created) FAIL() << describe(finish(running));
  std::vector<std::string> names = workspace.run_directories();
  ASSERT_EQ(names.size(), 1u);
  std::string target_directory = workspace.temp() + "/" + names[0];
  int files_watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(files_watch, 0);
  ASSERT_GE(inotify_add_watch(files_watch, target_directory.c_str(), IN_CREATE), 0);
  size_t before = 0;
  for (const auto &entry : fs::directory_iterator(target_directory)) {
    (void)entry;
    ++before;
  }
  kill(running.pid, SIGINT);
  kill(running.pid, SIGCONT);
  Outcome outcome = finish(running);
  bool overflowed = false;
  size_t after = files_created(files_watch, &overflowed);
  close(files_watch);

  ASSERT_FALSE(outcome.timed_out) << describe(outcome);
  EXPECT_EQ(outcome.signal, SIGINT) << describe(outcome);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(read_text(marker), "") << "the application ran";
  EXPECT_FALSE(fs::exists(target_directory)) << target_directory;
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
  EXPECT_FALSE(overflowed);
  // The main library and the payload's files: far from all of them were made.
  EXPECT_LT(before + after, (FILES + 1) / 2) << "the unpacking went on after the signal";
}

// A signal that the launcher was started to ignore (nohup, a shell's trap '' SIG) is not taken
// by it and stays ignored in the application, which runs to its end.
struct IgnoredCase {
  const char *name;
  std::vector<std::string> wrapper;  // what starts the launcher, with the signal ignored
  int signal;
};

void PrintTo(const IgnoredCase &param, std::ostream *out) { *out << param.name; }

std::string ignored_case_name(const testing::TestParamInfo<IgnoredCase> &info) {
  return info.param.name;
}

class IgnoredSignals : public testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredSignals, StayIgnoredInTheLauncherAndTheApplication) {
  const IgnoredCase &param = GetParam();
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string marker = workspace.path("marker");
  Launch launch;
  launch.program = param.wrapper[0];
  launch.args.assign(param.wrapper.begin() + 1, param.wrapper.end());
  launch.args.push_back(app_path(LINUX, "basic"));
  launch.env = {{"OMBRIX_FIXTURE_SLEEP_MS", "2000"}, {"OMBRIX_FIXTURE_MARKER", marker}};
  Running running = start(LINUX, workspace, launch);
  ASSERT_TRUE(wait_for_file_text(marker, "running ", 30000, running.pid))
      << describe(finish(running, 1));
  std::string target_directory = target_directory_of(LINUX, Report(read_text(running.out_file)));
  // To the whole group, as a terminal would send it: the launcher and the application.
  kill(-running.pid, param.signal);
  Outcome outcome = finish(running);
  ASSERT_FALSE(outcome.timed_out) << describe(outcome);
  EXPECT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  EXPECT_NE(read_text(marker).find("returning 0"), std::string::npos) << read_text(marker);
  EXPECT_FALSE(fs::exists(target_directory)) << target_directory;
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Linux, IgnoredSignals,
    testing::Values(
        IgnoredCase{"sighup_under_nohup", {"/usr/bin/nohup"}, SIGHUP},
        IgnoredCase{"sigint_after_trap", {"/bin/sh", "-c", "trap '' INT; exec \"$0\""}, SIGINT},
        IgnoredCase{"sigterm_after_trap", {"/bin/sh", "-c", "trap '' TERM; exec \"$0\""}, SIGTERM}),
    ignored_case_name);

// Links that the application makes in its directory are removed as links, never followed.
TEST(LinuxShutdown, LinksInsideTheDirectoryAreRemovedWithoutTouchingTheirTargets) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string outside = workspace.path("outside");
  fs::create_directories(outside + "/sub");
  write_text(outside + "/keep.txt", "keep\n");
  write_text(outside + "/sub/inner.txt", "inner\n");
  Launch launch;
  launch.program = app_path(LINUX, "basic");
  launch.env = {{"OMBRIX_FIXTURE_LINK", "dir_link>" + outside + ";nested/file_link>" + outside +
                                            "/keep.txt;" + "dangling>" + workspace.path("nothing") +
                                            ";empty_dir_link>" + outside + "/sub"}};
  fs::create_directory(outside + "/empty");
  Outcome outcome = run(LINUX, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  for (const char *name :
       {"link.dir_link", "link.nested/file_link", "link.dangling", "link.empty_dir_link"})
    EXPECT_EQ(report.get(name), "made") << name;
  EXPECT_TRUE(removed_without_leftovers(LINUX, workspace, report));
  EXPECT_EQ(read_text(outside + "/keep.txt"), "keep\n");
  EXPECT_EQ(read_text(outside + "/sub/inner.txt"), "inner\n");
  EXPECT_TRUE(fs::is_directory(outside + "/empty"));
}

// A directory of the tree that cannot be removed for a while (a mount point: busy) is retried
// until it can.
TEST(LinuxShutdown, BusyDirectoryIsRetriedUntilItCanBeRemoved) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string marker = workspace.path("marker");
  Launch launch;
  launch.program = app_path(LINUX, "basic");
  launch.env = {{"OMBRIX_FIXTURE_SLEEP_MS", "300"}, {"OMBRIX_FIXTURE_MARKER", marker}};
  Running running = start(LINUX, workspace, launch);
  ASSERT_TRUE(wait_for_file_text(marker, "running ", 30000, running.pid))
      << describe(finish(running, 1));
  std::string target_directory = target_directory_of(LINUX, Report(read_text(running.out_file)));
  std::string busy = target_directory + "/nested";
  if (mount("ombrix-it", busy.c_str(), "tmpfs", 0, "size=64k") != 0) {
    std::string reason = std::strerror(errno);
    finish(running);
    GTEST_SKIP() << "cannot mount a tmpfs here (" << reason << ")";
  }
  workspace.add_mount(busy);
  write_text(busy + "/in_the_mount.txt", "x");
  // The application ends; the launcher's first removal attempt empties the mount point and
  // fails on it. A file put there afterwards goes only if the launcher tries again.
  ASSERT_TRUE(wait_for_file_text(marker, "returning", 30000, running.pid));
  ASSERT_TRUE(eventually([&] { return !fs::exists(busy + "/in_the_mount.txt"); }))
      << "no removal attempt";
  write_text(busy + "/put_back.txt", "x");
  EXPECT_TRUE(eventually([&] { return !fs::exists(busy + "/put_back.txt"); }))
      << "the launcher gave up instead of retrying";
  pid_t done = waitpid(running.pid, nullptr, WNOHANG);
  EXPECT_EQ(done, 0) << "the launcher gave up while the directory was still there";
  EXPECT_TRUE(fs::exists(target_directory));
  umount2(busy.c_str(), MNT_DETACH);
  Outcome outcome = finish(running);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  EXPECT_FALSE(fs::exists(target_directory)) << target_directory;
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
}

// A payload file held open by another process: Windows refuses to delete it until it is
// released, and the launcher retries; Linux deletes it at once.
class HeldFile : public testing::TestWithParam<Target> {};

TEST_P(HeldFile, RemovalWaitsForTheReleaseWithinTheAttempts) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string marker = workspace.path("marker");
  Launch launch;
  launch.program = app_path(target, "basic");
  launch.env = {{"OMBRIX_FIXTURE_HOLD", "nested/deeper/leaf.txt:800"},
                {"OMBRIX_FIXTURE_MARKER", target.windows() ? windows_path(marker) : marker}};
  if (target.windows())
    launch.env.emplace_back("OMBRIX_FIXTURE_HOLD_HELPER",
                            windows_path(windows_tool("ombrix_hold.exe")));
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  EXPECT_FALSE(report.has("hold_error")) << outcome.out;
  // On Linux the helper marks on its own time, and may do so after the launcher has ended.
  EXPECT_TRUE(wait_for_file_text(marker, "held\n", 30000, NO_PROCESS)) << read_text(marker);
  EXPECT_TRUE(wait_for_file_text(marker, "at release", 30000, NO_PROCESS)) << read_text(marker);
  if (target.windows()) {
    std::string progress = read_text(marker);
    EXPECT_NE(progress.find("present at release"), std::string::npos)
        << "the file was gone before it was released:\n"
        << progress;
  }
  EXPECT_TRUE(removed_without_leftovers(target, workspace, report));
}

INSTANTIATE_TEST_SUITE_P(Targets, HeldFile, testing::Values(LINUX, WINDOWS), target_name);

// A tree of 3,000 files is removed by several threads where the launcher may use several
// processors: read-only entries go, a link deep inside goes as a link and what it points to
// stays (Linux; Wine mishandles links).
class WideTree : public testing::TestWithParam<Target> {};

unsigned usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

TEST_P(WideTree, IsRemovedBySeveralThreadsWithLinksAsLinks) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string outside = workspace.path("outside");
  fs::create_directories(outside);
  write_text(outside + "/keep.txt", "keep\n");
  Launch launch;
  launch.program = app_path(target, "wide");
  launch.env = {{"OMBRIX_TRACE", "1"},
                {"OMBRIX_FIXTURE_READ_ONLY", "dir3/sub4/file5.txt;dir17/sub2;dir29"}};
  if (!target.windows())
    launch.env.emplace_back("OMBRIX_FIXTURE_LINK", "dir21/sub7/dir_link>" + outside +
                                                       ";dir8/file_link>" + outside + "/keep.txt");
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  EXPECT_TRUE(removed_without_leftovers(target, workspace, report));
  EXPECT_EQ(read_text(outside + "/keep.txt"), "keep\n");
  // The launcher's trace names the threads of each removal attempt.
  size_t at = outcome.err.find("removal threads: ");
  if (usable_processors() < 2) {
    EXPECT_EQ(at, std::string::npos) << outcome.err;
    return;
  }
  ASSERT_NE(at, std::string::npos) << outcome.err;
  EXPECT_GE(std::atoi(outcome.err.c_str() + at + std::strlen("removal threads: ")), 2)
      << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Targets, WideTree, testing::Values(LINUX, WINDOWS), target_name);

}  // namespace
}  // namespace it
