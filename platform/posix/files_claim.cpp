// Privacy checks and claims: whether a directory is ours alone, the claim of the run directory
// and of a private directory, and the run directory's record. The temporary directory is shared
// with other users, so the way to a claimed directory is checked step by step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/files_anchor.h"
#include "platform/posix/posix_layer.h"

// Only a directory of ours that nobody else can enter may receive the unpacked files.
bool is_private_status(const struct stat &status) {
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

PrivacyFault private_directory_fault(const char16_t *path) {
  struct stat status = {};
  if (lstat(native_from_text(path).c_str(), &status) != 0)
    return errno == ENOENT || errno == ENOTDIR ? PrivacyFault::missing : PrivacyFault::unexaminable;
  if (S_ISLNK(status.st_mode)) return PrivacyFault::link;
  if (!S_ISDIR(status.st_mode)) return PrivacyFault::not_directory;
  if (status.st_uid != geteuid()) return PrivacyFault::other_owner;
  if (status.st_mode & (S_IWGRP | S_IWOTH)) return PrivacyFault::others_can_write;
  if (status.st_mode & (S_IRGRP | S_IROTH)) return PrivacyFault::others_can_read;
  if (status.st_mode & (S_IXGRP | S_IXOTH)) return PrivacyFault::others_can_enter;
  return PrivacyFault::none;
}

// ---- Claiming the run directory ---------------------------------------------------------------------

// Only this user and root may own what the way to the run directory passes through, and a
// directory that others may write to must be sticky: then nobody else can rename or replace
// what lies in it.
static bool only_we_can_replace_entries(const struct stat &status) {
  return (status.st_uid == geteuid() || status.st_uid == 0) &&
         ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0);
}

enum class Chain { unshared, shared, failed };

static Chain check_directory(int directory) {
  struct stat status = {};
  if (directory < 0 || fstat(directory, &status) != 0) {
    record_error(errno);
    return Chain::failed;
  }
  return only_we_can_replace_entries(status) ? Chain::unshared : Chain::shared;
}

// Pushes a path's elements so that the first one is taken next.
static void push_elements(const std::string &path, std::vector<std::string> *pending) {
  size_t end = path.size();
  while (end > 0) {
    size_t slash = path.rfind('/', end - 1);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (end > start) pending->push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    end = slash;
  }
}

// Opens the directory at path (absolute) the way the kernel would reach it, following its links,
// and checks every directory and link on the way; `unshared` hands over the descriptor.
static Chain open_unshared_directory(const std::string &path, int *result) {
  constexpr int LINK_LIMIT = 40;
  std::vector<std::string> pending;
  push_elements(path, &pending);
  int directory = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  Chain chain = check_directory(directory);
  for (int links = 0; chain == Chain::unshared && !pending.empty();) {
    std::string element = pending.back();
    pending.pop_back();
    if (element == ".") continue;
    struct stat status = {};
    if (fstatat(directory, element.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      record_error(errno);
      chain = Chain::failed;
      break;
    }
    if (S_ISLNK(status.st_mode)) {
      // A link that only we or root can have made, in a directory that only we or root can
      // change: the walk goes on through its target.
      std::string target;
      if (status.st_uid != geteuid() && status.st_uid != 0) {
        chain = Chain::shared;
      } else if (++links > LINK_LIMIT) {
        record_error(ELOOP);
        chain = Chain::failed;
      } else if (!read_link_text(directory, element.c_str(), &target)) {
        chain = Chain::failed;
      } else {
        push_elements(target, &pending);
        if (target[0] == '/') {
          close(directory);
          directory = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
          chain = check_directory(directory);
        }
      }
      continue;
    }
    int next = openat(directory, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) record_error(errno);
    close(directory);
    directory = next;
    chain = next < 0 ? Chain::failed : check_directory(directory);
  }
  if (chain == Chain::unshared) {
    *result = directory;
  } else if (directory >= 0) {
    close(directory);
  }
  return chain;
}

// The run directory's record, once made: its name in the directory that its descriptor holds.
// Taken (exchange) by whichever thread gives it up first.
static std::string run_record_name;
static int run_record_directory = -1;
static std::atomic<bool> run_record_made{false};

// In the checked temporary directory, before the run directory: a run killed from here on
// leaves the record, and a later sweep removes what stands beside it.
static void make_run_record(int parent, const std::string &native, const std::string &record) {
  if (record.empty() || run_record_made.load()) return;
  size_t last = record.rfind('/');
  if (last == std::string::npos ||
      record.compare(0, last + 1, native, 0, native.rfind('/') + 1) != 0)
    return;
  std::string name = record.substr(last + 1);
  int directory = fcntl(parent, F_DUPFD_CLOEXEC, 0);
  if (directory < 0) return;
  int descriptor =
      openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    close(directory);
    return;
  }
  close(descriptor);
  run_record_name = name;
  run_record_directory = directory;
  run_record_made.store(true);
}

void release_run_directory_record(bool remove) {
  if (!run_record_made.exchange(false)) return;
  if (remove) unlinkat(run_record_directory, run_record_name.c_str(), 0);
  close(run_record_directory);
}

void give_up_run_record_at_exit() { release_run_directory_record(true); }

// Makes the directory at path (absolute), or takes the one standing there, when it is ours
// alone and nobody else can replace entries on the way to it; `claimed` hands over descriptors
// of it and of its parent. A record (a path beside it, or empty) is made first.
static RunDirectoryClaim claim_directory(const std::string &native, const std::string &record,
                                         int *parent_result, int *directory_result) {
  size_t last = native.rfind('/');
  if (native.empty() || native[0] != '/' || last + 1 == native.size()) {
    record_error(EINVAL);
    return RunDirectoryClaim::failed;
  }
  std::string name = native.substr(last + 1);
  int parent = -1;
  switch (open_unshared_directory(last == 0 ? "/" : native.substr(0, last), &parent)) {
    case Chain::shared:
      return RunDirectoryClaim::shared;
    case Chain::failed:
      return RunDirectoryClaim::failed;
    case Chain::unshared:
      break;
  }
  make_run_record(parent, native, record);
  if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    record_error(errno);
    close(parent);
    return RunDirectoryClaim::failed;
  }
  // Whatever stands at the name now is opened as it is, never followed, and must be ours alone.
  int directory = openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status = {};
  if (directory < 0 || fstat(directory, &status) != 0 || !is_private_status(status)) {
    if (directory >= 0) close(directory);
    close(parent);
    record_error(EEXIST);
    return RunDirectoryClaim::taken;
  }
  *parent_result = parent;
  *directory_result = directory;
  return RunDirectoryClaim::claimed;
}

RunDirectoryClaim claim_run_directory(const char16_t *path, const char16_t *record,
                                      RunDirectory *run) {
  std::string native = native_from_text(path);
  int parent = -1;
  int directory = -1;
  RunDirectoryClaim claim = claim_directory(
      native, record != nullptr ? native_from_text(record) : std::string(), &parent, &directory);
  if (claim != RunDirectoryClaim::claimed) return claim;
  mark_claimed_run_directory(directory);
  run->claim = make_run_directory_claim(native, parent, directory);
  return run->claim != nullptr ? RunDirectoryClaim::claimed : RunDirectoryClaim::failed;
}

RunDirectoryClaim claim_private_directory(const char16_t *path) {
  int parent = -1;
  int directory = -1;
  RunDirectoryClaim claim =
      claim_directory(native_from_text(path), std::string(), &parent, &directory);
  if (claim != RunDirectoryClaim::claimed) return claim;
  close(directory);
  close(parent);
  return RunDirectoryClaim::claimed;
}

// ---- Records of run directories ------------------------------------------------------------------

// Only this user can have made it: in a directory where others may write, a file of theirs, or
// a second name of one of ours, proves nothing.
bool inspect_run_record(const char16_t *path, uint64_t *modified) {
  struct stat status = {};
  if (lstat(native_from_text(path).c_str(), &status) != 0) {
    record_error(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || status.st_nlink != 1) return false;
  *modified = filetime_from_timespec(status.st_mtim);
  return true;
}
