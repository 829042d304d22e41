#include "payload/payload_walk.h"

#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "base/shared_state.h"
#include "base/text.h"
#include "payload/directory_cache.h"
#include "payload/payload_reader.h"
#include "platform/platform.h"

#define DECODE_MESSAGE "Error, couldn't decode attached data."
#define ALLOCATION_MESSAGE "Error, couldn't allocate memory."

struct Unpacking {
  const char16_t *target_directory;
  PayloadRanges ranges;

  // The decoder state of the one pass over the compressed stream.
  ZSTD_DCtx *decoder;
  ZSTD_inBuffer stream_input;
  unsigned char *decoded;
  size_t decoded_fill;
  size_t decoded_read;
  // The latest decoder call completed the frame (its checksum, when it has one, matched).
  bool frame_complete;
  // The stream bytes up to here have been handed back to the system.
  size_t released_input;

  // The run directory has been claimed, before the first file went into it.
  bool target_claimed;
  DirectoryCache directories;

  char16_t first_entry_path[PATH_CAPACITY];
  // The full path of the entry being unpacked.
  char16_t entry_path[PATH_CAPACITY];
  unsigned char chunk[WRITE_CHUNK_SIZE];
};

// The payload is read once, front to back: what the decoder has consumed need not stay in memory.
constexpr size_t RELEASE_STEP = 1 << 20;

static void release_consumed_input(Unpacking *unpacking) {
  const ZSTD_inBuffer &input = unpacking->stream_input;
  if (input.pos - unpacking->released_input < RELEASE_STEP) return;
  release_payload_pages(static_cast<const unsigned char *>(input.src) + unpacking->released_input,
                        input.pos - unpacking->released_input);
  unpacking->released_input = input.pos;
}

// One decoder call into the output buffer. When the input is used up and the previous call did
// not fill the whole buffer, nothing more can come: the stream is shorter than the entries say.
static void refill_output(Unpacking *unpacking, bool *buffer_was_full) {
  ZSTD_inBuffer *input = &unpacking->stream_input;
  if (input->pos == input->size && !*buffer_was_full) report_error(DECODE_MESSAGE);
  ZSTD_outBuffer output = {unpacking->decoded, DECODER_OUTPUT_SIZE, 0};
  size_t result = ZSTD_decompressStream(unpacking->decoder, &output, input);
  if (ZSTD_isError(result)) report_error(DECODE_MESSAGE);
  *buffer_was_full = output.pos == DECODER_OUTPUT_SIZE;
  unpacking->frame_complete = result == 0;
  unpacking->decoded_fill = output.pos;
  unpacking->decoded_read = 0;
  release_consumed_input(unpacking);
}

// Copies the next count bytes of the decompressed stream into destination.
static void read_stream_bytes(Unpacking *unpacking, unsigned char *destination, size_t count) {
  bool buffer_was_full = false;
  for (;;) {
    size_t available = unpacking->decoded_fill - unpacking->decoded_read;
    if (available == 0) {
      refill_output(unpacking, &buffer_was_full);
      continue;
    }
    size_t taken = available < count ? available : count;
    std::memcpy(destination, unpacking->decoded + unpacking->decoded_read, taken);
    unpacking->decoded_read += taken;
    destination += taken;
    count -= taken;
    if (count == 0) return;
  }
}

// The next count bytes of the decompressed stream: in place when the output buffer holds them
// all, else gathered in the chunk buffer. Either way the file gets the same writes.
static const unsigned char *next_stream_bytes(Unpacking *unpacking, size_t count) {
  if (unpacking->decoded_fill == unpacking->decoded_read) {
    bool buffer_was_full = false;
    refill_output(unpacking, &buffer_was_full);
  }
  if (unpacking->decoded_fill - unpacking->decoded_read >= count) {
    const unsigned char *bytes = unpacking->decoded + unpacking->decoded_read;
    unpacking->decoded_read += count;
    return bytes;
  }
  read_stream_bytes(unpacking, unpacking->chunk, count);
  return unpacking->chunk;
}

// A name must stay below the target directory: each component between the stored "\"
// separators is a plain name, never empty, "." or "..". A "/" would be a second separator that
// these checks do not see (the systems take it as one), and a ":" makes a drive designator or,
// on Windows, a stream of another file. Windows also drops a trailing "." or " " from a
// component, which could turn a harmless-looking "..." back into "..".
static bool is_plain_component(const uint8_t *units, size_t length) {
  if (length == 0) return false;
  bool only_dots = true;
  for (size_t i = 0; i < length; ++i) only_dots = only_dots && read_le16(units + 2 * i) == u'.';
  if (only_dots && length <= 2) return false;
  if (path_separator() != u'\\') return true;
  char16_t last = read_le16(units + 2 * (length - 1));
  return last != u'.' && last != u' ';
}

static bool name_stays_inside(const PayloadEntry *entry) {
  size_t component_start = 0;
  for (size_t i = 0; i <= entry->name_length; ++i) {
    char16_t unit = i < entry->name_length ? read_le16(entry->name + 2 * i) : u'\\';
    if (unit == u'/' || unit == u':') return false;
    if (unit != u'\\') continue;
    if (!is_plain_component(entry->name + 2 * component_start, i - component_start)) return false;
    component_start = i + 1;
  }
  return true;
}

// The entries may leave decoded bytes over; they are decoded to the end of the frame all the same,
// since only there does the decoder check the frame's content checksum. An empty stream holds no
// frame to check, and entries that need no bytes have nothing in it that could be wrong.
static void finish_frame(Unpacking *unpacking) {
  if (unpacking->stream_input.size == 0) return;
  bool buffer_was_full = false;
  while (!unpacking->frame_complete) refill_output(unpacking, &buffer_was_full);
  unpacking->decoded_fill = 0;
  unpacking->decoded_read = 0;
}

static_assert(MAX_FULL_PATH_UNITS < PATH_CAPACITY, "a full path and its terminator fit in a path");

// Target directory, separator and the entry's name into entry_path; false when that is longer
// than a full path may be.
static bool compose_entry_path(const char16_t *target_directory, const PayloadEntry *entry,
                               char16_t *entry_path) {
  size_t directory_length = text_length(target_directory);
  if (directory_length + 1 + entry->name_length > MAX_FULL_PATH_UNITS) return false;
  std::memcpy(entry_path, target_directory, directory_length * sizeof(char16_t));
  entry_path[directory_length] = path_separator();
  for (size_t i = 0; i < entry->name_length; ++i) {
    char16_t unit = read_le16(entry->name + 2 * i);
    // Names are stored with "\"; on POSIX the separator is "/".
    entry_path[directory_length + 1 + i] = unit == u'\\' ? path_separator() : unit;
  }
  entry_path[directory_length + 1 + entry->name_length] = 0;
  return true;
}

// A write or close that failed; once a console event has been taken, the event ends the run
// without a word instead.
[[noreturn]] static void unpack_failure(std::unique_lock<std::mutex> *unpacking) {
  uint32_t error = last_system_error();
  unpacking->unlock();
  give_way_if_console_event();
  report_system_error("Error, couldn't unpack file to target path.", error);
}

#define OPEN_FAILURE_FORMAT "Error, failed to open '%ls' for writing.\n"

#define SHARED_TEMP_FORMAT                                                                         \
  "Error, other users can replace entries in or above the temporary directory '%ls'.\n"

// The run directory is made, and known to be ours alone, before anything goes into it: where
// other users share the temporary directory, whatever they planted at the run's name must not
// receive a file or a directory. Missing directories above it are made only when it cannot be
// made at once.
static void claim_target_directory(Unpacking *unpacking) {
  const char16_t *target_directory = unpacking->target_directory;
  RunDirectoryClaim claim = claim_run_directory(target_directory);
  if (claim == RunDirectoryClaim::failed) {
    create_parent_directories(&unpacking->directories, target_directory);
    claim = claim_run_directory(target_directory);
  }
  if (claim == RunDirectoryClaim::shared) {
    char16_t temp_directory[PATH_CAPACITY];
    copy_text(temp_directory, target_directory, PATH_CAPACITY);
    for (size_t i = text_length(temp_directory); i > 1; --i)
      if (temp_directory[i - 1] == path_separator()) {
        temp_directory[i - 1] = 0;
        break;
      }
    report_path_error(SHARED_TEMP_FORMAT, temp_directory);
  }
  if (claim != RunDirectoryClaim::claimed)
    report_path_error(OPEN_FAILURE_FORMAT, unpacking->entry_path);
}

static void unpack_entry(Unpacking *unpacking, const PayloadEntry *entry) {
  std::unique_lock<std::mutex> unpacking_file(unpacking_lock);
  give_way_if_console_event(&unpacking_file);
  if (!unpacking->target_claimed) {
    claim_target_directory(unpacking);
    unpacking->target_claimed = true;
  }
  const char16_t *entry_path = unpacking->entry_path;
  create_parent_directories(&unpacking->directories, entry_path);
  FileHandle file = open_file_for_writing(entry_path);
  if (file == nullptr) report_path_error(OPEN_FAILURE_FORMAT, entry_path);
  for (uint64_t remaining = entry->size; remaining > 0;) {
    if (console_event_taken) {
      close_file(file);
      give_way_to_console_event(&unpacking_file);
    }
    size_t count = remaining < WRITE_CHUNK_SIZE ? static_cast<size_t>(remaining) : WRITE_CHUNK_SIZE;
    const unsigned char *bytes = next_stream_bytes(unpacking, count);
    if (!write_file(file, bytes, static_cast<uint32_t>(count))) unpack_failure(&unpacking_file);
    remaining -= count;
  }
  // A file whose last bytes the system could not store is as incomplete as a failed write.
  if (!close_file(file)) unpack_failure(&unpacking_file);
}

Unpacking *create_unpacking(const uint8_t *blob, uint64_t length_after_header,
                            const char16_t *target_directory) {
  PayloadRanges ranges;
  read_payload_header(blob, length_after_header, &ranges);
  payload_started = true;
  auto *unpacking = static_cast<Unpacking *>(std::calloc(1, sizeof(Unpacking)));
  if (unpacking != nullptr)
    unpacking->decoded = static_cast<unsigned char *>(std::malloc(DECODER_OUTPUT_SIZE));
  if (unpacking != nullptr && unpacking->decoded != nullptr) unpacking->decoder = ZSTD_createDCtx();
  if (unpacking == nullptr || unpacking->decoder == nullptr) {
    free_unpacking(unpacking);
    report_error(ALLOCATION_MESSAGE);
  }
  unpacking->target_directory = target_directory;
  unpacking->ranges = ranges;
  unpacking->stream_input = {ranges.stream, static_cast<size_t>(ranges.stream_size), 0};
  // A valid payload always carries its main library; an empty table has nothing to run.
  if (ranges.table == ranges.table_end) {
    free_unpacking(unpacking);
    report_error(PAYLOAD_HEADER_MESSAGE);
  }
  return unpacking;
}

void free_unpacking(Unpacking *unpacking) {
  if (unpacking == nullptr) return;
  ZSTD_freeDCtx(unpacking->decoder);
  std::free(unpacking->decoded);
  release_known_directories(&unpacking->directories);
  std::free(unpacking);
}

const char16_t *first_entry_path(const Unpacking *unpacking) { return unpacking->first_entry_path; }

// The record at *cursor, with its full path composed in entry_path: a record that is malformed,
// whose name would leave the target directory or whose path is too long ends the process.
static void read_checked_entry(Unpacking *unpacking, const uint8_t **cursor, PayloadEntry *entry) {
  read_payload_entry(cursor, unpacking->ranges.table_end, entry);
  if (!name_stays_inside(entry)) report_error(PAYLOAD_HEADER_MESSAGE);
  if (!compose_entry_path(unpacking->target_directory, entry, unpacking->entry_path))
    report_error(PAYLOAD_HEADER_MESSAGE);
}

static void keep_first_entry_path(Unpacking *unpacking) {
  if (unpacking->first_entry_path[0] == 0)
    std::memcpy(unpacking->first_entry_path, unpacking->entry_path, sizeof unpacking->entry_path);
}

const char16_t *find_main_library_path(Unpacking *unpacking) {
  const uint8_t *cursor = unpacking->ranges.table;
  PayloadEntry entry;
  read_checked_entry(unpacking, &cursor, &entry);
  keep_first_entry_path(unpacking);
  return unpacking->first_entry_path;
}

void unpack_payload(Unpacking *unpacking) {
  const uint8_t *cursor = unpacking->ranges.table;
  for (;;) {
    PayloadEntry entry;
    read_checked_entry(unpacking, &cursor, &entry);
    keep_first_entry_path(unpacking);
    if (entry.flags & ENTRY_FLAG_LINK) report_error(PAYLOAD_HEADER_MESSAGE);
    unpack_entry(unpacking, &entry);
    if (entry.flags & ENTRY_FLAG_LAST) break;
  }
  if (cursor != unpacking->ranges.table_end) report_error(PAYLOAD_HEADER_MESSAGE);
  finish_frame(unpacking);
}
