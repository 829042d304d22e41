// The long path form.
#include "platform/windows/long_path.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

static bool has_prefix(const wchar_t *text, const wchar_t *prefix) {
  for (size_t i = 0; prefix[i] != 0; ++i)
    if (text[i] != prefix[i]) return false;
  return true;
}

static bool shorter_than(const wchar_t *text, size_t limit) {
  for (size_t i = 0; i < limit; ++i)
    if (text[i] == 0) return true;
  return false;
}

const wchar_t *long_path_form(const wchar_t *path, wchar_t *buffer, size_t capacity) {
  if (shorter_than(path, CLASSIC_PATH_LIMIT)) return path;
  if (has_prefix(path, L"\\\\?\\") || has_prefix(path, L"\\\\.\\")) return path;
  if (capacity <= LONG_FORM_PREFIX_UNITS) return path;
  // The long form is taken literally by the system, so first do what it would have done to the
  // path: make it absolute, turn "/" into "\", drop "." and ".." elements.
  wchar_t *absolute = buffer + LONG_FORM_PREFIX_UNITS;
  const size_t room = capacity - LONG_FORM_PREFIX_UNITS;
  const DWORD offered = room > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(room);
  const DWORD length = GetFullPathNameW(path, offered, absolute, nullptr);
  if (length == 0 || length >= offered) return path;
  if (length >= 3 && absolute[1] == L':' && absolute[2] == L'\\') {
    wchar_t *form = absolute - 4;
    const wchar_t local[] = L"\\\\?\\";
    for (size_t i = 0; i < 4; ++i) form[i] = local[i];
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
  return path;
}
