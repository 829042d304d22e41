// The progress line of a console program's unpacking: when it appears, what it says and what
// erases it. Portable code, shared by the Windows and POSIX layers and the fake platform of the
// tests; the layers bring the terminal test, the clock and the writing.
#pragma once

#include <cstddef>
#include <cstdint>

// An unpacking shorter than this shows nothing: a line or a window that flashes up is noise. The
// Windows window waits as long.
constexpr uint32_t PROGRESS_DELAY_MS = 500;
// The name is cut to this many units (and "..."), so that the line fits in 80 columns and "\r"
// brings the cursor back to its start.
constexpr size_t PROGRESS_NAME_UNITS = 40;
constexpr size_t PROGRESS_LINE_CAPACITY = 128;

struct ProgressLine {
  uint64_t total;
  uint64_t started_ms;
  char16_t name[PROGRESS_NAME_UNITS + 4];
  // The percentage on the terminal, -1 while nothing is shown, and the units shown there.
  int shown_percent;
  size_t shown_length;
  // Erased: nothing is shown again.
  bool ended;
  char16_t text[PROGRESS_LINE_CAPACITY];
};

// The name (a path: only its last component is shown) and the clock when the unpacking starts.
void start_progress_line(ProgressLine *line, uint64_t total, const char16_t *path, uint64_t now_ms);
// What to write for done bytes at now_ms ("\rUnpacking NAME: 42 % (55 of 130 MB)"), or null while
// the delay runs or the terminal already shows that percentage.
const char16_t *progress_line_text(ProgressLine *line, uint64_t done, uint64_t now_ms);
// What erases the line ("\r", blanks, "\r"), or null when nothing is shown; nothing is shown
// afterwards.
const char16_t *progress_line_erasure(ProgressLine *line);
