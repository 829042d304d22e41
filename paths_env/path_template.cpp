/*
 * Walks a template once, copying literal text and replacing each {NAME} as soon as its closing
 * brace is reached. The output, its length and the room left travel together in one structure,
 * which the append and cut helpers keep in step, and the first placeholder that fails ends the
 * walk. {PROGRAM_BASE} and {PROGRAM_DIR} run {PROGRAM} through the same public function and then
 * shorten what it added. The run identity placeholders may export a variable as a side effect.
 */
#include "paths_env/path_template.h"

#include "base/text.h"
#include "paths_env/run_identity.h"
#include "platform/platform.h"

// A placeholder's name between the braces, and a folder's value (home, cache directory).
constexpr size_t PLACEHOLDER_NAME_CAPACITY = 1024;
constexpr size_t FOLDER_CAPACITY = 1024;

enum class Placeholder {
  temp,
  program,
  program_base,
  program_dir,
  pid,
  home,
  cache_dir,
  random,
  time_us,
  time,
  unknown
};

static const struct {
  const char *name;
  Placeholder placeholder;
} PLACEHOLDERS[] = {
    {"TEMP", Placeholder::temp},
    {"PROGRAM", Placeholder::program},
    {"PROGRAM_BASE", Placeholder::program_base},
    {"PROGRAM_DIR", Placeholder::program_dir},
    {"PID", Placeholder::pid},
    {"HOME", Placeholder::home},
    {"CACHE_DIR", Placeholder::cache_dir},
    {"RANDOM", Placeholder::random},
    {"TIME_US", Placeholder::time_us},
    {"TIME", Placeholder::time},
};

static char16_t ascii_upper(char16_t unit) {
  return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

static Placeholder find_placeholder(const char16_t *name) {
  for (const auto &entry : PLACEHOLDERS) {
    // Table names are in upper case, so only the template's name is folded: {temp} finds TEMP.
    // Both texts must end together, which keeps TIME and TIME_US apart whatever their order in the
    // table.
    size_t i = 0;
    while (entry.name[i] != 0 && ascii_upper(name[i]) == static_cast<char16_t>(entry.name[i])) ++i;
    if (entry.name[i] == 0 && name[i] == 0) return entry.placeholder;
  }
  return Placeholder::unknown;
}

// The output's end and the room left behind it, terminator included.
struct Expansion {
  char16_t *output;
  size_t length;
  // Together with length this adds up to the output's capacity at every step, so code that moves
  // one must move the other by the same amount.
  size_t room;
};

static bool append_value(Expansion *expansion, const char16_t *value) {
  size_t count = text_length(value);
  // Checked before anything is written, so a value that does not fit leaves the output as it was.
  // Five units need a room of six.
  if (count + 1 > expansion->room) return false;
  for (size_t i = 0; i < count; ++i) expansion->output[expansion->length + i] = value[i];
  expansion->length += count;
  expansion->room -= count;
  expansion->output[expansion->length] = 0;
  return true;
}

// Folders come with a trailing separator or several; the template writes its own.
static void remove_trailing_separators(Expansion *expansion) {
  // Where the separator is "/", "/tmp//" shrinks from six units to "/tmp" with four, and room
  // grows by two.
  while (expansion->length > 0 && expansion->output[expansion->length - 1] == path_separator()) {
    expansion->output[--expansion->length] = 0;
    ++expansion->room;
  }
}

// {PROGRAM} expanded at the end of the output; returns where the added value starts.
static bool append_program(Expansion *expansion, size_t *value_start) {
  *value_start = expansion->length;
  // The nested call treats the current end as the start of an empty output and writes over its
  // terminator. It goes no deeper, since {PROGRAM} is resolved by a plain append.
  if (!expand_path_template(expansion->output + expansion->length, u"{PROGRAM}", expansion->room))
    return false;
  // The nested call keeps its own length and does not report it, so the added text is measured
  // here.
  size_t added = text_length(expansion->output + expansion->length);
  expansion->length += added;
  expansion->room -= added;
  return true;
}

static bool ends_with_exe(const char16_t *value, size_t length) {
  // Without this check a value shorter than the suffix would be read before its start.
  if (length < 4) return false;
  const char16_t *suffix = value + length - 4;
  return suffix[0] == u'.' && ascii_upper(suffix[1]) == u'E' && ascii_upper(suffix[2]) == u'X' &&
         ascii_upper(suffix[3]) == u'E';
}

// Shortens the text to position, which must not lie beyond the current length, and gives the units
// cut off back to room.
static void cut_at(Expansion *expansion, size_t position) {
  expansion->room += expansion->length - position;
  expansion->length = position;
  expansion->output[position] = 0;
}

// Appends the value of one placeholder, or returns false, which ends the whole expansion. Both
// local buffers end with this call, so what they hold has to be copied into the output before
// returning.
static bool resolve_placeholder(Expansion *expansion, Placeholder placeholder) {
  char16_t folder[FOLDER_CAPACITY];
  char16_t generated[GENERATED_VALUE_CAPACITY];
  size_t start = 0;
  switch (placeholder) {
    case Placeholder::temp: {
      // Written in place. Without the directory the rest of the template would name a place
      // below the root of the drive or file system: that is a failure, not an empty value.
      size_t written = get_temp_directory(expansion->output + expansion->length, expansion->room);
      // A count equal to room would leave no unit for the terminator, so it fails too. The
      // terminator is put back because the call may have written over it.
      if (written == 0 || written >= expansion->room) {
        expansion->output[expansion->length] = 0;
        return false;
      }
      expansion->length += written;
      expansion->room -= written;
      remove_trailing_separators(expansion);
      return true;
    }
    case Placeholder::program: {
      char16_t **argv = runtime_argument_vector();
      if (runtime_argument_count() < 1 || argv == nullptr || argv[0] == nullptr) return false;
      return append_value(expansion, argv[0]);
    }
    case Placeholder::program_base:
      if (!append_program(expansion, &start)) return false;
      // Only the value just added is tested, so text in front of the placeholder cannot supply
      // part of the suffix. "tool.EXE" becomes "tool"; a directory in front of the name stays.
      if (ends_with_exe(expansion->output + start, expansion->length - start))
        cut_at(expansion, expansion->length - 4);
      return true;
    case Placeholder::program_dir:
      if (!append_program(expansion, &start)) return false;
      // The search runs backwards and stops at start, so a separator written by the template
      // itself is not taken for the program's. With start 0, "/opt/tool" is cut at position 4 and
      // leaves "/opt"; a value without a separator stays whole.
      for (size_t i = expansion->length; i > start; --i)
        if (expansion->output[i - 1] == path_separator()) {
          cut_at(expansion, i - 1);
          break;
        }
      return true;
    case Placeholder::pid: {
      const char16_t *pid = process_id_value(generated);
      return pid != nullptr && append_value(expansion, pid);
    }
    case Placeholder::home:
    case Placeholder::cache_dir: {
      bool found = placeholder == Placeholder::home
                       ? get_profile_directory(folder, FOLDER_CAPACITY)
                       : get_local_app_data_directory(folder, FOLDER_CAPACITY);
      // The folder has to fit with its trailing separators, although they are removed right
      // afterwards.
      if (!found || !append_value(expansion, folder)) return false;
      remove_trailing_separators(expansion);
      return true;
    }
    // The first use exports the value, so a second {RANDOM} in the template reads the same token
    // back. The two time values below work alike.
    case Placeholder::random:
      return append_value(expansion, random_token_value(generated));
    case Placeholder::time_us:
      return append_value(expansion, time_us_value(generated));
    case Placeholder::time:
      return append_value(expansion, start_time_value(generated));
    case Placeholder::unknown:
      break;
  }
  return false;
}

bool expand_path_template(char16_t *output, const char16_t *path_template, size_t capacity) {
  // Written without a check, so capacity must be at least one.
  output[0] = 0;
  Expansion expansion = {output, 0, capacity};
  char16_t name[PLACEHOLDER_NAME_CAPACITY];
  size_t name_length = 0;
  bool collecting = false;
  bool name_too_long = false;
  for (const char16_t *unit = path_template;; ++unit) {
    char16_t c = *unit;
    if (c == 0) return true;  // an unterminated placeholder is dropped
    // An opening brace restarts the name even while one is being collected: "{A{PID}" drops "{A"
    // and expands {PID}.
    if (c == u'{') {
      collecting = true;
      name_length = 0;
      name_too_long = false;
    } else if (c == u'}' && collecting) {
      collecting = false;
      // "{}" gives an empty name, which matches no table entry and so fails the expansion.
      name[name_length] = 0;
      Placeholder placeholder = name_too_long ? Placeholder::unknown : find_placeholder(name);
      if (!resolve_placeholder(&expansion, placeholder)) return false;
    } else if (collecting) {
      // Stops at 1023 units, which leaves the place where the closing brace puts the terminator.
      if (name_length + 1 < PLACEHOLDER_NAME_CAPACITY)
        name[name_length++] = c;
      else
        name_too_long = true;
    } else {
      // A literal, including a "}" outside any placeholder.
      if (expansion.room < 2) return false;
      output[expansion.length++] = c;
      output[expansion.length] = 0;
      --expansion.room;
    }
  }
}
