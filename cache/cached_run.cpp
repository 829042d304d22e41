#include "cache/cached_run.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/messages.h"
#include "base/report.h"
#include "base/run_directory_name.h"  // is_token_unit
#include "base/shared_state.h"
#include "base/text.h"
#include "base/tree_removal.h"
#include "cache/leftovers.h"
#include "payload/payload_reader.h"
#include "payload/payload_walk.h"
#include "payload/table_check.h"
#include "paths_env/run_identity.h"

// ".new_" or ".old_", the run's identity values and a digit.
constexpr size_t SUFFIX_CAPACITY = 8 + 3 * GENERATED_VALUE_CAPACITY;
// How often a run tries to publish its unpacking when what stands at the final name has to be
// set aside first.
constexpr int PUBLISH_ATTEMPTS = 3;

// The cached run of this process, main thread only.
static struct {
  bool active;
  CacheStamp stamp;
  char16_t root[PATH_CAPACITY];
  char16_t published[PATH_CAPACITY];
  // The table's first file below the published directory, once that passed its check; the
  // application may hold on to it until the process ends.
  char16_t main_library[PATH_CAPACITY];
  // "_<pid>_<time_us>_<random>": this run's part of the names it makes beside the published one.
  char16_t identity[SUFFIX_CAPACITY];
  DirectoryMark published_mark;
  // Reads the table for the check of a published directory.
  TableReader table;
} run;

static void append_separator(char16_t *path) {
  char16_t separator[2] = {path_separator(), 0};
  append_text(path, separator, PATH_CAPACITY);
}

// ---- A cache folder the run cannot use ------------------------------------------------------------

// The warning line's frame: the folder, then the reason the caller writes.
static void begin_cache_warning() {
  warn_ascii(CACHE_WARNING_START);
  warn_text(run.root);
  warn_ascii(CACHE_WARNING_REASON);
}

static void end_cache_warning() { warn_ascii(CACHE_WARNING_END); }

// "<what> '<path>' ([Error code] text)" as the reason.
static void warn_path_failure(const char *what, const char16_t *path, uint32_t code) {
  warn_ascii(what);
  warn_ascii(" '");
  warn_text(path);
  warn_ascii("' ");
  warn_system_error(code);
}

static const char *privacy_fault_text(PrivacyFault fault) {
  switch (fault) {
    case PrivacyFault::link:
      return CACHE_REASON_LINK;
    case PrivacyFault::not_directory:
      return CACHE_REASON_NOT_DIRECTORY;
    case PrivacyFault::other_owner:
      return CACHE_REASON_OTHER_OWNER;
    case PrivacyFault::others_can_write:
      return CACHE_REASON_OTHERS_CAN_WRITE;
    case PrivacyFault::others_can_read:
      return CACHE_REASON_OTHERS_CAN_READ;
    case PrivacyFault::others_can_enter:
      return CACHE_REASON_OTHERS_CAN_ENTER;
    case PrivacyFault::none:
    case PrivacyFault::missing:
    case PrivacyFault::unexaminable:
      break;
  }
  return nullptr;
}

static void warn_paths_too_long() {
  begin_cache_warning();
  warn_ascii(CACHE_REASON_PATHS_TOO_LONG);
  end_cache_warning();
}

// The cached run is over: what follows is a run of the default mode.
static void leave_cache() { run.active = false; }

// <user's cache folder><separator><product folder>, without a trailing separator; false, after
// the warning, when there is none or its paths would not fit.
static bool compute_cache_root(char16_t *root, bool warn) {
  if (!get_user_cache_directory(root, PATH_CAPACITY)) {
    if (warn) warn_ascii(NO_CACHE_FOLDER_WARNING);
    return false;
  }
  size_t length = text_length(root);
  while (length > 1 && root[length - 1] == path_separator()) root[--length] = 0;
  if (length + 1 + text_length(product_cache_folder_name()) >= PATH_CAPACITY) {
    if (warn) warn_paths_too_long();
    return false;
  }
  append_separator(root);
  append_text(root, product_cache_folder_name(), PATH_CAPACITY);
  return true;
}

void leave_cache_after_write_failure(const WriteFailure *failure) {
  begin_cache_warning();
  const char *what = failure->kind == WriteFailureKind::directory ? CACHE_REASON_MAKE_FAILED
                     : failure->kind == WriteFailureKind::open    ? CACHE_REASON_CREATE_FAILED
                                                                  : CACHE_REASON_WRITE_FAILED;
  warn_path_failure(what, failure->path, failure->error);
  end_cache_warning();
  leave_cache();
}

static void compute_identity(char16_t *identity) {
  char16_t pid[GENERATED_VALUE_CAPACITY];
  char16_t time_us[GENERATED_VALUE_CAPACITY];
  char16_t token[GENERATED_VALUE_CAPACITY];
  const char16_t *pid_text = process_id_value(pid);
  identity[0] = 0;
  append_text(identity, u"_", SUFFIX_CAPACITY);
  append_text(identity, pid_text != nullptr ? pid_text : u"0", SUFFIX_CAPACITY);
  append_text(identity, u"_", SUFFIX_CAPACITY);
  append_text(identity, time_us_value(time_us), SUFFIX_CAPACITY);
  append_text(identity, u"_", SUFFIX_CAPACITY);
  append_text(identity, random_token_value(token), SUFFIX_CAPACITY);
}

// Whether the names beside the published one fit in a path: checked once, before any is made.
static bool names_beside_fit() {
  return text_length(run.published) + 5 + text_length(run.identity) + 2 < PATH_CAPACITY;
}

// The published directory's name followed by kind ("new", "old") and this run's identity.
static void compose_beside(const char16_t *kind, int attempt, char16_t *path) {
  copy_text(path, run.published, PATH_CAPACITY);
  append_text(path, u".", PATH_CAPACITY);
  append_text(path, kind, PATH_CAPACITY);
  append_text(path, run.identity, PATH_CAPACITY);
  if (attempt > 0) {
    char16_t digit[3] = {u'_', static_cast<char16_t>(u'0' + attempt), 0};
    append_text(path, digit, PATH_CAPACITY);
  }
}

// Makes the directories missing on the way to path, from the top down; false, with the one that
// could not be made and the system's error, when one cannot be.
static bool make_missing_directories(const char16_t *path, char16_t *failed, uint32_t *error) {
  size_t length = text_length(path);
  for (size_t end = 1; end <= length; ++end) {
    if (end < length && path[end] != path_separator()) continue;
    copy_text(failed, path, PATH_CAPACITY);
    failed[end] = 0;
    if (is_drive_designator(failed)) continue;
    PathKind kind = query_path_kind(NO_RUN_DIRECTORY, failed);
    if (kind == PathKind::directory || kind == PathKind::directory_link) continue;
    // A file standing on the way refuses the directory even where the system calls it existing.
    bool made = create_directory(NO_RUN_DIRECTORY, failed) != DirectoryCreation::failed;
    if (!made || kind == PathKind::file || kind == PathKind::file_link) {
      *error = last_system_error();
      return false;
    }
  }
  return true;
}

// The cache folder is made where missing; it must be ours alone, as the temporary directory of
// a run must be. False, after the warning that says why, when it cannot be had.
static bool claim_cache_root() {
  RunDirectoryClaim claim = claim_private_directory(run.root);
  char16_t failed[PATH_CAPACITY];
  uint32_t error = last_system_error();
  bool made = true;
  if (claim == RunDirectoryClaim::failed) {
    made = make_missing_directories(run.root, failed, &error);
    if (made) {
      claim = claim_private_directory(run.root);
      error = last_system_error();
    }
  }
  if (claim == RunDirectoryClaim::claimed) return true;
  begin_cache_warning();
  const char *fault = privacy_fault_text(private_directory_fault(run.root));
  if (claim == RunDirectoryClaim::shared)
    warn_ascii(CACHE_REASON_SHARED);
  else if (!made)
    warn_path_failure(CACHE_REASON_MAKE_FAILED, failed, error);
  else if (fault != nullptr)
    warn_ascii(fault);
  else
    warn_path_failure(CACHE_REASON_OPEN_FAILED, run.root, error);
  end_cache_warning();
  return false;
}

// The payload walk's composition: the directory, the separator, the name as the check asks it.
static void compose_main_library_path(const char16_t *relative) {
  copy_text(run.main_library, run.published, PATH_CAPACITY);
  append_separator(run.main_library);
  append_text(run.main_library, relative, PATH_CAPACITY);
}

// ---- The identity record ----------------------------------------------------------------------

// Beside each published directory, never inside it (the tree stays what the payload holds): its
// files' identities as they were when it was published, "<directory>.files-<the directory's own
// file id in 16 hexadecimal digits>". Named by the directory it describes, so that concurrent
// first runs each write their own and a loser never overwrites the winner's. All fields are
// 64-bit little-endian: the magic, then per table entry its size, last modification, last
// change and file id, then a checksum of everything before it. A record that is missing, short,
// longer or damaged makes the directory count as damaged.
constexpr uint64_t RECORD_MAGIC = 0x31444958524d4f4full;  // "OMRXIDX1"
constexpr size_t RECORD_BUFFER_BYTES = 16384;
#define RECORD_INFIX u".files-"

struct IdentityRecord {
  FileHandle file;
  bool writing;
  bool failed;
  uint64_t checksum;
  size_t used;  // writing: bytes buffered; reading: bytes taken from the buffer
  size_t fill;  // reading: bytes in the buffer
  uint8_t buffer[RECORD_BUFFER_BYTES];
};

static uint64_t mix_into(uint64_t checksum, uint64_t value) {
  checksum ^= value;
  checksum *= 0x9E3779B97F4A7C15ull;
  return checksum ^ (checksum >> 29);
}

// "<directory>.files-<id>"; false when that does not fit in a path.
static bool compose_record_path(const char16_t *directory, uint64_t directory_id, char16_t *path) {
  if (text_length(directory) + 7 + 16 >= PATH_CAPACITY) return false;
  copy_text(path, directory, PATH_CAPACITY);
  append_text(path, RECORD_INFIX, PATH_CAPACITY);
  static const char HEX[] = "0123456789abcdef";
  char16_t digits[17];
  for (int i = 0; i < 16; ++i)
    digits[i] = static_cast<char16_t>(HEX[(directory_id >> (60 - 4 * i)) & 15]);
  digits[16] = 0;
  append_text(path, digits, PATH_CAPACITY);
  return true;
}

static void flush_record(IdentityRecord *record) {
  if (!record->failed && record->used > 0 &&
      !write_file(record->file, record->buffer, static_cast<uint32_t>(record->used)))
    record->failed = true;
  record->used = 0;
}

static void put_record_value(IdentityRecord *record, uint64_t value) {
  if (record->used + 8 > RECORD_BUFFER_BYTES) flush_record(record);
  for (int i = 0; i < 8; ++i)
    record->buffer[record->used++] = static_cast<uint8_t>(value >> (8 * i));
}

// The next value of a record being read; false at its end or when it cannot be read.
static bool take_record_value(IdentityRecord *record, uint64_t *value) {
  if (record->fill - record->used < 8) {
    size_t left = record->fill - record->used;
    std::memmove(record->buffer, record->buffer + record->used, left);
    uint32_t got = 0;
    if (!read_file(record->file, record->buffer + left,
                   static_cast<uint32_t>(RECORD_BUFFER_BYTES - left), &got))
      return false;
    record->fill = left + got;
    record->used = 0;
    if (record->fill < 8) return false;
  }
  uint64_t taken = 0;
  for (int i = 7; i >= 0; --i) taken = (taken << 8) | record->buffer[record->used + i];
  record->used += 8;
  *value = taken;
  return true;
}

// Writes the value, or compares it with the record's next one; false on a difference.
static bool pass_record_value(IdentityRecord *record, uint64_t value) {
  if (record->writing) {
    put_record_value(record, value);
    record->checksum = mix_into(record->checksum, value);
    return true;
  }
  uint64_t recorded = 0;
  if (!take_record_value(record, &recorded) || recorded != value) return false;
  record->checksum = mix_into(record->checksum, value);
  return true;
}

// The checksum written, or found equal and nothing after it.
static bool finish_record_pass(IdentityRecord *record) {
  if (record->writing) {
    put_record_value(record, record->checksum);
    flush_record(record);
    return !record->failed;
  }
  uint64_t recorded = 0;
  if (!take_record_value(record, &recorded) || recorded != record->checksum) return false;
  uint32_t more = 0;
  return record->fill == record->used && read_file(record->file, record->buffer, 1, &more) &&
         more == 0;
}

// ---- The pass over the table's files ---------------------------------------------------------

// The main thread reads the table (and, checking, the record) in order into chunks of files
// that follow each other in the table, so that a chunk's files share their directories; a chunk
// is asked by one thread through a reader of its own. A tree of many files is asked by several
// threads at once (the queries, not the reading, are what a warm start of such a tree spends its
// time on); a small one by the main thread alone, as each chunk comes. Writing, the identities go
// into the record in table order, chunk by chunk, as the main thread retires them.
constexpr size_t CHUNK_FILES = 512;
// A chunk takes another name only while a whole path's units are left in it.
constexpr size_t CHUNK_NAME_UNITS = 8 * PATH_CAPACITY;
constexpr size_t CHUNK_SLOTS = 8;
constexpr size_t MAX_CHECK_HELPERS = 7;

enum class ChunkState { free, filled, asking, asked };

struct CheckedFile {
  uint64_t table_size;
  FileIdentity identity;  // checking: as recorded; writing: as found
  uint32_t name;          // in the chunk's names
};

struct FileChunk {
  ChunkState state;
  size_t count;
  size_t names_used;
  CheckedFile files[CHUNK_FILES];
  char16_t names[CHUNK_NAME_UNITS];
};

struct FilePass {
  bool writing;
  TreeSizes tree;
  // Null while the main thread asks alone; then nothing waits.
  MonitorHandle monitor;
  size_t filled;  // chunks filled so far, in table order
  size_t taken;   // of those, taken by a thread to be asked
  bool table_done;
  // A file that differs (or is missing) ends the pass on every thread.
  std::atomic<bool> mismatch;
  size_t helper_count;
  ThreadHandle helpers[MAX_CHECK_HELPERS];
  TreeSizes helper_trees[MAX_CHECK_HELPERS];
  FileChunk slots[CHUNK_SLOTS];
};

// One pass at a time, on the main thread.
static FilePass file_pass;

static FileChunk *chunk_slot(FilePass *pass, size_t chunk) {
  return &pass->slots[chunk % CHUNK_SLOTS];
}

static void enter_pass(FilePass *pass) {
  if (pass->monitor != nullptr) enter_monitor(pass->monitor);
}

static void leave_pass(FilePass *pass) {
  if (pass->monitor != nullptr) leave_monitor(pass->monitor);
}

static bool same_identity(const FileIdentity &a, const FileIdentity &b) {
  return a.size == b.size && a.modified == b.modified && a.changed == b.changed &&
         a.file_id == b.file_id;
}

// Every file of the chunk present with its table size and, checking, as recorded; false at the
// first that is not, or once another thread found one.
static bool ask_chunk(FilePass *pass, FileChunk *chunk, TreeSizes tree) {
  for (size_t i = 0; i < chunk->count; ++i) {
    if (pass->mismatch.load(std::memory_order_relaxed)) return false;
    CheckedFile &file = chunk->files[i];
    FileIdentity found;
    if (!query_tree_file(tree, chunk->names + file.name, &found) || found.size != file.table_size)
      return false;
    if (pass->writing)
      file.identity = found;
    else if (!same_identity(found, file.identity))
      return false;
  }
  return true;
}

// Inside the pass: takes the oldest chunk not yet taken and asks it (outside the monitor).
static void take_and_ask(FilePass *pass, TreeSizes tree) {
  FileChunk *chunk = chunk_slot(pass, pass->taken++);
  chunk->state = ChunkState::asking;
  leave_pass(pass);
  bool whole = ask_chunk(pass, chunk, tree);
  enter_pass(pass);
  chunk->state = ChunkState::asked;
  if (!whole) pass->mismatch.store(true, std::memory_order_relaxed);
  if (pass->monitor != nullptr) wake_monitor(pass->monitor);
}

static void run_check_helper(void *argument) {
  FilePass *pass = &file_pass;
  TreeSizes tree = static_cast<TreeSizes>(argument);
  enter_pass(pass);
  for (;;) {
    while (pass->taken == pass->filled && !pass->table_done &&
           !pass->mismatch.load(std::memory_order_relaxed))
      wait_in_monitor(pass->monitor);
    if (pass->taken == pass->filled || pass->mismatch.load(std::memory_order_relaxed)) break;
    take_and_ask(pass, tree);
  }
  leave_pass(pass);
}

// As many helpers as the process has further processors to run them, where that gains, each
// with its own reader; where a thread or a reader cannot be had, the threads that are there do
// the work.
static void start_check_helpers(FilePass *pass) {
  if (!tree_queries_scale()) return;
  unsigned processors = processor_count();
  size_t wanted = processors > MAX_CHECK_HELPERS ? MAX_CHECK_HELPERS : processors - 1;
  if (wanted == 0) return;
  pass->monitor = create_monitor();
  if (pass->monitor == nullptr) return;
  for (size_t i = 0; i < wanted; ++i) {
    TreeSizes tree = open_tree_sizes_again(pass->tree);
    if (tree == nullptr) break;
    ThreadHandle helper = start_thread(run_check_helper, tree);
    if (helper == nullptr) {
      close_tree_sizes(tree);
      break;
    }
    pass->helper_trees[pass->helper_count] = tree;
    pass->helpers[pass->helper_count++] = helper;
  }
}

static void end_check_helpers(FilePass *pass) {
  if (pass->monitor == nullptr) return;
  enter_pass(pass);
  pass->table_done = true;
  wake_monitor(pass->monitor);
  leave_pass(pass);
  for (size_t i = 0; i < pass->helper_count; ++i) {
    join_thread(pass->helpers[i]);
    close_tree_sizes(pass->helper_trees[i]);
  }
  free_monitor(pass->monitor);
  pass->monitor = nullptr;
  pass->helper_count = 0;
}

// Waits until the chunk has been asked, asking chunks itself rather than waiting idle; false
// once a file differs.
static bool wait_until_asked(FilePass *pass, FileChunk *chunk) {
  enter_pass(pass);
  while (chunk->state != ChunkState::asked && !pass->mismatch.load(std::memory_order_relaxed)) {
    if (pass->taken < pass->filled)
      take_and_ask(pass, pass->tree);
    else
      wait_in_monitor(pass->monitor);  // only helpers are asking: there is a monitor
  }
  leave_pass(pass);
  return !pass->mismatch.load(std::memory_order_relaxed);
}

// The chunk's slot free for the next one; writing, its identities go into the record.
static bool retire_chunk(FilePass *pass, size_t index, IdentityRecord *record) {
  FileChunk *chunk = chunk_slot(pass, index);
  if (!wait_until_asked(pass, chunk)) return false;
  if (record->writing) {
    for (size_t i = 0; i < chunk->count; ++i) {
      const FileIdentity &identity = chunk->files[i].identity;
      pass_record_value(record, identity.size);
      pass_record_value(record, identity.modified);
      pass_record_value(record, identity.changed);
      pass_record_value(record, identity.file_id);
    }
  }
  chunk->state = ChunkState::free;
  return true;
}

// Checking: the record's next value, taken into its checksum.
static bool take_recorded(IdentityRecord *record, uint64_t *value) {
  if (!take_record_value(record, value)) return false;
  record->checksum = mix_into(record->checksum, *value);
  return true;
}

// The table's next files into a free chunk, until it is full or the table's last entry is in;
// false when the table ends early, a path would be too long or the record ends.
static bool fill_chunk(FileChunk *chunk, size_t directory_length, const PayloadRanges *ranges,
                       IdentityRecord *record, bool *last) {
  chunk->count = 0;
  chunk->names_used = 0;
  while (chunk->count < CHUNK_FILES && chunk->names_used + PATH_CAPACITY <= CHUNK_NAME_UNITS) {
    if (table_position(&run.table) == ranges->table_end) return false;
    PayloadEntry entry;
    read_next_entry(&run.table, &entry);
    if (directory_length + 1 + entry.name_length > MAX_FULL_PATH_UNITS) return false;
    CheckedFile &file = chunk->files[chunk->count++];
    file.table_size = entry.size;
    file.name = static_cast<uint32_t>(chunk->names_used);
    char16_t *relative = chunk->names + chunk->names_used;
    copy_entry_relative_path(&entry, relative);
    chunk->names_used += entry.name_length + 1;
    if (!record->writing) {
      FileIdentity &recorded = file.identity;
      if (!take_recorded(record, &recorded.size) || !take_recorded(record, &recorded.modified) ||
          !take_recorded(record, &recorded.changed) || !take_recorded(record, &recorded.file_id))
        return false;
      if (run.main_library[0] == 0) compose_main_library_path(relative);
    }
    if (entry.flags & ENTRY_FLAG_LAST) {
      *last = true;
      return true;
    }
  }
  return true;
}

// The chunks filled in order; each slot is retired before it is filled again. Helpers start only
// once CHECK_THREADS_FROM_FILES files were read and the table goes on: a thread costs about what
// some fifty queries do, and a smaller tree is checked in a few ms.
static bool pass_chunks(FilePass *pass, size_t directory_length, const PayloadRanges *ranges,
                        IdentityRecord *record) {
  bool last = false;
  size_t chunk = 0;
  size_t files = 0;
  bool helpers_decided = false;
  for (; !last; ++chunk) {
    if (!helpers_decided && files >= CHECK_THREADS_FROM_FILES) {
      helpers_decided = true;
      start_check_helpers(pass);
    }
    if (chunk >= CHUNK_SLOTS && !retire_chunk(pass, chunk - CHUNK_SLOTS, record)) return false;
    FileChunk *slot = chunk_slot(pass, chunk);
    if (!fill_chunk(slot, directory_length, ranges, record, &last)) return false;
    files += slot->count;
    enter_pass(pass);
    slot->state = ChunkState::filled;
    ++pass->filled;
    if (pass->monitor != nullptr) wake_monitor(pass->monitor);
    leave_pass(pass);
  }
  for (size_t index = chunk > CHUNK_SLOTS ? chunk - CHUNK_SLOTS : 0; index < chunk; ++index)
    if (!retire_chunk(pass, index, record)) return false;
  return true;
}

// One pass over the table against the files below directory: every file present with its size
// (one query per file, relative to the directory and never through a link, no content read:
// the packer's digest names the content), and its identity written into the record or compared
// with it. On the warm start's pass the main library's path is composed as well.
static bool pass_table_files(TreeSizes tree, size_t directory_length, const PayloadSource *payload,
                             IdentityRecord *record) {
  PayloadRanges ranges;
  read_source_header(payload, &ranges);
  begin_table_reading(&run.table, payload, &ranges);
  if (!pass_record_value(record, RECORD_MAGIC)) return false;
  FilePass *pass = &file_pass;
  pass->writing = record->writing;
  pass->tree = tree;
  pass->filled = 0;
  pass->taken = 0;
  pass->table_done = false;
  pass->mismatch.store(false, std::memory_order_relaxed);
  for (FileChunk &slot : pass->slots) slot.state = ChunkState::free;
  bool whole = pass_chunks(pass, directory_length, &ranges, record);
  // A pass that ended early stops the helpers at their next file.
  if (!whole) pass->mismatch.store(true, std::memory_order_relaxed);
  end_check_helpers(pass);
  return whole && finish_record_pass(record);
}

// The record found beside the directory checked last, and the one this run wrote for its own.
static char16_t checked_record[PATH_CAPACITY];
static char16_t own_record[PATH_CAPACITY];

// Every file of the table in place and as the record beside the directory says.
static bool is_whole(const char16_t *directory, const PayloadSource *payload) {
  checked_record[0] = 0;
  TreeSizes tree = open_tree_sizes(directory);
  if (tree == nullptr) return false;
  char16_t path[PATH_CAPACITY];
  bool whole = false;
  if (compose_record_path(directory, tree_directory_id(tree), path)) {
    // A record runs to some 30 KiB for a thousand files: it is read as the pass goes.
    static IdentityRecord record;
    record = {};
    record.file = open_file_for_reading(path);
    if (record.file != nullptr) {
      copy_text(checked_record, path, PATH_CAPACITY);
      whole = pass_table_files(tree, text_length(directory), payload, &record);
      close_file(record.file);
    }
  }
  close_tree_sizes(tree);
  return whole;
}

// What the record could not be written at, and why, for the warning.
static char16_t record_failure_path[PATH_CAPACITY];
static uint32_t record_failure_error;

static void note_record_failure(const char16_t *path) {
  record_failure_error = last_system_error();
  copy_text(record_failure_path, path, PATH_CAPACITY);
}

// The record of this run's unpacking, written before it is published; false (nothing left of
// it) when it cannot be written.
static bool write_own_record(const char16_t *target_directory, const PayloadSource *payload) {
  own_record[0] = 0;
  TreeSizes tree = open_tree_sizes(target_directory);
  if (tree == nullptr) {
    note_record_failure(target_directory);
    return false;
  }
  bool written = false;
  if (!compose_record_path(run.published, tree_directory_id(tree), own_record)) {
    note_record_failure(run.published);
  } else {
    static IdentityRecord record;
    record = {};
    record.writing = true;
    record.file = open_file_for_writing(NO_RUN_DIRECTORY, own_record);
    if (record.file == nullptr) {
      note_record_failure(own_record);
    } else {
      written = pass_table_files(tree, text_length(target_directory), payload, &record);
      if (!written) note_record_failure(own_record);
      if (!close_file(record.file) && written) {
        note_record_failure(own_record);
        written = false;
      }
      if (!written) delete_file(NO_RUN_DIRECTORY, own_record);
    }
  }
  close_tree_sizes(tree);
  if (!written) own_record[0] = 0;
  return written;
}

static void discard_own_record() {
  if (own_record[0] != 0) delete_file(NO_RUN_DIRECTORY, own_record);
  own_record[0] = 0;
}

// The published directory, marked in use by this run (and the processes it starts) when it is
// a private directory that holds every file whole.
static bool take_up_published(const PayloadSource *payload) {
  uint64_t modified = 0;
  if (!inspect_private_directory(run.published, &modified)) return false;
  DirectoryMark mark = mark_directory_in_use(run.published, true);
  if (mark == nullptr) return false;
  run.main_library[0] = 0;
  if (!is_whole(run.published, payload)) {
    release_directory_mark(mark);
    return false;
  }
  run.published_mark = mark;
  return true;
}

CachedStart prepare_cached_directory(RunState *state, const CacheStamp *stamp, bool hosting,
                                     const PayloadSource *payload, const uint8_t *table_digest) {
  run.active = true;
  run.stamp = *stamp;
  bool found = compute_cache_root(run.root, !hosting);
  if (found) {
    compute_identity(run.identity);
    found = text_length(run.root) + 1 + text_length(stamp->directory_name) < PATH_CAPACITY;
    if (found) {
      copy_text(run.published, run.root, PATH_CAPACITY);
      append_separator(run.published);
      append_text(run.published, stamp->directory_name, PATH_CAPACITY);
      found = names_beside_fit();
    }
    if (!found && !hosting) warn_paths_too_long();
  }
  if (!found) {
    if (hosting) report_error(NO_CACHE_FOLDER_MESSAGE);
    leave_cache();
    return CachedStart::temporary;
  }
  char16_t unpacking[PATH_CAPACITY];
  compose_beside(u"new", 0, unpacking);
  uint64_t modified = 0;
  if (hosting) {
    // The launcher's own unpacking stands only where it could not be published.
    bool unpublished = inspect_private_directory(unpacking, &modified);
    copy_text(state->target_directory, unpublished ? unpacking : run.published, PATH_CAPACITY);
    return CachedStart::unpack;
  }
  // Only read before the cache folder passes its checks: a folder that fails them ends the
  // cached run before anything found through it is used. A warm start writes nothing and takes
  // the table only as the list of what must be there, so the table's digest is checked only
  // before something is to be created.
  bool whole = take_up_published(payload);
  if (!whole) check_payload_table(payload, table_digest);
  if (!claim_cache_root()) {
    if (whole) release_directory_mark(run.published_mark);
    run.published_mark = nullptr;
    leave_cache();
    return CachedStart::temporary;
  }
  if (whole) {
    copy_text(state->target_directory, run.published, PATH_CAPACITY);
    state->target_directory_kept = true;
    return CachedStart::warm;
  }
  copy_text(state->target_directory, unpacking, PATH_CAPACITY);
  return CachedStart::unpack;
}

// What stands at the final name and is not a whole directory is moved out of the way (a link is
// moved as a link), and removed when nobody uses it.
static bool set_aside_published(int attempt) {
  char16_t aside[PATH_CAPACITY];
  compose_beside(u"old", attempt, aside);
  if (rename_directory(run.published, aside) != DirectoryRename::renamed) return false;
  // The record of what stood there describes nothing published any more.
  if (checked_record[0] != 0) delete_file(NO_RUN_DIRECTORY, checked_record);
  checked_record[0] = 0;
  uint64_t modified = 0;
  if (inspect_private_directory(aside, &modified)) {
    remove_unused_directory(aside, u"");
  } else {
    remove_tree(NO_RUN_DIRECTORY, aside);  // a link goes as a link
  }
  return true;
}

// The kept flag goes up under the unpacking lock: an event either removes the unpacking before,
// or finds the directory kept.
static bool publish_under_lock(RunState *state, bool rename) {
  std::unique_lock<std::mutex> guard(state->unpacking_lock);
  give_way_if_console_event(state, &guard);
  if (rename &&
      rename_directory(state->target_directory, run.published) != DirectoryRename::renamed)
    return false;
  state->target_directory_kept = true;
  return true;
}

// Another run published first: this run's copy goes, moved aside before it is removed so that
// its own hosting instance never mistakes it for an unpublished one.
static void discard_unpacking(RunState *state) {
  const char16_t *target_directory = state->target_directory;
  release_run_directory_mark();
  char16_t aside[PATH_CAPACITY];
  compose_beside(u"old", 0, aside);
  const char16_t *removed = rename_directory(target_directory, aside) == DirectoryRename::renamed
                                ? aside
                                : target_directory;
  remove_tree_with_retries(state->target_run_directory, removed);
}

void publish_cached_directory(RunState *state, const PayloadSource *payload) {
  // Without its record a published directory would be repaired by every later run: unpublished,
  // it goes at the end of this run as a temporary run directory does.
  if (!write_own_record(state->target_directory, payload)) {
    begin_cache_warning();
    warn_path_failure(CACHE_REASON_WRITE_FAILED, record_failure_path, record_failure_error);
    end_cache_warning();
    return;
  }
  for (int attempt = 0; attempt < PUBLISH_ATTEMPTS; ++attempt) {
    if (publish_under_lock(state, true)) return;
    if (take_up_published(payload)) {
      publish_under_lock(state, false);
      discard_unpacking(state);
      discard_own_record();
      return;
    }
    if (!set_aside_published(attempt + 1)) break;
  }
  // Nothing could be published: the run goes on from its own unpacking, which is removed at its
  // end as a temporary run directory is.
  discard_own_record();
}

struct VersionSweep {
  const CacheStamp *stamp;
  const char16_t *own_unpacking;
};

static bool is_key_text(const char16_t *text) {
  for (size_t i = 0; i < CACHE_KEY_UNITS; ++i) {
    char16_t unit = text[i];
    if (!((unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f'))) return false;
  }
  return true;
}

static bool is_identity_text(const char16_t *text) {
  if (text[0] == 0) return false;
  for (; *text != 0; ++text)
    if (!is_token_unit(*text)) return false;
  return true;
}

// "<name>-<key>" of another key, "<name>-<key>.new_<identity>" and "<name>-<key>.old_<identity>"
// of any key; never this run's own.
static Leftover classify_cache_entry(const char16_t *name, const void *context) {
  const auto *sweep = static_cast<const VersionSweep *>(context);
  const CacheStamp *stamp = sweep->stamp;
  size_t name_length = stamp->name_length;
  for (size_t i = 0; i <= name_length; ++i)
    if (name[i] != stamp->directory_name[i]) return Leftover::keep;  // name and its "-"
  const char16_t *key = name + name_length + 1;
  for (size_t i = 0; i < CACHE_KEY_UNITS; ++i)
    if (key[i] == 0) return Leftover::keep;
  if (!is_key_text(key)) return Leftover::keep;
  const char16_t *rest = key + CACHE_KEY_UNITS;
  if (rest[0] == 0)
    return text_equal(name, stamp->directory_name) ? Leftover::keep : Leftover::published_directory;
  if (text_equal(name, sweep->own_unpacking)) return Leftover::keep;
  bool unpacking = rest[0] == u'.' && rest[1] == u'n' && rest[2] == u'e' && rest[3] == u'w';
  bool aside = rest[0] == u'.' && rest[1] == u'o' && rest[2] == u'l' && rest[3] == u'd';
  if (!(unpacking || aside) || rest[4] != u'_' || !is_identity_text(rest + 5))
    return Leftover::keep;
  return unpacking ? Leftover::run_directory : Leftover::set_aside;
}

// What a sweep of the cache folder needs to know of this run.
struct CacheSweepNames {
  char16_t unpacking[PATH_CAPACITY];
  char16_t aside_suffix[SUFFIX_CAPACITY];
  VersionSweep sweep;
};

static void compose_sweep_names(CacheSweepNames *names) {
  compose_beside(u"new", 0, names->unpacking);
  names->sweep = {&run.stamp, names->unpacking + text_length(run.root) + 1};
  copy_text(names->aside_suffix, u".old", SUFFIX_CAPACITY);
  append_text(names->aside_suffix, run.identity, SUFFIX_CAPACITY);
}

const char16_t *warm_start_main_library_path() { return run.main_library; }

bool cached_leftovers_present() {
  CacheSweepNames names;
  compose_sweep_names(&names);
  return leftovers_present(run.root, classify_cache_entry, &names.sweep, names.aside_suffix);
}

// "<name>-<key>.files-<16 hexadecimal digits>" of this application: the length of its
// "<name>-<key>" part, or 0 for any other name.
static size_t record_owner_length(const char16_t *name) {
  const CacheStamp &stamp = run.stamp;
  for (size_t i = 0; i <= stamp.name_length; ++i)
    if (name[i] != stamp.directory_name[i]) return 0;
  size_t owner = stamp.name_length + 1 + CACHE_KEY_UNITS;
  for (size_t i = stamp.name_length + 1; i < owner; ++i)
    if (name[i] == 0) return 0;
  const char16_t *rest = name + owner;
  const char16_t *infix = RECORD_INFIX;
  for (size_t i = 0; infix[i] != 0; ++i)
    if (rest[i] != infix[i]) return 0;
  return text_length(rest) == text_length(infix) + 16 ? owner : 0;
}

// Records whose directory is gone or is another one now (a killed run's, a version removed):
// they describe nothing. A concurrent first run whose record goes this way finds this run's
// directory published and discards its own anyway.
static void sweep_orphan_records() {
  constexpr int RECORDS_PER_RUN = 16;
  char16_t name[CACHE_NAME_CAPACITY + CACHE_KEY_UNITS + 32];
  constexpr size_t NAME_UNITS = sizeof name / sizeof name[0];
  ListingHandle listing = open_directory_listing(NO_RUN_DIRECTORY, run.root, name, NAME_UNITS);
  if (listing == nullptr) return;
  int removed = 0;
  do {
    size_t owner = record_owner_length(name);
    if (owner == 0) continue;
    char16_t directory[PATH_CAPACITY];
    char16_t record[PATH_CAPACITY];
    copy_text(directory, run.root, PATH_CAPACITY);
    append_separator(directory);
    copy_text(record, directory, PATH_CAPACITY);
    append_text(record, name, PATH_CAPACITY);
    name[owner] = 0;
    append_text(directory, name, PATH_CAPACITY);
    TreeSizes tree = open_tree_sizes(directory);
    char16_t current[PATH_CAPACITY];
    bool orphan =
        tree == nullptr || (compose_record_path(directory, tree_directory_id(tree), current) &&
                            !text_equal(current, record));
    close_tree_sizes(tree);
    if (orphan && delete_file(NO_RUN_DIRECTORY, record)) ++removed;
  } while (removed < RECORDS_PER_RUN && next_directory_entry(listing, name, NAME_UNITS));
  close_directory_listing(listing);
}

void remove_leftovers_after_start(const RunState *state) {
  if (!run.active) {
    sweep_killed_runs(state->target_directory);
    return;
  }
  CacheSweepNames names;
  compose_sweep_names(&names);
  sweep_leftovers(run.root, classify_cache_entry, &names.sweep, names.aside_suffix);
  sweep_orphan_records();
}
