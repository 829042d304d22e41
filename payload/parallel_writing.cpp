#include "payload/parallel_writing.h"

#include <cstdlib>
#include <cstring>

#include "base/text.h"

// One file's record in a batch: this header, the name's units when the file begins here, then
// data_length of its bytes. A file larger than a batch goes on in records of later batches of
// the same writer; ends marks its last record.
struct RecordHeader {
  uint64_t entry;
  uint32_t name_units;
  uint32_t data_length;
  uint32_t begins;
  uint32_t ends;
};

struct WriteBatch {
  WriteBatch *next;
  size_t used;
  unsigned char bytes[WRITE_BATCH_SIZE];
};

static void read_header(const unsigned char *at, RecordHeader *header) {
  std::memcpy(header, at, sizeof *header);
}

// A failure of this writer; the earliest entry's is what the walk reports.
static bool writer_failure(Writer *writer, WriteFailureKind kind, uint32_t error, uint64_t entry) {
  writer->failed = true;
  writer->failure_kind = kind;
  writer->failure_error = error;
  writer->failure_entry = entry;
  copy_text(writer->failure_path, writer->path, PATH_CAPACITY);
  return false;
}

static bool event_or_stop(const Writer *writer) {
  return writer->pool->run->console_event_taken || writer->pool->stopping;
}

static void close_unfinished_file(Writer *writer) {
  if (writer->writing == nullptr) return;
  close_file(writer->writing);
  writer->writing = nullptr;
}

// The target directory, the separator and the name into the writer's path.
static void compose_path(Writer *writer, const unsigned char *name, size_t units) {
  const WritingPool *pool = writer->pool;
  std::memcpy(writer->path, pool->target_directory, pool->target_length * sizeof(char16_t));
  writer->path[pool->target_length] = path_separator();
  std::memcpy(writer->path + pool->target_length + 1, name, units * sizeof(char16_t));
  writer->path[pool->target_length + 1 + units] = 0;
}

// The display hears of the writer's files once they make a step, one writer at a time.
static void count_progress(Writer *writer, uint64_t bytes, bool file_finished) {
  WritingPool *pool = writer->pool;
  if (!pool->progress_shown) return;
  writer->unreported_bytes += bytes;
  if (file_finished) ++writer->unreported_files;
  if (writer->unreported_bytes < PROGRESS_REPORT_STEP &&
      writer->unreported_files < PROGRESS_REPORT_FILES)
    return;
  enter_monitor(pool->monitor);
  pool->bytes_written += writer->unreported_bytes;
  progress_update(pool->bytes_written);
  leave_monitor(pool->monitor);
  writer->unreported_bytes = 0;
  writer->unreported_files = 0;
}

void report_writing_progress(WritingPool *pool, uint64_t written) {
  pool->progress_shown = true;
  pool->bytes_written = written;
}

bool writer_open_file(Writer *writer, const unsigned char *name, size_t units, uint64_t entry) {
  if (event_or_stop(writer)) return false;
  close_unfinished_file(writer);
  compose_path(writer, name, units);
  create_parent_directories(&writer->directories, writer->path);
  writer->writing = open_file_for_writing(writer->run, writer->path);
  if (writer->writing == nullptr)
    return writer_failure(writer, WriteFailureKind::open, last_system_error(), entry);
  return true;
}

bool writer_write_bytes(Writer *writer, const unsigned char *data, size_t length, uint64_t entry) {
  for (size_t done = 0; done < length;) {
    if (event_or_stop(writer)) return false;
    size_t left = length - done;
    size_t count = left < WRITE_CHUNK_SIZE ? left : WRITE_CHUNK_SIZE;
    if (!write_file(writer->writing, data + done, static_cast<uint32_t>(count))) {
      uint32_t error = last_system_error();
      close_unfinished_file(writer);
      return writer_failure(writer, WriteFailureKind::write, error, entry);
    }
    done += count;
  }
  return true;
}

void writer_count_progress(Writer *writer, uint64_t bytes) { count_progress(writer, bytes, false); }

bool writer_close_file(Writer *writer, uint64_t tail_bytes, uint64_t entry) {
  FileHandle file = writer->writing;
  writer->writing = nullptr;
  // A file whose last bytes the system could not store is as incomplete as a failed write.
  if (!close_file(file))
    return writer_failure(writer, WriteFailureKind::write, last_system_error(), entry);
  count_progress(writer, tail_bytes, true);
  return true;
}

bool writer_fails_reading(Writer *writer, WriteFailureKind kind, uint64_t entry) {
  close_unfinished_file(writer);
  writer->path[0] = 0;
  return writer_failure(writer, kind, 0, entry);
}

// One record: the file made when it begins here, its bytes written as the single-threaded walk
// writes them, and the file closed at its end. False when the writer ends: a failure (kept), a
// console event or the pool stopping.
static bool write_record(Writer *writer, const RecordHeader &header, const unsigned char *name,
                         const unsigned char *data) {
  if (event_or_stop(writer)) return false;
  if (header.begins && !writer_open_file(writer, name, header.name_units, header.entry))
    return false;
  if (!writer_write_bytes(writer, data, header.data_length, header.entry)) return false;
  if (!header.ends) {
    count_progress(writer, header.data_length, false);
    return true;
  }
  return writer_close_file(writer, header.data_length, header.entry);
}

static bool write_batch(Writer *writer, const WriteBatch *batch) {
  for (size_t at = 0; at < batch->used;) {
    RecordHeader header;
    read_header(batch->bytes + at, &header);
    const unsigned char *name = batch->bytes + at + sizeof header;
    size_t name_bytes = header.begins ? header.name_units * sizeof(char16_t) : 0;
    if (!write_record(writer, header, name, name + name_bytes)) return false;
    at += sizeof header + name_bytes + header.data_length;
  }
  return true;
}

static void writer_body(void *argument) {
  auto *writer = static_cast<Writer *>(argument);
  WritingPool *pool = writer->pool;
  for (;;) {
    enter_monitor(pool->monitor);
    while (writer->queue_head == nullptr && !pool->closing && !pool->stopping)
      wait_in_monitor(pool->monitor);
    WriteBatch *batch = pool->stopping ? nullptr : writer->queue_head;
    if (batch != nullptr) {
      writer->queue_head = batch->next;
      if (writer->queue_head == nullptr) writer->queue_tail = nullptr;
    }
    leave_monitor(pool->monitor);
    if (batch == nullptr) break;
    bool going = write_batch(writer, batch);
    enter_monitor(pool->monitor);
    batch->next = pool->free_batches;
    pool->free_batches = batch;
    leave_monitor(pool->monitor);
    wake_monitor(pool->monitor);
    if (!going) break;
  }
  end_writer(writer, true);
}

void end_writer(Writer *writer, bool failure_stops_others) {
  WritingPool *pool = writer->pool;
  // A file cut short by the walk's own failure stays as far as it came.
  close_unfinished_file(writer);
  enter_monitor(pool->monitor);
  ++pool->writers_ended;
  if (writer->failed && failure_stops_others) pool->stopping = true;
  leave_monitor(pool->monitor);
  wake_monitor(pool->monitor);
}

static void free_pool(WritingPool *pool) {
  for (unsigned i = 0; i < pool->writer_count; ++i) {
    Writer *writer = &pool->writers[i];
    release_run_directory(writer->run);
    release_known_directories(&writer->directories);
  }
  free_monitor(pool->monitor);
  std::free(pool->batch_memory);
  std::free(pool);
}

static void join_writers(WritingPool *pool) {
  for (unsigned i = 0; i < pool->writer_count; ++i) {
    if (pool->writers[i].thread == nullptr) continue;
    join_thread(pool->writers[i].thread);
    pool->writers[i].thread = nullptr;
  }
}

WritingPool *start_writing_pool(const RunState *state, const char16_t *target_directory,
                                RunDirectory run, unsigned count) {
  return start_writers_with(state, target_directory, run, count, nullptr, nullptr, nullptr);
}

WritingPool *start_writers_with(const RunState *state, const char16_t *target_directory,
                                RunDirectory run, unsigned count, void (*body)(void *),
                                void *const *work, const uint64_t *written) {
  if (count > MAX_WRITERS) count = MAX_WRITERS;
  auto *pool = static_cast<WritingPool *>(std::calloc(1, sizeof(WritingPool)));
  if (pool == nullptr) return nullptr;
  pool->run = state;
  pool->target_directory = target_directory;
  pool->target_length = text_length(target_directory);
  // Workers of their own take no batches from the walk.
  size_t batches = body == nullptr ? size_t{count} * BATCHES_PER_WRITER : 0;
  pool->batch_memory =
      batches == 0 ? nullptr : static_cast<WriteBatch *>(std::malloc(batches * sizeof(WriteBatch)));
  pool->monitor = batches != 0 && pool->batch_memory == nullptr ? nullptr : create_monitor();
  bool ready = pool->monitor != nullptr;
  for (unsigned i = 0; ready && i < count; ++i) {
    Writer *writer = &pool->writers[i];
    writer->pool = pool;
    if (run.claim != nullptr) {
      writer->run = share_run_directory(run);
      ready = writer->run.claim != nullptr;
    }
    pool->writer_count = i + 1;
    writer->directories.run = writer->run;
    writer->directories.limit = KNOWN_DIRECTORY_LIMIT;
    if (ready) start_known_directories(&writer->directories, target_directory);
  }
  if (!ready) {
    free_pool(pool);
    return nullptr;
  }
  // Set before any writer runs, which reads it from its start.
  if (written != nullptr) report_writing_progress(pool, *written);
  for (size_t i = 0; i < batches; ++i) {
    pool->batch_memory[i].next = pool->free_batches;
    pool->free_batches = &pool->batch_memory[i];
  }
  for (unsigned i = 0; i < count; ++i) {
    pool->writers[i].work = work == nullptr ? nullptr : work[i];
    pool->writers[i].thread = start_thread(body == nullptr ? writer_body : body, &pool->writers[i]);
    if (pool->writers[i].thread == nullptr) {
      pool->stopping = true;
      enter_monitor(pool->monitor);
      leave_monitor(pool->monitor);
      wake_monitor(pool->monitor);
      join_writers(pool);
      free_pool(pool);
      return nullptr;
    }
  }
  return pool;
}

// FNV-1a over the units of the name's directory part: the files of one directory, and a name
// carried twice, go to one writer.
static unsigned writer_of(const WritingPool *pool, const char16_t *relative, size_t units) {
  size_t directory_units = 0;
  for (size_t i = 0; i < units; ++i)
    if (relative[i] == path_separator()) directory_units = i;
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < directory_units; ++i) {
    hash ^= static_cast<uint32_t>(relative[i]);
    hash *= 16777619u;
  }
  return hash % pool->writer_count;
}

static void dispatch_batch(WritingPool *pool, Writer *writer) {
  WriteBatch *batch = writer->filling;
  writer->filling = nullptr;
  batch->next = nullptr;
  enter_monitor(pool->monitor);
  if (writer->queue_tail != nullptr)
    writer->queue_tail->next = batch;
  else
    writer->queue_head = batch;
  writer->queue_tail = batch;
  leave_monitor(pool->monitor);
  wake_monitor(pool->monitor);
}

static bool pool_going(const WritingPool *pool) {
  return !pool->stopping && !pool->run->console_event_taken;
}

// A free batch for writer to fill; false once the pool stops or an event is taken (a writer that
// sees the event ends and wakes the walk).
static bool take_free_batch(WritingPool *pool, Writer *writer) {
  enter_monitor(pool->monitor);
  while (pool->free_batches == nullptr && pool_going(pool)) wait_in_monitor(pool->monitor);
  WriteBatch *batch = pool_going(pool) ? pool->free_batches : nullptr;
  if (batch != nullptr) pool->free_batches = batch->next;
  leave_monitor(pool->monitor);
  if (batch == nullptr) return false;
  batch->used = 0;
  writer->filling = batch;
  return true;
}

bool hand_file_to_writer(WritingPool *pool, uint64_t entry, const char16_t *relative, size_t units,
                         uint64_t size, StreamReader read, void *context) {
  Writer *writer = &pool->writers[writer_of(pool, relative, units)];
  bool begins = true;
  uint64_t remaining = size;
  for (;;) {
    if (!pool_going(pool)) return false;
    if (writer->filling == nullptr && !take_free_batch(pool, writer)) return false;
    WriteBatch *batch = writer->filling;
    size_t head = sizeof(RecordHeader) + (begins ? units * sizeof(char16_t) : 0);
    size_t room = WRITE_BATCH_SIZE - batch->used;
    // A piece that is not the file's last is whole chunks: each chunk of the file is read and
    // written as one, at the same offsets as the single-threaded walk reads and writes them, so
    // a stream that fails part-way leaves the same bytes in the file.
    size_t whole_chunks = room < head ? 0 : (room - head) / WRITE_CHUNK_SIZE * WRITE_CHUNK_SIZE;
    bool fits = room >= head && room - head >= remaining;
    if (!fits && whole_chunks == 0) {
      dispatch_batch(pool, writer);
      continue;
    }
    // The record counts in the batch from its header on, and its data as each chunk arrives: a
    // failure of the stream part-way hands over what came, as the single-threaded walk leaves
    // a file shorter than its entry.
    unsigned char *record = batch->bytes + batch->used;
    RecordHeader header = {entry, static_cast<uint32_t>(units), 0, begins ? 1u : 0u, 0};
    size_t piece = fits ? static_cast<size_t>(remaining) : whole_chunks;
    header.ends = piece == remaining ? 1u : 0u;
    std::memcpy(record, &header, sizeof header);
    if (begins) std::memcpy(record + sizeof header, relative, units * sizeof(char16_t));
    batch->used += head;
    for (size_t done = 0; done < piece;) {
      size_t count = piece - done < WRITE_CHUNK_SIZE ? piece - done : WRITE_CHUNK_SIZE;
      read(context, record + head + done, count);
      done += count;
      header.data_length = static_cast<uint32_t>(done);
      std::memcpy(record, &header, sizeof header);
      batch->used += count;
    }
    remaining -= piece;
    if (remaining == 0) return true;
    begins = false;
    dispatch_batch(pool, writer);
  }
}

bool finish_writing_pool(WritingPool *pool, bool finish_written, WriterFailureCopy *kept) {
  for (unsigned i = 0; i < pool->writer_count; ++i) {
    Writer *writer = &pool->writers[i];
    if (writer->filling != nullptr && finish_written && writer->filling->used > 0)
      dispatch_batch(pool, writer);
  }
  enter_monitor(pool->monitor);
  for (unsigned i = 0; i < pool->writer_count; ++i) {
    Writer *writer = &pool->writers[i];
    if (writer->filling == nullptr) continue;
    writer->filling->next = pool->free_batches;
    pool->free_batches = writer->filling;
    writer->filling = nullptr;
  }
  if (finish_written)
    pool->closing = true;
  else
    pool->stopping = true;
  leave_monitor(pool->monitor);
  wake_monitor(pool->monitor);
  join_writers(pool);
  const Writer *earliest = nullptr;
  for (unsigned i = 0; i < pool->writer_count; ++i) {
    const Writer *writer = &pool->writers[i];
    if (writer->failed && (earliest == nullptr || writer->failure_entry < earliest->failure_entry))
      earliest = writer;
  }
  if (earliest != nullptr) {
    kept->kind = earliest->failure_kind;
    kept->error = earliest->failure_error;
    copy_text(kept->path, earliest->failure_path, PATH_CAPACITY);
  }
  free_pool(pool);
  return earliest != nullptr;
}
