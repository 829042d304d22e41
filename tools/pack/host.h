// The operating-system operations the packer needs, in one POSIX (host_posix.cpp) and one
// Windows (host_windows.cpp) implementation; no other file of the packer includes a system
// header. Paths are UTF-8 with '/' between components on both systems. A failing call returns
// false, -1 or an empty string and leaves its reason in errno, as an errno value where the
// system's reason has one (so that messages read the same on both systems) and otherwise as a
// code that error_text() still explains.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pack {

enum class NodeKind { Regular, Directory, Link, Fifo, Socket, CharDevice, BlockDevice, Other };

struct NodeInfo {
  NodeKind kind = NodeKind::Other;
  uint64_t size = 0;
  uint64_t device = 0, inode = 0;  // together they name the file
};

// The program's arguments in UTF-8 (Windows: from the wide command line).
std::vector<std::string> host_arguments(int argc, char **argv);
// Standard output and error as the packer writes them: bytes as they are (no line-end
// translation), UTF-8 on a console.
void host_prepare_streams();
// A path as the user gave it, in the packer's form (Windows: '\' becomes '/').
std::string host_internal_path(const std::string &given);
bool host_is_absolute(const std::string &path);
std::string host_current_dir();
// The path with every link resolved; "" when it does not exist.
std::string host_real_path(const std::string &path);
std::string host_self_exe_path();
int host_processor_count();
bool host_stderr_is_terminal();
std::string host_error_text(int err);

bool host_stat(const std::string &path, bool follow_links, NodeInfo *info);

// Open files and directories are small numbers, -1 when the open failed.
int host_open_dir(const std::string &path);
int host_open_file(const std::string &path);  // for reading
// A member of an open directory: a file for reading, or a directory that is no link.
int host_open_file_at(int dir, const std::string &name);
int host_open_dir_at(int dir, const std::string &name);
bool host_stat_at(int dir, const std::string &name, bool follow_links, NodeInfo *info);
bool host_fstat(int handle, NodeInfo *info);
// The names in an open directory, "." and ".." left out, in the order the system gives.
bool host_list_dir(int dir, std::vector<std::string> *names);
int host_close(int handle);

// The one owner of an open file or directory of the calls above: it closes the handle when it
// goes, on every path out, so that no caller closes by hand before a throw.
class HostHandle {
public:
  HostHandle() = default;
  explicit HostHandle(int handle) : handle_(handle) {}
  ~HostHandle() { reset(); }
  HostHandle(HostHandle &&other) noexcept : handle_(other.release()) {}
  HostHandle &operator=(HostHandle &&other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  HostHandle(const HostHandle &) = delete;
  HostHandle &operator=(const HostHandle &) = delete;

  int get() const { return handle_; }
  bool is_open() const { return handle_ >= 0; }
  // Closes now, where the close's result counts (a written file); 0, or -1 with errno set.
  int close() {
    const int handle = release();
    return handle >= 0 ? host_close(handle) : 0;
  }

private:
  int release() {
    const int handle = handle_;
    handle_ = -1;
    return handle;
  }
  // The close of a handle whose result no longer matters leaves errno as it was, so that a
  // failure being reported keeps its reason.
  void reset() {
    if (handle_ < 0) return;
    const int err = errno;
    host_close(release());
    errno = err;
  }
  int handle_ = -1;
};

int64_t host_read(int handle, void *data, size_t size);
int64_t host_write(int handle, const void *data, size_t size);
// At an offset, leaving the position of the next read or write where it was.
int64_t host_pread(int handle, void *data, size_t size, uint64_t offset);
int64_t host_pwrite(int handle, const void *data, size_t size, uint64_t offset);
int64_t host_position(int handle);
// The whole file read-only in memory; null (errno set) when it cannot be mapped.
const void *host_map(int handle, size_t size);
void host_unmap(const void *base, size_t size);

// A file for writing, truncated if it exists.
int host_create_file(const std::string &path);
// A new file for reading and writing, only for this process's user, named prefix + six random
// characters, and held locked until it is closed (see host_remove_stale_temps).
int host_create_temp_file(const std::string &prefix, std::string *path);
// A file for reading and writing in directory that has no name until host_name_unnamed_file
// gives it one, so that a packer killed while writing it leaves nothing (Linux: O_TMPFILE);
// -1 where the system or its file system cannot make one.
int host_create_unnamed_file(const std::string &directory);
// The unnamed file gets the name prefix + six random characters (its permission bits set
// first, where the system has them).
bool host_name_unnamed_file(int handle, const std::string &prefix, unsigned mode,
                            std::string *path);
// Removes what earlier runs that were killed left at names prefix + six characters of the form
// host_create_temp_file makes: regular files only, and only those that no running packer holds
// (each run holds its temporary locked while it lives).
void host_remove_stale_temps(const std::string &prefix);
// Puts `from` in place of `to` in one step; `to` is replaced if it exists.
bool host_replace(const std::string &from, const std::string &to);
// Permission bits where the system has them.
bool host_set_mode(const std::string &path, unsigned mode);
unsigned host_new_file_mode();

// Safe to call from the interruption handler.
void host_remove_file_now(const char *path);
// cleanup runs once when the user interrupts the run; the run then ends as interrupted.
void host_on_interruption(void (*cleanup)());
void host_hold_interruptions();
void host_release_interruptions();

// A tree made below a directory of the run's own (ombrix-pack --extract): nothing in it is
// opened through a link, and nothing that exists is written to.
// A new directory only for this process's user, named prefix + six random characters.
bool host_create_temp_dir(const std::string &prefix, std::string *path);
// A new directory in an open directory, with the permissions a new directory gets.
bool host_make_dir_at(int dir, const std::string &name);
// A new file for writing in an open directory; fails when the name exists, even as a link.
int host_create_file_at(int dir, const std::string &name);
// The permissions of a new directory, where the system has them.
unsigned host_new_dir_mode();
// Puts the directory `from` at `to`, which does not exist or is an empty directory.
bool host_move_dir(const std::string &from, const std::string &to);
// Safe to call from the interruption handler: removes an empty directory.
void host_remove_dir_now(const char *path);
// Whether this system's file names follow the rules of Windows names (no device names, no
// trailing "." or " ", none of the characters that Windows does not allow).
bool host_has_windows_names();

// The directories where this system's dynamic loader finds Linux libraries of its own; empty
// where the packer does not run on Linux.
std::vector<std::string> host_linux_library_dirs();

}  // namespace pack
