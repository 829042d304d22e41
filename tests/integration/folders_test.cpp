// The user's folders behind the run's paths: a temporary directory that cannot be used ends the
// run before anything is made; a missing home directory does not matter.
#include <glob.h>

#include <filesystem>

#include "harness.h"
#include "other_user.h"

namespace fs = std::filesystem;

namespace it {
namespace {

// Directories named like a run's below the root of the file system, for this launcher's id.
std::vector<std::string> runs_at_the_root(pid_t launcher) {
  std::vector<std::string> found;
  glob_t matches = {};
  std::string pattern = "/onefile_" + std::to_string(launcher) + "_*";
  if (glob(pattern.c_str(), 0, nullptr, &matches) == 0)
    for (size_t i = 0; i < matches.gl_pathc; ++i) found.push_back(matches.gl_pathv[i]);
  globfree(&matches);
  return found;
}

// A TMPDIR too long for the run's paths: no temporary directory at all, not the root instead.
TEST(LinuxFolders, TemporaryDirectoryTooLongEndsWithTheTemplateMessage) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  Launch launch;
  launch.program = app_path(LINUX, "basic");
  launch.raw_temp = "/" + std::string(4099, 't');
  Running running = start(LINUX, workspace, launch);
  Outcome outcome = finish(running);
  std::vector<std::string> at_root = runs_at_the_root(running.pid);
  for (const std::string &directory : at_root) fs::remove_all(directory);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 2u) << describe(outcome);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "Error, couldn't runtime expand spec '{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}'.\n");
  EXPECT_EQ(at_root, std::vector<std::string>());
}

// HOME unset and a user id without a passwd entry, as in a container: the home directory only
// seeds the directory cache, and the run goes on without it.
TEST(LinuxFolders, NoHomeDirectoryStillRunsTheApplication) {
  IT_REQUIRE(LINUX);
  IT_REQUIRE_USER_SWITCH();
  Workspace workspace;
  uid_t id = user_id_without_entry();
  Launch launch;
  launch.program = app_path(LINUX, "basic");
  launch.env = {{"HOME", std::nullopt}, {"OMBRIX_FIXTURE_READ", "data.txt"}};
  run_as(&launch, workspace, id, id);
  Outcome outcome = run(LINUX, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  EXPECT_EQ(report.get("file.data.txt"), read_text(payload_source(LINUX, "basic") + "/data.txt"));
  EXPECT_TRUE(removed_without_leftovers(LINUX, workspace, report));
}

}  // namespace
}  // namespace it
