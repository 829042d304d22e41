// Runs by other users than the test's own: a temporary directory that others could change is
// refused, a run directory swapped under the launcher leads it nowhere else, and read-only
// entries do not keep the directory from being removed.
//
// The Linux cases need root (CI runs as root): they make a victim and an attacker user with
// useradd, run the launcher as the victim, and remove both users at the end.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "harness.h"
#include "other_user.h"

namespace fs = std::filesystem;

namespace it {
namespace {

// ---- Users of a test ------------------------------------------------------------------------------

#define REQUIRE_ROOT_AND_USERS(...)                                                                \
  do {                                                                                             \
    IT_REQUIRE(LINUX);                                                                             \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make the users of the test";                \
    for (const TestUser *user_ : {__VA_ARGS__})                                                    \
      if (!user_->made()) GTEST_SKIP() << "useradd could not make " << user_->name();              \
  } while (0)

void make_directory(const std::string &path, mode_t mode, uid_t owner, gid_t group) {
  fs::create_directories(path);
  ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A workspace whose root others may enter, as the users' own directories must lie in it.
void open_for_others(const Workspace &workspace) {
  ASSERT_EQ(chmod(workspace.root().c_str(), 0755), 0);
}

// ---- Running the launcher as another user ---------------------------------------------------------

struct UserRun {
  pid_t pid = -1;
  std::string out_file, err_file;
};

// The sanitizers' options of the test's own environment, for a launcher run by another user:
// their reports go to its standard error, since that user cannot write where the test's go.
std::vector<std::string> sanitizer_options() {
  std::vector<std::string> env;
  for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char *value = std::getenv(name);
    if (value == nullptr) continue;
    std::string kept;
    std::string rest = value;
    while (!rest.empty()) {
      size_t cut = rest.find(':');
      std::string option = rest.substr(0, cut);
      rest = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
      if (option.compare(0, 9, "log_path=") == 0) continue;
      kept += (kept.empty() ? "" : ":") + option;
    }
    env.push_back(std::string(name) + "=" + kept);
  }
  return env;
}

UserRun start_as(const TestUser &user, Workspace &workspace, const std::string &program,
                 const std::string &temp, const std::vector<std::string> &extra_env) {
  UserRun run;
  int number = workspace.next_run();
  run.out_file = workspace.path("user-run" + std::to_string(number) + ".out");
  run.err_file = workspace.path("user-run" + std::to_string(number) + ".err");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + workspace.root(),
                                  "TMPDIR=" + temp};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  for (const std::string &option : sanitizer_options()) env.push_back(option);
  run.pid = fork();
  if (run.pid == 0) {
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDONLY);
    int out_fd = open(run.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(run.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0)
      _exit(126);
    std::vector<char *> envp;
    for (std::string &item : env) envp.push_back(&item[0]);
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  workspace.add_process_group(run.pid);
  return run;
}

Outcome finish_user_run(const UserRun &run, int timeout_ms = 60000) {
  Outcome outcome;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (waitpid(run.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-run.pid, SIGKILL);
      waitpid(run.pid, &status, 0);
      outcome.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!outcome.timed_out && WIFEXITED(status)) {
    outcome.exited = true;
    outcome.code = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (!outcome.timed_out && WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  outcome.out = read_text(run.out_file);
  outcome.err = read_text(run.err_file);
  return outcome;
}

// Every entry below a directory, as relative paths.
std::set<std::string> entries_below(const std::string &directory) {
  std::set<std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(directory, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error))
    files.insert(fs::relative(it->path(), directory).string());
  return files;
}

// ---- A temporary directory that others can change --------------------------------------------------

struct SharedCase {
  const char *name;
  // Prepares the temporary directory below the workspace root; returns TMPDIR and, in *watched,
  // the directory where a run would have put its files.
  std::function<std::string(const std::string &root, const TestUser &victim,
                            const TestUser &attacker, std::string *watched)>
      prepare;
};

std::string shared_case_name(const testing::TestParamInfo<SharedCase> &info) {
  return info.param.name;
}

class SharedTemp : public testing::TestWithParam<SharedCase> {};

TEST_P(SharedTemp, IsRefusedBeforeAnythingIsMade) {
  TestUser victim("v");
  TestUser attacker("a");
  REQUIRE_ROOT_AND_USERS(&victim, &attacker);
  Workspace workspace;
  open_for_others(workspace);
  std::string watched;
  std::string temp = GetParam().prepare(workspace.root(), victim, attacker, &watched);
  ASSERT_FALSE(HasFatalFailure());
  UserRun run = start_as(victim, workspace, app_path(LINUX, "basic"), temp, {});
  Outcome outcome = finish_user_run(run);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 2u) << describe(outcome);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "Error, other users can replace entries in or above the temporary directory '" + temp +
                "'.\n");
  EXPECT_EQ(names_in(watched), std::vector<std::string>()) << "something was made in " << watched;
}

INSTANTIATE_TEST_SUITE_P(
    Linux, SharedTemp,
    testing::Values(SharedCase{"writable_by_all_without_the_sticky_bit",
                               [](const std::string &root, const TestUser &, const TestUser &,
                                  std::string *watched) {
                                 make_directory(root + "/t", 0777, 0, 0);
                                 return *watched = root + "/t";
                               }},
                    SharedCase{"writable_by_the_group",
                               [](const std::string &root, const TestUser &victim, const TestUser &,
                                  std::string *watched) {
                                 make_directory(root + "/t", 0770, 0, victim.gid());
                                 return *watched = root + "/t";
                               }},
                    SharedCase{"sticky_but_owned_by_another_user",
                               [](const std::string &root, const TestUser &,
                                  const TestUser &attacker, std::string *watched) {
                                 make_directory(root + "/t", 01777, attacker.uid(), attacker.gid());
                                 return *watched = root + "/t";
                               }},
                    SharedCase{"private_below_a_directory_writable_by_all",
                               [](const std::string &root, const TestUser &victim, const TestUser &,
                                  std::string *watched) {
                                 make_directory(root + "/shared", 0777, 0, 0);
                                 make_directory(root + "/shared/t", 0700, victim.uid(),
                                                victim.gid());
                                 return *watched = root + "/shared/t";
                               }},
                    SharedCase{"a_link_that_another_user_owns",
                               [](const std::string &root, const TestUser &victim,
                                  const TestUser &attacker, std::string *watched) {
                                 make_directory(root + "/sticky", 01777, 0, 0);
                                 make_directory(root + "/mine", 0700, victim.uid(), victim.gid());
                                 std::string link = root + "/sticky/link";
                                 fs::create_directory_symlink(root + "/mine", link);
                                 EXPECT_EQ(lchown(link.c_str(), attacker.uid(), attacker.gid()), 0);
                                 *watched = root + "/mine";
                                 return link;
                               }}),
    shared_case_name);

// ---- The run directory swapped for a link while the launcher works ---------------------------------
//
// In a sticky temporary directory of root's, only root can rename the victim's run directory,
// so the test itself does the swap: it stops the launcher at a chosen moment, exchanges the run
// directory with a link to a directory that the victim may write to, and lets it go on.

constexpr int SWAP_TRIALS = 20;

// Waits for the next inotify event on watch whose name starts with prefix (any name when empty)
// and whose mask holds kind (IN_ISDIR: a directory's); the name, or "" when none comes in time.
std::string next_event(int inotify, int watch, const std::string &prefix, int timeout_ms,
                       uint32_t kind = 0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return "";
    pollfd ready = {inotify, POLLIN, 0};
    if (poll(&ready, 1, left) != 1) return "";
    ssize_t got = read(inotify, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      auto *event = reinterpret_cast<inotify_event *>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      std::string name = event->len > 0 ? event->name : "";
      if (event->wd == watch && (event->mask & kind) == kind &&
          name.compare(0, prefix.size(), prefix) == 0)
        return name.empty() ? "." : name;
    }
  }
}

enum class SwapMoment { unpacking, removal };

struct SwapTrial {
  bool swapped = false;
  Outcome outcome;
};

// One run of the tree application as the victim, swapped at the moment given: after its first
// file is written, or after its first top-level entry is removed.
SwapTrial run_swapped(const TestUser &victim, Workspace &workspace, const std::string &temp,
                      const std::string &link, SwapMoment moment) {
  SwapTrial trial;
  int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  int temp_watch = inotify_add_watch(inotify, temp.c_str(), IN_CREATE);
  UserRun run = start_as(victim, workspace, app_path(LINUX, "tree"), temp, {});
  std::string run_name = next_event(inotify, temp_watch, "onefile_", 30000, IN_ISDIR);
  if (!run_name.empty()) {
    uint32_t mask = moment == SwapMoment::unpacking ? IN_CLOSE_WRITE : IN_DELETE;
    int run_watch = inotify_add_watch(inotify, (temp + "/" + run_name).c_str(), mask);
    if (run_watch >= 0 && !next_event(inotify, run_watch, "", 30000).empty()) {
      kill(run.pid, SIGSTOP);
      trial.swapped = renameat2(AT_FDCWD, (temp + "/" + run_name).c_str(), AT_FDCWD, link.c_str(),
                                RENAME_EXCHANGE) == 0;
      kill(run.pid, SIGCONT);
    }
  }
  close(inotify);
  trial.outcome = finish_user_run(run);
  return trial;
}

void empty_directory(const std::string &directory) {
  for (const auto &entry : fs::directory_iterator(directory)) fs::remove_all(entry.path());
}

TEST(LinuxSwappedRunDirectory, DuringUnpackingNothingIsWrittenOutsideIt) {
  TestUser victim("v");
  TestUser attacker("a");
  REQUIRE_ROOT_AND_USERS(&victim, &attacker);
  Workspace workspace;
  open_for_others(workspace);
  std::string temp = workspace.path("t");
  std::string bait = workspace.path("bait");
  make_directory(temp, 01777, 0, 0);
  make_directory(bait, 0777, attacker.uid(), attacker.gid());
  int swapped = 0;
  for (int trial = 0; trial < SWAP_TRIALS; ++trial) {
    std::string link = temp + "/link";
    fs::create_directory_symlink(bait, link);
    SwapTrial result = run_swapped(victim, workspace, temp, link, SwapMoment::unpacking);
    ASSERT_FALSE(result.outcome.timed_out) << describe(result.outcome);
    swapped += result.swapped ? 1 : 0;
    ASSERT_EQ(entries_below(bait), std::set<std::string>())
        << "trial " << trial << ": written through the link\n"
        << describe(result.outcome);
    empty_directory(temp);
  }
  EXPECT_GT(swapped, 0) << "no trial caught the unpacking";
}

TEST(LinuxSwappedRunDirectory, DuringRemovalNothingOutsideItIsDeleted) {
  TestUser victim("v");
  REQUIRE_ROOT_AND_USERS(&victim);
  Workspace workspace;
  open_for_others(workspace);
  std::string temp = workspace.path("t");
  std::string canaries = workspace.path("canaries");
  make_directory(temp, 01777, 0, 0);
  // The victim's own files, laid out like the payload's directories, so that a removal that
  // went through the link would find something to delete at every path.
  std::set<std::string> planted;
  for (const auto &entry : fs::directory_iterator(payload_source(LINUX, "tree"))) {
    if (!entry.is_directory()) continue;
    std::string name = entry.path().filename().string();
    planted.insert(name);
    for (int i = 0; i < 3; ++i) {
      fs::create_directories(canaries + "/" + name);
      write_text(canaries + "/" + name + "/canary" + std::to_string(i), "canary\n");
      planted.insert(name + "/canary" + std::to_string(i));
    }
  }
  ASSERT_EQ(run_command({"/bin/chown", "-R", victim.name() + ":" + victim.name(), canaries}), 0);
  int swapped = 0;
  for (int trial = 0; trial < SWAP_TRIALS; ++trial) {
    std::string link = temp + "/link";
    fs::create_directory_symlink(canaries, link);
    SwapTrial result = run_swapped(victim, workspace, temp, link, SwapMoment::removal);
    ASSERT_FALSE(result.outcome.timed_out) << describe(result.outcome);
    swapped += result.swapped ? 1 : 0;
    ASSERT_EQ(entries_below(canaries), planted)
        << "trial " << trial << ": deleted through the link\n"
        << describe(result.outcome);
    empty_directory(temp);
  }
  EXPECT_GT(swapped, 0) << "no trial caught the removal";
}

// ---- Read-only entries ------------------------------------------------------------------------------
//
// The application leaves a read-only file and read-only directories behind; the removal clears
// what keeps them from going. On Linux it runs as a user of its own: root is not held back by
// permissions.

class ReadOnlyEntries : public testing::TestWithParam<Target> {};

TEST_P(ReadOnlyEntries, AreRemovedWithTheDirectory) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  const std::string read_only = "nested/deeper/leaf.txt;nested/deeper;nested";
  if (target.windows()) {
    Workspace workspace;
    Launch launch;
    launch.program = app_path(target, "basic");
    launch.env = {{"OMBRIX_FIXTURE_READ_ONLY", read_only}};
    Outcome outcome = run(target, workspace, launch);
    ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
    Report report(outcome.out);
    for (const char *name :
         {"read_only.nested/deeper/leaf.txt", "read_only.nested/deeper", "read_only.nested"})
      EXPECT_EQ(report.get(name), "made") << name;
    EXPECT_TRUE(removed_without_leftovers(target, workspace, report));
    return;
  }
  TestUser victim("v");
  REQUIRE_ROOT_AND_USERS(&victim);
  Workspace workspace;
  open_for_others(workspace);
  std::string temp = workspace.path("t");
  make_directory(temp, 0700, victim.uid(), victim.gid());
  // A read-only directory outside, reached through a link: it keeps its mode.
  std::string outside = workspace.path("outside");
  make_directory(outside, 0500, victim.uid(), victim.gid());
  UserRun run = start_as(
      victim, workspace, app_path(LINUX, "basic"), temp,
      {"OMBRIX_FIXTURE_READ_ONLY=" + read_only, "OMBRIX_FIXTURE_LINK=outside_link>" + outside});
  Outcome outcome = finish_user_run(run);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  for (const char *name :
       {"read_only.nested/deeper/leaf.txt", "read_only.nested/deeper", "read_only.nested"})
    EXPECT_EQ(report.get(name), "made") << name;
  EXPECT_EQ(names_in(temp), std::vector<std::string>());
  struct stat status = {};
  ASSERT_EQ(stat(outside.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0500u);
}

INSTANTIATE_TEST_SUITE_P(Targets, ReadOnlyEntries, testing::Values(LINUX, WINDOWS), target_name);

}  // namespace
}  // namespace it
