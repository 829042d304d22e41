// Hosting the main library.
#include <cwchar>

#include "platform/windows/windows_layer.h"

void remove_current_directory_from_library_search() { SetDllDirectoryW(L""); }

// Adds to the set that LOAD_LIBRARY_SEARCH_USER_DIRS covers in load_library, so call it before the
// load that needs the directory. The returned cookie is dropped, so the directory cannot be taken
// out again.
void add_library_directory(const char16_t *directory) { AddDllDirectory(wide(directory)); }

LibraryHandle load_library(const char16_t *path) {
  // The flags replace the standard search order, so dependencies are not looked for along PATH.
  HMODULE module = LoadLibraryExW(wide(path), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                      LOAD_LIBRARY_SEARCH_SYSTEM32);
  return reinterpret_cast<LibraryHandle>(module);
}

ApplicationEntry find_application_entry(LibraryHandle library) {
  // By ordinal: the entry has no name.
  FARPROC entry = GetProcAddress(reinterpret_cast<HMODULE>(library), MAKEINTRESOURCEA(1));
  // Null when the library exports nothing at ordinal 1.
  return reinterpret_cast<ApplicationEntry>(entry);
}

int call_application_entry(ApplicationEntry entry, int argc, char16_t **argv,
                           const char16_t *library_path) {
  using Entry = int (*)(int, wchar_t **, const wchar_t *);
  auto application = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(entry));
  return application(argc, reinterpret_cast<wchar_t **>(argv), wide(library_path));
}

// ---- The first dependency that cannot be found, from the import tables ------------------------

namespace {

constexpr size_t MAX_SECTIONS = 96;
constexpr size_t IMPORT_NAME_UNITS = 260;
constexpr DWORD MAX_IMPORTS = 4096;
constexpr int MAX_DEPTH = 16;
constexpr size_t MAX_VISITED = 128;

// What locating the import table of a DLL file needs: its sections and the table's address.
struct ImageFile {
  HANDLE file;
  IMAGE_SECTION_HEADER sections[MAX_SECTIONS];
  WORD section_count;
  DWORD import_table;
};

bool read_at(HANDLE file, DWORD64 offset, void *buffer, DWORD count) {
  OVERLAPPED position = {};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  return ReadFile(file, buffer, count, &read, &position) && read == count;
}

bool read_image_headers(ImageFile *image) {
  IMAGE_DOS_HEADER dos;
  if (!read_at(image->file, 0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE)
    return false;
  // The 64-bit headers hold the 32-bit ones' fields up to the data directories at other offsets.
  IMAGE_NT_HEADERS64 headers;
  DWORD64 at = static_cast<DWORD64>(dos.e_lfanew);
  if (!read_at(image->file, at, &headers, sizeof headers) ||
      headers.Signature != IMAGE_NT_SIGNATURE)
    return false;
  if (headers.OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    image->import_table =
        headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
  } else {
    const auto *narrow = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(&headers);
    if (narrow->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) return false;
    image->import_table =
        narrow->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
  }
  WORD count = headers.FileHeader.NumberOfSections;
  image->section_count = count < MAX_SECTIONS ? count : static_cast<WORD>(MAX_SECTIONS);
  DWORD64 sections = at + 4 + sizeof(IMAGE_FILE_HEADER) + headers.FileHeader.SizeOfOptionalHeader;
  return read_at(image->file, sections, image->sections,
                 image->section_count * static_cast<DWORD>(sizeof(IMAGE_SECTION_HEADER)));
}

// The file offset of an address of the image; false outside every section's data.
bool file_offset(const ImageFile *image, DWORD address, DWORD64 *offset) {
  for (WORD i = 0; i < image->section_count; ++i) {
    const IMAGE_SECTION_HEADER &section = image->sections[i];
    DWORD size = section.SizeOfRawData;
    if (address >= section.VirtualAddress && address - section.VirtualAddress < size) {
      *offset = static_cast<DWORD64>(section.PointerToRawData) + (address - section.VirtualAddress);
      return true;
    }
  }
  return false;
}

// The name of the index-th DLL that the image imports from, as UTF-16; false after the last.
bool imported_name(const ImageFile *image, DWORD index, wchar_t *name) {
  DWORD64 at = 0;
  IMAGE_IMPORT_DESCRIPTOR descriptor;
  DWORD address = image->import_table + index * static_cast<DWORD>(sizeof descriptor);
  if (image->import_table == 0 || index >= MAX_IMPORTS || !file_offset(image, address, &at) ||
      !read_at(image->file, at, &descriptor, sizeof descriptor) || descriptor.Name == 0)
    return false;
  char bytes[IMPORT_NAME_UNITS] = {0};
  if (!file_offset(image, descriptor.Name, &at)) return false;
  // A name near the end of the file reads short: take what is there.
  for (DWORD count = sizeof bytes - 1; count > 0; count /= 2)
    if (read_at(image->file, at, bytes, count)) break;
  bytes[sizeof bytes - 1] = 0;
  size_t i = 0;
  for (; bytes[i] != 0; ++i) name[i] = static_cast<unsigned char>(bytes[i]);
  name[i] = 0;
  return true;
}

bool starts_with_ignoring_case(const wchar_t *text, const wchar_t *prefix) {
  int length = static_cast<int>(wcslen(prefix));
  return wcslen(text) >= wcslen(prefix) &&
         CompareStringOrdinal(text, length, prefix, length, TRUE) == CSTR_EQUAL;
}

bool is_file(const wchar_t *path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// directory\name into path; false when it does not fit.
bool join(const wchar_t *directory, const wchar_t *name, wchar_t *path) {
  size_t length = wcslen(directory);
  if (length + 1 + wcslen(name) + 1 > PATH_CAPACITY) return false;
  wcscpy(path, directory);
  if (length > 0 && directory[length - 1] != L'\\') wcscat(path, L"\\");
  wcscat(path, name);
  return true;
}

// What the system provides by a name: an API set, a module the process has loaded already, or
// a DLL of the system directory (the known DLLs lie there too). Only that directory is asked:
// a DLL on PATH or in the current directory is no more found by the launcher's loading than one
// beside the executable.
bool provided_by_system(const wchar_t *name) {
  if (starts_with_ignoring_case(name, L"api-ms-") || starts_with_ignoring_case(name, L"ext-ms-"))
    return true;
  if (GetModuleHandleW(name) != nullptr) return true;
  static wchar_t path[PATH_CAPACITY];
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  return length > 0 && length < MAX_PATH && join(system, name, path) && is_file(path);
}

struct Search {
  const wchar_t *directories[2];
  wchar_t visited[MAX_VISITED][IMPORT_NAME_UNITS];
  size_t visited_count;
  wchar_t *missing;
  wchar_t *needed_by;
  size_t capacity;
};

// True the first time a name is seen (names compare without case, as the loader's do).
bool first_visit(Search *search, const wchar_t *name) {
  for (size_t i = 0; i < search->visited_count; ++i)
    if (CompareStringOrdinal(search->visited[i], -1, name, -1, TRUE) == CSTR_EQUAL) return false;
  if (search->visited_count < MAX_VISITED) wcscpy(search->visited[search->visited_count++], name);
  return true;
}

const wchar_t *file_name_of(const wchar_t *path) {
  const wchar_t *name = path;
  for (const wchar_t *at = path; *at != 0; ++at)
    if (*at == L'\\' || *at == L'/') name = at + 1;
  return name;
}

void keep(wchar_t *output, const wchar_t *text, size_t capacity) {
  lstrcpynW(output, text, static_cast<int>(capacity));
}

bool search_imports(Search *search, const wchar_t *library, int depth);

// One imported name: found in a directory of the run (whose own imports are searched next), or
// in the system's; else it is the one missing.
bool search_import(Search *search, const wchar_t *library, const wchar_t *name, int depth) {
  static wchar_t path[PATH_CAPACITY];
  for (const wchar_t *directory : search->directories) {
    if (directory == nullptr || !join(directory, name, path) || !is_file(path)) continue;
    wchar_t found[PATH_CAPACITY];
    wcscpy(found, path);
    return depth < MAX_DEPTH && search_imports(search, found, depth + 1);
  }
  if (provided_by_system(name)) return false;
  keep(search->missing, name, search->capacity);
  keep(search->needed_by, file_name_of(library), search->capacity);
  return true;
}

// True once a missing DLL has been found below library.
bool search_imports(Search *search, const wchar_t *library, int depth) {
  ImageFile image = {};
  image.file =
      CreateFileW(library, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (image.file == INVALID_HANDLE_VALUE) return false;
  bool missing = false;
  if (read_image_headers(&image)) {
    wchar_t name[IMPORT_NAME_UNITS];
    for (DWORD i = 0; !missing && imported_name(&image, i, name); ++i)
      if (first_visit(search, name)) missing = search_import(search, library, name, depth);
  }
  CloseHandle(image.file);
  return missing;
}

}  // namespace

bool find_missing_dependency(const char16_t *main_library_path, const char16_t *directory,
                             char16_t *missing, char16_t *needed_by, size_t capacity) {
  static Search search;
  static wchar_t main_directory[PATH_CAPACITY];
  keep(main_directory, wide(main_library_path), PATH_CAPACITY);
  *const_cast<wchar_t *>(file_name_of(main_directory)) = 0;
  size_t length = wcslen(main_directory);
  if (length > 0) main_directory[length - 1] = 0;
  search.directories[0] = main_directory;
  search.directories[1] = wide(directory);
  search.visited_count = 0;
  search.missing = wide(missing);
  search.needed_by = wide(needed_by);
  search.capacity = capacity;
  return search_imports(&search, wide(main_library_path), 0);
}
