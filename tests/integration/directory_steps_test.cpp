// Unpacking and removal reach each directory of the run once per pass, by name from the
// directory above it, never once for each file in it (Linux: the openat calls the launcher makes,
// counted by a preloaded library).
#include <filesystem>
#include <fstream>

#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

struct OpenCounts {
  unsigned long directory_steps = 0;
  unsigned long files_made = 0;
};

// The counts of every process that ran with the counter (launcher and hosting instance).
OpenCounts read_counts(const std::string &directory) {
  OpenCounts total;
  for (const auto &entry : fs::directory_iterator(directory)) {
    unsigned long counts[2] = {0, 0};
    std::ifstream(entry.path(), std::ios::binary)
        .read(reinterpret_cast<char *>(counts), sizeof counts);
    total.directory_steps += counts[0];
    total.files_made += counts[1];
  }
  return total;
}

TEST(LinuxTree, EachDirectoryIsOpenedOncePerPass_PinsTheStepsPerDirectory) {
#ifndef OMBRIX_IT_OPEN_COUNTER
  GTEST_SKIP() << "the openat counter is not part of this build";
#else
  IT_REQUIRE(LINUX);
  // A sanitizer's runtime must come first in a process: nothing can be preloaded before it.
  if (applications_from_elsewhere()) GTEST_SKIP() << "applications packed elsewhere";
  Workspace workspace;
  std::string counts = workspace.path("open_counts");
  fs::create_directories(counts);
  Launch launch;
  launch.program = app_path(LINUX, "tree");
  launch.env = {{"LD_PRELOAD", OMBRIX_IT_OPEN_COUNTER}, {"OMBRIX_OPEN_COUNTS", counts}};
  Outcome outcome = run(LINUX, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome).substr(0, 3000);
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());

  size_t files = 0, directories = 0;
  for (const auto &entry : fs::recursive_directory_iterator(payload_source(LINUX, "tree")))
    (entry.is_directory() ? directories : files) += 1;
  ASSERT_GT(files, 4 * directories) << "the fixture tree must hold many files per directory";
  OpenCounts total = read_counts(counts);
  EXPECT_GE(total.files_made, files);
  // Once for the walk and once for the removal per directory, and the few steps on the way to
  // the temporary directory when the run directory is claimed; a path resolved again for every
  // file costs at least one step per file on each pass.
  EXPECT_LE(total.directory_steps, 2 * directories + 64)
      << files << " files, " << directories << " directories";
#endif
}

}  // namespace
}  // namespace it
