// Files and directories.
#include "platform/windows/windows_layer.h"

#include <winternl.h>

#include <atomic>
#include <cstdint>

#include "platform/directory_set.h"

static size_t unit_count(const char16_t *text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

bool is_drive_designator(const char16_t *path) {
  return path[0] != 0 && path[1] == u':' && path[2] == 0;
}

// ---- The directories the walk is in ------------------------------------------------------------

// Each directory the walk goes into is opened relative to the directory above it and kept in the
// claim's set (platform/directory_set.h); its files and subdirectories are then made by name
// relative to that handle (NtCreateFile with a root directory), so that the system does not
// resolve each full path again (Wine looks up and checks every element of a path on each call).
// Every removal call lets the set go first: an open handle would keep its directory from being
// removed.

using NtCreateFileCall = NTSTATUS(NTAPI *)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                           PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                           ULONG, PVOID, ULONG);
using StatusToErrorCall = ULONG(NTAPI *)(NTSTATUS);

constexpr NTSTATUS NAME_COLLISION_STATUS = static_cast<NTSTATUS>(0xC0000035);  // name exists
// The access and sharing CreateDirectoryW and CreateFileW ask for.
constexpr ACCESS_MASK DIRECTORY_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE;
constexpr ULONG DIRECTORY_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK FILE_WRITE_ACCESS = GENERIC_WRITE | SYNCHRONIZE | FILE_READ_ATTRIBUTES;

// The claimed run directory as the logic spells it, a handle of it once the walk needs one, and
// the set of the directories below it; lock guards the handles.
struct PlatformRunDirectory {
  char16_t path[PATH_CAPACITY];
  size_t path_length;
  HANDLE handle;
  SRWLOCK lock;
  DirectorySet set;
};

static NtCreateFileCall nt_create_file;
static StatusToErrorCall status_to_error;

// ntdll is in every process; false only where it lacks the calls, and then paths go whole.
static bool load_nt_calls() {
  static bool loaded = false;
  if (loaded) return nt_create_file != nullptr;
  loaded = true;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  auto create = reinterpret_cast<NtCreateFileCall>(
      reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtCreateFile")));
  auto to_error = reinterpret_cast<StatusToErrorCall>(
      reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
  if (create == nullptr || to_error == nullptr) return false;
  status_to_error = to_error;
  nt_create_file = create;
  return true;
}

// Opens or makes name (length units) relative to directory; the status, with *handle set on
// success.
static NTSTATUS create_at(HANDLE directory, const char16_t *name, size_t length, ACCESS_MASK access,
                          ULONG sharing, ULONG disposition, ULONG options, HANDLE *handle) {
  UNICODE_STRING object_name;
  object_name.Length = static_cast<USHORT>(length * sizeof(char16_t));
  object_name.MaximumLength = object_name.Length;
  object_name.Buffer = const_cast<PWSTR>(wide(name));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, directory, nullptr);
  IO_STATUS_BLOCK status_block;
  *handle = nullptr;
  return nt_create_file(handle, access, &attributes, &status_block, nullptr, FILE_ATTRIBUTE_NORMAL,
                        sharing, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

static void set_error_from_status(NTSTATUS status) { SetLastError(status_to_error(status)); }

static bool open_step(SystemDirectory directory, const char16_t *name, size_t length,
                      SystemDirectory *opened) {
  HANDLE next = nullptr;
  NTSTATUS status = create_at(reinterpret_cast<HANDLE>(directory), name, length, DIRECTORY_ACCESS,
                              DIRECTORY_SHARING, FILE_OPEN, FILE_DIRECTORY_FILE, &next);
  if (!NT_SUCCESS(status)) {
    set_error_from_status(status);
    return false;
  }
  *opened = reinterpret_cast<SystemDirectory>(next);
  return true;
}

static void close_step(SystemDirectory directory) {
  CloseHandle(reinterpret_cast<HANDLE>(directory));
}

static const DirectorySteps HANDLE_STEPS = {open_step, close_step};

static void forget_open_directories(PlatformRunDirectory *claim) {
  forget_set_directories(&claim->set);
  if (claim->handle != nullptr) CloseHandle(claim->handle);
  claim->handle = nullptr;
}

void release_walk_directories(RunDirectory run) {
  if (run.claim == nullptr) return;
  AcquireSRWLockExclusive(&run.claim->lock);
  forget_open_directories(run.claim);
  ReleaseSRWLockExclusive(&run.claim->lock);
}

void release_run_directory(RunDirectory run) {
  if (run.claim == nullptr) return;
  release_walk_directories(run);
  HeapFree(GetProcessHeap(), 0, run.claim);
}

// A handle of the directory at relative (length units below the run directory; 0: the run
// directory itself), from the set or opened from the nearest directory of the set above it.
// Valid while the claim's lock is held; null with the last error set when a step cannot be
// opened.
static HANDLE open_walk_directory(PlatformRunDirectory *claim, const char16_t *relative,
                                  size_t length) {
  if (claim->handle == nullptr) {
    wchar_t buffer[LONG_PATH_CAPACITY];
    HANDLE handle =
        CreateFileW(long_path_form(claim->path, buffer), DIRECTORY_ACCESS, DIRECTORY_SHARING,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    claim->handle = handle;
  }
  if (length == 0) return claim->handle;
  SystemDirectory directory = 0;
  if (!find_set_directory(&claim->set, reinterpret_cast<SystemDirectory>(claim->handle), relative,
                          length, &directory))
    return nullptr;
  return reinterpret_cast<HANDLE>(directory);
}

// A path inside the claimed run directory whose every element is a plain name (the walk's names
// are) is made from the claim's handles; any other path goes whole to the system, which reads it
// as before.
static bool split_walk_path(RunDirectory run, const char16_t *path, SetPath *walk_path) {
  return run.claim != nullptr && load_nt_calls() &&
         split_set_path(run.claim->path, run.claim->path_length, path, u"/:", walk_path);
}

DirectoryCreation create_directory(RunDirectory run, const char16_t *path) {
  SetPath walk_path;
  if (split_walk_path(run, path, &walk_path)) {
    PlatformRunDirectory *claim = run.claim;
    AcquireSRWLockExclusive(&claim->lock);
    DirectoryCreation result = DirectoryCreation::failed;
    HANDLE parent = open_walk_directory(claim, walk_path.relative, walk_path.directory_length);
    HANDLE made = nullptr;
    NTSTATUS status = parent == nullptr ? 0
                                        : create_at(parent, walk_path.name, walk_path.name_length,
                                                    DIRECTORY_ACCESS, DIRECTORY_SHARING,
                                                    FILE_CREATE, FILE_DIRECTORY_FILE, &made);
    if (parent == nullptr) {
      // The last error is the step's.
    } else if (NT_SUCCESS(status)) {
      // The files that follow go into it: it joins the set at once.
      size_t length =
          static_cast<size_t>(walk_path.name + walk_path.name_length - walk_path.relative);
      keep_set_directory(&claim->set, walk_path.relative, length,
                         reinterpret_cast<SystemDirectory>(made));
      result = DirectoryCreation::created;
    } else if (status == NAME_COLLISION_STATUS) {
      SetLastError(ERROR_ALREADY_EXISTS);
      result = DirectoryCreation::already_exists;
    } else {
      set_error_from_status(status);
    }
    ReleaseSRWLockExclusive(&claim->lock);
    return result;
  }
  wchar_t buffer[LONG_PATH_CAPACITY];
  if (CreateDirectoryW(long_path_form(path, buffer), nullptr)) return DirectoryCreation::created;
  return GetLastError() == ERROR_ALREADY_EXISTS ? DirectoryCreation::already_exists
                                                : DirectoryCreation::failed;
}

// The run directory's record, once made; taken (exchange) by whichever thread gives it up first.
static char16_t run_record_path[PATH_CAPACITY];
static std::atomic<bool> run_record_made{false};

// CREATE_NEW fails on anything standing at the name, a link included.
static void make_run_record(const char16_t *record) {
  if (record == nullptr || run_record_made.load()) return;
  size_t length = unit_count(record);
  if (length >= PATH_CAPACITY) return;
  wchar_t buffer[LONG_PATH_CAPACITY];
  HANDLE file = CreateFileW(long_path_form(record, buffer), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  CloseHandle(file);
  for (size_t i = 0; i <= length; ++i) run_record_path[i] = record[i];
  run_record_made.store(true);
}

void release_run_directory_record(bool remove) {
  if (!run_record_made.exchange(false)) return;
  wchar_t buffer[LONG_PATH_CAPACITY];
  if (remove) DeleteFileW(long_path_form(run_record_path, buffer));
}

// The copy opens its own handle of the run directory, by the path claimed, at its first call.
RunDirectory share_run_directory(RunDirectory run) {
  if (run.claim == nullptr) return NO_RUN_DIRECTORY;
  auto *claim = static_cast<PlatformRunDirectory *>(
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(PlatformRunDirectory)));
  if (claim == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NO_RUN_DIRECTORY;
  }
  for (size_t i = 0; i <= run.claim->path_length; ++i) claim->path[i] = run.claim->path[i];
  claim->path_length = run.claim->path_length;
  InitializeSRWLock(&claim->lock);
  claim->set.steps = &HANDLE_STEPS;
  RunDirectory shared;
  shared.claim = claim;
  return shared;
}

// The temporary directory belongs to the user alone: making the directory is all there is.
RunDirectoryClaim claim_run_directory(const char16_t *path, const char16_t *record,
                                      RunDirectory *run) {
  make_run_record(record);
  size_t length = unit_count(path);
  if (length >= PATH_CAPACITY) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return RunDirectoryClaim::failed;
  }
  if (create_directory(NO_RUN_DIRECTORY, path) == DirectoryCreation::failed)
    return RunDirectoryClaim::failed;
  auto *claim = static_cast<PlatformRunDirectory *>(
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(PlatformRunDirectory)));
  if (claim == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return RunDirectoryClaim::failed;
  }
  for (size_t i = 0; i <= length; ++i) claim->path[i] = path[i];
  claim->path_length = length;
  InitializeSRWLock(&claim->lock);
  claim->set.steps = &HANDLE_STEPS;
  run->claim = claim;
  mark_claimed_run_directory(path);
  return RunDirectoryClaim::claimed;
}

// The temporary directory is the user's own: a file there that is no link is one of the user's.
bool inspect_run_record(const char16_t *path, uint64_t *modified) {
  wchar_t buffer[LONG_PATH_CAPACITY];
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(long_path_form(path, buffer), GetFileExInfoStandard, &data))
    return false;
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  *modified = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
              data.ftLastWriteTime.dwLowDateTime;
  return true;
}

// Nearly every name of a payload is new in a fresh run directory, and a creation that must make
// the file asks nothing of an existing one (CREATE_ALWAYS checks its attributes first). A name
// that exists (a payload that carries it twice) is overwritten.
static HANDLE create_walk_file(PlatformRunDirectory *claim, const SetPath &walk_path) {
  AcquireSRWLockExclusive(&claim->lock);
  HANDLE file = nullptr;
  HANDLE parent = open_walk_directory(claim, walk_path.relative, walk_path.directory_length);
  if (parent != nullptr) {
    NTSTATUS status = create_at(parent, walk_path.name, walk_path.name_length, FILE_WRITE_ACCESS,
                                FILE_SHARE_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &file);
    if (status == NAME_COLLISION_STATUS)
      status = create_at(parent, walk_path.name, walk_path.name_length, FILE_WRITE_ACCESS,
                         FILE_SHARE_WRITE, FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE, &file);
    if (!NT_SUCCESS(status)) {
      set_error_from_status(status);
      file = nullptr;
    }
  }
  ReleaseSRWLockExclusive(&claim->lock);
  return file;
}

FileHandle open_file_for_writing(RunDirectory run, const char16_t *path) {
  SetPath walk_path;
  if (split_walk_path(run, path, &walk_path))
    return reinterpret_cast<FileHandle>(create_walk_file(run.claim, walk_path));
  wchar_t buffer[LONG_PATH_CAPACITY];
  const wchar_t *name = long_path_form(path, buffer);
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

PrivacyFault private_directory_fault(const char16_t *path) {
  wchar_t buffer[LONG_PATH_CAPACITY];
  DWORD attributes = GetFileAttributesW(long_path_form(path, buffer));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? PrivacyFault::missing
               : PrivacyFault::unexaminable;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PrivacyFault::link;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return PrivacyFault::not_directory;
  return PrivacyFault::none;
}

FileHandle open_file_for_reading(const char16_t *path) {
  wchar_t buffer[LONG_PATH_CAPACITY];
  HANDLE file = CreateFileW(long_path_form(path, buffer), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : reinterpret_cast<FileHandle>(file);
}

bool read_file(FileHandle file, void *data, uint32_t count, uint32_t *read) {
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(file), data, count, &got, nullptr)) return false;
  *read = got;
  return true;
}

PathKind query_path_kind(RunDirectory run, const char16_t *path) {
  release_walk_directories(run);
  wchar_t buffer[LONG_PATH_CAPACITY];
  DWORD attributes = GetFileAttributesW(long_path_form(path, buffer));
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::unreadable;
  bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return directory ? PathKind::directory_link : PathKind::file_link;
  return directory ? PathKind::directory : PathKind::file;
}

bool delete_file(RunDirectory run, const char16_t *path) {
  release_walk_directories(run);
  wchar_t buffer[LONG_PATH_CAPACITY];
  return DeleteFileW(long_path_form(path, buffer)) != FALSE;
}

bool remove_directory(RunDirectory run, const char16_t *path) {
  release_walk_directories(run);
  wchar_t buffer[LONG_PATH_CAPACITY];
  return RemoveDirectoryW(long_path_form(path, buffer)) != FALSE;
}

bool make_removable(RunDirectory run, const char16_t *path) {
  release_walk_directories(run);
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

// The search, and the directory's path for deleting its entries by name.
struct PlatformListing {
  HANDLE search;
  size_t length;
  char16_t directory[1];  // length units and a terminator
};

ListingHandle open_directory_listing(RunDirectory run, const char16_t *directory, char16_t *name,
                                     size_t capacity) {
  release_walk_directories(run);
  // The directory, "\" and "*"; the "\" is added even after a trailing one.
  char16_t pattern[LONG_PATH_CAPACITY];
  size_t length = unit_count(directory);
  if (length + 3 > LONG_PATH_CAPACITY) return nullptr;
  for (size_t i = 0; i < length; ++i) pattern[i] = directory[i];
  pattern[length] = u'\\';
  pattern[length + 1] = u'*';
  pattern[length + 2] = 0;
  auto *listing = static_cast<PlatformListing *>(
      HeapAlloc(GetProcessHeap(), 0, sizeof(PlatformListing) + length * sizeof(char16_t)));
  if (listing == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  for (size_t i = 0; i <= length; ++i) listing->directory[i] = directory[i];
  listing->length = length;
  wchar_t buffer[LONG_PATH_CAPACITY];
  WIN32_FIND_DATAW entry;
  // Only the long names are wanted: the basic level spares the system making each entry's short
  // name (Wine computes one per entry), and the large fetch takes a directory in fewer calls.
  HANDLE search = FindFirstFileExW(long_path_form(pattern, buffer), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search != INVALID_HANDLE_VALUE && !take_entry_name(entry, name, capacity) &&
      !next_fitting_entry(search, name, capacity)) {
    FindClose(search);
    search = INVALID_HANDLE_VALUE;
  }
  if (search == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    HeapFree(GetProcessHeap(), 0, listing);
    SetLastError(error);
    return nullptr;
  }
  listing->search = search;
  return listing;
}

bool next_directory_entry(ListingHandle listing, char16_t *name, size_t capacity) {
  return next_fitting_entry(listing->search, name, capacity);
}

// The same call as delete_file's, on the listed directory's path and the name; the walk's
// directory handles stay, since they keep directories, not files, in place.
bool delete_listed_file(ListingHandle listing, const char16_t *name, PathKind *kind) {
  *kind = PathKind::unreadable;
  size_t length = unit_count(name);
  bool dots = name[0] == u'.' && (length == 1 || (length == 2 && name[1] == u'.'));
  bool separated = false;
  for (size_t i = 0; i < length; ++i)
    if (name[i] == u'\\' || name[i] == u'/' || name[i] == u':') separated = true;
  if (length == 0 || dots || separated || listing->length + 1 + length >= PATH_CAPACITY) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  char16_t path[PATH_CAPACITY];
  for (size_t i = 0; i < listing->length; ++i) path[i] = listing->directory[i];
  path[listing->length] = u'\\';
  for (size_t i = 0; i <= length; ++i) path[listing->length + 1 + i] = name[i];
  wchar_t buffer[LONG_PATH_CAPACITY];
  const wchar_t *entry = long_path_form(path, buffer);
  if (DeleteFileW(entry)) return true;
  DWORD error = GetLastError();
  DWORD attributes = GetFileAttributesW(entry);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
      *kind = directory ? PathKind::directory_link : PathKind::file_link;
    else
      *kind = directory ? PathKind::directory : PathKind::file;
  }
  SetLastError(error);
  return false;
}

void close_directory_listing(ListingHandle listing) {
  FindClose(listing->search);
  HeapFree(GetProcessHeap(), 0, listing);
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

// The module's file name in its long form; null when it cannot be had whole.
static const wchar_t *own_image_path(char16_t (&path)[PATH_CAPACITY],
                                     wchar_t (&buffer)[LONG_PATH_CAPACITY]) {
  DWORD length = GetModuleFileNameW(nullptr, wide(path), PATH_CAPACITY);
  if (length == 0 || length >= PATH_CAPACITY) return nullptr;
  return long_path_form(path, buffer);
}

struct PlatformOwnImage {
  HANDLE file;
  bool readable;
};

OwnImageHandle open_own_image() {
  char16_t path[PATH_CAPACITY];
  wchar_t buffer[LONG_PATH_CAPACITY];
  const wchar_t *name = own_image_path(path, buffer);
  if (name == nullptr) return nullptr;
  // Shared with everything the running image allows, so that no one else is kept out.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  bool readable = true;
  HANDLE file = CreateFileW(name, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    readable = false;
    file = CreateFileW(name, FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  auto *image =
      static_cast<PlatformOwnImage *>(HeapAlloc(GetProcessHeap(), 0, sizeof(PlatformOwnImage)));
  if (image == nullptr) {
    CloseHandle(file);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  image->file = file;
  image->readable = readable;
  return image;
}

bool own_image_readable(OwnImageHandle image) { return image->readable; }

bool query_own_image_size(OwnImageHandle image, uint64_t *size) {
  LARGE_INTEGER bytes;
  if (!GetFileSizeEx(image->file, &bytes)) return false;
  *size = static_cast<uint64_t>(bytes.QuadPart);
  return true;
}

bool read_own_image(OwnImageHandle image, uint64_t offset, void *buffer, size_t count) {
  auto *bytes = static_cast<unsigned char *>(buffer);
  while (count > 0) {
    // Each read names its own position, so two threads can read at once.
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD wanted = count > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(count);
    DWORD read = 0;
    if (!ReadFile(image->file, bytes, wanted, &read, &position)) return false;
    if (read == 0) {
      // Nothing more where more was due: the file has become shorter.
      SetLastError(ERROR_HANDLE_EOF);
      return false;
    }
    bytes += read;
    offset += read;
    count -= read;
  }
  return true;
}

void close_own_image(OwnImageHandle image) {
  if (image == nullptr) return;
  CloseHandle(image->file);
  HeapFree(GetProcessHeap(), 0, image);
}

void sleep_milliseconds(uint32_t milliseconds) { Sleep(milliseconds); }
