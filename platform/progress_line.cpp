#include "platform/progress_line.h"

namespace {

void append_unit(ProgressLine *line, size_t *length, char16_t unit) {
  if (*length + 1 < PROGRESS_LINE_CAPACITY) line->text[(*length)++] = unit;
  line->text[*length] = 0;
}

void append_ascii(ProgressLine *line, size_t *length, const char *text) {
  for (; *text != 0; ++text) append_unit(line, length, static_cast<char16_t>(*text));
}

void append_number(ProgressLine *line, size_t *length, uint64_t value) {
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) append_unit(line, length, static_cast<char16_t>(digits[--count]));
}

}  // namespace

void start_progress_line(ProgressLine *line, uint64_t total, const char16_t *path,
                         uint64_t now_ms) {
  line->total = total;
  line->started_ms = now_ms;
  line->shown_percent = -1;
  line->shown_length = 0;
  line->ended = false;
  line->text[0] = 0;
  const char16_t *name = path;
  for (const char16_t *unit = path; *unit != 0; ++unit)
    if (*unit == u'/' || *unit == u'\\') name = unit + 1;
  size_t length = 0;
  for (; name[length] != 0 && length < PROGRESS_NAME_UNITS; ++length)
    line->name[length] = name[length];
  if (name[length] != 0) {
    // Not in the middle of a surrogate pair.
    if (length > 0 && line->name[length - 1] >= 0xD800 && line->name[length - 1] < 0xDC00) --length;
    for (int i = 0; i < 3; ++i) line->name[length++] = u'.';
  }
  line->name[length] = 0;
}

const char16_t *progress_line_text(ProgressLine *line, uint64_t done, uint64_t now_ms) {
  if (line->ended) return nullptr;
  if (line->shown_percent == -1 && now_ms - line->started_ms < PROGRESS_DELAY_MS) return nullptr;
  if (done > line->total) done = line->total;
  uint64_t total = line->total;
  int percent = total == 0                 ? 100
                : total < UINT64_MAX / 100 ? static_cast<int>(done * 100 / total)
                                           : static_cast<int>(done / (total / 100));
  if (percent == line->shown_percent) return nullptr;
  // Megabytes from 10 MB on, kilobytes below, so that the figures always move.
  bool megabytes = line->total >= 10000000;
  uint64_t unit = megabytes ? 1000000 : 1000;
  size_t length = 0;
  append_ascii(line, &length, "\rUnpacking ");
  for (const char16_t *name = line->name; *name != 0; ++name) append_unit(line, &length, *name);
  append_ascii(line, &length, ": ");
  append_number(line, &length, static_cast<uint64_t>(percent));
  append_ascii(line, &length, " % (");
  append_number(line, &length, done / unit);
  append_ascii(line, &length, " of ");
  append_number(line, &length, line->total / unit);
  append_ascii(line, &length, megabytes ? " MB)" : " kB)");
  // A shorter text than the last one leaves none of it behind.
  size_t shown = length - 1;
  while (length - 1 < line->shown_length) append_unit(line, &length, u' ');
  line->shown_length = shown > line->shown_length ? shown : line->shown_length;
  line->shown_percent = percent;
  return line->text;
}

const char16_t *progress_line_erasure(ProgressLine *line) {
  line->ended = true;
  if (line->shown_percent == -1) return nullptr;
  size_t length = 0;
  append_unit(line, &length, u'\r');
  for (size_t i = 0; i < line->shown_length; ++i) append_unit(line, &length, u' ');
  append_unit(line, &length, u'\r');
  line->shown_percent = -1;
  line->shown_length = 0;
  return line->text;
}
