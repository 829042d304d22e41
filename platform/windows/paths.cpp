// The user's folders, the absolute, final and short forms of paths, and the executable's own path.
#include "platform/windows/windows_layer.h"

#include <shlobj.h>

size_t get_temp_directory(char16_t *output, size_t room) {
  DWORD length = GetTempPathW(dword_capacity(room), wide(output));
  if (length == 0 || length >= room) {
    // Too small a room may still have been written into; the text before it stays as it was.
    if (room > 0) output[0] = 0;
    return 0;
  }
  return length;
}

static bool known_folder(int folder, char16_t *output, size_t capacity) {
  wchar_t path[MAX_PATH];
  if (SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return false;
  size_t length = 0;
  while (path[length] != 0) ++length;
  if (length >= capacity) return false;
  for (size_t i = 0; i <= length; ++i) output[i] = static_cast<char16_t>(path[i]);
  return true;
}

bool get_profile_directory(char16_t *output, size_t capacity) {
  return known_folder(CSIDL_PROFILE, output, capacity);
}

bool get_local_app_data_directory(char16_t *output, size_t capacity) {
  return known_folder(CSIDL_LOCAL_APPDATA, output, capacity);
}

size_t get_full_path(const char16_t *path, char16_t *output, size_t capacity) {
  return GetFullPathNameW(wide(path), dword_capacity(capacity), wide(output), nullptr);
}

size_t get_executable_file_name(char16_t *buffer, size_t size) {
  return GetModuleFileNameW(nullptr, wide(buffer), dword_capacity(size));
}

FinalPathResult query_final_path(const char16_t *path, char16_t *output, size_t capacity,
                                 size_t *length) {
  // No data access and no backup semantics: only files open, directories do not.
  HANDLE file = CreateFileW(wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FinalPathResult::cannot_open;
  // Looked up each time rather than imported, so that a system without it still starts.
  using GetFinalPath = DWORD(WINAPI *)(HANDLE, LPWSTR, DWORD, DWORD);
  FARPROC found = GetProcAddress(GetModuleHandleA("Kernel32.dll"), "GetFinalPathNameByHandleW");
  if (found == nullptr) {
    CloseHandle(file);
    return FinalPathResult::query_missing;
  }
  auto get_final_path = reinterpret_cast<GetFinalPath>(reinterpret_cast<void (*)()>(found));
  DWORD result = get_final_path(file, wide(output), dword_capacity(capacity), 0);
  CloseHandle(file);
  *length = result;
  return FinalPathResult::queried;
}

size_t get_short_path(const char16_t *path, char16_t *output, size_t size) {
  return GetShortPathNameW(wide(path), output == nullptr ? nullptr : wide(output),
                           dword_capacity(size));
}
