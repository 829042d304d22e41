// The launcher unpacks the payload byte for byte and removes the directory after the run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "../common/test_text.h"
#include "crafted_payload.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

using test_text::fnv1a;

// relative path -> "size|hash", as the fixture lists its own directory.
std::map<std::string, std::string> source_tree(const std::string &root) {
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string content = read_text(entry.path().string());
    char hash[32];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(content)));
    files[fs::relative(entry.path(), root).generic_string()] =
        std::to_string(content.size()) + "|" + hash;
  }
  return files;
}

std::map<std::string, std::string> listed_tree(const Report &report) {
  std::map<std::string, std::string> files;
  for (const std::string &line : report.all("tree")) {
    size_t second = line.rfind('|');
    size_t first = second == std::string::npos || second == 0 ? std::string::npos
                                                              : line.rfind('|', second - 1);
    if (first == std::string::npos) {
      files[line] = "?";
      continue;
    }
    files[line.substr(0, first)] = line.substr(first + 1);
  }
  return files;
}

struct UnpackCase {
  Target target;
  size_t temp_length;  // 0: the workspace's temp/; else a deeper temporary directory this long
};

std::string unpack_case_name(const testing::TestParamInfo<UnpackCase> &info) {
  return std::string(info.param.target.name) +
         (info.param.temp_length ? "_long_temporary_path" : "");
}

// A temporary directory below temp/ of about the given length (a Linux path).
std::string deep_directory(const std::string &base, size_t length) {
  std::string path = base;
  for (int level = 0; path.size() + 1 < length; ++level) {
    std::string name = "level" + std::to_string(level) + "_" + std::string(60, 'x');
    if (path.size() + 1 + name.size() > length) name.resize(length - path.size() - 1);
    path += "/" + name;
  }
  fs::create_directories(path);
  return path;
}

class Unpack : public testing::TestWithParam<UnpackCase> {};

// Linux: the target directory with the longest names near the 4095-unit limit of a path;
// Windows: paths of the tree well beyond the classic 260-unit limit.
TEST_P(Unpack, TreeArrivesByteForByteAndIsRemovedAfterTheRun) {
  const Target &target = GetParam().target;
  IT_REQUIRE(target);
  Workspace workspace;
  Launch launch;
  launch.program = app_path(target, "tree");
  launch.env = {{"OMBRIX_FIXTURE_LIST", "1"}};
  if (GetParam().temp_length != 0)
    launch.temp = deep_directory(workspace.temp(), GetParam().temp_length);
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome).substr(0, 3000);

  Report report(outcome.out);
  std::map<std::string, std::string> expected = source_tree(payload_source(target, "tree"));
  std::map<std::string, std::string> listed = listed_tree(report);
  ASSERT_GT(expected.size(), 300u);
  std::string differences;
  for (const auto &file : expected) {
    auto found = listed.find(file.first);
    if (found == listed.end())
      differences += "missing: " + file.first + "\n";
    else if (found->second != file.second)
      differences +=
          "differs: " + file.first + " " + found->second + " expected " + file.second + "\n";
  }
  for (const auto &file : listed)
    if (expected.count(file.first) == 0) differences += "extra: " + file.first + "\n";
  EXPECT_EQ(differences, "");

  std::string target_directory = directory_of_printed(target, report.get("library_path"));
  ASSERT_FALSE(target_directory.empty()) << outcome.out;
  EXPECT_EQ(fs::path(target_directory).parent_path().string(),
            launch.temp ? *launch.temp : workspace.temp());
  EXPECT_FALSE(fs::exists(target_directory)) << target_directory;
  if (!launch.temp)
    EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
  else
    EXPECT_TRUE(fs::is_empty(*launch.temp));
}

INSTANTIATE_TEST_SUITE_P(Targets, Unpack,
                         testing::Values(UnpackCase{LINUX, 0}, UnpackCase{WINDOWS, 0},
                                         UnpackCase{LINUX, 3900}, UnpackCase{WINDOWS, 230}),
                         unpack_case_name);

class UnpackManyDirectories : public testing::TestWithParam<Target> {};

// A payload of thousands of files in many directories, which a machine of two processors or
// more writes on several threads, one writer to a directory: every file arrives whole, a large
// one handed over in pieces among the small ones, and the tree goes after the run.
TEST_P(UnpackManyDirectories, EveryFileArrivesWhicheverThreadWritesIt) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
#ifndef OMBRIX_IT_PACK
  GTEST_SKIP() << "the packer is not part of this build";
#else
  Workspace workspace;
  std::string source = workspace.path("many_directories.payload");
  std::string main_name = main_library_name(target, "");
  fs::create_directories(source);
  fs::copy_file(payload_source(target, "basic") + "/" + main_name, source + "/" + main_name);
  for (int i = 0; i < 2400; ++i) {
    std::string directory = source + "/group" + std::to_string(i / 300) + "/dir" +
                            std::to_string(i / 40 % 8);
    fs::create_directories(directory);
    std::string content(static_cast<size_t>(i * 53 % 2500), static_cast<char>('a' + i % 26));
    if (i == 1234) content = std::string(700000, 'L') + "end";
    std::ofstream(directory + "/file" + std::to_string(i), std::ios::binary) << content;
  }
  std::string program = workspace.path(target.windows() ? "many_directories.exe"
                                                        : "many_directories");
  std::string log = workspace.path("many_directories.pack.log");
  ASSERT_TRUE(run_packer({OMBRIX_IT_PACK, "--target", target.name, "--level", "1", source,
                          main_name, "-o", program},
                         log))
      << read_text(log);
  Launch launch;
  launch.program = program;
  launch.env = {{"OMBRIX_FIXTURE_LIST", "1"}};
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome).substr(0, 3000);
  std::map<std::string, std::string> expected = source_tree(source);
  std::map<std::string, std::string> listed = listed_tree(Report(outcome.out));
  EXPECT_EQ(listed.size(), expected.size());
  std::string differences;
  for (const auto &file : expected)
    if (listed.count(file.first) == 0 || listed[file.first] != file.second)
      differences += file.first + "\n";
  EXPECT_EQ(differences, "");
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
#endif
}

INSTANTIATE_TEST_SUITE_P(Targets, UnpackManyDirectories, testing::Values(LINUX, WINDOWS),
                         [](const auto &info) { return std::string(info.param.name); });

// A tree 1,100 directories deep (a name the packer accepts: it fits in a path). Wine resolves such
// a path element by element on every call, which makes one run of it there slow, and the slower
// the more loaded the machine. So the tree's unpacking and its removal are tested apart, in
// parallel: a file at the bottom is unpacked and read by the application, and a tree as deep,
// made while the application runs, goes at the end of the run.
class DeepTree : public testing::TestWithParam<Target> {
protected:
  static constexpr int LEVELS = 1100;
  static constexpr int TIMEOUT_MS = 590000;

  // The path of the leaf below LEVELS directories "d", with the separator given.
  static std::string deep_name(const std::string &separator) {
    std::string name;
    for (int level = 0; level < LEVELS; ++level) name += "d" + separator;
    return name + "leaf.txt";
  }

  // The application marks "waiting" once it has read what it was asked to, and returns once the
  // test has written go.
  void wait_for_the_test(Launch *launch) {
    const Target &target = GetParam();
    launch->timeout_ms = TIMEOUT_MS;
    launch->env.insert(launch->env.end(),
                       {{"OMBRIX_FIXTURE_MARKER", target.windows() ? windows_path(marker) : marker},
                        {"OMBRIX_FIXTURE_WAIT_FOR", target.windows() ? windows_path(go) : go}});
  }

  // Deeper than the usual limit of open descriptors: neither the walk nor the removal may hold
  // one per level. The launcher gets the limit; the test, which walks the tree too, keeps its own.
  Running start_with_few_descriptors(const Launch &launch) {
    if (GetParam().windows()) return start(GetParam(), workspace, launch);
    struct rlimit own = {};
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    struct rlimit few = own;
    if (few.rlim_max > 1024) few.rlim_cur = 1024;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    Running running = start(GetParam(), workspace, launch);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    return running;
  }

  // The LEVELS directories "d" below top and the leaf at the bottom, made level by level from
  // the one above, so that no call resolves the whole path.
  static bool make_deep_tree(const std::string &top) {
    int directory = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < LEVELS && directory >= 0; ++level) {
      int next = mkdirat(directory, "d", 0700) == 0
                     ? openat(directory, "d", O_PATH | O_DIRECTORY | O_CLOEXEC)
                     : -1;
      close(directory);
      directory = next;
    }
    if (directory < 0) return false;
    int leaf = openat(directory, "leaf.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    close(directory);
    bool written = leaf >= 0 && write(leaf, "leaf", 4) == 4;
    if (leaf >= 0) close(leaf);
    return written;
  }

  Workspace workspace;
  std::string marker = workspace.path("marker");
  std::string go = workspace.path("go");
};

TEST_P(DeepTree, IsUnpackedAndReadByTheApplication) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  const std::string stored_name = deep_name("\\"), fixture_name = deep_name("/");
  const std::string leaf = "leaf";
  std::string library = crafted::main_library(target);
  std::string blob =
      crafted::blob({{main_library_name(target, ""), library.size()}, {stored_name, leaf.size()}},
                    crafted::raw_frame(library + leaf));
  Launch launch;
  launch.program = workspace.path(target.windows() ? "deep.exe" : "deep");
  crafted::install_blob(target, "tree", blob, launch.program);
  launch.env = {{"OMBRIX_FIXTURE_READ", fixture_name}};
  wait_for_the_test(&launch);
  Running running = start_with_few_descriptors(launch);
  ASSERT_TRUE(wait_for_file_text(marker, "waiting", TIMEOUT_MS, running.pid))
      << describe(finish(running, 1));
  // Read: the deep part goes now, so that the run's own removal, tested on its own, is quick.
  Report read(read_text(running.out_file));
  EXPECT_EQ(read.get("file." + fixture_name), leaf);
  std::string target_directory = target_directory_of(target, read);
  ASSERT_FALSE(target_directory.empty()) << read_text(running.out_file);
  fs::remove_all(target_directory + "/d");
  write_text(go, "go");
  Outcome outcome = finish(running, TIMEOUT_MS);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome).substr(0, 3000);
  Report report(outcome.out);
  EXPECT_EQ(report.get("file." + fixture_name), leaf);
  EXPECT_TRUE(removed_without_leftovers(target, workspace, report));
}

TEST_P(DeepTree, IsRemovedAtTheEndOfTheRun) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Launch launch;
  launch.program = app_path(target, "basic");
  wait_for_the_test(&launch);
  Running running = start_with_few_descriptors(launch);
  ASSERT_TRUE(wait_for_file_text(marker, "waiting", TIMEOUT_MS, running.pid))
      << describe(finish(running, 1));
  std::string target_directory = target_directory_of(target, Report(read_text(running.out_file)));
  ASSERT_FALSE(target_directory.empty()) << read_text(running.out_file);
  std::string leaf = target_directory + "/" + deep_name("/");
  ASSERT_TRUE(make_deep_tree(target_directory));
  ASSERT_EQ(read_text(leaf), "leaf");
  write_text(go, "go");
  Outcome outcome = finish(running, TIMEOUT_MS);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome).substr(0, 3000);
  EXPECT_TRUE(removed_without_leftovers(target, workspace, Report(outcome.out)));
}

INSTANTIATE_TEST_SUITE_P(Targets, DeepTree, testing::Values(LINUX, WINDOWS), target_name);

class DuplicateName : public testing::TestWithParam<Target> {};

// Files are made exclusively first; a name that the payload carries twice is truncated and
// written again, so the later entry's shorter content is what the application reads.
TEST_P(DuplicateName, TheLaterEntryReplacesTheEarlierFile) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  const std::string earlier = "an earlier and much longer content";
  const std::string later = "later";
  std::string library = crafted::main_library(target);
  std::string blob = crafted::blob({{main_library_name(target, ""), library.size()},
                                    {"twice.txt", earlier.size()},
                                    {"twice.txt", later.size()}},
                                   crafted::raw_frame(library + earlier + later));
  Launch launch;
  launch.program = workspace.path(target.windows() ? "twice.exe" : "twice");
  // The tree application's blob has room for a raw frame of the main library.
  crafted::install_blob(target, "tree", blob, launch.program);
  launch.env = {{"OMBRIX_FIXTURE_READ", "twice.txt"}};
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome).substr(0, 3000);
  EXPECT_EQ(Report(outcome.out).get("file.twice.txt"), later);
  EXPECT_TRUE(removed_without_leftovers(target, workspace, Report(outcome.out)));
}

INSTANTIATE_TEST_SUITE_P(Targets, DuplicateName, testing::Values(LINUX, WINDOWS), target_name);

class ColonInNames : public testing::TestWithParam<Target> {};

// ':' is an ordinary character of Linux file names (Debian's manual pages have them); on Windows
// it names a drive or a stream of another file, so the table is refused there before anything
// of the entry is made.
TEST_P(ColonInNames, AreUnpackedOnLinuxAndRefusedOnWindows) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  const std::string page = "a manual page";
  std::string library = crafted::main_library(target);
  std::string blob = crafted::blob({{main_library_name(target, ""), library.size()},
                                    {"man\\Dpkg::Version.3perl.gz", page.size()}},
                                   crafted::raw_frame(library + page));
  Launch launch;
  launch.program = workspace.path(target.windows() ? "colon.exe" : "colon");
  crafted::install_blob(target, "tree", blob, launch.program);
  launch.env = {{"OMBRIX_FIXTURE_READ", "man/Dpkg::Version.3perl.gz"}};
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited) << describe(outcome).substr(0, 3000);
  if (target.windows()) {
    EXPECT_EQ(outcome.code, 2u) << describe(outcome).substr(0, 3000);
    EXPECT_EQ(outcome.out, "Error, couldn't find attached data header." + newline(target));
    return;
  }
  ASSERT_EQ(outcome.code, 0u) << describe(outcome).substr(0, 3000);
  EXPECT_EQ(Report(outcome.out).get("file.man/Dpkg::Version.3perl.gz"), page);
  EXPECT_TRUE(removed_without_leftovers(target, workspace, Report(outcome.out)));
}

INSTANTIATE_TEST_SUITE_P(Targets, ColonInNames, testing::Values(LINUX, WINDOWS), target_name);

}  // namespace
}  // namespace it
