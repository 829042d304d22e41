// The cached mode end to end: the first run publishes the unpacked directory in the user's cache
// folder, later runs start from it without writing, a damaged one is repaired, a new payload
// replaces the old version's directory unless that is in use, concurrent first runs leave one
// directory, and links planted in the cache are never followed.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <set>

#include "cache/cached_run.h"
#include "cached_app.h"
#include "crafted_payload.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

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

// A launch of the application that sleeps and writes its progress to marker.
Launch sleeper_launch(const Target &target, const std::string &marker, const std::string &sleep_ms,
                      Launch launch) {
  launch.env.emplace_back("OMBRIX_FIXTURE_SLEEP_MS", sleep_ms);
  launch.env.emplace_back("OMBRIX_FIXTURE_MARKER",
                          target.windows() ? windows_path(marker) : marker);
  return launch;
}

// The application wrote "running " into marker; else what became of the run.
testing::AssertionResult started_running(Running &running, const std::string &marker,
                                         int timeout_ms = 60000) {
  if (wait_for_file_text(marker, "running ", timeout_ms, running.pid))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << describe(finish(running, 1));
}

// What each test starts from: the target's applications are there, and the test's workspace
// holds the basic fixture packed with --cache as v1/app, its version.txt holding "one".
class CachedApplication {
protected:
  // Called from SetUp: a skip or a fatal failure there keeps the test from running.
  void pack_first_version(const Target &of) {
    target = of;
    IT_REQUIRE(target);
    std::string why;
    program = pack_cached(target, workspace, "v1", "one", &why);
    ASSERT_FALSE(program.empty()) << why;
  }

  // The directory that a run of the program uses, after it.
  std::string run_for_directory() {
    return target_directory_of(target, run_reading_version(target, workspace, program));
  }
  // The cache folder's directories, or (records) the identity records beside them.
  std::vector<std::string> cache_names(bool records = false) const {
    std::vector<std::string> names;
    for (const std::string &name : names_in(cache_root(target, workspace)))
      if ((name.find(".files-") != std::string::npos) == records) names.push_back(name);
    return names;
  }

  // A started run whose process group ends with the test if it still runs.
  Running start_owned(const Launch &launch) {
    Running running = start(target, workspace, launch);
    workspace.add_process_group(running.pid);
    return running;
  }
  Running start_sleeper(const std::string &marker, const std::string &sleep_ms, Launch launch) {
    return start_owned(sleeper_launch(target, marker, sleep_ms, std::move(launch)));
  }

  Target target = LINUX;
  Workspace workspace;
  std::string program;
};

class CachedMode : public testing::TestWithParam<Target>, protected CachedApplication {
protected:
  void SetUp() override { pack_first_version(GetParam()); }
};

TEST_P(CachedMode, FirstRunPublishesAndLaterRunsStartWithoutWriting) {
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
  // Published whole, nothing beside it but its record, nothing in the temporary directory.
  EXPECT_EQ(cache_names(), std::vector<std::string>{name});
  std::vector<std::string> records = cache_names(true);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind(name + ".files-", 0), 0u) << records[0];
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
  EXPECT_EQ(cache_names(), std::vector<std::string>{name});
}

TEST_P(CachedMode, DamagedDirectoryIsReplacedBeforeTheApplicationStarts) {
  std::string directory = run_for_directory();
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
       [this](const std::string &d) { fs::remove(d + "/" + main_library_name(target, "")); }},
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
    // The damaged copy was set aside and, used by nobody, removed, with its record.
    EXPECT_EQ(cache_names(), std::vector<std::string>{name});
    EXPECT_EQ(cache_names(true).size(), 1u);
  }
}

// What the size check alone would miss: a file written in place with its size and modification
// time put back (an updater, a repair tool), and a record beside the directory that is gone or
// damaged. Either way the directory is repaired before the application starts.
TEST_P(CachedMode, FileChangedInPlaceIsRepairedEvenWithItsSizeAndTimeRestored) {
  std::string directory = run_for_directory();
  std::string name = directory.substr(directory.rfind('/') + 1);
  const auto record = [this] { return cache_root(target, workspace) + "/" + cache_names(true)[0]; };
  struct Change {
    const char *what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"version.txt rewritten in place, size and times restored",
       [&] {
         std::string file = directory + "/version.txt";
         struct stat before = {};
         ASSERT_EQ(stat(file.c_str(), &before), 0);
         std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << "ONE";
         struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         struct stat after = {};
         ASSERT_EQ(stat(file.c_str(), &after), 0);
         ASSERT_EQ(after.st_ino, before.st_ino);
         ASSERT_EQ(after.st_size, before.st_size);
         ASSERT_EQ(read_text(file), "ONE");
       }},
      {"the record removed", [&] { fs::remove(record()); }},
      {"the record cut short", [&] { fs::resize_file(record(), fs::file_size(record()) - 8); }},
      {"the record damaged",
       [&] {
         std::string bytes = read_text(record());
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
         write_text(record(), bytes);
       }},
  };
  for (const Change &change : changes) {
    SCOPED_TRACE(change.what);
    std::map<std::string, Stamp> before = stamps_below(directory);
    change.apply();
    Report repaired = run_reading_version(target, workspace, program);
    EXPECT_EQ(target_directory_of(target, repaired), directory);
    EXPECT_EQ(repaired.get("file.version.txt"), "one");
    EXPECT_EQ(read_text(directory + "/version.txt"), "one");
    EXPECT_FALSE(stamps_below(directory) == before) << "the directory was not unpacked again";
    EXPECT_EQ(cache_names(), std::vector<std::string>{name});
    EXPECT_EQ(cache_names(true).size(), 1u);
    // Whole again: the next run starts without repairing.
    std::map<std::string, Stamp> repaired_stamps = stamps_below(directory);
    run_reading_version(target, workspace, program);
    EXPECT_TRUE(stamps_below(directory) == repaired_stamps);
  }
}

TEST_P(CachedMode, NewPayloadReplacesTheOldVersionsDirectory) {
  std::string why;
  std::string second = pack_cached(target, workspace, "v2", "two", &why);
  ASSERT_FALSE(second.empty()) << why;
  std::string other = pack_cached(target, workspace, "other", "one", &why, "otherapp");
  ASSERT_FALSE(other.empty()) << why;

  std::string old_directory = run_for_directory();
  std::string other_directory =
      target_directory_of(target, run_reading_version(target, workspace, other));
  Report report = run_reading_version(target, workspace, second);
  std::string new_directory = target_directory_of(target, report);
  EXPECT_EQ(report.get("file.version.txt"), "two");
  EXPECT_NE(new_directory, old_directory);
  EXPECT_FALSE(fs::exists(old_directory)) << old_directory;
  // Another application's directory is none of this one's business.
  EXPECT_TRUE(fs::is_directory(other_directory)) << other_directory;
  EXPECT_EQ(cache_names().size(), 2u);
}

// A version in use stays: in use by a warm start's process, and by a first run's hosting instance
// whose launcher was killed.
TEST_P(CachedMode, OldVersionInUseIsKeptEvenWhenItsLauncherWasKilled) {
  std::string why;
  std::string second = pack_cached(target, workspace, "v2", "two", &why);
  ASSERT_FALSE(second.empty()) << why;
  std::string old_directory = run_for_directory();

  for (bool kill_launcher : {false, true}) {
    SCOPED_TRACE(kill_launcher ? "launcher killed" : "launcher waiting");
    std::string marker = workspace.path(kill_launcher ? "marker.killed" : "marker.waiting");
    std::string tag = "cachedlauncher" + std::to_string(getpid()) + (kill_launcher ? "k" : "w");
    Launch launch = cached_launch(target, workspace, program);
    if (target.windows()) launch.command_line = tag;
    // A warm start hosts the application in the launcher's process: only a first run has a
    // launcher apart from its application.
    if (kill_launcher) fs::remove_all(old_directory);
    Running running = start_sleeper(marker, "120000", launch);
    ASSERT_TRUE(started_running(running, marker));
    if (kill_launcher) {
      pid_t launcher = launcher_process(target, running, tag);
      ASSERT_NE(launcher, -1);
      ASSERT_TRUE(kill_until_gone(launcher));
    }
    Report report = run_reading_version(target, workspace, second);
    EXPECT_EQ(report.get("file.version.txt"), "two");
    EXPECT_TRUE(fs::is_directory(old_directory)) << "removed while in use";
    EXPECT_TRUE(fs::exists(old_directory + "/" + main_library_name(target, "")));
    // The application is ended; its directory is in use no more.
    pid_t application = !target.windows() ? pid_in_marker(marker)
                        : kill_launcher   ? find_process(windows_path(program))
                                          : launcher_process(target, running, tag);
    ASSERT_NE(application, -1);
    ASSERT_TRUE(kill_until_gone(application));
    finish(running, 60000);
    if (!kill_launcher) {
      // The old version's next run takes it up again (it is whole), then it is in use no more.
      EXPECT_EQ(run_reading_version(target, workspace, program).get("file.version.txt"), "one");
    }
  }
  run_reading_version(target, workspace, second);
  EXPECT_FALSE(fs::exists(old_directory)) << "an unused old version stayed";
}

TEST_P(CachedMode, ConcurrentFirstRunsLeaveOneDirectory) {
  constexpr int RUNS = 20;
  std::vector<Running> runs;
  for (int i = 0; i < RUNS; ++i) {
    Launch launch = cached_launch(target, workspace, program);
    launch.args = {"run" + std::to_string(i)};
    launch.env.emplace_back("OMBRIX_FIXTURE_READ", "version.txt;data.txt");
    runs.push_back(start_owned(launch));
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
  EXPECT_EQ(cache_names(), std::vector<std::string>{directory.substr(directory.rfind('/') + 1)});
  EXPECT_EQ(read_text(directory + "/version.txt"), "one");
  EXPECT_TRUE(workspace.leftovers().empty());
}

// A warm start (the directory published and whole) hosts the application in the launcher's own
// process: the application's process id is the launcher's, which it finds in
// OMBRIX_ONEFILE_PARENT as a hosting instance does. Everything else it is given is what the first
// run's hosting instance was given, down to the hosting instance that a re-run of its own
// executable gets.
TEST_P(CachedMode, WarmRunHostsTheApplicationInItsOwnProcessWithTheFirstRunsValues) {
  auto run_once = [&](const std::string &marker, pid_t *started) {
    Launch launch = cached_launch(target, workspace, program);
    launch.args = {"first", "two words", "", "\"quoted\""};
    launch.env.emplace_back("OMBRIX_FIXTURE_READ", "version.txt");
    launch.env.emplace_back("OMBRIX_FIXTURE_REEXEC", "1");
    launch.env.emplace_back("OMBRIX_FIXTURE_MARKER",
                            target.windows() ? windows_path(marker) : marker);
    Running running = start(target, workspace, launch);
    *started = running.pid;
    Outcome outcome = finish(running);
    EXPECT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
    return Report(outcome.out);
  };
  pid_t first_launcher = -1;
  pid_t warm_launcher = -1;
  Report first = run_once(workspace.path("marker.first"), &first_launcher);
  Report warm = run_once(workspace.path("marker.warm"), &warm_launcher);

  // The first run's application runs in a second process, the warm run's in the launcher's.
  EXPECT_NE(first.get("pid"), first.get("env.OMBRIX_ONEFILE_PARENT"));
  EXPECT_EQ(warm.get("pid"), warm.get("env.OMBRIX_ONEFILE_PARENT"));
  if (!target.windows()) {
    EXPECT_NE(first.get("pid"), std::to_string(first_launcher));
    EXPECT_EQ(warm.get("pid"), std::to_string(warm_launcher));
  }
  // The marker the application writes with its own process id, once per run.
  EXPECT_EQ(read_text(workspace.path("marker.warm")).find("running " + warm.get("pid")), 0u)
      << read_text(workspace.path("marker.warm"));

  const char *const same[] = {
      "argc",
      "argv[0]",
      "argv[1]",
      "argv[2]",
      "argv[3]",
      "argv[4]",
      "library_path",
      "env.OMBRIX_ONEFILE_DIRECTORY",
      "long.OMBRIX_ONEFILE_DIRECTORY",
      "env.OMBRIX_ORIGINAL_ARGV0",
      "unset.OMBRIX_ONEFILE_START",
      "env.LD_LIBRARY_PATH",
      "unset.LD_LIBRARY_PATH",
      "cwd",
      "file.version.txt",
      "child.library_path",
      "child.argc",
      "child.file.version.txt",
  };
  for (const char *key : same) {
    EXPECT_EQ(warm.has(key), first.has(key)) << key;
    EXPECT_EQ(warm.get(key), first.get(key)) << key;
  }
  EXPECT_TRUE(first.has("library_path") && first.has("child.library_path"));
  // Made anew for each run, in the same form.
  for (const char *key : {"env.OMBRIX_ONEFILE_TIME_US", "env.OMBRIX_ONEFILE_RANDOM"}) {
    EXPECT_FALSE(first.get(key).empty()) << key;
    EXPECT_EQ(warm.get(key).size(), first.get(key).size()) << key;
  }
  EXPECT_EQ(target_directory_of(target, warm), target_directory_of(target, first));
}

// Directories whose names begin alike and lie at several depths, visited in the table's order
// with returns to a shallower level; and one directory of more entries than one listing call
// returns (names of 200 characters), whose files are asked in the table's order, not the
// listing's.
void add_wide_and_deep_tree(const std::string &directory) {
  for (const char *file : {"tree/a.txt", "tree/b/c.txt", "tree/b/e/f.txt", "tree/b/e/g/h.txt",
                           "tree/bc/d.txt", "tree/bc/e/i.txt", "tree/c.txt", "treeb/j.txt"}) {
    fs::create_directories(fs::path(directory + "/" + file).parent_path());
    write_text(directory + "/" + file, file);
  }
  fs::create_directories(directory + "/wide");
  for (int i = 0; i < 300; ++i)
    write_text(directory + "/wide/" + std::to_string(1000 + i) + std::string(196, 'w'),
               std::string(static_cast<size_t>(i), 'x'));
}

TEST_P(CachedMode, EveryFileOfAWideAndDeepTreeIsCheckedWithoutFalseAlarms) {
  std::string why;
  std::string tree_program =
      pack_cached(target, workspace, "tree", "one", &why, "app", add_wide_and_deep_tree);
  ASSERT_FALSE(tree_program.empty()) << why;
  std::string directory =
      target_directory_of(target, run_reading_version(target, workspace, tree_program));
  std::map<std::string, Stamp> before = stamps_below(directory);
  Report warm = run_reading_version(target, workspace, tree_program);
  EXPECT_EQ(target_directory_of(target, warm), directory);
  EXPECT_TRUE(stamps_below(directory) == before) << "a whole directory was taken as damaged";

  std::string last_wide = "wide/" + std::to_string(1299) + std::string(196, 'w');
  struct Damage {
    const char *what;
    std::string file;
    std::function<void(const std::string &)> apply;
  };
  const Damage damages[] = {
      {"a file cut short beside a directory of a longer name", "tree/b/c.txt",
       [](const std::string &path) { fs::resize_file(path, 1); }},
      {"a file removed after a return from a deeper level", "tree/bc/d.txt",
       [](const std::string &path) { fs::remove(path); }},
      {"a file grown two levels down", "tree/bc/e/i.txt",
       [](const std::string &path) { std::ofstream(path, std::ios::app) << "more"; }},
      {"the last file of the wide directory removed", last_wide,
       [](const std::string &path) { fs::remove(path); }},
  };
  std::string source = workspace.path("tree/payload");
  for (const Damage &damage : damages) {
    SCOPED_TRACE(damage.what);
    damage.apply(directory + "/" + damage.file);
    Report repaired = run_reading_version(target, workspace, tree_program);
    EXPECT_EQ(target_directory_of(target, repaired), directory);
    EXPECT_EQ(read_text(directory + "/" + damage.file), read_text(source + "/" + damage.file));
  }
}

// More files than the check asks on one thread, fifty to a directory: on Linux a helper
// thread's reader of the directory, and a difference it meets, end the check as the main
// thread's do (Windows asks on one thread, the same outcome).
void add_files_for_several_threads(const std::string &directory) {
  for (size_t i = 0; i < CHECK_THREADS_FROM_FILES + 600; ++i) {
    std::string folder = directory + "/many/d" + std::to_string(i / 50);
    if (i % 50 == 0) fs::create_directories(folder);
    write_text(folder + "/f" + std::to_string(i), std::string(i % 13, 'm'));
  }
}

TEST_P(CachedMode, TreeOverTheThreadThresholdStartsWarmAndNoticesADifference) {
  std::string why;
  std::string many_program =
      pack_cached(target, workspace, "many", "one", &why, "app", add_files_for_several_threads);
  ASSERT_FALSE(many_program.empty()) << why;
  std::string directory =
      target_directory_of(target, run_reading_version(target, workspace, many_program));
  std::map<std::string, Stamp> before = stamps_below(directory);
  Report warm = run_reading_version(target, workspace, many_program);
  EXPECT_EQ(target_directory_of(target, warm), directory);
  EXPECT_TRUE(stamps_below(directory) == before) << "a whole directory was taken as damaged";
  std::string source = workspace.path("many/payload");
  for (const char *file : {"many/d1/f60", "many/d51/f2590"}) {
    SCOPED_TRACE(file);
    fs::resize_file(directory + "/" + file, 20);
    Report repaired = run_reading_version(target, workspace, many_program);
    EXPECT_EQ(target_directory_of(target, repaired), directory);
    EXPECT_EQ(read_text(directory + "/" + file), read_text(source + "/" + file));
  }
}

// A copy of the cached program whose entry table no longer matches the digest linked in beside
// it (the digest's last byte flipped; the payload, and so the cache key, are the same).
std::string copy_with_refused_table(const Target &target, const std::string &program,
                                    const std::string &copy) {
  std::string executable = read_text(program);
  std::string library_name = main_library_name(target, "");
  uint64_t library_size = read_text(payload_source(target, "basic") + "/" + library_name).size();
  size_t record = executable.find(crafted::le(0, 4) + crafted::le(library_size, 8) +
                                  crafted::name_units(library_name));
  if (record == std::string::npos || record < 16) return "";
  size_t header = record - 16;
  std::string digest = crafted::table_digest(
      executable.substr(header, 16 + crafted::read_le(executable, header, 8)));
  size_t digest_at = executable.find(digest);
  if (digest_at == std::string::npos) return "";
  executable[digest_at + digest.size() - 1] ^= 1;
  write_text(copy, executable);
  chmod(copy.c_str(), 0755);
  return copy;
}

// A warm start writes nothing and takes the table only as the list of files that must be there,
// so a table that fails its digest still starts from a whole directory. Any run that would create
// something refuses it first: the cache folder is not made, a damaged directory is not set aside.
TEST_P(CachedMode, TableThatFailsItsDigestIsRefusedBeforeAnythingIsCreated) {
  std::string refused = copy_with_refused_table(
      target, program, workspace.path(target.windows() ? "refused.exe" : "refused"));
  ASSERT_FALSE(refused.empty()) << "no table digest found in " << program;
  std::string expected = "Error, couldn't find attached data header." + newline(target);

  Outcome first = run(target, workspace, cached_launch(target, workspace, refused));
  EXPECT_TRUE(first.exited && first.code == 2) << describe(first);
  EXPECT_EQ(first.out, expected);
  EXPECT_FALSE(fs::exists(cache_root(target, workspace))) << "the cache folder was made";

  std::string directory = run_for_directory();
  std::string name = directory.substr(directory.rfind('/') + 1);
  Report warm = run_reading_version(target, workspace, refused);
  EXPECT_EQ(target_directory_of(target, warm), directory);
  EXPECT_EQ(warm.get("file.version.txt"), "one");

  fs::remove(directory + "/version.txt");
  Outcome damaged = run(target, workspace, cached_launch(target, workspace, refused));
  EXPECT_TRUE(damaged.exited && damaged.code == 2) << describe(damaged);
  EXPECT_EQ(damaged.out, expected);
  EXPECT_EQ(cache_names(), std::vector<std::string>{name});
  EXPECT_FALSE(fs::exists(directory + "/version.txt")) << "unpacked from a refused table";
}

INSTANTIATE_TEST_SUITE_P(Targets, CachedMode, testing::Values(LINUX, WINDOWS), target_name);

// ':' is an ordinary character of a Linux file name, so an executable named with one has its
// cache directory named after it, as any other.
TEST(CachedModeNames, ColonInTheNameOfALinuxExecutableNamesItsDirectory) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string why;
  const std::string program = pack_cached(LINUX, workspace, "v1", "one", &why, "viewer:2");
  ASSERT_FALSE(program.empty()) << why;
  for (int run = 0; run < 2; ++run) {
    Report report = run_reading_version(LINUX, workspace, program);
    const std::string directory = target_directory_of(LINUX, report);
    EXPECT_EQ(directory.substr(0, directory.rfind('/') + 1 + 9),
              cache_root(LINUX, workspace) + "/viewer:2-");
    EXPECT_EQ(report.get("file.version.txt"), "one");
  }
}

// Links and foreign directories in the cache (Linux: Wine mishandles links).
class CachedModeLinks : public testing::Test, protected CachedApplication {
protected:
  void SetUp() override { pack_first_version(LINUX); }
};

// Moves what is at path to copy and puts a link to it at path; the copy's stamps.
std::map<std::string, Stamp> replace_with_link(const std::string &path, const std::string &copy) {
  fs::copy(path, copy, fs::copy_options::recursive);
  fs::remove_all(path);
  fs::create_directory_symlink(copy, path);
  return stamps_below(copy);
}

TEST_F(CachedModeLinks, PlantedLinkAtThePublishedNameIsMovedAsALinkNeverFollowed) {
  std::string directory = run_for_directory();
  // Someone puts a link to a directory of the user's own, with the right files, at the name.
  std::string victim = workspace.path("victim");
  std::map<std::string, Stamp> victim_before = replace_with_link(directory, victim);

  Report report = run_reading_version(LINUX, workspace, program);
  EXPECT_EQ(target_directory_of(LINUX, report), directory);
  EXPECT_FALSE(fs::is_symlink(directory));
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(stamps_below(victim) == victim_before) << "the link's target was touched";
  EXPECT_EQ(cache_names().size(), 1u);
}

// Inside the published directory too: a directory replaced by a link to a copy with the right
// files makes the directory damaged; the check never looks through the link.
TEST_F(CachedModeLinks, LinkInsideThePublishedDirectoryIsNeverFollowed) {
  std::string directory = run_for_directory();
  std::string copy = workspace.path("nested-copy");
  std::map<std::string, Stamp> copy_before = replace_with_link(directory + "/nested", copy);

  Report report = run_reading_version(LINUX, workspace, program);
  EXPECT_EQ(target_directory_of(LINUX, report), directory);
  EXPECT_FALSE(fs::is_symlink(directory + "/nested")) << "taken as whole through the link";
  EXPECT_TRUE(fs::is_regular_file(directory + "/nested/deeper/leaf.txt"));
  EXPECT_TRUE(stamps_below(copy) == copy_before) << "the link's target was touched";
  EXPECT_EQ(cache_names().size(), 1u);
}

// ---- A cache folder that cannot be used ----------------------------------------------------------

std::string regex_escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// What is planted in a fresh workspace's cache/ (the user's cache folder), and the reason the
// warning gives, as a pattern; the folder is cache_root(). Linux only where Wine has no say.
struct FallbackCase {
  const char *what;
  bool linux_only;
  std::function<void(Workspace &)> plant;
  std::function<std::string(const Target &, Workspace &)> reason;
};

std::string shown(const Target &target, const std::string &path) {
  return regex_escape(target.windows() ? windows_path(path) : path);
}
const std::string SYSTEM_TEXT = " \\(\\[Error [0-9]+\\] [^)\r\n]+\\)";

// A tmpfs at the workspace's cache/ (removed with the workspace); false where none can be made.
bool mount_cache(Workspace &workspace, unsigned long flags, const std::string &options) {
  std::string at = workspace.path("cache");
  fs::create_directories(at);
  if (mount("ombrix-it", at.c_str(), "tmpfs", flags, options.c_str()) != 0) return false;
  workspace.add_mount(at);
  return true;
}

std::vector<FallbackCase> fallback_cases() {
  return {
      {"a directory others can read", true,
       [](Workspace &w) {
         fs::create_directories(w.path("cache/ombrix"));
         fs::permissions(w.path("cache/ombrix"),
                         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
       },
       [](const Target &, Workspace &) { return std::string("others can read it"); }},
      {"a link to a directory", true,
       [](Workspace &w) {
         fs::create_directories(w.path("elsewhere"));
         fs::create_directories(w.path("cache"));
         fs::create_directory_symlink(w.path("elsewhere"), w.path("cache/ombrix"));
       },
       [](const Target &, Workspace &) { return std::string("it is a link"); }},
      {"a folder below a file", false,
       [](Workspace &w) { write_text(w.path("cache"), "a file\n"); },
       [](const Target &t, Workspace &w) {
         return "couldn't make '" + shown(t, w.path("cache")) + "'" + SYSTEM_TEXT;
       }},
      {"a read-only file system", false,
       [](Workspace &w) {
         if (!mount_cache(w, MS_RDONLY, "size=1m")) throw std::runtime_error("no mount");
       },
       [](const Target &t, Workspace &w) {
         return "couldn't make '" + shown(t, cache_root(t, w)) + "'" + SYSTEM_TEXT;
       }},
      {"a full file system", false,
       [](Workspace &w) {
         if (!mount_cache(w, 0, "size=256k")) throw std::runtime_error("no mount");
       },
       [](const Target &t, Workspace &w) {
         return "couldn't write '" + shown(t, cache_root(t, w) + "/") + "app-[0-9a-f]{32}" +
                regex_escape(".new_") + "[^']*" + "'" + SYSTEM_TEXT;
       }},
  };
}

class CachedModeFallback : public testing::TestWithParam<Target> {};

// A cache folder that cannot be made, used or written gives one warning line that names it and
// the reason; the run goes on as a default-mode run (a temporary directory, removed at its end)
// and leaves nothing in the cache.
TEST_P(CachedModeFallback, CacheFolderThatCannotBeUsedRunsFromATemporaryDirectory) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace packing;
  std::string why;
  std::string program =
      pack_cached(target, packing, "big", "one", &why, "app", [](const std::string &directory) {
        std::string bytes(1 << 20, '\0');
        uint32_t x = 7;
        for (char &byte : bytes) {
          x = x * 1664525u + 1013904223u;
          byte = static_cast<char>(x >> 24);
        }
        write_text(directory + "/zz-large.bin", bytes);
      });
  ASSERT_FALSE(program.empty()) << why;
  for (const FallbackCase &item : fallback_cases()) {
    if (item.linux_only && target.windows()) continue;
    SCOPED_TRACE(item.what);
    Workspace fresh;
    try {
      item.plant(fresh);
    } catch (const std::runtime_error &) {
      std::printf("[ skipped  ] %s: no tmpfs can be mounted here\n", item.what);
      continue;
    }
    std::vector<std::string> before = names_in(cache_root(target, fresh));
    Launch launch;
    launch.program = program;
    launch.env.emplace_back(target.windows() ? "LOCALAPPDATA" : "XDG_CACHE_HOME",
                            target.windows() ? windows_path(fresh.path("cache"))
                                             : fresh.path("cache"));
    launch.env.emplace_back("OMBRIX_FIXTURE_READ", "version.txt");
    Outcome outcome = run(target, fresh, launch);
    ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
    std::string pattern =
        "Warning, couldn't use the cache directory '" + shown(target, cache_root(target, fresh)) +
        "': " + item.reason(target, fresh) +
        "; the application runs from a temporary directory\\." + regex_escape(newline(target));
    EXPECT_TRUE(std::regex_match(outcome.err, std::regex(pattern)))
        << outcome.err << "\nexpected: " << pattern;
    Report report(outcome.out);
    EXPECT_EQ(report.get("file.version.txt"), "one");
    std::string directory = target_directory_of(target, report);
    EXPECT_EQ(directory.rfind(fresh.temp() + "/onefile_", 0), 0u) << directory;
    EXPECT_TRUE(fresh.leftovers().empty()) << fresh.leftovers()[0];
    EXPECT_EQ(names_in(cache_root(target, fresh)), before);
    EXPECT_TRUE(names_in(fresh.path("elsewhere")).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CachedModeFallback, testing::Values(LINUX, WINDOWS), target_name);

// ---- Console events on a warm start -------------------------------------------------------------

// The signal state of a Linux process as the kernel reports it: blocked, ignored and caught.
// The C library's own signals (32 up to SIGRTMIN) are left out: its process start ignores them
// in every process it starts, which is no part of what the application is given.
std::map<std::string, uint64_t> signal_state(pid_t pid) {
  uint64_t internal = 0;
  for (int number = 32; number < SIGRTMIN; ++number) internal |= 1ull << (number - 1);
  std::map<std::string, uint64_t> state;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    for (const char *key : {"SigBlk:", "SigIgn:", "SigCgt:"})
      if (line.rfind(key, 0) == 0)
        state[key] = std::strtoull(line.c_str() + std::string(key).size(), nullptr, 16) & ~internal;
  return state;
}

struct WarmSignalCase {
  const char *name;
  int signal;
};

void PrintTo(const WarmSignalCase &param, std::ostream *out) { *out << param.name; }

class CachedModeWarmSignals : public testing::TestWithParam<WarmSignalCase>,
                              protected CachedApplication {
protected:
  void SetUp() override { pack_first_version(LINUX); }
};

// The application of a warm run is ended by the signal itself, as a hosting instance is; the
// published directory stays. It runs with the signal mask and the dispositions that the first
// run's hosting instance had.
TEST_P(CachedModeWarmSignals, EndTheApplicationAsTheSignal) {
  std::string first_marker = workspace.path("marker.first");
  Running first = start_sleeper(first_marker, "120000", cached_launch(LINUX, workspace, program));
  ASSERT_TRUE(started_running(first, first_marker));
  pid_t hosting = pid_in_marker(first_marker);
  ASSERT_NE(hosting, first.pid);
  std::map<std::string, uint64_t> hosting_state = signal_state(hosting);
  kill(first.pid, GetParam().signal);
  Outcome first_outcome = finish(first);
  EXPECT_EQ(first_outcome.signal, GetParam().signal) << describe(first_outcome);
  std::string directory = target_directory_of(LINUX, Report(first_outcome.out));

  std::string marker = workspace.path("marker.warm");
  Running warm = start_sleeper(marker, "120000", cached_launch(LINUX, workspace, program));
  ASSERT_TRUE(started_running(warm, marker));
  ASSERT_EQ(pid_in_marker(marker), warm.pid) << "a second process hosts the application";
  EXPECT_EQ(signal_state(warm.pid), hosting_state);
  EXPECT_EQ(hosting_state.size(), 3u);
  kill(warm.pid, GetParam().signal);
  Outcome outcome = finish(warm);
  ASSERT_FALSE(outcome.timed_out) << describe(outcome);
  EXPECT_FALSE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.signal, GetParam().signal) << describe(outcome);
  EXPECT_EQ(read_text(marker).find("returning"), std::string::npos) << read_text(marker);
  EXPECT_TRUE(fs::is_regular_file(directory + "/" + main_library_name(LINUX, "")));
}

INSTANTIATE_TEST_SUITE_P(Linux, CachedModeWarmSignals,
                         testing::Values(WarmSignalCase{"sigint", SIGINT},
                                         WarmSignalCase{"sigterm", SIGTERM},
                                         WarmSignalCase{"sighup", SIGHUP}),
                         [](const testing::TestParamInfo<WarmSignalCase> &info) {
                           return std::string(info.param.name);
                         });

// A SIGINT that the warm run was started to ignore stays ignored in the application, which runs
// to its end.
class CachedModeWarmSignalsIgnored : public testing::Test, protected CachedApplication {
protected:
  void SetUp() override { pack_first_version(LINUX); }
};

TEST_F(CachedModeWarmSignalsIgnored, IgnoredSigintStaysIgnoredInTheApplication) {
  run_reading_version(LINUX, workspace, program);
  std::string marker = workspace.path("marker");
  Launch launch = cached_launch(LINUX, workspace, "/bin/sh");
  launch.args = {"-c", "trap '' INT; exec \"$0\"", program};
  Running running = start_sleeper(marker, "2000", launch);
  ASSERT_TRUE(started_running(running, marker, 30000));
  ASSERT_EQ(pid_in_marker(marker), running.pid) << "a second process hosts the application";
  // As a terminal sends it: to the whole group.
  kill(-running.pid, SIGINT);
  Outcome outcome = finish(running);
  ASSERT_FALSE(outcome.timed_out) << describe(outcome);
  EXPECT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  EXPECT_NE(read_text(marker).find("returning 0"), std::string::npos) << read_text(marker);
}

// Wine: Ctrl+C on a warm run ends the application's process as the default handling ends a
// program (what ombrix_default_ctrl.exe measures), and the published directory stays. Ctrl+C is
// delivered as Wine delivers it, a SIGINT to the Wine process.
class CachedModeWarmConsole : public testing::Test, protected CachedApplication {
protected:
  void SetUp() override { pack_first_version(WINDOWS); }
};

TEST_F(CachedModeWarmConsole, CtrlCEndsTheApplicationAsTheDefaultHandling) {
  std::string directory = run_for_directory();
  std::string tag = "warm-" + fs::path(workspace.root()).filename().string();

  // The default handling's ending, measured on a plain program run the same way.
  std::string ready = workspace.path("default_ctrl.ready");
  Launch plain;
  plain.program = windows_tool("ombrix_default_ctrl.exe");
  plain.command_line = tag + "-plain.exe " + quote_windows_argument(windows_path(ready));
  Running plain_running = start_with_console(workspace, plain, "signal", ready, "ready");
  ASSERT_TRUE(wait_for_file_text(plain_running.result_file, "waiting", 30000, plain_running.pid))
      << describe(finish(plain_running, 1));
  pid_t plain_process = wait_for_process(tag + "-plain.exe ");
  ASSERT_GT(plain_process, 0);
  kill(plain_process, SIGINT);
  Outcome plain_outcome = finish(plain_running);
  ASSERT_TRUE(plain_outcome.exited) << describe(plain_outcome);

  std::string marker = workspace.path("marker");
  Launch launch =
      sleeper_launch(WINDOWS, marker, "120000", cached_launch(WINDOWS, workspace, program));
  launch.command_line = tag + ".exe console";
  Running running = start_with_console(workspace, launch, "signal", marker, "running ");
  ASSERT_TRUE(wait_for_file_text(running.result_file, "waiting", 30000, running.pid))
      << describe(finish(running, 1));
  Report report(read_text(running.out_file));
  EXPECT_EQ(report.get("pid"), report.get("env.OMBRIX_ONEFILE_PARENT"))
      << "a second process hosts the application";
  pid_t launcher = wait_for_process(tag + ".exe ");
  ASSERT_GT(launcher, 0);
  kill(launcher, SIGINT);
  Outcome outcome = finish(running);
  ASSERT_FALSE(outcome.timed_out) << describe(outcome);
  EXPECT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, plain_outcome.code) << describe(outcome);
  EXPECT_EQ(read_text(marker).find("returning"), std::string::npos) << read_text(marker);
  EXPECT_TRUE(fs::is_regular_file(directory + "/" + main_library_name(WINDOWS, "")));
}

}  // namespace
}  // namespace it
