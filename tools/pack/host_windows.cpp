// The packer's system operations on Windows: the wide-character API throughout, paths turned
// from the packer's UTF-8 '/' form into UTF-16 '\' form here and back. Handles are slots of a
// small table that hold the system handle and, for a directory, its full path, against which
// its members are opened.
#include "host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/utf8.h"
#include "platform/windows/long_path.h"

namespace pack {

namespace {

// System reasons that have no errno value: errno holds this plus the system's error code.
constexpr int SYSTEM_ERROR_BASE = 0x10000;
constexpr int MAX_HANDLES = 256;
// The longest path the system takes in the long form, with room for that form's prefix.
constexpr size_t SYSTEM_PATH_CAPACITY = 32767 + LONG_FORM_PREFIX_UNITS + 1;

// The slot's index is the handle callers hold. Only used decides whether a slot is live: after a
// close, the old system handle value stays in the slot but is not looked at.
struct Slot {
  bool used = false;
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::wstring dir_path;  // a directory's full path, no trailing separator
};
Slot slots[MAX_HANDLES];

// Folds many system codes into the few errno values that callers compare against. Any other code
// is kept in errno shifted up: code 87 becomes 65536 + 87 = 65623, and host_error_text subtracts
// the base again to ask the system for its text.
int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    default:
      return SYSTEM_ERROR_BASE + static_cast<int>(code);
  }
}

// The last system error as errno; returns the failure value given.
template <typename T>
T failed(T value) {
  // Must run before any other system call, since the next one may overwrite the last error.
  // Callers that have to close a handle first save the code and set it again.
  errno = errno_of(GetLastError());
  return value;
}

std::string utf8(const wchar_t *text, size_t count) {
  std::string out;
  const auto *units = reinterpret_cast<const char16_t *>(text);
  // The loop has no increment of its own: next_code_point moves i past the one or two units it
  // reads.
  for (size_t i = 0; i < count;) append_utf8(&out, next_code_point(units, count, &i));
  return out;
}

std::string internal(const std::wstring &path) {
  std::string out = utf8(path.data(), path.size());
  for (char &c : out)
    if (c == '\\') c = '/';
  return out;
}

// UTF-16 with '\' separators, as the system takes it.
std::wstring native(const std::string &path) {
  const std::u16string units = text_from_bytes(path.data(), path.size());
  std::wstring out(units.begin(), units.end());
  for (wchar_t &c : out)
    if (c == L'/') c = L'\\';
  return out;
}

std::wstring full_path(const std::wstring &path) {
  // With no buffer the call returns the size including the terminator; the second call returns the
  // length without it, so the resize drops the terminator. On failure the path comes back as it
  // was given.
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring out(size, L'\0');
  size = GetFullPathNameW(path.c_str(), size, &out[0], nullptr);
  out.resize(size);
  return out;
}

// A path the system takes whatever its length.
std::wstring for_system(const std::wstring &path) {
  // One large buffer for each thread, so threads never share it and no call pays for a new one.
  // The result is returned as a string of its own, which lets host_replace hold two converted
  // paths in one expression.
  thread_local std::wstring buffer(SYSTEM_PATH_CAPACITY, L'\0');
  return long_path_form(path.c_str(), &buffer[0], buffer.size());
}

// The path without the prefix of for_system or of the system's final path names.
std::wstring without_prefix(const std::wstring &path) {
  // The UNC form is tested first because it also begins with the shorter prefix.
  // "\\?\UNC\server\share" becomes "\\server\share", while "\\?\C:\x" becomes "C:\x".
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\\\" + path.substr(8);
  if (path.compare(0, 4, L"\\\\?\\") == 0) return path.substr(4);
  return path;
}

// Threads read files ahead of the compressor: a slot is taken and given back under this lock.
SRWLOCK slots_lock = SRWLOCK_INIT;

// Takes ownership of the handle: when all slots are taken it is closed here and the caller gets -1
// with EMFILE, so callers have nothing to clean up. dir_path is empty for anything but a
// directory.
int add_slot(HANDLE handle, const std::wstring &dir_path) {
  AcquireSRWLockExclusive(&slots_lock);
  // Releases the lock on every way out, including the return from inside the loop.
  struct Unlock {
    ~Unlock() { ReleaseSRWLockExclusive(&slots_lock); }
  } unlock;
  for (int i = 0; i < MAX_HANDLES; ++i)
    if (!slots[i].used) {
      slots[i].used = true;
      slots[i].handle = handle;
      slots[i].dir_path = dir_path;
      return i;
    }
  CloseHandle(handle);
  errno = EMFILE;
  return -1;
}

// An index out of range or a free slot gives INVALID_HANDLE_VALUE. Some callers test for it and
// set EBADF themselves; others pass it on and let the system call fail.
HANDLE handle_of(int handle) {
  if (handle < 0 || handle >= MAX_HANDLES || !slots[handle].used) return INVALID_HANDLE_VALUE;
  return slots[handle].handle;
}

// An index that is no live slot, such as -1, leaves the name relative to the current directory.
// Otherwise dir must be a directory's slot, as only those carry a path to put in front of the
// name.
std::wstring member_path(int dir, const std::string &name) {
  if (dir < 0 || dir >= MAX_HANDLES || !slots[dir].used) return native(name);
  return slots[dir].dir_path + L"\\" + native(name);
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Fills the kind, size and identity of an open handle. Device and inode together name one file on
// this machine, so two paths to the same file give equal pairs. On failure errno is set and false
// returned.
bool info_of(HANDLE h, NodeInfo *info) {
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(h, &data)) {
    // Pipes and devices have no file information.
    const DWORD type = GetFileType(h);
    // A redirected standard stream can be such a handle. The info is reset to defaults first, so
    // size, device and inode hold nothing from an earlier call.
    if (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) {
      *info = NodeInfo{};
      info->kind = type == FILE_TYPE_PIPE ? NodeKind::Fifo : NodeKind::CharDevice;
      return true;
    }
    return failed(false);
  }
  // The system hands out 64-bit values in two halves: high 1 and low 0x10 make 0x100000010.
  // Without the cast the shift by 32 would be undefined on a 32-bit value.
  info->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info->device = data.dwVolumeSerialNumber;
  info->inode = (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  info->kind = NodeKind::Regular;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) info->kind = NodeKind::Directory;
  // This attribute is seen only when the handle was opened on the reparse point itself or on one
  // the system did not follow. Only symbolic links and mount points (junctions) count as links; a
  // file or directory with another tag keeps the kind set above.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT))
      info->kind = NodeKind::Link;
  }
  if (info->kind == NodeKind::Regular && GetFileType(h) != FILE_TYPE_DISK)
    info->kind = GetFileType(h) == FILE_TYPE_PIPE ? NodeKind::Fifo : NodeKind::CharDevice;
  // Only a regular file reports a size, so callers cannot take a directory's or link's figure for
  // content.
  if (info->kind != NodeKind::Regular) info->size = 0;
  return true;
}

bool stat_native(const std::wstring &path, bool follow_links, NodeInfo *info) {
  // Without FILE_FLAG_BACKUP_SEMANTICS the system refuses to open a directory.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, which is what lets
  // info_of report NodeKind::Link.
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(for_system(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(false);
  const bool ok = info_of(h, info);
  // CloseHandle may change the last error, so the one from info_of is kept across it.
  const DWORD err = GetLastError();
  CloseHandle(h);
  SetLastError(err);
  return ok;
}

// Sharing everything lets a file be read while others have it open for writing, or rename or
// delete it. A directory is refused here, as the flag needed to open one is not given.
int open_read(const std::wstring &path) {
  HANDLE h = CreateFileW(for_system(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(-1);
  return add_slot(h, L"");
}

// With follow_links false a link at the end of the path is refused with ELOOP, so a walk through a
// tree does not leave it by a link. The handle is opened only after the kind is known, which gives
// ENOTDIR for a file.
int open_directory(const std::wstring &path, bool follow_links) {
  NodeInfo info;
  if (!stat_native(path, follow_links, &info)) return -1;
  if (info.kind == NodeKind::Link) {
    errno = ELOOP;
    return -1;
  }
  if (info.kind != NodeKind::Directory) {
    errno = ENOTDIR;
    return -1;
  }
  // The full path is fixed now, so that members opened later do not depend on the current
  // directory.
  const std::wstring full = without_prefix(full_path(for_system(path)));
  HANDLE h = CreateFileW(
      for_system(full).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
      nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(-1);
  // Trailing separators are dropped because member_path adds one. The loop stops at three
  // characters to keep "C:\" whole; the line after it then makes that "C:", so member x becomes
  // "C:\x" and not "C:\\x".
  std::wstring dir = full;
  while (dir.size() > 3 && dir.back() == L'\\') dir.pop_back();
  if (dir.size() == 3 && dir[1] == L':') dir.pop_back();  // "C:" + "\" + member
  return add_slot(h, dir);
}

// True when the nearest existing directory above path is in fact a file, which POSIX calls
// "not a directory" and the system "path not found".
bool under_a_file(const std::wstring &path) {
  // Cuts one component at a time until something exists. For "a\b\c" where a is a file, "a\b" has
  // no attributes, then "a" does and is no directory: true. It gives up with false when no
  // separator is left or only a leading one.
  std::wstring up = path;
  for (;;) {
    const size_t sep = up.find_last_of(L'\\');
    if (sep == std::wstring::npos || sep == 0) return false;
    up.resize(sep);
    const DWORD attributes = GetFileAttributesW(for_system(up).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  }
}

// Shared by the named output and the temporaries; disposition decides whether an existing file is
// emptied or refused. Others may read, rename or delete the file while it is open, but not open it
// for writing.
int create(const std::wstring &path, DWORD access, DWORD disposition) {
  HANDLE h = CreateFileW(for_system(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved at once, because under_a_file makes system calls that replace the last error.
    const DWORD err = GetLastError();
    if (err == ERROR_PATH_NOT_FOUND && under_a_file(path)) {
      errno = ENOTDIR;
      return -1;
    }
    errno = errno_of(err);
    return -1;
  }
  return add_slot(h, L"");
}

// Six characters for a temporary name; a fresh draw on every call.
std::wstring random_suffix() {
  static unsigned long long state = 0;
  // Zero marks the state as not yet seeded. It would also be useless as a state, since the shifts
  // and xors below turn zero into zero and every suffix would be the same.
  if (state == 0) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    state = static_cast<unsigned long long>(now.QuadPart) ^
            (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^ 0x9E3779B97F4A7C15ull;
  }
  static const wchar_t letters[] =
      L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::wstring out;
  for (int i = 0; i < 6; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out += letters[state % 62];
  }
  return out;
}

// The path in a fixed buffer for the interruption handler, which allocates nothing.
bool native_now(const char *path, wchar_t *out, size_t capacity) {
  // A long path gets the "\\?\" prefix, which lifts the classic limit but also switches off the
  // system's own path clean-up. The path must therefore be full already, and each '/' has to be
  // turned into '\' here.
  size_t used = 0;
  // Bytes are never fewer than the UTF-16 units they make.
  if (std::strlen(path) >= CLASSIC_PATH_LIMIT) {
    for (const wchar_t *p = L"\\\\?\\"; *p; ++p) out[used++] = *p;
  }
  // The length -1 makes the call convert the terminator as well, so out is a complete string. A
  // path that does not fit the remaining capacity gives 0, and the caller then does nothing.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, path, -1, out + used, static_cast<int>(capacity - used));
  if (n <= 0) return false;
  for (size_t i = used; out[i]; ++i)
    if (out[i] == L'/') out[i] = L'\\';
  return true;
}

// The console's code page before the packer set UTF-8; it is the console's, not the packer's,
// so it is put back when the run ends.
UINT previous_output_code_page = 0;

// Runs at a normal exit and from the interruption handler. It does nothing when the code page was
// never changed.
void restore_output_code_page() {
  if (previous_output_code_page != 0) SetConsoleOutputCP(previous_output_code_page);
}

void (*interruption_cleanup)() = nullptr;
SRWLOCK interruption_lock = SRWLOCK_INIT;

// The run ends here: its files are closed first, since the directory of a file that is still
// open cannot be removed, then the temporaries go and the process ends as interrupted, before
// the main thread can report the closed files.
BOOL WINAPI on_console_event(DWORD) {
  // Waits for a thread that is inside host_hold_interruptions, and is not released afterwards: no
  // new temporary can be started while the cleanup runs.
  AcquireSRWLockExclusive(&interruption_lock);
  for (const Slot &slot : slots)
    if (slot.used) CloseHandle(slot.handle);
  if (interruption_cleanup) interruption_cleanup();
  // TerminateProcess runs no atexit functions, so the code page has to be put back by hand.
  restore_output_code_page();
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

// Ignores the arguments of main, which come in the process's narrow code page and can lose
// characters, and splits the wide command line again. If the split fails the list is empty,
// without even the program's name.
std::vector<std::string> host_arguments(int, char **) {
  int count = 0;
  wchar_t **args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; args && i < count; ++i) out.push_back(utf8(args[i], wcslen(args[i])));
  LocalFree(args);
  return out;
}

void host_prepare_streams() {
  // In text mode the runtime would turn each "\n" into "\r\n", which damages binary output and
  // changes the messages.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  DWORD mode;
  // GetConsoleMode succeeds only on a console. When both streams are redirected there is nothing
  // to set, and the shared console's code page is left alone.
  if (!GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) &&
      !GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode))
    return;
  const UINT previous = GetConsoleOutputCP();
  // The old value is remembered, and its restoring registered, only after the change has
  // succeeded.
  if (previous != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    previous_output_code_page = previous;
    std::atexit(restore_output_code_page);
  }
}

std::string host_internal_path(const std::string &given) {
  std::string out = given;
  for (char &c : out)
    if (c == '\\') c = '/';
  return out;
}

// A drive path ("C:/x"), a share ("//server/x") or a path from the current drive's root.
bool host_is_absolute(const std::string &path) {
  // This covers both "/x" and "//server/x". "C:x" fails the test below because its third character
  // is no '/': such a path depends on the drive's current directory.
  if (!path.empty() && path[0] == '/') return true;
  return path.size() >= 3 && path[1] == ':' && path[2] == '/' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

std::string host_current_dir() {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return failed(std::string());
  // As in full_path, the first size counts the terminator and the second does not.
  std::wstring dir(size, L'\0');
  dir.resize(GetCurrentDirectoryW(size, &dir[0]));
  return internal(without_prefix(dir));
}

// Opens the target, following links, and asks the system for the name it ended at, so the path
// must exist. An empty string means failure, with errno set. Asking for attributes only is enough
// and lets directories be opened too.
std::string host_real_path(const std::string &path) {
  HANDLE h = CreateFileW(for_system(native(path)).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(std::string());
  std::wstring out(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(h, &out[0], static_cast<DWORD>(out.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  const DWORD err = GetLastError();
  CloseHandle(h);
  // A result as large as the buffer or larger is the size that would be needed, not a length
  // written, so it counts as failure.
  if (n == 0 || n >= out.size()) {
    SetLastError(err);
    return failed(std::string());
  }
  out.resize(n);
  std::wstring plain = without_prefix(out);
  while (plain.size() > 3 && plain.back() == L'\\') plain.pop_back();
  return internal(plain);
}

std::string host_self_exe_path() {
  std::wstring path(MAX_PATH, L'\0');
  // A cut-off name fills the buffer and returns its size, so only a shorter result is complete.
  // The buffer doubles from 260 to 520 and on until the name fits.
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return failed(std::string());
    if (n < path.size()) {
      path.resize(n);
      return internal(without_prefix(path));
    }
    path.resize(path.size() * 2);
  }
}

int host_processor_count() {
  DWORD_PTR process = 0, system = 0;
  // The mask holds the processors this process may run on, which can be fewer than the machine
  // has. A failed call or an empty mask counts as one, so the result is at least 1.
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  int count = 0;
  // Each step clears the lowest set bit: 1011 becomes 1010, then 1000, then 0, which counts 3.
  for (; process; process &= process - 1) ++count;
  return count;
}

bool host_stderr_is_terminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// The texts the packer shows on Linux, so that a message reads the same on both systems.
std::string host_error_text(int err) {
  switch (err) {
    case ENOENT:
      return "No such file or directory";
    case EACCES:
      return "Permission denied";
    case EEXIST:
      return "File exists";
    case ENOTDIR:
      return "Not a directory";
    case EISDIR:
      return "Is a directory";
    case ENOSPC:
      return "No space left on device";
    case ENAMETOOLONG:
      return "File name too long";
    case ENOMEM:
      return "Cannot allocate memory";
    case EMFILE:
      return "Too many open files";
    case ELOOP:
      return "Too many levels of symbolic links";
    case EBADF:
      return "Bad file descriptor";
    case ENOTEMPTY:
      return "Directory not empty";
    case EIO:
      return "Input/output error";
    case EINVAL:
      return "Invalid argument";
    default:
      break;
  }
  // A plain errno without a text above is shown by number; values from the base up carry a system
  // code.
  if (err < SYSTEM_ERROR_BASE) return "error " + std::to_string(err);
  const DWORD code = static_cast<DWORD>(err - SYSTEM_ERROR_BASE);
  wchar_t *text = nullptr;
  // The system allocates the text, which must go back through LocalFree. Inserts are ignored
  // because there are no arguments to fill them with.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string out = n > 0 ? utf8(text, n) : "";
  if (text) LocalFree(text);
  // System messages end in a line break, which would split the packer's own message.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return out.empty() ? "system error " + std::to_string(code) : out;
}

bool host_stat(const std::string &path, bool follow_links, NodeInfo *info) {
  return stat_native(native(path), follow_links, info);
}

int host_open_dir(const std::string &path) { return open_directory(native(path), true); }

int host_open_file(const std::string &path) { return open_read(native(path)); }

int host_open_file_at(int dir, const std::string &name) {
  return open_read(member_path(dir, name));
}

// Unlike host_open_dir, this refuses a member that is a link, with ELOOP.
int host_open_dir_at(int dir, const std::string &name) {
  return open_directory(member_path(dir, name), false);
}

bool host_stat_at(int dir, const std::string &name, bool follow_links, NodeInfo *info) {
  return stat_native(member_path(dir, name), follow_links, info);
}

bool host_fstat(int handle, NodeInfo *info) {
  const HANDLE h = handle_of(handle);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  return info_of(h, info);
}

// Adds to names without clearing it and gives them in the system's order, unsorted. When it fails
// part way, the names found so far remain in the list.
bool host_list_dir(int dir, std::vector<std::string> *names) {
  if (handle_of(dir) == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(for_system(slots[dir].dir_path + L"\\*").c_str(),
                                   FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    // A drive's root has no "." entry, so an empty root matches nothing at all; that is an empty
    // list and not an error.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
    return failed(false);
  }
  bool ok = true;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names->push_back(utf8(name.data(), name.size()));
  } while (FindNextFileW(search, &found));
  // The loop ends on the last entry and on an error alike; only the last error tells them apart,
  // so it is read before FindClose.
  if (GetLastError() != ERROR_NO_MORE_FILES) ok = failed(false);
  FindClose(search);
  return ok;
}

int host_close(int handle) {
  const HANDLE h = handle_of(handle);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  {
    // The slot is given up before the system handle is closed. In the other order a free handle
    // would still look live, and the interruption handler could close it a second time.
    AcquireSRWLockExclusive(&slots_lock);
    slots[handle].used = false;
    slots[handle].dir_path.clear();
    ReleaseSRWLockExclusive(&slots_lock);
  }
  return CloseHandle(h) ? 0 : failed(-1);
}

int64_t host_read(int handle, void *data, size_t size) {
  DWORD n = 0;
  // The system takes a 32-bit count, so one call moves at most 1 GiB. A request for 5 GiB returns
  // at most 1 GiB, and the caller goes on from the count it gets.
  const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  if (!ReadFile(handle_of(handle), data, want, &n, nullptr)) {
    // A pipe whose writer has closed reports an error where POSIX reports the end, so it becomes 0
    // like the end of a file.
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
    return failed(int64_t{-1});
  }
  return n;
}

int64_t host_write(int handle, const void *data, size_t size) {
  DWORD n = 0;
  const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  if (!WriteFile(handle_of(handle), data, want, &n, nullptr)) return failed(int64_t{-1});
  return n;
}

// A positioned transfer moves the file pointer of a synchronous handle: it is put back.
static int64_t positioned_transfer(int handle, void *data, size_t size, uint64_t offset,
                                   bool writing) {
  const HANDLE h = handle_of(handle);
  LARGE_INTEGER zero{}, here{};
  if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return failed(int64_t{-1});
  OVERLAPPED at{};
  // The offset travels in two halves: 0x100000010 is sent as low 0x10 and high 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  const BOOL ok = writing ? WriteFile(h, data, want, &n, &at) : ReadFile(h, data, want, &n, &at);
  // Restoring the pointer may change the last error, so the transfer's own is kept for the checks
  // below.
  const DWORD err = GetLastError();
  SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  if (!ok) {
    // A read with an explicit offset at or past the end fails with this error, while a plain read
    // returns 0 bytes; both give 0 here.
    if (!writing && err == ERROR_HANDLE_EOF) return 0;
    SetLastError(err);
    return failed(int64_t{-1});
  }
  return n;
}

int64_t host_pread(int handle, void *data, size_t size, uint64_t offset) {
  return positioned_transfer(handle, data, size, offset, false);
}

int64_t host_pwrite(int handle, const void *data, size_t size, uint64_t offset) {
  return positioned_transfer(handle, const_cast<void *>(data), size, offset, true);
}

int64_t host_position(int handle) {
  LARGE_INTEGER zero{}, here{};
  if (!SetFilePointerEx(handle_of(handle), zero, &here, FILE_CURRENT)) return failed(int64_t{-1});
  return here.QuadPart;
}

const void *host_map(int handle, size_t size) {
  // The mapping covers the whole file, and a size of 0 passed to the view below also means all of
  // it. The system refuses to map an empty file, so that case returns null with errno set.
  HANDLE mapping = CreateFileMappingW(handle_of(handle), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return failed(nullptr);
  const void *base = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
  const DWORD err = GetLastError();
  // The view keeps the mapping alive on its own, so host_unmap needs only the base address.
  CloseHandle(mapping);
  if (!base) {
    SetLastError(err);
    return failed(nullptr);
  }
  return base;
}

void host_unmap(const void *base, size_t) { UnmapViewOfFile(base); }

int host_create_file(const std::string &path) {
  return create(native(path), GENERIC_WRITE, CREATE_ALWAYS);
}

// A byte far beyond any content, locked by the run that made a temporary for as long as it has
// it open: a later run removes only temporaries whose lock it can take.
constexpr DWORD TEMP_LOCK_OFFSET_HIGH = 0x40000000;

// The system allows a lock beyond the end of a file, so the file's size does not change. Locked
// bytes are closed to other handles, and one this far out never gets in the way of reading
// content. The call fails at once instead of waiting, and the lock goes when the handle is closed
// or the process dies.
static bool lock_temp_marker(HANDLE handle) {
  OVERLAPPED at = {};
  at.OffsetHigh = TEMP_LOCK_OFFSET_HIGH;
  return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

int host_create_temp_file(const std::string &prefix, std::string *path) {
  // CREATE_NEW makes the existence check and the creation one step, so no file of another run is
  // taken over. Only a name already in use leads to a new draw; any other error ends the search,
  // and after 100 draws errno is still EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring candidate = native(prefix) + random_suffix();
    const int handle = create(candidate, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    if (handle >= 0) {
      lock_temp_marker(handle_of(handle));
      // Full and without "." or "..": the interruption handler uses it as it stands.
      *path = internal(without_prefix(full_path(for_system(candidate))));
      return handle;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Windows has no file without a name: the output is written under a locked temporary name, and
// what a killed run left there goes in the next run (host_remove_stale_temps).
int host_create_unnamed_file(const std::string &) {
  errno = ENOSYS;
  return -1;
}

bool host_name_unnamed_file(int, const std::string &, unsigned, std::string *) {
  errno = ENOSYS;
  return false;
}

static bool is_temp_letter(wchar_t unit) {
  return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z') ||
         (unit >= L'0' && unit <= L'9');
}

void host_remove_stale_temps(const std::string &prefix) {
  const std::wstring start = native(prefix);
  const size_t separator = start.find_last_of(L"\\/");
  const std::wstring directory =
      separator == std::wstring::npos ? L"." : start.substr(0, separator);
  const std::wstring name_start =
      separator == std::wstring::npos ? start : start.substr(separator + 1);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(for_system(start + L"*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    // The search ignores case and matches any ending, so the name is checked again: the same
    // start, exactly, and six more characters. For the start "out." only names of ten characters
    // remain.
    if (name.size() != name_start.size() + 6 || name.compare(0, name_start.size(), name_start) != 0)
      continue;
    // Directories and links are passed over even when their names fit.
    bool ours =
        (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    for (size_t i = name_start.size(); ours && i < name.size(); ++i) ours = is_temp_letter(name[i]);
    if (!ours) continue;
    const std::wstring path = directory + L"\\" + name;
    // Sharing must include writing, or the open would fail against a run that still has the file
    // open for writing. Read access is enough to ask for the lock.
    HANDLE file = CreateFileW(for_system(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    const bool unheld = lock_temp_marker(file);
    // Closing gives the lock back and lets the deletion take effect at once, as a file stays in
    // place until its last handle is closed.
    CloseHandle(file);
    if (unheld) DeleteFileW(for_system(path).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

bool host_replace(const std::string &from, const std::string &to) {
  // Write-through makes the call return only after the move has reached the disk. Copying is not
  // allowed, so from and to must be on the same volume.
  return MoveFileExW(for_system(native(from)).c_str(), for_system(native(to)).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? true
             : failed(false);
}

// Windows has no POSIX permission bits to set, so this succeeds without doing anything.
bool host_set_mode(const std::string &, unsigned) { return true; }

unsigned host_new_file_mode() { return 0666; }

// Meant for the interruption handler: the buffer is on the stack and errors are not reported. The
// path must be full, as host_create_temp_file returns it.
void host_remove_file_now(const char *path) {
  wchar_t buf[4200];
  if (native_now(path, buf, sizeof buf / sizeof buf[0])) DeleteFileW(buf);
}

void host_on_interruption(void (*cleanup)()) {
  // Set before the handler is installed, so that an event arriving at once finds the cleanup.
  interruption_cleanup = cleanup;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

// The console handler runs on a thread of its own: it waits until a temporary being made is
// registered.
void host_hold_interruptions() { AcquireSRWLockExclusive(&interruption_lock); }

// Must be called by the thread that took the hold. The lock is not recursive, so holds cannot be
// nested.
void host_release_interruptions() { ReleaseSRWLockExclusive(&interruption_lock); }

// Works like host_create_temp_file, but with no handle to keep and no lock, so
// host_remove_stale_temps passes such directories over.
bool host_create_temp_dir(const std::string &prefix, std::string *path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring candidate = native(prefix) + random_suffix();
    if (CreateDirectoryW(for_system(candidate).c_str(), nullptr)) {
      *path = internal(without_prefix(full_path(for_system(candidate))));
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return failed(false);
  }
  return failed(false);
}

bool host_make_dir_at(int dir, const std::string &name) {
  return CreateDirectoryW(for_system(member_path(dir, name)).c_str(), nullptr) ? true : failed(false);
}

// Never writes over or through what is there: an existing name, a link included, fails with
// EEXIST.
int host_create_file_at(int dir, const std::string &name) {
  HANDLE h = CreateFileW(for_system(member_path(dir, name)).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(-1);
  return add_slot(h, L"");
}

unsigned host_new_dir_mode() { return 0777; }

// A directory cannot be moved over another one: the empty one goes first.
bool host_move_dir(const std::string &from, const std::string &to) {
  const std::wstring target = for_system(native(to));
  const DWORD attributes = GetFileAttributesW(target.c_str());
  // RemoveDirectoryW takes only an empty directory. A full one gives ENOTEMPTY and a file gives
  // ENOTDIR, and in both cases the target stays as it was.
  if (attributes != INVALID_FILE_ATTRIBUTES && !RemoveDirectoryW(target.c_str()))
    return failed(false);
  return MoveFileExW(for_system(native(from)).c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)
             ? true
             : failed(false);
}

// The directory must be empty by now, so the files in it have to be removed first.
void host_remove_dir_now(const char *path) {
  wchar_t buf[4200];
  if (native_now(path, buf, sizeof buf / sizeof buf[0])) RemoveDirectoryW(buf);
}

bool host_has_windows_names() { return true; }

std::vector<std::string> host_linux_library_dirs() { return {}; }

}  // namespace pack
