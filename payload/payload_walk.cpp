#include "payload/payload_walk.h"

#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "base/messages.h"
#include "base/report.h"
#include "base/shared_state.h"
#include "base/text.h"
#include "payload/decoding_ring.h"
#include "payload/directory_cache.h"
#include "payload/parallel_writing.h"
#include "payload/payload_reader.h"
#include "payload/table_check.h"
#include "platform/platform.h"

#include <atomic>


struct Unpacking {
  RunState *run;
  const char16_t *target_directory;
  const PayloadSource *source;
  PayloadRanges ranges;
  TableReader table;

  // The decoder state of the one pass over the compressed stream. The input holds the piece of
  // the stream that begins at stream_piece: read into stream_buffer, or in place the whole rest.
  ZSTD_DCtx *decoder;
  ZSTD_inBuffer stream_input;
  uint64_t stream_piece;
  unsigned char *stream_buffer;
  // The writing thread's own output buffer, and the decoded bytes it reads from now: that
  // buffer, or a slot of the ring.
  unsigned char *decoder_output;
  const unsigned char *decoded;
  size_t decoded_fill;
  size_t decoded_read;
  // The latest decoder call completed the frame (its checksum, when it has one, matched).
  bool frame_complete;
  // Read in place: the stream bytes and the table bytes up to here have been handed back to the
  // system.
  uint64_t released_input;
  uint64_t released_table;

  // Files and their bytes unpacked so far.
  uint64_t unpacked_entries;
  uint64_t unpacked_bytes;

  DecodingThreads decoding_choice;
  // Chosen at the first byte needed: whether a second thread decodes, and its ring.
  bool decoding_chosen;
  bool decoding_ahead;
  DecodingRing ring;

  // The run directory has been claimed, before the first file went into it, through the claim
  // that the caller gave.
  bool target_claimed;
  RunDirectory run_directory;  // the claim, once target_claimed
  ClaimTarget claim;
  void *claim_context;
  // The file being written, if any: closed before a failure ends the run, since an open file
  // would keep the removal of the directory from succeeding (Windows).
  FileHandle writing;
  bool returns_write_failures;
  WriteFailure failure;
  // The progress display: whether it is shown, the bytes written so far, from which count the
  // display hears of them next (never while none is shown), and the files finished since.
  bool progress_shown;
  uint64_t bytes_written;
  uint64_t next_progress_report;
  uint32_t files_since_report;
  DirectoryCache directories;
  // The writers beside the main thread, while they run; how many were asked for (0: the walk's
  // choice).
  WritingPool *writers;
  unsigned writers_asked;
  // The frames' own writers' decoders and buffers, while an indexed stream is unpacked by them.
  struct FrameWriters *frame_writers;

  char16_t first_entry_path[PATH_CAPACITY];
  // The full path of the entry being unpacked.
  char16_t entry_path[PATH_CAPACITY];
  unsigned char chunk[WRITE_CHUNK_SIZE];
};

// The stream is read from the file in pieces of this size: few reads even for a large payload,
// and less memory than a walk in place holds of the mapped stream before it releases it.
constexpr size_t STREAM_PIECE_SIZE = size_t{1} << 20;

// Read in place, the payload is read once, front to back: what the decoder has consumed need not
// stay in memory. The stream goes back in larger steps than the table: while a second thread
// decodes, every release makes the system interrupt the other processor to drop its cached
// address translations, and the decoder pays for each. Three times the table's step means a
// third of those interruptions, for at most 2 MiB more in memory (docs/benchmarks.md).
constexpr uint64_t TABLE_RELEASE_STEP = uint64_t{1} << 20;
constexpr uint64_t STREAM_RELEASE_STEP = uint64_t{3} << 20;

// Hands back the bytes of the range at start from *released up to passed, once they make a step.
static void release_passed_bytes(const PayloadSource *source, uint64_t start, uint64_t passed,
                                 uint64_t *released, uint64_t step) {
  if (passed - *released < step) return;
  release_payload_range(source, start + *released, passed - *released);
  *released = passed;
}

static void release_consumed_input(Unpacking *unpacking, uint64_t input_position) {
  release_passed_bytes(unpacking->source, unpacking->ranges.stream, input_position,
                       &unpacking->released_input, STREAM_RELEASE_STEP);
}

// The entry table is read once, front to back, as well: at 100,000 entries it is megabytes that
// need not stay resident once the walk has passed them.
static void release_passed_table(Unpacking *unpacking) {
  release_passed_bytes(unpacking->source, unpacking->ranges.table,
                       table_position(&unpacking->table) - unpacking->ranges.table,
                       &unpacking->released_table, TABLE_RELEASE_STEP);
}

// How far the decoder has read the stream, and whether the input holds its last piece.
static uint64_t stream_position(const Unpacking *unpacking) {
  return unpacking->stream_piece + unpacking->stream_input.pos;
}
static bool stream_read_whole(const Unpacking *unpacking) {
  return unpacking->stream_piece + unpacking->stream_input.size == unpacking->ranges.stream_size;
}

// The stream's next piece into the input once the decoder has consumed the one before: the rest
// of the stream in place, else as much as the buffer holds. False when it cannot be read.
static bool read_stream_piece(Unpacking *unpacking) {
  uint64_t offset = unpacking->stream_piece + unpacking->stream_input.size;
  uint64_t left = unpacking->ranges.stream_size - offset;
  size_t count = reads_in_place(unpacking->source) || left < STREAM_PIECE_SIZE
                     ? static_cast<size_t>(left)
                     : STREAM_PIECE_SIZE;
  const uint8_t *bytes = payload_bytes(unpacking->source, unpacking->ranges.stream + offset, count,
                                       unpacking->stream_buffer);
  if (bytes == nullptr) return false;
  unpacking->stream_piece = offset;
  unpacking->stream_input = {bytes, count, 0};
  return true;
}

// What one decoder call over the whole stream would deliver into slot's bytes, with its outcome
// in the slot: the decoder is called on, piece after piece, until the buffer is full, the frame
// ends or the stream is used up. When the stream is used up and the previous delivery did not
// fill the whole buffer, nothing more can come: the stream is shorter than the entries say. A
// piece that cannot be read ends the slot as damaged data does.
static void decode_once(Unpacking *unpacking, DecodedSlot *slot, bool *buffer_was_full) {
  ZSTD_inBuffer *input = &unpacking->stream_input;
  slot->input_position = stream_position(unpacking);
  slot->fill = 0;
  slot->frame_complete = false;
  slot->outcome = SlotOutcome::stream_used_up;
  if (input->pos == input->size && stream_read_whole(unpacking) && !*buffer_was_full) return;
  ZSTD_outBuffer output = {slot->bytes, DECODER_OUTPUT_SIZE, 0};
  size_t result = 0;
  for (;;) {
    bool readable =
        input->pos < input->size || stream_read_whole(unpacking) || read_stream_piece(unpacking);
    result = readable ? ZSTD_decompressStream(unpacking->decoder, &output, input) : 0;
    slot->input_position = stream_position(unpacking);
    if (!readable || ZSTD_isError(result)) {
      slot->outcome = SlotOutcome::decoding_failed;
      return;
    }
    if (output.pos == DECODER_OUTPUT_SIZE || result == 0 || input->pos < input->size ||
        stream_read_whole(unpacking))
      break;
  }
  slot->outcome = SlotOutcome::bytes;
  *buffer_was_full = output.pos == DECODER_OUTPUT_SIZE;
  slot->fill = output.pos;
  slot->frame_complete = result == 0;
}

static void stop_decoding_ahead(Unpacking *unpacking);

static void close_file_being_written(Unpacking *unpacking) {
  if (unpacking->writing == nullptr) return;
  close_file(unpacking->writing);
  unpacking->writing = nullptr;
}

// What the writing thread takes from one decoder call.
static void use_decoded(Unpacking *unpacking, const DecodedSlot &slot) {
  if (slot.outcome != SlotOutcome::bytes) {
    stop_decoding_ahead(unpacking);
    close_file_being_written(unpacking);
    report_error(DECODE_MESSAGE);
  }
  unpacking->decoded = slot.bytes;
  unpacking->decoded_fill = slot.fill;
  unpacking->decoded_read = 0;
  unpacking->frame_complete = slot.frame_complete;
  release_consumed_input(unpacking, slot.input_position);
}

// decode_once, as the second thread calls it.
static void decode_slot(void *context, DecodedSlot *slot, bool *buffer_was_full) {
  decode_once(static_cast<Unpacking *>(context), slot, buffer_was_full);
}

// Ends the second thread, if one runs, and gives its ring back; the decoder is the writing
// thread's again (or no one's).
static void stop_decoding_ahead(Unpacking *unpacking) {
  if (!decoding_ring_running(&unpacking->ring)) return;
  stop_decoding_ring(&unpacking->ring);
  unpacking->decoding_ahead = false;
  unpacking->decoded = nullptr;
  unpacking->decoded_fill = 0;
  unpacking->decoded_read = 0;
}

// A second thread pays for itself only when there is more to decode than its start costs, and
// a second processor to run it beside the writer.
static bool wants_second_thread(const Unpacking *unpacking) {
  switch (unpacking->decoding_choice) {
    case DecodingThreads::writing_thread_only:
      return false;
    case DecodingThreads::second_thread:
      return true;
    case DecodingThreads::by_machine:
      break;
  }
  return unpacking->ranges.stream_size >= SECOND_THREAD_MIN_STREAM && processor_count() >= 2;
}

static void choose_decoding(Unpacking *unpacking) {
  if (unpacking->decoding_chosen) return;
  unpacking->decoding_chosen = true;
  // Frames of an index are megabytes of content each, however well they compress.
  unpacking->decoding_ahead =
      (unpacking->decoding_choice != DecodingThreads::writing_thread_only &&
       start_frame_decoding(&unpacking->ring, unpacking->source, DECODER_OUTPUT_SIZE)) ||
      (wants_second_thread(unpacking) &&
       start_decoding_ring(&unpacking->ring, DECODER_OUTPUT_SIZE, decode_slot, unpacking));
}

// The next decoder output for the writer: one decoder call of its own, or the next slot.
static void refill_output(Unpacking *unpacking, bool *buffer_was_full) {
  choose_decoding(unpacking);
  if (unpacking->decoding_ahead) {
    use_decoded(unpacking, take_decoded_slot(&unpacking->ring));
    return;
  }
  DecodedSlot slot;
  slot.bytes = unpacking->decoder_output;
  decode_once(unpacking, &slot, buffer_was_full);
  use_decoded(unpacking, slot);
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

// The entries may leave decoded bytes over; they are decoded to the end of the frame all the same,
// since only there does the decoder check the frame's content checksum. An empty stream holds no
// frame to check, and entries that need no bytes have nothing in it that could be wrong.
static void finish_frame(Unpacking *unpacking) {
  if (unpacking->ranges.stream_size == 0) return;
  bool buffer_was_full = false;
  while (!unpacking->frame_complete) refill_output(unpacking, &buffer_was_full);
  stop_decoding_ahead(unpacking);
  unpacking->decoded_fill = 0;
  unpacking->decoded_read = 0;
}

void copy_entry_relative_path(const PayloadEntry *entry, char16_t *relative) {
  char16_t separator = path_separator();
  // Unit by unit, without a call each: a warm start's check passes about a thousand names.
  for (size_t i = 0; i < entry->name_length; ++i) {
    auto unit = static_cast<char16_t>(entry->name[2 * i] | entry->name[2 * i + 1] << 8);
    // Names are stored with "\"; on POSIX the separator is "/".
    relative[i] = unit == u'\\' ? separator : unit;
  }
  relative[entry->name_length] = 0;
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
  copy_entry_relative_path(entry, entry_path + directory_length + 1);
  return true;
}

// Kept for the caller when it takes write failures itself; false then, else true.
static bool keep_write_failure(Unpacking *unpacking, WriteFailureKind kind, uint32_t error,
                               const char16_t *path) {
  if (!unpacking->returns_write_failures) return false;
  unpacking->failure.kind = kind;
  unpacking->failure.error = error;
  copy_text(unpacking->failure.path, path, PATH_CAPACITY);
  return true;
}

// A write or close that failed; once a console event has been taken, the event ends the run
// without a word instead. Returns only to a caller that takes write failures itself.
static void unpack_failure(Unpacking *unpacking, std::unique_lock<std::mutex> *unpacking_file) {
  uint32_t error = last_system_error();
  // The close of a file whose close failed is not repeated.
  close_file_being_written(unpacking);
  unpacking_file->unlock();
  give_way_if_console_event(unpacking->run);
  stop_decoding_ahead(unpacking);
  if (keep_write_failure(unpacking, WriteFailureKind::write, error, unpacking->entry_path)) return;
  report_system_error(UNPACK_FAILURE_MESSAGE, error);
}

void create_target_parents(Unpacking *unpacking) {
  create_parent_directories(&unpacking->directories, unpacking->target_directory);
}

bool keep_target_failure(Unpacking *unpacking, uint32_t error) {
  return keep_write_failure(unpacking, WriteFailureKind::directory, error,
                            unpacking->target_directory);
}

const char16_t *entry_being_unpacked(const Unpacking *unpacking) { return unpacking->entry_path; }

void take_target_claim(Unpacking *unpacking, RunDirectory run_directory) {
  unpacking->run_directory = run_directory;
  unpacking->directories.run = run_directory;
}

static void report_progress(Unpacking *unpacking) {
  progress_update(unpacking->bytes_written);
  unpacking->next_progress_report = unpacking->bytes_written + PROGRESS_REPORT_STEP;
  unpacking->files_since_report = 0;
}

static void count_written_bytes(Unpacking *unpacking, size_t count) {
  unpacking->bytes_written += count;
  if (unpacking->bytes_written >= unpacking->next_progress_report) report_progress(unpacking);
}

// False only for a caller that takes write failures itself.
static bool unpack_entry(Unpacking *unpacking, const PayloadEntry *entry) {
  std::unique_lock<std::mutex> unpacking_file(unpacking->run->unpacking_lock);
  give_way_if_console_event(unpacking->run, &unpacking_file);
  if (!unpacking->target_claimed) {
    if (unpacking->claim != nullptr && !unpacking->claim(unpacking, unpacking->claim_context))
      return false;
    unpacking->target_claimed = true;
  }
  const char16_t *entry_path = unpacking->entry_path;
  create_parent_directories(&unpacking->directories, entry_path);
  FileHandle file = open_file_for_writing(unpacking->run_directory, entry_path);
  if (file == nullptr) {
    uint32_t error = last_system_error();
    stop_decoding_ahead(unpacking);
    if (keep_write_failure(unpacking, WriteFailureKind::open, error, entry_path)) return false;
    report_path_error(OPEN_FAILURE_FORMAT, entry_path);
  }
  unpacking->writing = file;
  for (uint64_t remaining = entry->size; remaining > 0;) {
    if (unpacking->run->console_event_taken) {
      close_file_being_written(unpacking);
      give_way_to_console_event(&unpacking_file);
    }
    size_t count = remaining < WRITE_CHUNK_SIZE ? static_cast<size_t>(remaining) : WRITE_CHUNK_SIZE;
    const unsigned char *bytes = next_stream_bytes(unpacking, count);
    if (!write_file(file, bytes, static_cast<uint32_t>(count))) {
      unpack_failure(unpacking, &unpacking_file);
      return false;
    }
    remaining -= count;
    count_written_bytes(unpacking, count);
  }
  // A file whose last bytes the system could not store is as incomplete as a failed write.
  unpacking->writing = nullptr;
  if (!close_file(file)) {
    unpack_failure(unpacking, &unpacking_file);
    return false;
  }
  // Small files move the display too, however few bytes they hold.
  if (++unpacking->files_since_report >= PROGRESS_REPORT_FILES && unpacking->progress_shown)
    report_progress(unpacking);
  return true;
}

Unpacking *create_unpacking(const PayloadSource *source, RunState *run) {
  PayloadRanges ranges;
  read_source_header(source, &ranges);
  run->payload_started = true;
  auto *unpacking = static_cast<Unpacking *>(std::calloc(1, sizeof(Unpacking)));
  if (unpacking != nullptr)
    unpacking->decoder_output = static_cast<unsigned char *>(std::malloc(DECODER_OUTPUT_SIZE));
  if (unpacking != nullptr && !reads_in_place(source))
    unpacking->stream_buffer = static_cast<unsigned char *>(std::malloc(STREAM_PIECE_SIZE));
  bool buffers = unpacking != nullptr && unpacking->decoder_output != nullptr &&
                 (reads_in_place(source) || unpacking->stream_buffer != nullptr);
  if (buffers) unpacking->decoder = ZSTD_createDCtx();
  if (unpacking == nullptr || unpacking->decoder == nullptr) {
    free_unpacking(unpacking);
    report_error(ALLOCATION_MESSAGE);
  }
  unpacking->run = run;
  unpacking->target_directory = run->target_directory;
  unpacking->source = source;
  unpacking->ranges = ranges;
  begin_table_reading(&unpacking->table, source, &ranges);
  unpacking->next_progress_report = UINT64_MAX;
  unpacking->directories.limit = KNOWN_DIRECTORY_LIMIT;
  // A valid payload always carries its main library; an empty table has nothing to run.
  if (ranges.table == ranges.table_end) {
    free_unpacking(unpacking);
    report_error(PAYLOAD_HEADER_MESSAGE);
  }
  return unpacking;
}

static void stop_writers_at_once(Unpacking *unpacking);
static void free_frame_writers(Unpacking *unpacking);

void free_unpacking(Unpacking *unpacking) {
  if (unpacking == nullptr) return;
  stop_writers_at_once(unpacking);
  free_frame_writers(unpacking);
  stop_decoding_ahead(unpacking);
  release_walk_directories(unpacking->run_directory);
  ZSTD_freeDCtx(unpacking->decoder);
  std::free(unpacking->decoder_output);
  std::free(unpacking->stream_buffer);
  release_known_directories(&unpacking->directories);
  std::free(unpacking);
}

void claim_target_through(Unpacking *unpacking, ClaimTarget claim, void *context) {
  unpacking->claim = claim;
  unpacking->claim_context = context;
}

const char16_t *first_entry_path(const Unpacking *unpacking) { return unpacking->first_entry_path; }

void choose_decoding_threads(Unpacking *unpacking, DecodingThreads choice) {
  unpacking->decoding_choice = choice;
}

// The next record, with its full path composed in entry_path: a record that is malformed or
// cannot be read, whose name would leave the target directory or whose path is too long ends
// the process.
static void read_checked_entry(Unpacking *unpacking, PayloadEntry *entry) {
  read_next_entry(&unpacking->table, entry);
  if (!entry_name_stays_inside(entry, path_separator() == u'\\'))
    report_error(PAYLOAD_HEADER_MESSAGE);
  if (!compose_entry_path(unpacking->target_directory, entry, unpacking->entry_path))
    report_error(PAYLOAD_HEADER_MESSAGE);
}

static void keep_first_entry_path(Unpacking *unpacking) {
  if (unpacking->first_entry_path[0] == 0)
    std::memcpy(unpacking->first_entry_path, unpacking->entry_path, sizeof unpacking->entry_path);
}

const char16_t *find_main_library_path(Unpacking *unpacking) {
  PayloadEntry entry;
  read_checked_entry(unpacking, &entry);
  keep_first_entry_path(unpacking);
  return unpacking->first_entry_path;
}

void return_write_failures(Unpacking *unpacking) { unpacking->returns_write_failures = true; }

void choose_writers(Unpacking *unpacking, unsigned count) { unpacking->writers_asked = count; }

// The number of writers for the files after the first: one (the main thread) unless the table
// lists enough files to gain from more and the process may use a second processor; then one
// per processor. Making a small file costs the system far more than decoding it, and two
// writers on two processors make 100,000 small files in three quarters of the time of one
// beside the decoder (docs/benchmarks.md).
static unsigned writers_wanted(const Unpacking *unpacking) {
  if (unpacking->writers_asked != 0) return unpacking->writers_asked;
  if (unpacking->ranges.table_end - unpacking->ranges.table < SEVERAL_WRITERS_MIN_TABLE) return 1;
  unsigned processors = processor_count();
  if (processors < 2) return 1;
  return processors < MAX_WRITERS ? processors : MAX_WRITERS;
}

// A failure of the main thread while the writers run: what it handed them is written first, as
// the single-threaded walk writes every file before the failing one.
static void finish_writers_before_failure(void *context) {
  auto *unpacking = static_cast<Unpacking *>(context);
  static WriterFailureCopy ignored;
  if (unpacking->writers != nullptr) finish_writing_pool(unpacking->writers, true, &ignored);
  unpacking->writers = nullptr;
}

// An unpacking given up while its writers still run (a test's simulated end of the process):
// they end before anything they use is freed.
static void stop_writers_at_once(Unpacking *unpacking) {
  if (unpacking->writers == nullptr) return;
  set_failure_stopper(nullptr, nullptr);
  static WriterFailureCopy ignored;
  finish_writing_pool(unpacking->writers, false, &ignored);
  unpacking->writers = nullptr;
}

static void start_writers(Unpacking *unpacking) {
  unsigned wanted = writers_wanted(unpacking);
  if (wanted < 2) return;
  unpacking->writers = start_writing_pool(unpacking->run, unpacking->target_directory,
                                          unpacking->run_directory, wanted);
  if (unpacking->writers == nullptr) return;
  set_failure_stopper(finish_writers_before_failure, unpacking);
  if (unpacking->progress_shown)
    report_writing_progress(unpacking->writers, unpacking->bytes_written);
}

// Ends the writers: finish_written after the last file was handed over, else at once. False,
// for a caller that takes write failures itself, when a writer could not make or write a file;
// a failure otherwise ends the run with the message the main thread would give for it.
static bool end_writers(Unpacking *unpacking, bool finish_written,
                        std::unique_lock<std::mutex> *unpacking_files) {
  WritingPool *pool = unpacking->writers;
  unpacking->writers = nullptr;
  set_failure_stopper(nullptr, nullptr);
  static WriterFailureCopy failure;
  bool failed = finish_writing_pool(pool, finish_written, &failure);
  give_way_if_console_event(unpacking->run, unpacking_files);
  if (!failed) return true;
  stop_decoding_ahead(unpacking);
  if (failure.kind == WriteFailureKind::decoding) report_error(DECODE_MESSAGE);
  if (failure.kind == WriteFailureKind::table) report_error(PAYLOAD_HEADER_MESSAGE);
  if (keep_write_failure(unpacking, failure.kind, failure.error, failure.path)) return false;
  if (failure.kind == WriteFailureKind::open) report_path_error(OPEN_FAILURE_FORMAT, failure.path);
  report_system_error(UNPACK_FAILURE_MESSAGE, failure.error);
}

static void read_for_writer(void *context, unsigned char *destination, size_t count) {
  read_stream_bytes(static_cast<Unpacking *>(context), destination, count);
}

// One file to its writer. False when the writers stopped: one failed, or an event was taken.
static bool hand_entry(Unpacking *unpacking, const PayloadEntry *entry) {
  const char16_t *relative = unpacking->entry_path + text_length(unpacking->target_directory) + 1;
  // The writers report the progress of what they write.
  return hand_file_to_writer(unpacking->writers, unpacking->unpacked_entries, relative,
                             entry->name_length, entry->size, read_for_writer, unpacking);
}

const WriteFailure *write_failure(const Unpacking *unpacking) { return &unpacking->failure; }

void count_unpacked(const Unpacking *unpacking, uint64_t *files, uint64_t *bytes) {
  *files = unpacking->unpacked_entries;
  *bytes = unpacking->unpacked_bytes;
}

void show_unpacking_progress(Unpacking *unpacking) {
  uint64_t total = 0;
  for (;;) {
    PayloadEntry entry;
    read_next_entry(&unpacking->table, &entry);
    total += entry.size;
    if (entry.flags & ENTRY_FLAG_LAST) break;
  }
  // The walk reads the table again from its start.
  begin_table_reading(&unpacking->table, unpacking->source, &unpacking->ranges);
  unpacking->progress_shown = true;
  unpacking->next_progress_report = PROGRESS_REPORT_STEP;
  progress_begin(total);
}

// ---- Frames unpacked by their own writers ------------------------------------------------------

// A stream with a frame index is unpacked a frame at a time by each of several writers: each
// takes the next frame, decodes it with a decoder of its own through a small output buffer and
// makes and writes that frame's entries itself, so neither a whole frame nor the table is held.
struct FramesShared {
  const PayloadSource *source;
  PayloadRanges ranges;
  uint32_t count;
  FrameSpan *spans;
  uint64_t entry_count;
  std::atomic<uint32_t> next_frame;
  // The earliest entry that failed so far: the writers go on only with entries before it, so
  // the failure reported is the one the walk alone would meet first.
  std::atomic<uint64_t> earliest_failure;
};

struct FrameWriter {
  FramesShared *shared;
  ZSTD_DCtx *decoder;
  unsigned char *input;  // a piece of the stream; null when the stream is read in place
  unsigned char output[DECODER_OUTPUT_SIZE];
  char16_t relative[PATH_CAPACITY];
  TableReader table;
  // The frame being decoded: its input, how much of its span is read, and the decoded bytes
  // not yet written.
  ZSTD_inBuffer stream_input;
  uint64_t span_read;
  size_t output_fill;
  size_t output_read;
  bool frame_ended;
};

// Read from the file, a frame's bytes come in pieces of this size.
constexpr size_t FRAME_PIECE_SIZE = size_t{1} << 20;

// More decoded bytes of the frame into the output buffer; false when the frame cannot give
// them: damaged, ended, or its span used up.
static bool decode_more(FrameWriter *work, const FrameSpan *span) {
  FramesShared *shared = work->shared;
  ZSTD_outBuffer output = {work->output, DECODER_OUTPUT_SIZE, 0};
  for (;;) {
    if (work->frame_ended) return false;
    if (work->stream_input.pos == work->stream_input.size) {
      // The frame runs on behind the start of the next one.
      if (work->span_read == span->stream_size) return false;
      uint64_t left = span->stream_size - work->span_read;
      size_t count = work->input == nullptr || left < FRAME_PIECE_SIZE ? static_cast<size_t>(left)
                                                                        : FRAME_PIECE_SIZE;
      const uint8_t *bytes =
          payload_bytes(shared->source, shared->ranges.stream + span->stream_offset + work->span_read,
                        count, work->input);
      if (bytes == nullptr) return false;
      work->stream_input = {bytes, count, 0};
      work->span_read += count;
    }
    size_t input_before = work->stream_input.pos;
    size_t result = ZSTD_decompressStream(work->decoder, &output, &work->stream_input);
    if (ZSTD_isError(result)) return false;
    work->frame_ended = result == 0;
    if (output.pos > 0) break;
    if (work->frame_ended) return false;
    if (work->stream_input.pos == input_before && work->stream_input.pos < work->stream_input.size)
      return false;
  }
  work->output_fill = output.pos;
  work->output_read = 0;
  return true;
}

// The frame ends exactly here: no decoded byte left over, the decoder at the frame's end, and
// the span read to its end.
static bool frame_ends_here(FrameWriter *work, const FrameSpan *span) {
  if (work->output_read != work->output_fill) return false;
  if (!work->frame_ended && decode_more(work, span)) return false;
  return work->frame_ended && work->stream_input.pos == work->stream_input.size &&
         work->span_read == span->stream_size;
}

// The writer ends at entry: a failure to read the stream or the table kept (reading), or
// whatever it kept itself (none for a console event or a stopping pool), noted as the earliest
// where it is. Always false.
static bool frame_failure(Writer *writer, FramesShared *shared, uint64_t entry,
                          WriteFailureKind reading = WriteFailureKind::none) {
  if (reading != WriteFailureKind::none) writer_fails_reading(writer, reading, entry);
  if (!writer->failed) return false;
  uint64_t earliest = shared->earliest_failure.load();
  while (entry < earliest && !shared->earliest_failure.compare_exchange_weak(earliest, entry)) {
  }
  return false;
}

// One frame's entries made and written by writer. False when the writer ends.
static bool unpack_frame(Writer *writer, FrameWriter *work, uint32_t frame) {
  FramesShared *shared = work->shared;
  const FrameSpan *span = &shared->spans[frame];
  uint64_t first = span->first_entry;
  uint64_t end = frame + 1 < shared->count ? span[1].first_entry : shared->entry_count;
  if (ZSTD_isError(ZSTD_DCtx_reset(work->decoder, ZSTD_reset_session_only)))
    return frame_failure(writer, shared, first, WriteFailureKind::decoding);
  work->stream_input = {nullptr, 0, 0};
  work->span_read = 0;
  work->output_fill = 0;
  work->output_read = 0;
  work->frame_ended = false;
  PayloadRanges ranges = shared->ranges;
  ranges.table = span->first_record;
  begin_table_reading(&work->table, shared->source, &ranges);
  for (uint64_t index = first; index < end; ++index) {
    if (index > shared->earliest_failure.load()) return false;
    PayloadEntry entry;
    // The main thread has read and checked every record: one that cannot be read again here
    // (a failing medium) fails this entry, which the main thread reports as the walk alone would.
    if (!try_read_next_entry(&work->table, &entry))
      return frame_failure(writer, shared, index, WriteFailureKind::table);
    copy_entry_relative_path(&entry, work->relative);
    if (!writer_open_file(writer, reinterpret_cast<const unsigned char *>(work->relative),
                          entry.name_length, index))
      return frame_failure(writer, shared, index);
    for (uint64_t remaining = entry.size; remaining > 0;) {
      if (work->output_read == work->output_fill && !decode_more(work, span))
        return frame_failure(writer, shared, index, WriteFailureKind::decoding);
      size_t available = work->output_fill - work->output_read;
      size_t count = remaining < available ? static_cast<size_t>(remaining) : available;
      if (!writer_write_bytes(writer, work->output + work->output_read, count, index))
        return frame_failure(writer, shared, index);
      work->output_read += count;
      remaining -= count;
      writer_count_progress(writer, count);
    }
    if (!writer_close_file(writer, 0, index)) return frame_failure(writer, shared, index);
  }
  if (!frame_ends_here(work, span))
    return frame_failure(writer, shared, end - 1, WriteFailureKind::decoding);
  return true;
}

static void frame_writer_body(void *argument) {
  auto *writer = static_cast<Writer *>(argument);
  auto *work = static_cast<FrameWriter *>(writer->work);
  for (;;) {
    uint32_t frame = work->shared->next_frame.fetch_add(1);
    if (frame >= work->shared->count) break;
    if (work->shared->spans[frame].first_entry > work->shared->earliest_failure.load()) break;
    if (!unpack_frame(writer, work, frame)) break;
  }
  end_writer(writer, false);
}

// The writers for the frames: one per processor, up to the frames and MAX_WRITERS, or as many
// as were asked for. Fewer than two frames or writers leave the stream to the walk.
static unsigned frame_writers_wanted(const Unpacking *unpacking) {
  uint32_t frames = unpacking->source->frame_count;
  if (frames < 2 || unpacking->writers_asked == 1 ||
      unpacking->decoding_choice == DecodingThreads::writing_thread_only)
    return 0;
  unsigned wanted = unpacking->writers_asked != 0 ? unpacking->writers_asked : processor_count();
  if (wanted > MAX_WRITERS) wanted = MAX_WRITERS;
  if (wanted > frames) wanted = frames;
  return wanted < 2 ? 0 : wanted;
}

// Every record read and checked once on the main thread, before any writer runs, and the first
// entry's path kept.
static void scan_table_for_frames(Unpacking *unpacking, FramesShared *shared) {
  uint64_t index = 0;
  for (;; ++index) {
    PayloadEntry entry;
    read_checked_entry(unpacking, &entry);
    keep_first_entry_path(unpacking);
    if (entry.flags & ENTRY_FLAG_LINK) report_error(PAYLOAD_HEADER_MESSAGE);
    unpacking->unpacked_bytes += entry.size;
    if (entry.flags & ENTRY_FLAG_LAST) break;
  }
  shared->entry_count = index + 1;
  if (table_position(&unpacking->table) != unpacking->ranges.table_end)
    report_error(PAYLOAD_HEADER_MESSAGE);
}

struct FrameWriters {
  FramesShared shared;
  unsigned count;
  FrameWriter *works[MAX_WRITERS];
};

// Given back with the unpacking too, since a failure may end the process before the walk does.
static void free_frame_writers(Unpacking *unpacking) {
  FrameWriters *writers = unpacking->frame_writers;
  if (writers == nullptr) return;
  unpacking->frame_writers = nullptr;
  for (unsigned i = 0; i < writers->count; ++i) {
    if (writers->works[i] == nullptr) continue;
    ZSTD_freeDCtx(writers->works[i]->decoder);
    std::free(writers->works[i]->input);
    std::free(writers->works[i]);
  }
  std::free(writers->shared.spans);
  std::free(writers);
}

// The decoders and buffers of count writers; false, with nothing left over, when any cannot be
// had.
static bool prepare_frame_writers(Unpacking *unpacking, unsigned count) {
  auto *writers = static_cast<FrameWriters *>(std::calloc(1, sizeof(FrameWriters)));
  if (writers == nullptr) return false;
  unpacking->frame_writers = writers;
  writers->count = count;
  FramesShared *shared = &writers->shared;
  shared->earliest_failure = UINT64_MAX;
  shared->source = unpacking->source;
  shared->ranges = unpacking->ranges;
  shared->count = unpacking->source->frame_count;
  shared->spans = static_cast<FrameSpan *>(std::malloc(sizeof(FrameSpan) * shared->count));
  bool ready = shared->spans != nullptr;
  for (unsigned i = 0; ready && i < count; ++i) {
    FrameWriter *work = static_cast<FrameWriter *>(std::calloc(1, sizeof(FrameWriter)));
    writers->works[i] = work;
    if (work == nullptr) break;
    work->shared = shared;
    work->decoder = ZSTD_createDCtx();
    if (!reads_in_place(unpacking->source))
      work->input = static_cast<unsigned char *>(std::malloc(FRAME_PIECE_SIZE));
    ready = work->decoder != nullptr && (reads_in_place(unpacking->source) || work->input != nullptr);
  }
  ready = ready && writers->works[count - 1] != nullptr;
  if (!ready) free_frame_writers(unpacking);
  return ready;
}

// The frames' entries unpacked by writers of their own. Returns false, with nothing made, when
// they cannot be had (the walk then unpacks the stream); else true with *unpacked the walk's
// outcome.
static bool unpack_by_frames(Unpacking *unpacking, bool *unpacked) {
  unsigned count = frame_writers_wanted(unpacking);
  if (count == 0) return false;
  if (!prepare_frame_writers(unpacking, count)) return false;
  FrameWriters *writers = unpacking->frame_writers;
  FramesShared &shared = writers->shared;
  read_frame_spans(unpacking->source, shared.spans);
  scan_table_for_frames(unpacking, &shared);
  std::unique_lock<std::mutex> writers_running(unpacking->run->unpacking_lock);
  give_way_if_console_event(unpacking->run, &writers_running);
  // The first entry, the main library, claims the run directory on the main thread.
  std::memcpy(unpacking->entry_path, unpacking->first_entry_path, sizeof unpacking->entry_path);
  if (!unpacking->target_claimed) {
    if (unpacking->claim != nullptr && !unpacking->claim(unpacking, unpacking->claim_context)) {
      free_frame_writers(unpacking);
      unpacking->unpacked_bytes = 0;
      *unpacked = false;
      return true;
    }
    unpacking->target_claimed = true;
  }
  void *work[MAX_WRITERS];
  for (unsigned i = 0; i < count; ++i) work[i] = writers->works[i];
  unpacking->writers =
      start_writers_with(unpacking->run, unpacking->target_directory, unpacking->run_directory,
                         count, frame_writer_body, work,
                         unpacking->progress_shown ? &unpacking->bytes_written : nullptr);
  if (unpacking->writers == nullptr) {
    // The walk reads the table again from its start, with the run directory claimed.
    writers_running.unlock();
    free_frame_writers(unpacking);
    begin_table_reading(&unpacking->table, unpacking->source, &unpacking->ranges);
    unpacking->unpacked_bytes = 0;
    return false;
  }
  set_failure_stopper(finish_writers_before_failure, unpacking);
  bool written = end_writers(unpacking, true, &writers_running);
  uint64_t entries = shared.entry_count;
  free_frame_writers(unpacking);
  writers_running.unlock();
  release_walk_directories(unpacking->run_directory);
  if (!written) {
    unpacking->unpacked_bytes = 0;
    *unpacked = false;
    return true;
  }
  unpacking->unpacked_entries = entries;
  if (unpacking->progress_shown) progress_end();
  *unpacked = true;
  return true;
}

bool unpack_payload(Unpacking *unpacking) {
  bool by_frames = false;
  if (unpack_by_frames(unpacking, &by_frames)) return by_frames;
  // Held while the writers run, as the main thread holds it for each file it writes itself: a
  // console event waits for it, and so for every writer to stop.
  std::unique_lock<std::mutex> writers_running(unpacking->run->unpacking_lock, std::defer_lock);
  for (;;) {
    PayloadEntry entry;
    read_checked_entry(unpacking, &entry);
    keep_first_entry_path(unpacking);
    if (entry.flags & ENTRY_FLAG_LINK) report_error(PAYLOAD_HEADER_MESSAGE);
    // The first file, the main library, claims the run directory on the main thread.
    if (unpacking->unpacked_entries == 1 && !(entry.flags & ENTRY_FLAG_LAST)) {
      writers_running.lock();
      give_way_if_console_event(unpacking->run, &writers_running);
      start_writers(unpacking);
      if (unpacking->writers == nullptr) writers_running.unlock();
    }
    bool unpacked = unpacking->writers != nullptr
                        ? hand_entry(unpacking, &entry) ||
                              end_writers(unpacking, false, &writers_running)
                        : unpack_entry(unpacking, &entry);
    if (!unpacked) {
      release_walk_directories(unpacking->run_directory);
      return false;
    }
    // The writers stop at their next record on their own; the walk hands over nothing more.
    if (unpacking->writers != nullptr && unpacking->run->console_event_taken)
      end_writers(unpacking, false, &writers_running);
    release_passed_table(unpacking);
    ++unpacking->unpacked_entries;
    unpacking->unpacked_bytes += entry.size;
    if (entry.flags & ENTRY_FLAG_LAST) break;
  }
  if (unpacking->writers != nullptr && !end_writers(unpacking, true, &writers_running)) {
    release_walk_directories(unpacking->run_directory);
    return false;
  }
  if (writers_running.owns_lock()) writers_running.unlock();
  // The tree is made: the application and the removal find no directory of it held open.
  release_walk_directories(unpacking->run_directory);
  if (table_position(&unpacking->table) != unpacking->ranges.table_end)
    report_error(PAYLOAD_HEADER_MESSAGE);
  finish_frame(unpacking);
  if (unpacking->progress_shown) progress_end();
  return true;
}
