/*
 * Composes the line in one pass, with every unit going through append_unit into a shared
 * LineBuilder. The first unit that doesn't fit clears fits for good, so the quoting code needs no
 * tests of its own and build_command_line reads the outcome once at the end. The line stays
 * terminated after each step.
 */
#include "platform/command_line.h"

namespace {

struct LineBuilder {
  char16_t *line;
  size_t capacity;
  size_t length;
  bool fits;
};

void append_unit(LineBuilder *builder, char16_t unit) {
  // The extra 1 keeps room for the terminator: a capacity of 4 holds 3 units.
  if (!builder->fits || builder->length + 1 >= builder->capacity) {
    builder->fits = false;
    return;
  }
  builder->line[builder->length++] = unit;
  builder->line[builder->length] = 0;
}

void append_backslashes(LineBuilder *builder, size_t count) {
  for (size_t i = 0; i < count; ++i) append_unit(builder, u'\\');
}

bool needs_quotes(const char16_t *argument) {
  for (const char16_t *unit = argument; *unit != 0; ++unit)
    if (*unit == u' ' || *unit == u'\t' || *unit == u'\n' || *unit == u'\v' || *unit == u'"')
      return true;
  return false;
}

void append_quoted_argument(LineBuilder *builder, const char16_t *argument) {
  if (!needs_quotes(argument)) {
    for (const char16_t *unit = argument; *unit != 0; ++unit) append_unit(builder, *unit);
    return;
  }
  append_unit(builder, u'"');
  const char16_t *unit = argument;
  for (;;) {
    // A run of backslashes is counted before it is written, because its form depends on the unit
    // after it.
    size_t backslashes = 0;
    while (*unit == u'\\') {
      ++backslashes;
      ++unit;
    }
    if (*unit == 0) {
      // Doubled, so that the closing quotation mark stays a quotation mark.
      append_backslashes(builder, 2 * backslashes);
      break;
    }
    if (*unit == u'"') {
      // Doubled backslashes stand for themselves and the extra one escapes the mark: one backslash
      // before a quotation mark becomes three.
      append_backslashes(builder, 2 * backslashes + 1);
    } else {
      append_backslashes(builder, backslashes);
    }
    append_unit(builder, *unit);
    ++unit;
  }
  append_unit(builder, u'"');
}

}  // namespace

bool build_command_line(const char16_t *executable_path, const char16_t *const *arguments,
                        int count, char16_t *line, size_t capacity) {
  if (capacity == 0) return false;
  line[0] = 0;
  LineBuilder builder = {line, capacity, 0, true};
  append_quoted_argument(&builder, executable_path);
  for (int i = 0; i < count; ++i) {
    append_unit(&builder, u' ');
    append_quoted_argument(&builder, arguments[i]);
  }
  return builder.fits;
}
