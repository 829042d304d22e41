// Directories that killed runs left in the temporary directory: the next run removes them once
// it has started its application, and nothing else: not a directory a live run uses (also when
// its launcher was killed), not a young one, not one of another form, owner or kind, never
// through a link.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A killed run's directory: private, with a few entries, an hour old.
void plant_run_directory(const std::string &path) {
  fs::create_directories(path + "/lib/deeper");
  write_text(path + "/main.bin", "main");
  write_text(path + "/lib/deeper/leaf.txt", "leaf");
  fs::permissions(path, fs::perms::owner_all);
  age(path);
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
  for (const Kept &item : kept) item.make(temp + "/" + item.name);

  Launch launch;
  launch.program = app_path(target, "basic");
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  for (const std::string &path : killed) EXPECT_FALSE(fs::exists(path)) << path;
  for (const Kept &item : kept)
    EXPECT_TRUE(fs::exists(fs::symlink_status(temp + "/" + item.name))) << item.what;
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
  // A copy of its own: the application is found by its executable's path (Windows), and a
  // parallel test's application of the shared build must not be the one killed.
  std::string executable = workspace.path(target.windows() ? "basic.exe" : "basic");
  fs::copy_file(app_path(target, "basic"), executable);
  Launch launch;
  launch.program = executable;
  launch.env = {{"OMBRIX_FIXTURE_SLEEP_MS", "120000"},
                {"OMBRIX_FIXTURE_MARKER", target.windows() ? windows_path(marker) : marker}};
  if (target.windows()) launch.command_line = tag;
  Running running = start(target, workspace, launch);
  workspace.add_process_group(running.pid);
  ASSERT_TRUE(wait_for_file_text(marker, "running ", 60000)) << describe(finish(running, 1));
  pid_t launcher = launcher_process(target, running, tag);
  ASSERT_NE(launcher, -1);
  ASSERT_TRUE(kill_until_gone(launcher));
  std::vector<std::string> left = workspace.leftovers();
  ASSERT_EQ(left.size(), 1u);
  std::string directory = workspace.temp() + "/" + left[0];
  // Old enough to be swept, were it not in use.
  age(directory);

  Launch other;
  other.program = executable;
  Outcome outcome = run(target, workspace, other);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  EXPECT_TRUE(fs::is_directory(directory)) << "removed while its hosting instance runs";
  EXPECT_TRUE(fs::exists(directory + "/" + main_library_name(target, "")));

  // Once the application has ended, the next run removes what its killed launcher left.
  pid_t application =
      target.windows() ? find_process(windows_path(executable)) : pid_in_marker(marker);
  ASSERT_NE(application, -1);
  ASSERT_TRUE(kill_until_gone(application));
  finish(running, 60000);
  age(directory);
  outcome = run(target, workspace, other);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  EXPECT_FALSE(fs::exists(directory)) << "a dead run's directory stayed";
}

INSTANTIATE_TEST_SUITE_P(Targets, Leftovers, testing::Values(LINUX, WINDOWS), target_name);

}  // namespace
}  // namespace it
