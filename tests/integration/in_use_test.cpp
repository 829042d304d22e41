// A directory from which a process still runs is never removed, whatever that process did with
// the marks it was given: an application that closes what it inherited, and one that replaces
// itself by a program of its directory (Windows: starts it and ends), keep their directory, in
// the default mode once their launcher was killed and in the cached mode when another version
// runs; on Linux any process of the user with a file below it mapped or open, or its working
// directory there, keeps it too. Once nothing runs from it, the next run removes it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

enum class Loss { closes_descriptors, execs_a_program };
enum class Mode { default_mode, cached_mode };

struct LossCase {
  const char *name;
  Target target;
  Loss loss;
  Mode mode;
};

std::string case_name(const testing::TestParamInfo<LossCase> &info) { return info.param.name; }

// The program an application replaces itself by: a copy of the system's sleep (Linux), the hold
// helper (Windows), packed into its directory.
std::string helper_name(const Target &target) {
  return target.windows() ? "ombrix_hold.exe" : "helper";
}

// Makes path look as if it was last changed an hour ago: old enough for any sweep.
void age(const std::string &path) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

class LostMarks : public testing::TestWithParam<LossCase> {
protected:
  // The basic fixture with the helper and a version.txt, packed (with --cache in the cached
  // mode) into <workspace>/<place>/app[.exe]; "" with the packer's words in *why.
  std::string pack(const std::string &place, const std::string &version, std::string *why) {
#ifndef OMBRIX_IT_PACK
    *why = "the packer is not part of this build";
    return "";
#else
    const Target &target = GetParam().target;
    std::string directory = workspace.path(place + "/payload");
    fs::create_directories(directory);
    fs::copy(payload_source(target, "basic"), directory,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    write_text(directory + "/version.txt", version);
    fs::copy_file(target.windows() ? windows_tool("ombrix_hold.exe") : "/bin/sleep",
                  directory + "/" + helper_name(target));
    std::string output = workspace.path(place + "/app" + (target.windows() ? ".exe" : ""));
    std::vector<std::string> arguments = {OMBRIX_IT_PACK, "--target", target.name, "--level", "1"};
    if (GetParam().mode == Mode::cached_mode) arguments.push_back("--cache");
    for (const std::string &rest : {directory, main_library_name(target, ""), std::string("-o"),
                                    output})
      arguments.push_back(rest);
    std::string log = workspace.path(place + ".pack.log");
    *why = run_packer(arguments, log) ? "" : read_text(log);
    return why->empty() ? output : "";
#endif
  }

  Launch launch_of(const std::string &program) {
    const Target &target = GetParam().target;
    Launch launch;
    launch.program = program;
    fs::create_directories(workspace.path("cache"));
    if (target.windows())
      launch.env.emplace_back("LOCALAPPDATA", windows_path(workspace.path("cache")));
    else
      launch.env.emplace_back("XDG_CACHE_HOME", workspace.path("cache"));
    return launch;
  }

  std::string native(const std::string &path) const {
    return GetParam().target.windows() ? windows_path(path) : path;
  }

  Outcome run_other(const std::string &program) {
    return run(GetParam().target, workspace, launch_of(program));
  }

  Workspace workspace;
};

TEST_P(LostMarks, DirectoryStaysWhileAProcessRunsFromIt) {
  const LossCase &row = GetParam();
  const Target &target = row.target;
  IT_REQUIRE(target);
  bool cached = row.mode == Mode::cached_mode;
  std::string why;
  std::string program = pack("v1", "one", &why);
  ASSERT_FALSE(program.empty()) << why;
  // The run that sweeps: another version of the same name, or (default mode) any run.
  std::string other = cached ? pack("v2", "two", &why) : app_path(target, "basic");
  ASSERT_FALSE(other.empty()) << why;
  // A warm start hosts the application in its own process, holding the mark itself.
  if (cached) {
    ASSERT_TRUE(run_other(program).exited);
  }

  std::string marker = workspace.path("marker");
  std::string go = workspace.path("go");
  std::string held = workspace.path("held");
  std::string tag = "lostmarks" + std::to_string(getpid());
  Launch launch = launch_of(program);
  std::string how = "close";
  if (row.loss == Loss::execs_a_program)
    how = target.windows() ? "exec:" + helper_name(target) + ":\"" + native(held) + "\" 120000 \"" +
                                 native(marker) + "\""
                           : "exec:" + helper_name(target) + ":120";
  launch.env.insert(launch.env.end(), {{"OMBRIX_FIXTURE_MARKER", native(marker)},
                                       {"OMBRIX_FIXTURE_AWAIT", native(go)},
                                       {"OMBRIX_FIXTURE_DETACH", how},
                                       {"OMBRIX_FIXTURE_SLEEP_MS", "120000"}});
  if (target.windows()) launch.command_line = tag;
  write_text(held, "");
  Running running = start(target, workspace, launch);
  workspace.add_process_group(running.pid);
  ASSERT_TRUE(wait_for_file_text(marker, "running ", 60000, running.pid))
      << describe(finish(running, 1));
  std::string directory = target_directory_of(target, Report(read_text(running.out_file)));
  ASSERT_FALSE(directory.empty()) << read_text(running.out_file);
  // Windows: the hosting instance, or a warm start's one process, which is the launcher.
  pid_t application = !target.windows() ? pid_in_marker(marker)
                      : cached          ? launcher_process(target, running, tag)
                                        : find_process(windows_path(program));
  ASSERT_NE(application, -1);
  if (!cached) {
    pid_t launcher = launcher_process(target, running, tag);
    ASSERT_NE(launcher, -1);
    ASSERT_TRUE(kill_until_gone(launcher));
    // Old enough to be swept, and with the record its run made.
    age(directory);
    ASSERT_TRUE(fs::is_regular_file(directory + ".ombrix"));
  }
  write_text(go, "");
  ASSERT_TRUE(wait_for_file_text(marker, "detached", 60000, application)) << read_text(marker);
  Report report(read_text(running.out_file));
  EXPECT_NE(report.get(target.windows() ? "closed_handles" : "closed_descriptors"), "0")
      << "the application had no mark to lose";
  pid_t runner = application;
  if (row.loss == Loss::execs_a_program) {
    std::string helper = directory + "/" + helper_name(target);
    if (target.windows()) {
      // The application has ended; only the program it started runs from the directory.
      ASSERT_TRUE(wait_for_file_text(marker, "held", 60000, NO_PROCESS)) << read_text(marker);
      ASSERT_TRUE(eventually([&] { return process_gone(application); }));
      runner = find_process(windows_path(helper));
    } else {
      char image[PATH_MAX] = {0};
      std::string link = "/proc/" + std::to_string(application) + "/exe";
      ASSERT_TRUE(eventually([&] {
        return readlink(link.c_str(), image, sizeof image - 1) > 0 && helper == image;
      })) << image;
    }
    ASSERT_NE(runner, -1);
  }

  Outcome outcome = run_other(other);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  EXPECT_TRUE(fs::is_directory(directory)) << "removed while a process runs from it";
  EXPECT_TRUE(fs::exists(directory + "/" + main_library_name(target, "")));
  EXPECT_TRUE(fs::exists(directory + "/" + helper_name(target)));

  // Once nothing runs from it, it goes.
  ASSERT_TRUE(kill_until_gone(runner));
  finish(running, 60000);
  if (!cached) age(directory);
  // Wine lets go of a killed process's programs and libraries a moment after the process is
  // gone: the run is repeated until it has.
  EXPECT_TRUE(eventually([&] {
    outcome = run_other(other);
    return !outcome.exited || outcome.code != 0 || !fs::exists(directory);
  })) << "an unused directory stayed";
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  EXPECT_FALSE(fs::exists(directory + ".ombrix")) << "its record stayed";
}

INSTANTIATE_TEST_SUITE_P(
    Targets, LostMarks,
    testing::Values(
        LossCase{"linux_closes_default", LINUX, Loss::closes_descriptors, Mode::default_mode},
        LossCase{"linux_execs_default", LINUX, Loss::execs_a_program, Mode::default_mode},
        LossCase{"linux_closes_cached", LINUX, Loss::closes_descriptors, Mode::cached_mode},
        LossCase{"linux_execs_cached", LINUX, Loss::execs_a_program, Mode::cached_mode},
        LossCase{"windows_closes_default", WINDOWS, Loss::closes_descriptors, Mode::default_mode},
        LossCase{"windows_execs_default", WINDOWS, Loss::execs_a_program, Mode::default_mode},
        LossCase{"windows_closes_cached", WINDOWS, Loss::closes_descriptors, Mode::cached_mode},
        LossCase{"windows_execs_cached", WINDOWS, Loss::execs_a_program, Mode::cached_mode}),
    case_name);

// Each way a process of the user can use a killed run's directory on Linux, alone: a file below
// it mapped (and its name deleted since), a file open, the working directory.
struct UseCase {
  const char *name;
  // Runs in a child process: uses the directory, then says so by writing ready.
  void (*use)(const std::string &directory, const std::string &ready);
};

class ProcessUse : public testing::TestWithParam<UseCase> {};

// A later run keeps the killed run's directory (and its record) while user runs from it, and
// the run after user's end removes both.
void expect_kept_until_the_user_ends(Workspace &workspace, const std::string &directory,
                                     pid_t user) {
  Launch launch;
  launch.program = app_path(LINUX, "basic");
  Outcome outcome = run(LINUX, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  EXPECT_TRUE(fs::is_directory(directory)) << "removed while a process uses it";
  EXPECT_TRUE(fs::exists(directory + ".ombrix"));

  ASSERT_TRUE(kill_until_gone(user));
  outcome = run(LINUX, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  EXPECT_FALSE(fs::exists(directory)) << "an unused directory stayed";
  EXPECT_FALSE(fs::exists(directory + ".ombrix"));
}

TEST_P(ProcessUse, KeepsAKilledRunsDirectoryUntilTheProcessEnds) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string directory = workspace.temp() + "/onefile_4242_123456_ABCDEFGHIJK";
  fs::create_directories(directory + "/lib");
  write_text(directory + "/lib/data.bin", std::string(4096, 'x'));
  fs::permissions(directory, fs::perms::owner_all);
  write_text(directory + ".ombrix", "");
  for (const std::string &path : {directory, directory + ".ombrix"}) age(path);
  std::string ready = workspace.path("ready");
  pid_t user = fork();
  if (user == 0) {
    setpgid(0, 0);
    GetParam().use(directory, ready);
    _exit(1);
  }
  ASSERT_GT(user, 0);
  workspace.add_process_group(user);
  ASSERT_TRUE(wait_for_file_text(ready, "ready", 60000, user));

  expect_kept_until_the_user_ends(workspace, directory, user);
}

INSTANTIATE_TEST_SUITE_P(
    Linux, ProcessUse,
    testing::Values(
        UseCase{"mapped_and_deleted",
                [](const std::string &directory, const std::string &ready) {
                  std::string file = directory + "/lib/data.bin";
                  int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
                  void *mapped = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, descriptor, 0);
                  close(descriptor);
                  if (mapped == MAP_FAILED || unlink(file.c_str()) != 0) return;
                  write_text(ready, "ready");
                  pause();
                }},
        UseCase{"open",
                [](const std::string &directory, const std::string &ready) {
                  if (open((directory + "/lib/data.bin").c_str(), O_RDONLY) < 0) return;
                  write_text(ready, "ready");
                  pause();
                }},
        UseCase{"working_directory",
                [](const std::string &directory, const std::string &ready) {
                  if (chdir((directory + "/lib").c_str()) != 0) return;
                  write_text(ready, "ready");
                  pause();
                }}),
    [](const testing::TestParamInfo<UseCase> &info) { return std::string(info.param.name); });

// A process that was running before the directory was made cannot have inherited anything of it,
// so only its program and working directory are read: changing into the directory, or replacing
// itself by a program of it (which keeps its start time), still keeps it.
struct OlderUseCase {
  const char *name;
  // Runs in a child process once the directory stands: uses it, and keeps using it.
  void (*use)(const std::string &directory);
  // The link of /proc/<pid> that then names a path below the directory, and that path.
  const char *link;
  const char *below;
};

class OlderProcessUse : public testing::TestWithParam<OlderUseCase> {};

// The boot time (ns) at which the process started, from field 22 of its stat; -1 if unreadable.
int64_t start_ns(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  for (int field = 2; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return -1;
  return std::atoll(stat.c_str() + at + 1) * (1000000000 / sysconf(_SC_CLK_TCK));
}

int64_t boot_ns() {
  struct timespec now = {};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void pause_briefly() {
  struct timespec pause = {0, 10000000};
  nanosleep(&pause, nullptr);
}

// Whether /proc/<pid>/<link> comes to name path within timeout_ms.
bool wait_for_link(pid_t pid, const char *link, const std::string &path, int timeout_ms) {
  std::string name = "/proc/" + std::to_string(pid) + "/" + link;
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    char target[PATH_MAX];
    ssize_t length = readlink(name.c_str(), target, sizeof target);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) return true;
    pause_briefly();
  }
  return false;
}

TEST_P(OlderProcessUse, KeepsAKilledRunsDirectoryMadeAfterTheProcessStarted) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string directory = workspace.temp() + "/onefile_4243_123456_ABCDEFGHIJK";
  std::string go = workspace.path("go");
  pid_t user = fork();
  if (user == 0) {
    setpgid(0, 0);
    if (wait_for_file_text(go, "go", 120000, NO_PROCESS)) GetParam().use(directory);
    _exit(1);
  }
  ASSERT_GT(user, 0);
  workspace.add_process_group(user);
  // Until the process counts as older than anything made now, whatever the check's slack for
  // the clocks (1 s) and the rounding of the start time.
  int64_t started = start_ns(user);
  ASSERT_GT(started, 0);
  while (boot_ns() < started + 1500000000) pause_briefly();
  fs::create_directories(directory + "/lib");
  fs::copy_file("/bin/sleep", directory + "/lib/helper");
  fs::permissions(directory, fs::perms::owner_all);
  write_text(directory + ".ombrix", "");
  for (const std::string &path : {directory, directory + ".ombrix"}) age(path);
  write_text(go, "go");
  std::string used = fs::canonical(directory).string() + "/" + GetParam().below;
  ASSERT_TRUE(wait_for_link(user, GetParam().link, used, 60000));

  expect_kept_until_the_user_ends(workspace, directory, user);
}

INSTANTIATE_TEST_SUITE_P(
    Linux, OlderProcessUse,
    testing::Values(OlderUseCase{"working_directory",
                                 [](const std::string &directory) {
                                   if (chdir((directory + "/lib").c_str()) == 0) pause();
                                 },
                                 "cwd", "lib"},
                    OlderUseCase{"replaced_by_its_program",
                                 [](const std::string &directory) {
                                   std::string program = directory + "/lib/helper";
                                   execl(program.c_str(), "helper", "600",
                                         static_cast<char *>(nullptr));
                                 },
                                 "exe", "lib/helper"}),
    [](const testing::TestParamInfo<OlderUseCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace it
