// What the parts of the Windows layer share: the system headers with the settings they need,
// the unit casts between the seam's char16_t and the system's wchar_t, and the long path form.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
// AddDllDirectory and the LOAD_LIBRARY_SEARCH flags first came with Windows 8.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0602
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>

#include "platform/platform.h"
#include "platform/windows/long_path.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t),
              "the W functions take the seam's units as they are");

inline const wchar_t *wide(const char16_t *text) { return reinterpret_cast<const wchar_t *>(text); }
inline wchar_t *wide(char16_t *text) { return reinterpret_cast<wchar_t *>(text); }

// Buffer sizes handed to the system are DWORDs; a larger capacity is simply not all offered.
inline DWORD dword_capacity(size_t capacity) {
  return capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(capacity);
}

// Paths of the run are at most 4095 units (a search pattern two more); the long form puts up to
// eight units in front.
constexpr size_t LONG_PATH_CAPACITY = PATH_CAPACITY + 16;

// The path to hand to a file or directory call: path itself while it is within the classic
// limit, else its absolute "\\?\" (or "\\?\UNC\") form written into buffer, so that the deep
// trees an application may create below the target directory can still be made and removed.
inline const wchar_t *long_path_form(const char16_t *path, wchar_t (&buffer)[LONG_PATH_CAPACITY]) {
  return long_path_form(wide(path), buffer, LONG_PATH_CAPACITY);
}

// True on any thread but the event's own once the console routine has taken an event: the
// event's default handling then ends the process, and a normal end must not come first.
bool console_event_ends_process();

// The subsystem field of the executable's own header is the GUI's (entry.cpp).
bool is_gui_program();

// Ctrl+C that reaches the launcher other than through the console (the progress window's
// close): the launcher's routine runs as the console would run it, on the calling thread, and
// the process then ends as the default handling ends it (console.cpp).
[[noreturn]] void end_as_ctrl_c();

// Attributes of a directory itself: no link or other reparse point standing at its name.
inline bool is_plain_directory(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Marks the claimed run directory in use, once (marks.cpp).
void mark_claimed_run_directory(const char16_t *path);
