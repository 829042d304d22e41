// Directories that killed runs left in the temporary directory: the next run removes them once
// it has started its application, with the records their runs made beside them, and nothing
// else: not a directory without such a record whatever its name (the user's own, another
// program's in use), not a directory a live run uses (also when its launcher was killed), not a
// young one, not one of another form, owner or kind, never through a link.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

// Makes path look as if it was last changed an hour ago.
void age(const std::string &path) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A private directory with a few entries, an hour old: a killed run's, were its record beside it.
void plant_directory(const std::string &path) {
  fs::create_directories(path + "/lib/deeper");
  write_text(path + "/main.bin", "main");
  write_text(path + "/lib/deeper/leaf.txt", "leaf");
  fs::permissions(path, fs::perms::owner_all);
  age(path);
}

std::string record_of(const std::string &directory) { return directory + ".ombrix"; }

// The record a run makes beside its directory, as old as the directory.
void plant_record(const std::string &directory) {
  write_text(record_of(directory), "");
  age(record_of(directory));
}

// A killed run's directory with its record.
void plant_run_directory(const std::string &path) {
  plant_directory(path);
  plant_record(path);
}

// A process id that no process has: above the kernel's largest.
std::string unused_process_id() {
  long largest = std::stol(read_text("/proc/sys/kernel/pid_max"));
  return std::to_string(largest + 1);
}

class Leftovers : public testing::TestWithParam<Target> {};

TEST_P(Leftovers, KilledRunsDirectoriesGoAndNothingElse) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string temp = workspace.temp();
  const std::string killed[] = {temp + "/onefile_4242_123456_ABCDEFGHIJK",
                                temp + "/onefile_7_000001_a-b_c-d_e-f"};
  for (const std::string &path : killed) plant_run_directory(path);
  struct Kept {
    const char *what;
    std::string name;
    std::function<void(const std::string &)> make;
  };
  std::vector<Kept> kept = {
      // Dated an hour ahead: it stays young however long a loaded machine takes for the run.
      {"a young one", "onefile_4243_123456_ABCDEFGHIJK",
       [](const std::string &p) {
         plant_run_directory(p);
         struct timespec ahead[2];
         clock_gettime(CLOCK_REALTIME, &ahead[0]);
         ahead[0].tv_sec += 3600;
         ahead[1] = ahead[0];
         utimensat(AT_FDCWD, p.c_str(), ahead, 0);
       }},
      {"another form", "onefile_4244_12345_ABCDEFGHIJK", plant_run_directory},
      {"another prefix", "Onefile_4245_123456_ABCDEFGHIJK", plant_run_directory},
      {"a file", "onefile_4246_123456_ABCDEFGHIJK",
       [](const std::string &p) {
         write_text(p, "x");
         age(p);
       }},
  };
  if (!target.windows()) {
    kept.push_back(
        {"one that others can enter", "onefile_4247_123456_ABCDEFGHIJK", [](const std::string &p) {
           plant_run_directory(p);
           chmod(p.c_str(), 0755);
           age(p);
         }});
    kept.push_back({"a link to a directory", "onefile_4248_123456_ABCDEFGHIJK",
                    [&workspace](const std::string &p) {
                      std::string aim = workspace.path("aim");
                      plant_run_directory(aim);
                      fs::create_directory_symlink(aim, p);
                      age(p);
                    }});
  }
  // Without a record no directory is ours, whatever its name, age or process id says.
  kept.push_back({"a user's directory named for a live process",
                  "onefile_" + std::to_string(getpid()) + "_123456_USERSOWNDIR", plant_directory});
  kept.push_back({"a user's directory named for no process",
                  "onefile_" + unused_process_id() + "_123456_USERSOWNDIR", plant_directory});
  // Another program's, of the same naming, while its program runs from it.
  std::string in_use = temp + "/onefile_1_123456_OTHERSINUSE";
  plant_directory(in_use);
  pid_t other_program = fork();
  if (other_program == 0) {
    setpgid(0, 0);
    if (chdir(in_use.c_str()) == 0) pause();
    _exit(1);
  }
  ASSERT_GT(other_program, 0);
  workspace.add_process_group(other_program);
  std::string working_directory = "/proc/" + std::to_string(other_program) + "/cwd";
  ASSERT_TRUE(eventually([&] { return fs::read_symlink(working_directory) == in_use; }));
  kept.push_back({"another program's directory in use", "onefile_1_123456_OTHERSINUSE",
                  [](const std::string &p) { age(p); }});
  if (!target.windows()) {
    // A record that another name of a file, or a link, stands for proves nothing.
    kept.push_back({"one whose record is a second name", "onefile_4249_123456_ABCDEFGHIJK",
                    [&workspace](const std::string &p) {
                      plant_directory(p);
                      write_text(workspace.path("first-name"), "");
                      fs::create_hard_link(workspace.path("first-name"), record_of(p));
                      age(record_of(p));
                    }});
    kept.push_back({"one whose record is a link", "onefile_4250_123456_ABCDEFGHIJK",
                    [&workspace](const std::string &p) {
                      plant_directory(p);
                      write_text(workspace.path("linked-record"), "");
                      fs::create_symlink(workspace.path("linked-record"), record_of(p));
                      age(record_of(p));
                    }});
  }
  for (const Kept &item : kept) item.make(temp + "/" + item.name);
  // Records whose directories are gone: an old one goes; a young one may belong to a run that
  // is about to make its directory.
  std::string stale = temp + "/onefile_4251_123456_ABCDEFGHIJK";
  std::string coming = temp + "/onefile_4252_123456_ABCDEFGHIJK";
  plant_record(stale);
  write_text(record_of(coming), "");

  Launch launch;
  launch.program = app_path(target, "basic");
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  for (const std::string &path : killed) {
    EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(record_of(path))) << path;
  }
  for (const Kept &item : kept)
    EXPECT_TRUE(fs::exists(fs::symlink_status(temp + "/" + item.name))) << item.what;
  EXPECT_EQ(read_text(temp + "/onefile_1_123456_OTHERSINUSE/main.bin"), "main");
  EXPECT_FALSE(fs::exists(record_of(stale)));
  EXPECT_TRUE(fs::exists(record_of(coming)));
  if (!target.windows()) {
    EXPECT_EQ(read_text(workspace.path("aim/lib/deeper/leaf.txt")), "leaf");
    EXPECT_TRUE(fs::is_symlink(temp + "/onefile_4248_123456_ABCDEFGHIJK"));
  }
  // The run's own directory went at its end, as always.
  EXPECT_FALSE(fs::exists(target_directory_of(target, Report(outcome.out))));
}

TEST_P(Leftovers, DirectoryOfALiveRunStaysAlsoWhenItsLauncherWasKilled) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string marker = workspace.path("marker");
  std::string tag = "sweptlauncher" + std::to_string(getpid());
  // A copy of its own, so that looking for its application by the executable's path finds no
  // other test's run of the same fixture.
  std::string program =
      workspace.path("own-" + fs::path(app_path(target, "basic")).filename().string());
  fs::copy_file(app_path(target, "basic"), program);
  Launch launch;
  launch.program = program;
  launch.env = {{"OMBRIX_FIXTURE_SLEEP_MS", "120000"},
                {"OMBRIX_FIXTURE_MARKER", target.windows() ? windows_path(marker) : marker}};
  // Windows: the tag names the launcher, and as the argument it passes on, the application,
  // apart from other tests' runs of the same executable.
  if (target.windows()) launch.command_line = tag + " " + tag;
  Running running = start(target, workspace, launch);
  workspace.add_process_group(running.pid);
  ASSERT_TRUE(wait_for_file_text(marker, "running ", 60000, running.pid))
      << describe(finish(running, 1));
  pid_t launcher = launcher_process(target, running, tag);
  ASSERT_NE(launcher, -1);
  ASSERT_TRUE(kill_until_gone(launcher));
  std::vector<std::string> left = workspace.run_directories();
  ASSERT_EQ(left.size(), 1u);
  std::string directory = workspace.temp() + "/" + left[0];
  // The killed launcher's record stands beside it.
  ASSERT_TRUE(fs::is_regular_file(directory + ".ombrix"));
  // Old enough to be swept, were it not in use.
  age(directory);

  Launch other;
  other.program = program;
  Outcome outcome = run(target, workspace, other);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  EXPECT_TRUE(fs::is_directory(directory)) << "removed while its hosting instance runs";
  EXPECT_TRUE(fs::exists(directory + "/" + main_library_name(target, "")));

  // Once the application has ended, the next run removes what its killed launcher left.
  pid_t application = target.windows() ? find_process(windows_path(program))
                                       : pid_in_marker(marker);
  ASSERT_NE(application, -1);
  ASSERT_TRUE(kill_until_gone(application));
  finish(running, 60000);
  age(directory);
  // Wine lets go of a killed process's libraries a moment after the process is gone: the run
  // is repeated until it has.
  EXPECT_TRUE(eventually([&] {
    outcome = run(target, workspace, other);
    return !outcome.exited || outcome.code != 0 || !fs::exists(directory);
  })) << "a dead run's directory stayed";
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  EXPECT_FALSE(fs::exists(directory + ".ombrix")) << "its record stayed";
}

INSTANTIATE_TEST_SUITE_P(Targets, Leftovers, testing::Values(LINUX, WINDOWS), target_name);

// The record is a file of its own, which every file system holds: a killed run's directory on a
// tmpfs (where older kernels keep no extended attributes of users) goes with its record too.
TEST(LinuxLeftovers, KilledRunOnATmpfsGoesWithItsRecord) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  if (mount("ombrix-it", workspace.temp().c_str(), "tmpfs", 0, "size=16m,mode=1777") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
  workspace.add_mount(workspace.temp());
  std::string marker = workspace.path("marker");
  Launch launch;
  launch.program = app_path(LINUX, "basic");
  launch.env = {{"OMBRIX_FIXTURE_SLEEP_MS", "120000"}, {"OMBRIX_FIXTURE_MARKER", marker}};
  Running running = start(LINUX, workspace, launch);
  workspace.add_process_group(running.pid);
  ASSERT_TRUE(wait_for_file_text(marker, "running ", 60000, running.pid))
      << describe(finish(running, 1));
  ASSERT_TRUE(kill_until_gone(running.pid));
  ASSERT_TRUE(kill_until_gone(pid_in_marker(marker)));
  std::vector<std::string> left = workspace.run_directories();
  ASSERT_EQ(left.size(), 1u);
  std::string directory = workspace.temp() + "/" + left[0];
  ASSERT_TRUE(fs::is_regular_file(directory + ".ombrix"));
  age(directory);

  Launch other;
  other.program = app_path(LINUX, "basic");
  Outcome outcome = run(LINUX, workspace, other);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
}

}  // namespace
}  // namespace it
