// Files and directories, and the long path form.
#include "platform/windows/windows_layer.h"

// CreateDirectoryW refuses 248 units and more without the long form (room for an 8.3 name);
// the other calls take up to 259.
constexpr size_t CLASSIC_PATH_LIMIT = 248;

static size_t unit_count(const char16_t *text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

static bool has_prefix(const wchar_t *text, const wchar_t *prefix) {
  for (size_t i = 0; prefix[i] != 0; ++i)
    if (text[i] != prefix[i]) return false;
  return true;
}

const wchar_t *long_path_form(const char16_t *path, wchar_t (&buffer)[LONG_PATH_CAPACITY]) {
  const wchar_t *original = wide(path);
  if (unit_count(path) < CLASSIC_PATH_LIMIT) return original;
  if (has_prefix(original, L"\\\\?\\") || has_prefix(original, L"\\\\.\\")) return original;
  // The long form is taken literally by the system, so first do what it would have done to the
  // path: make it absolute, turn "/" into "\", drop "." and ".." elements.
  wchar_t *absolute = buffer + 8;
  DWORD length = GetFullPathNameW(original, LONG_PATH_CAPACITY - 8, absolute, nullptr);
  if (length == 0 || length >= LONG_PATH_CAPACITY - 8) return original;
  if (length >= 3 && absolute[1] == L':' && absolute[2] == L'\\') {
    wchar_t *form = absolute - 4;
    form[0] = L'\\';
    form[1] = L'\\';
    form[2] = L'?';
    form[3] = L'\\';
    return form;
  }
  if (has_prefix(absolute, L"\\\\") && !has_prefix(absolute, L"\\\\?\\") &&
      !has_prefix(absolute, L"\\\\.\\")) {
    // \\server\share\... becomes \\?\UNC\server\share\...: "\\?\UNC" takes the place of the
    // first "\", the second stays.
    wchar_t *form = absolute + 1 - 7;
    const wchar_t unc[] = L"\\\\?\\UNC";
    for (size_t i = 0; i < 7; ++i) form[i] = unc[i];
    return form;
  }
  return original;
}

bool is_drive_designator(const char16_t *path) {
  return path[0] != 0 && path[1] == u':' && path[2] == 0;
}

DirectoryCreation create_directory(const char16_t *path) {
  wchar_t buffer[LONG_PATH_CAPACITY];
  if (CreateDirectoryW(long_path_form(path, buffer), nullptr)) return DirectoryCreation::created;
  return GetLastError() == ERROR_ALREADY_EXISTS ? DirectoryCreation::already_exists
                                                : DirectoryCreation::failed;
}

// The temporary directory belongs to the user alone: making the directory is all there is.
RunDirectoryClaim claim_run_directory(const char16_t *path) {
  if (create_directory(path) == DirectoryCreation::failed) return RunDirectoryClaim::failed;
  mark_claimed_run_directory(path);
  return RunDirectoryClaim::claimed;
}

FileHandle open_file_for_writing(const char16_t *path) {
  wchar_t buffer[LONG_PATH_CAPACITY];
  const wchar_t *name = long_path_form(path, buffer);
  // Nearly every name of a payload is new in a fresh run directory, and CREATE_NEW asks nothing
  // of an existing file (CREATE_ALWAYS checks its attributes first). A name that exists (a
  // payload that carries it twice) is overwritten.
  HANDLE file = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
    file = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : reinterpret_cast<FileHandle>(file);
}

bool write_file(FileHandle file, const void *data, uint32_t count) {
  // A synchronous write may store fewer bytes than asked (a volume that fills up): the rest is
  // written again, and a write that stores nothing is a full disk.
  const auto *bytes = static_cast<const unsigned char *>(data);
  while (count > 0) {
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(file), bytes, count, &written, nullptr)) return false;
    if (written == 0 || written > count) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    bytes += written;
    count -= written;
  }
  return true;
}

bool close_file(FileHandle file) { return CloseHandle(reinterpret_cast<HANDLE>(file)) != FALSE; }

PathKind query_path_kind(const char16_t *path) {
  wchar_t buffer[LONG_PATH_CAPACITY];
  DWORD attributes = GetFileAttributesW(long_path_form(path, buffer));
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::unreadable;
  bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return directory ? PathKind::directory_link : PathKind::file_link;
  return directory ? PathKind::directory : PathKind::file;
}

bool delete_file(const char16_t *path) {
  wchar_t buffer[LONG_PATH_CAPACITY];
  return DeleteFileW(long_path_form(path, buffer)) != FALSE;
}

bool remove_directory(const char16_t *path) {
  wchar_t buffer[LONG_PATH_CAPACITY];
  return RemoveDirectoryW(long_path_form(path, buffer)) != FALSE;
}

bool make_removable(const char16_t *path) {
  wchar_t buffer[LONG_PATH_CAPACITY];
  const wchar_t *name = long_path_form(path, buffer);
  DWORD attributes = GetFileAttributesW(name);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(attributes & FILE_ATTRIBUTE_READONLY))
    return false;
  return SetFileAttributesW(name, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) != FALSE;
}

// The entry's long name into name; false when it does not fit there.
static bool take_entry_name(const WIN32_FIND_DATAW &entry, char16_t *name, size_t capacity) {
  size_t length = 0;
  while (length < MAX_PATH && entry.cFileName[length] != 0) ++length;
  if (length >= capacity) return false;
  for (size_t i = 0; i < length; ++i) name[i] = static_cast<char16_t>(entry.cFileName[i]);
  name[length] = 0;
  return true;
}

// Moves on to the next entry whose name fits; an entry whose name cannot be passed on is
// skipped rather than handed out cut short.
static bool next_fitting_entry(HANDLE search, char16_t *name, size_t capacity) {
  WIN32_FIND_DATAW entry;
  do {
    if (!FindNextFileW(search, &entry)) return false;
  } while (!take_entry_name(entry, name, capacity));
  return true;
}

ListingHandle open_directory_listing(const char16_t *directory, char16_t *name, size_t capacity) {
  // The directory, "\" and "*"; the "\" is added even after a trailing one.
  char16_t pattern[LONG_PATH_CAPACITY];
  size_t length = unit_count(directory);
  if (length + 3 > LONG_PATH_CAPACITY) return nullptr;
  for (size_t i = 0; i < length; ++i) pattern[i] = directory[i];
  pattern[length] = u'\\';
  pattern[length + 1] = u'*';
  pattern[length + 2] = 0;
  wchar_t buffer[LONG_PATH_CAPACITY];
  WIN32_FIND_DATAW entry;
  // Only the long names are wanted: the basic level spares the system making each entry's short
  // name (Wine computes one per entry), and the large fetch takes a directory in fewer calls.
  HANDLE search = FindFirstFileExW(long_path_form(pattern, buffer), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return nullptr;
  if (!take_entry_name(entry, name, capacity) && !next_fitting_entry(search, name, capacity)) {
    FindClose(search);
    return nullptr;
  }
  return reinterpret_cast<ListingHandle>(search);
}

bool next_directory_entry(ListingHandle listing, char16_t *name, size_t capacity) {
  return next_fitting_entry(reinterpret_cast<HANDLE>(listing), name, capacity);
}

void close_directory_listing(ListingHandle listing) {
  FindClose(reinterpret_cast<HANDLE>(listing));
}

void release_payload_pages(const void *begin, size_t length) {
  uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + 4095) & ~uintptr_t{4095};
  uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + length) & ~uintptr_t{4095};
  if (end <= first) return;
  void *pages = reinterpret_cast<void *>(first);
  // Windows: unlocking pages that were never locked takes them out of the working set. Wine
  // ignores that, but drops the pages of a MEM_RESET range (madvise), image views included;
  // Windows trims clean image pages for it too or refuses it for an image. Either way the pages
  // are the executable's, unmodified, and are read back from it if they are touched again.
  VirtualUnlock(pages, end - first);
  VirtualAlloc(pages, end - first, MEM_RESET, PAGE_READONLY);
}

void sleep_milliseconds(uint32_t milliseconds) { Sleep(milliseconds); }
