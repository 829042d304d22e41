// The cached mode end to end: the first run publishes the unpacked directory in the user's cache
// folder, later runs start from it without writing, a damaged one is repaired, a new payload
// replaces the old version's directory unless that is in use, concurrent first runs leave one
// directory, and links planted in the cache are never followed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

template <typename Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The cache folder a run of this workspace uses: the user's cache folder is the workspace's
// cache/ (XDG_CACHE_HOME, or LOCALAPPDATA given to the Windows program).
std::string cache_root(const Target &target, const Workspace &workspace) {
  return workspace.path(target.windows() ? "cache/Ombrix" : "cache/ombrix");
}

Launch cached_launch(const Target &target, Workspace &workspace, const std::string &program) {
  Launch launch;
  launch.program = program;
  fs::create_directories(workspace.path("cache"));
  if (target.windows())
    launch.env.emplace_back("LOCALAPPDATA", windows_path(workspace.path("cache")));
  else
    launch.env.emplace_back("XDG_CACHE_HOME", workspace.path("cache"));
  return launch;
}

// Runs the packer; "" when it succeeded, else its words.
std::string run_packer(const std::vector<std::string> &arguments, const std::string &log) {
  std::string command;
  for (const std::string &argument : arguments) command += "'" + argument + "' ";
  command += ">'" + log + "' 2>&1";
  return std::system(command.c_str()) == 0 ? "" : read_text(log);
}

// The basic fixture with a file version.txt that holds version, packed with --cache into
// <workspace>/<place>/<name>[.exe]; the executable's path, or "" with the reason in *why.
std::string pack_cached(const Target &target, Workspace &workspace, const std::string &place,
                        const std::string &version, std::string *why,
                        const std::string &name = "app") {
#ifndef OMBRIX_IT_PACK
  *why = "the packer is not part of this build";
  return "";
#else
  std::string directory = workspace.path(place + "/payload");
  fs::create_directories(directory);
  fs::copy(payload_source(target, "basic"), directory,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  write_text(directory + "/version.txt", version);
  std::string output = workspace.path(place + "/" + name + (target.windows() ? ".exe" : ""));
  *why = run_packer({OMBRIX_IT_PACK, "--cache", "--target", target.name, "--level", "1", directory,
                     main_library_name(target, ""), "-o", output},
                    workspace.path(place + ".pack.log"));
  return why->empty() ? output : "";
#endif
}

// What identifies a file's content and its last change: anything written, truncated, renamed
// or made anew changes the inode or the change time.
struct Stamp {
  ino_t inode;
  int64_t change_ns;
  int64_t modify_ns;
  off_t size;
  bool operator==(const Stamp &other) const {
    return inode == other.inode && change_ns == other.change_ns && modify_ns == other.modify_ns &&
           size == other.size;
  }
};

std::map<std::string, Stamp> stamps_below(const std::string &directory) {
  std::map<std::string, Stamp> stamps;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(directory, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat status = {};
    if (lstat(it->path().c_str(), &status) != 0) continue;
    stamps[it->path().string().substr(directory.size())] = {
        status.st_ino, status.st_ctim.tv_sec * 1000000000ll + status.st_ctim.tv_nsec,
        status.st_mtim.tv_sec * 1000000000ll + status.st_mtim.tv_nsec, status.st_size};
  }
  return stamps;
}

std::vector<std::string> names_in(const std::string &directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator(directory, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class CachedMode : public testing::TestWithParam<Target> {};

// One run of the cached application that reads version.txt; its report.
Report run_reading_version(const Target &target, Workspace &workspace, const std::string &program,
                           Outcome *outcome_out = nullptr) {
  Launch launch = cached_launch(target, workspace, program);
  launch.args = {"first", "second"};
  launch.env.emplace_back("OMBRIX_FIXTURE_READ", "version.txt");
  Outcome outcome = run(target, workspace, launch);
  EXPECT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  if (outcome_out != nullptr) *outcome_out = outcome;
  return Report(outcome.out);
}

TEST_P(CachedMode, FirstRunPublishesAndLaterRunsStartWithoutWriting) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string why;
  std::string program = pack_cached(target, workspace, "v1", "one", &why);
  ASSERT_FALSE(program.empty()) << why;

  Report first = run_reading_version(target, workspace, program);
  std::string directory = target_directory_of(target, first);
  EXPECT_EQ(directory.substr(0, directory.rfind('/')), cache_root(target, workspace));
  std::string name = directory.substr(directory.rfind('/') + 1);
  EXPECT_EQ(name.size(), std::string("app-").size() + 32) << name;
  EXPECT_EQ(name.rfind("app-", 0), 0u) << name;
  EXPECT_EQ(first.get("file.version.txt"), "one");
  // The same contract as a temporary run: the arguments, the variables, the library's path.
  EXPECT_EQ(first.get("argc"), "3");
  EXPECT_EQ(first.get("argv[1]"), "first");
  EXPECT_EQ(first.get("argv[2]"), "second");
  // The executable's own directory (Windows gives its short form).
  std::string executable_directory = first.get("env.OMBRIX_ONEFILE_DIRECTORY");
  if (target.windows())
    EXPECT_EQ(executable_directory.substr(executable_directory.rfind('\\') + 1), "v1");
  else
    EXPECT_EQ(executable_directory, workspace.path("v1"));
  EXPECT_TRUE(first.has("env.OMBRIX_ORIGINAL_ARGV0"));
  // Published whole, nothing beside it, nothing in the temporary directory.
  EXPECT_EQ(names_in(cache_root(target, workspace)), std::vector<std::string>{name});
  EXPECT_TRUE(fs::is_regular_file(directory + "/" + main_library_name(target, "")));
  EXPECT_TRUE(workspace.leftovers().empty()) << workspace.leftovers()[0];
  struct stat status = {};
  ASSERT_EQ(stat(cache_root(target, workspace).c_str(), &status), 0);
  if (!target.windows()) {
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(directory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
  }

  std::map<std::string, Stamp> before = stamps_below(directory);
  for (int again = 0; again < 2; ++again) {
    Report later = run_reading_version(target, workspace, program);
    EXPECT_EQ(target_directory_of(target, later), directory);
    EXPECT_EQ(later.get("file.version.txt"), "one");
    EXPECT_EQ(later.get("argv[2]"), "second");
  }
  EXPECT_TRUE(stamps_below(directory) == before) << "a later run wrote into the directory";
  EXPECT_EQ(names_in(cache_root(target, workspace)), std::vector<std::string>{name});
}

TEST_P(CachedMode, DamagedDirectoryIsReplacedBeforeTheApplicationStarts) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string why;
  std::string program = pack_cached(target, workspace, "v1", "one", &why);
  ASSERT_FALSE(program.empty()) << why;
  std::string directory =
      target_directory_of(target, run_reading_version(target, workspace, program));
  std::string name = directory.substr(directory.rfind('/') + 1);

  struct Damage {
    const char *what;
    std::function<void(const std::string &)> apply;
  };
  const Damage damages[] = {
      {"a file removed", [](const std::string &d) { fs::remove(d + "/version.txt"); }},
      {"a file cut short", [](const std::string &d) { fs::resize_file(d + "/data.txt", 1); }},
      {"a file grown",
       [](const std::string &d) { std::ofstream(d + "/data.txt", std::ios::app) << "more"; }},
      {"a directory removed", [](const std::string &d) { fs::remove_all(d + "/nested"); }},
      {"the main library removed",
       [&target](const std::string &d) { fs::remove(d + "/" + main_library_name(target, "")); }},
  };
  std::string source = workspace.path("v1/payload");
  for (const Damage &damage : damages) {
    SCOPED_TRACE(damage.what);
    damage.apply(directory);
    Report repaired = run_reading_version(target, workspace, program);
    EXPECT_EQ(target_directory_of(target, repaired), directory);
    EXPECT_EQ(repaired.get("file.version.txt"), "one");
    for (const char *file : {"version.txt", "data.txt", "nested/deeper/leaf.txt"})
      EXPECT_EQ(read_text(directory + "/" + file), read_text(source + "/" + file)) << file;
    // The damaged copy was set aside and, used by nobody, removed.
    EXPECT_EQ(names_in(cache_root(target, workspace)), std::vector<std::string>{name});
  }
}

TEST_P(CachedMode, NewPayloadReplacesTheOldVersionsDirectory) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string why;
  std::string first = pack_cached(target, workspace, "v1", "one", &why);
  ASSERT_FALSE(first.empty()) << why;
  std::string second = pack_cached(target, workspace, "v2", "two", &why);
  ASSERT_FALSE(second.empty()) << why;
  std::string other = pack_cached(target, workspace, "other", "one", &why, "otherapp");
  ASSERT_FALSE(other.empty()) << why;

  std::string old_directory =
      target_directory_of(target, run_reading_version(target, workspace, first));
  std::string other_directory =
      target_directory_of(target, run_reading_version(target, workspace, other));
  Report report = run_reading_version(target, workspace, second);
  std::string new_directory = target_directory_of(target, report);
  EXPECT_EQ(report.get("file.version.txt"), "two");
  EXPECT_NE(new_directory, old_directory);
  EXPECT_FALSE(fs::exists(old_directory)) << old_directory;
  // Another application's directory is none of this one's business.
  EXPECT_TRUE(fs::is_directory(other_directory)) << other_directory;
  EXPECT_EQ(names_in(cache_root(target, workspace)).size(), 2u);
}

// The Linux process of the launcher instance (Windows: found by the command line it was given).
pid_t launcher_process(const Target &target, const Running &running, const std::string &tag) {
  if (!target.windows()) return running.pid;
  pid_t found = -1;
  eventually([&] { return (found = find_process(tag)) != -1; });
  return found;
}

// A version in use stays, also when its launcher was killed and only its hosting instance runs.
TEST_P(CachedMode, OldVersionInUseIsKeptEvenWhenItsLauncherWasKilled) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string why;
  std::string first = pack_cached(target, workspace, "v1", "one", &why);
  ASSERT_FALSE(first.empty()) << why;
  std::string second = pack_cached(target, workspace, "v2", "two", &why);
  ASSERT_FALSE(second.empty()) << why;
  std::string old_directory =
      target_directory_of(target, run_reading_version(target, workspace, first));

  for (bool kill_launcher : {false, true}) {
    SCOPED_TRACE(kill_launcher ? "launcher killed" : "launcher waiting");
    std::string marker = workspace.path(kill_launcher ? "marker.killed" : "marker.waiting");
    std::string tag = "cachedlauncher" + std::to_string(getpid()) + (kill_launcher ? "k" : "w");
    Launch launch = cached_launch(target, workspace, first);
    launch.env.emplace_back("OMBRIX_FIXTURE_SLEEP_MS", "120000");
    launch.env.emplace_back("OMBRIX_FIXTURE_MARKER",
                            target.windows() ? windows_path(marker) : marker);
    if (target.windows()) launch.command_line = tag;
    Running running = start(target, workspace, launch);
    workspace.add_process_group(running.pid);
    ASSERT_TRUE(wait_for_file_text(marker, "running ", 60000)) << describe(finish(running, 1));
    if (kill_launcher) {
      pid_t launcher = launcher_process(target, running, tag);
      ASSERT_NE(launcher, -1);
      kill(launcher, SIGKILL);
      ASSERT_TRUE(eventually([&] { return process_gone(launcher); }));
    }
    Report report = run_reading_version(target, workspace, second);
    EXPECT_EQ(report.get("file.version.txt"), "two");
    EXPECT_TRUE(fs::is_directory(old_directory)) << "removed while in use";
    EXPECT_TRUE(fs::exists(old_directory + "/" + main_library_name(target, "")));
    // The application is ended; its directory is in use no more.
    pid_t application = target.windows()
                            ? find_process(windows_path(first))
                            : static_cast<pid_t>(std::atol(read_text(marker).c_str() +
                                                           read_text(marker).find("running ") + 8));
    ASSERT_NE(application, -1);
    kill(application, SIGKILL);
    ASSERT_TRUE(eventually([&] { return process_gone(application); }));
    finish(running, 60000);
    if (!kill_launcher) {
      // The old version's next run takes it up again (it is whole), then it is in use no more.
      EXPECT_EQ(run_reading_version(target, workspace, first).get("file.version.txt"), "one");
    }
  }
  run_reading_version(target, workspace, second);
  EXPECT_FALSE(fs::exists(old_directory)) << "an unused old version stayed";
}

TEST_P(CachedMode, ConcurrentFirstRunsLeaveOneDirectory) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string why;
  std::string program = pack_cached(target, workspace, "v1", "one", &why);
  ASSERT_FALSE(program.empty()) << why;
  constexpr int RUNS = 20;
  std::vector<Running> runs;
  for (int i = 0; i < RUNS; ++i) {
    Launch launch = cached_launch(target, workspace, program);
    launch.args = {"run" + std::to_string(i)};
    launch.env.emplace_back("OMBRIX_FIXTURE_READ", "version.txt;data.txt");
    runs.push_back(start(target, workspace, launch));
    workspace.add_process_group(runs.back().pid);
  }
  std::set<std::string> directories;
  for (int i = 0; i < RUNS; ++i) {
    Outcome outcome = finish(runs[i], 170000);
    ASSERT_TRUE(outcome.exited && outcome.code == 0) << i << ": " << describe(outcome);
    Report report(outcome.out);
    EXPECT_EQ(report.get("argv[1]"), "run" + std::to_string(i));
    EXPECT_EQ(report.get("file.version.txt"), "one");
    EXPECT_EQ(report.get("file.data.txt"), read_text(workspace.path("v1/payload/data.txt")));
    directories.insert(target_directory_of(target, report));
  }
  ASSERT_EQ(directories.size(), 1u);
  std::string directory = *directories.begin();
  EXPECT_EQ(names_in(cache_root(target, workspace)),
            std::vector<std::string>{directory.substr(directory.rfind('/') + 1)});
  EXPECT_EQ(read_text(directory + "/version.txt"), "one");
  EXPECT_TRUE(workspace.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Targets, CachedMode, testing::Values(LINUX, WINDOWS), target_name);

// Links and foreign directories in the cache (Linux: Wine mishandles links).
class CachedModeLinks : public testing::Test {};

TEST_F(CachedModeLinks, PlantedLinkAtThePublishedNameIsMovedAsALinkNeverFollowed) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string why;
  std::string program = pack_cached(LINUX, workspace, "v1", "one", &why);
  ASSERT_FALSE(program.empty()) << why;
  std::string directory =
      target_directory_of(LINUX, run_reading_version(LINUX, workspace, program));
  // Someone puts a link to a directory of the user's own, with the right files, at the name.
  std::string victim = workspace.path("victim");
  fs::copy(directory, victim, fs::copy_options::recursive);
  fs::remove_all(directory);
  fs::create_directory_symlink(victim, directory);
  std::map<std::string, Stamp> victim_before = stamps_below(victim);

  Report report = run_reading_version(LINUX, workspace, program);
  EXPECT_EQ(target_directory_of(LINUX, report), directory);
  EXPECT_FALSE(fs::is_symlink(directory));
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(stamps_below(victim) == victim_before) << "the link's target was touched";
  EXPECT_EQ(names_in(cache_root(LINUX, workspace)).size(), 1u);
}

TEST_F(CachedModeLinks, CacheFolderThatIsALinkOrNotPrivateIsRefused) {
  IT_REQUIRE(LINUX);
  struct Case {
    const char *what;
    std::function<void(const std::string &root, const std::string &elsewhere)> plant;
  };
  const Case cases[] = {
      {"a link to a directory",
       [](const std::string &root, const std::string &elsewhere) {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, root);
       }},
      {"a directory others can enter",
       [](const std::string &root, const std::string &) {
         fs::create_directories(root);
         fs::permissions(root, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
       }},
  };
  for (const Case &item : cases) {
    SCOPED_TRACE(item.what);
    Workspace workspace;
    std::string why;
    std::string program = pack_cached(LINUX, workspace, "v1", "one", &why);
    ASSERT_FALSE(program.empty()) << why;
    std::string root = cache_root(LINUX, workspace);
    std::string elsewhere = workspace.path("elsewhere");
    fs::create_directories(workspace.path("cache"));
    item.plant(root, elsewhere);
    Outcome outcome = run(LINUX, workspace, cached_launch(LINUX, workspace, program));
    EXPECT_TRUE(outcome.exited && outcome.code == 2) << describe(outcome);
    EXPECT_EQ(outcome.err, "Error, couldn't use the cache directory '" + root + "'.\n");
    EXPECT_TRUE(names_in(elsewhere).empty());
    EXPECT_TRUE(names_in(root).empty());
  }
}

}  // namespace
}  // namespace it
