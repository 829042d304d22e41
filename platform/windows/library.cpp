// Hosting the main library.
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
