// Failures while unpacking: reported with their message and status 2, and what was written stays.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <regex>

#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

std::string regex_escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// The temporary directory is a small file system that fills up during the unpacking.
TEST(LinuxUnpackFailure, FullFileSystemIsReportedAndLeavesWhatWasWritten) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string main_library = payload_source(LINUX, "tree") + "/" + main_library_name(LINUX, "");
  // Room for the main library and a little more, far less than the whole tree.
  uintmax_t room = (fs::file_size(main_library) / 4096 + 1) * 4096 + 128 * 1024;
  std::string options = "size=" + std::to_string(room);
  if (mount("ombrix-it", workspace.temp().c_str(), "tmpfs", 0, options.c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
  workspace.add_mount(workspace.temp());

  Launch launch;
  launch.program = app_path(LINUX, "tree");
  Outcome outcome = run(LINUX, workspace, launch);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 2u);
  EXPECT_EQ(outcome.err, "Error, couldn't unpack file to target path. ([Error 28] No space left on device)\n");
  EXPECT_EQ(outcome.out, "");
  std::vector<std::string> left = workspace.leftovers();
  ASSERT_EQ(left.size(), 1u);
  std::string target_directory = workspace.temp() + "/" + left[0];
  std::string unpacked_library = target_directory + "/" + main_library_name(LINUX, "");
  ASSERT_TRUE(fs::exists(unpacked_library));
  EXPECT_EQ(read_text(unpacked_library), read_text(main_library));
}

// A payload name that does not fit behind the target directory in a path of 4095 units ends the
// unpacking with the header message; what was written before stays.
TEST(LinuxUnpackFailure, PathBeyondTheLimitGivesTheHeaderMessage) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  // The target directory ends near 4050 units: the main library fits, the deepest tree file not.
  std::string temp = workspace.temp();
  while (temp.size() < 4016) temp += "/" + std::string(std::min<size_t>(200, 4016 - temp.size() - 1), 'd');
  fs::create_directories(temp);
  Launch launch;
  launch.program = app_path(LINUX, "tree");
  launch.temp = temp;
  Outcome outcome = run(LINUX, workspace, launch);
  ASSERT_TRUE(outcome.exited) << describe(outcome).substr(0, 3000);
  EXPECT_EQ(outcome.code, 2u);
  EXPECT_EQ(outcome.out, "Error, couldn't find attached data header.\n");
  EXPECT_EQ(outcome.err, "");
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(temp)) left.push_back(entry.path().string());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::exists(left[0] + "/" + main_library_name(LINUX, "")));
}

// The temporary directory is a file: no directory can be made there, so the first file cannot
// be opened.
class UnpackFailure : public testing::TestWithParam<Target> {};

TEST_P(UnpackFailure, TemporaryDirectoryThatIsAFileGivesTheOpenMessage) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string not_a_directory = workspace.path("not a directory");
  write_text(not_a_directory, "a file\n");
  Launch launch;
  launch.program = app_path(target, "basic");
  launch.temp = not_a_directory;
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 2u);
  EXPECT_EQ(outcome.out, "");
  std::string temp = target.windows() ? windows_path(not_a_directory) : not_a_directory;
  std::string sep = target.windows() ? "\\" : "/";
  std::string pattern = "Error, failed to open '" + regex_escape(temp + sep) +
                        "onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}" + regex_escape(sep + main_library_name(target, "")) +
                        "' for writing\\." + newline(target);
  EXPECT_TRUE(std::regex_match(outcome.err, std::regex(pattern))) << outcome.err << "\nexpected: " << pattern;
  EXPECT_EQ(read_text(not_a_directory), "a file\n");
}

INSTANTIATE_TEST_SUITE_P(Targets, UnpackFailure, testing::Values(LINUX, WINDOWS), target_name);

}  // namespace
}  // namespace it
