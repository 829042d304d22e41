// Running the Linux launcher as someone other than the test (which runs as root in CI): a user
// made for the test and removed again, or a user id that has no passwd entry at all.
#pragma once

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "harness.h"

namespace it {

inline bool can_switch_users(std::string *why) {
  if (geteuid() != 0) {
    *why = "needs root to make a user and run as it";
    return false;
  }
  for (const char *tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/bin/setpriv", "/usr/bin/prlimit"})
    if (access(tool, X_OK) != 0) {
      *why = std::string(tool) + " is missing";
      return false;
    }
  return true;
}

#define IT_REQUIRE_USER_SWITCH()                                         \
  do {                                                                   \
    std::string it_why_;                                                 \
    if (!::it::can_switch_users(&it_why_)) GTEST_SKIP() << it_why_;      \
  } while (0)

// Runs a command without a shell; true when it ended with status 0.
inline bool run_command(const std::vector<std::string> &argv) {
  std::vector<char *> pointers;
  for (const std::string &item : argv) pointers.push_back(const_cast<char *>(item.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A system user without a home directory, for the length of one test. Parallel tests may hold
// the passwd lock: each attempt waits for it to be free again.
class TestUser {
 public:
  TestUser() {
    name_ = "ombrixit" + std::to_string(getpid());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!run_command({"/usr/sbin/useradd", "--system", "--no-create-home", "--no-user-group",
                         "--shell", "/usr/sbin/nologin", name_})) {
      if (getpwnam(name_.c_str()) != nullptr || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    struct passwd *entry = getpwnam(name_.c_str());
    if (entry != nullptr) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
      made_ = true;
    }
  }
  ~TestUser() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (made_ && getpwnam(name_.c_str()) != nullptr && std::chrono::steady_clock::now() < deadline)
      if (!run_command({"/usr/sbin/userdel", "--force", name_})) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  TestUser(const TestUser &) = delete;
  TestUser &operator=(const TestUser &) = delete;
  bool made() const { return made_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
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
  std::vector<std::string> args = {"--nproc=64", "--", "/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(gid), "--clear-groups", "--", launch->program};
  args.insert(args.end(), launch->args.begin(), launch->args.end());
  launch->program = "/usr/bin/prlimit";
  launch->args = args;
  chmod(workspace.root().c_str(), 0711);
  if (chown(workspace.temp().c_str(), uid, gid) != 0) ADD_FAILURE() << "cannot hand over " << workspace.temp();
  chmod(workspace.temp().c_str(), 0700);
}

}  // namespace it
