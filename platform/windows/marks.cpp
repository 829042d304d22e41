// Directories in use, publishing and sweeping: directory handles whose share modes tell a
// sweeper whether anyone uses the directory, renames that never replace, and the checks a sweep
// makes before it removes anything.
#include <atomic>
#include <new>
#include <string>

#include "platform/windows/windows_layer.h"

struct PlatformDirectoryMark {
  HANDLE handle;
};

constexpr DWORD SHARE_EVERYTHING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static DirectoryMark open_mark(const char16_t *directory, DWORD access, DWORD share,
                               bool inherited) {
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, inherited ? TRUE : FALSE};
  wchar_t buffer[LONG_PATH_CAPACITY];
  // FILE_FLAG_OPEN_REPARSE_POINT: a link at the name is opened as itself, never followed.
  HANDLE handle =
      CreateFileW(long_path_form(directory, buffer), access, share, &attributes, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information) ||
      !is_plain_directory(information.dwFileAttributes)) {
    CloseHandle(handle);
    SetLastError(ERROR_DIRECTORY);
    return nullptr;
  }
  auto *mark = new (std::nothrow) PlatformDirectoryMark{handle};
  if (mark == nullptr) {
    CloseHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return mark;
}

// Listing access is what the sweeper's handle refuses to share; sharing deletion keeps the
// mark from holding up the directory's own removal at the end of a run.
DirectoryMark mark_directory_in_use(const char16_t *directory, bool inherited) {
  return open_mark(directory, FILE_LIST_DIRECTORY, SHARE_EVERYTHING, inherited);
}

void release_directory_mark(DirectoryMark mark) {
  if (mark == nullptr) return;
  CloseHandle(mark->handle);
  delete mark;
}

// Opening without sharing listing fails while any mark is open, and keeps new marks out while
// this handle is.
DirectoryUse take_directory_for_removal(const char16_t *directory, DirectoryMark *mark) {
  *mark = open_mark(directory, DELETE, FILE_SHARE_WRITE | FILE_SHARE_DELETE, false);
  if (*mark != nullptr) return DirectoryUse::unused;
  return GetLastError() == ERROR_SHARING_VIOLATION ? DirectoryUse::in_use
                                                   : DirectoryUse::unavailable;
}

static bool file_attributes(const char16_t *path, WIN32_FILE_ATTRIBUTE_DATA *data) {
  wchar_t buffer[LONG_PATH_CAPACITY];
  return GetFileAttributesExW(long_path_form(path, buffer), GetFileExInfoStandard, data) != FALSE;
}

// The temporary and cache folders are the user's own: a directory that is no link is private.
bool inspect_private_directory(const char16_t *path, uint64_t *modified) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!file_attributes(path, &data)) return false;
  if (!is_plain_directory(data.dwFileAttributes)) return false;
  *modified = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
              data.ftLastWriteTime.dwLowDateTime;
  return true;
}

DirectoryRename rename_directory(const char16_t *from, const char16_t *to) {
  wchar_t from_buffer[LONG_PATH_CAPACITY];
  wchar_t to_buffer[LONG_PATH_CAPACITY];
  // Without MOVEFILE_REPLACE_EXISTING nothing standing at the new name is replaced.
  if (MoveFileExW(long_path_form(from, from_buffer), long_path_form(to, to_buffer), 0))
    return DirectoryRename::renamed;
  DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
             ? DirectoryRename::target_exists
             : DirectoryRename::failed;
}

// %LOCALAPPDATA% first, as the user and the documentation name the place.
bool get_user_cache_directory(char16_t *output, size_t capacity) {
  DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", wide(output), dword_capacity(capacity));
  if (length > 0 && length < capacity && length >= 3 && output[1] == u':' && output[2] == u'\\')
    return true;
  return get_local_app_data_directory(output, capacity);
}

const char16_t *product_cache_folder_name() { return u"Ombrix"; }

RunDirectoryClaim claim_private_directory(const char16_t *path) {
  if (create_directory(NO_RUN_DIRECTORY, path) == DirectoryCreation::failed)
    return RunDirectoryClaim::failed;
  uint64_t modified = 0;
  if (!inspect_private_directory(path, &modified)) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return RunDirectoryClaim::taken;
  }
  return RunDirectoryClaim::claimed;
}

// The run directory's mark: taken once, when it is claimed; released before its removal.
static std::atomic<PlatformDirectoryMark *> run_mark{nullptr};

void mark_claimed_run_directory(const char16_t *path) {
  if (run_mark.load() != nullptr) return;
  // A mark that cannot be taken leaves the run as it was before marks existed.
  run_mark.store(mark_directory_in_use(path, true));
}

void release_run_directory_mark() { release_directory_mark(run_mark.exchange(nullptr)); }
