// Running the Linux launcher as someone other than the test (which runs as root in CI): a user
// made for the test and removed again, or a user id that has no passwd entry at all.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace it {

inline bool can_switch_users(std::string *why) {
  if (geteuid() != 0) {
    *why = "needs root to make a user and run as it";
    return false;
  }
  for (const char *tool :
       {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/bin/setpriv", "/usr/bin/prlimit"})
    if (access(tool, X_OK) != 0) {
      *why = std::string(tool) + " is missing";
      return false;
    }
  return true;
}

#define IT_REQUIRE_USER_SWITCH()                                                                   \
  do {                                                                                             \
    std::string it_why_;                                                                           \
    if (!::it::can_switch_users(&it_why_)) GTEST_SKIP() << it_why_;                                \
  } while (0)

// Runs a command without a shell, its standard streams on /dev/null; its exit status, or -1
// when it could not be run or did not exit.
inline int run_command(const std::vector<std::string> &arguments) {
  std::vector<char *> argv;
  for (const std::string &argument : arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Test users are named USER_PREFIX, a one-letter role and the process id of their test.
constexpr const char *TEST_USER_PREFIX = "ombrix";

// Users of tests whose process is gone (ended by a timeout before it could remove them).
inline void remove_stale_test_users() {
  std::vector<std::string> stale;
  size_t digits = std::strlen(TEST_USER_PREFIX) + 1;
  setpwent();
  while (struct passwd *entry = getpwent()) {
    std::string name = entry->pw_name;
    if (name.size() <= digits || name.compare(0, digits - 1, TEST_USER_PREFIX) != 0 ||
        name.find_first_not_of("0123456789", digits) != std::string::npos)
      continue;
    pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + digits));
    if (kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  endpwent();
  for (const std::string &name : stale) run_command({"/usr/sbin/userdel", name});
}

// A system user without a home directory and with a group of its own, made for one test and
// removed with it. useradd takes a lock on the user database that parallel tests contend for: it
// is tried again while locked.
class TestUser {
public:
  explicit TestUser(const std::string &role = "u") {
    if (geteuid() == 0) remove_stale_test_users();
    name_ = TEST_USER_PREFIX + role + std::to_string(getpid());
    for (int attempt = 0; attempt < 100 && !made(); ++attempt) {
      int status = run_command({"/usr/sbin/useradd", "--system", "--no-create-home", "--user-group",
                                "--shell", "/usr/sbin/nologin", name_});
      if (status != 0 && status != 1 && status != 10) break;  // anything but a busy lock
      if (status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    struct passwd *entry = getpwnam(name_.c_str());
    if (entry != nullptr) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~TestUser() {
    for (int attempt = 0; attempt < 100 && made(); ++attempt)
      if (run_command({"/usr/sbin/userdel", name_}) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  TestUser(const TestUser &) = delete;
  TestUser &operator=(const TestUser &) = delete;
  bool made() const { return getpwnam(name_.c_str()) != nullptr; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string &name() const { return name_; }

private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A user id that names no passwd entry, as in a container started with an arbitrary id.
inline uid_t user_id_without_entry() {
  uid_t id = 61000 + static_cast<uid_t>(getpid() % 2000);
  while (getpwuid(id) != nullptr) ++id;
  return id;
}

// Makes the launch run as uid and gid, with at most 64 processes of that user (so that a launcher
// that kept starting itself would soon stop), and lets that user into the workspace: the root
// only to pass through, its temporary directory as its own.
inline void run_as(Launch *launch, Workspace &workspace, uid_t uid, gid_t gid) {
  std::vector<std::string> args = {"--nproc=64",
                                   "--",
                                   "/usr/bin/setpriv",
                                   "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(gid),
                                   "--clear-groups",
                                   "--",
                                   launch->program};
  args.insert(args.end(), launch->args.begin(), launch->args.end());
  launch->program = "/usr/bin/prlimit";
  launch->args = args;
  chmod(workspace.root().c_str(), 0711);
  if (chown(workspace.temp().c_str(), uid, gid) != 0)
    ADD_FAILURE() << "cannot hand over " << workspace.temp();
  chmod(workspace.temp().c_str(), 0700);
}

}  // namespace it
