// Writing the unpacked files on several threads: the walk reads the table and the decoded stream
// in order on the main thread and hands each file, name and bytes, to one of a few writers. All
// files of one directory go to the same writer, so each writer makes its own directories and
// keeps its own open handles of them, and a name that the payload carries twice is written by
// one writer in table order, the later copy last.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/shared_state.h"
#include "payload/directory_cache.h"
#include "payload/payload_walk.h"
#include "platform/platform.h"

// The most writers the walk starts, however many processors the process may use: beyond that
// the files' directories and the system's own locks, not the writers, set the pace.
constexpr unsigned MAX_WRITERS = 8;
// The bytes handed over at once: many small files, or a piece of a large one. Each writer has
// at most BATCHES_PER_WRITER of them between the walk and itself, so the memory the writers
// hold is fixed, whatever the number or the size of the files.
constexpr size_t WRITE_BATCH_SIZE = size_t{256} << 10;
constexpr unsigned BATCHES_PER_WRITER = 3;

struct WriteBatch;

struct Writer {
  struct WritingPool *pool;
  ThreadHandle thread;
  // What a writer of its own work (start_writers_with) works on; null for the walk's writers.
  void *work;
  // Its own claim of the run directory (or none, where the walk has none) and its own cache of
  // the directories it has made.
  RunDirectory run;
  DirectoryCache directories;
  // Guarded by the pool's monitor: the batches handed to it, in order.
  WriteBatch *queue_head;
  WriteBatch *queue_tail;
  // The walk's batch being filled for this writer (main thread only).
  WriteBatch *filling;
  // The writer's own: the file that continues in its next record, and its full path.
  FileHandle writing;
  char16_t path[PATH_CAPACITY];
  // Written since its last report to the progress display.
  uint64_t unreported_bytes;
  uint32_t unreported_files;
  // Set by the writer before it ends on a failure; read once it has ended.
  bool failed;
  WriteFailureKind failure_kind;
  uint32_t failure_error;
  uint64_t failure_entry;
  char16_t failure_path[PATH_CAPACITY];
};

struct WritingPool {
  MonitorHandle monitor;
  const RunState *run;
  const char16_t *target_directory;
  size_t target_length;
  unsigned writer_count;
  Writer writers[MAX_WRITERS];
  WriteBatch *batch_memory;
  // Guarded by the monitor: the batches free for the walk, whether more batches come, and how
  // many writers have ended.
  WriteBatch *free_batches;
  bool closing;
  unsigned writers_ended;
  // A writer failed, or the walk gives up: every writer ends at its next record.
  std::atomic<bool> stopping;
  // The progress display follows what the writers have written (guarded by the monitor), where
  // one is shown.
  bool progress_shown;
  uint64_t bytes_written;
};

// The pool with count writers (2 to MAX_WRITERS) writing below target_directory through claims
// shared from run; null, with nothing left over, when any part of it cannot be had: the walk
// then writes on the main thread as it always can.
WritingPool *start_writing_pool(const RunState *state, const char16_t *target_directory,
                                RunDirectory run, unsigned count);
// Writers that each run body(writer) on their own work (work[i] for writer i, as writer->work)
// instead of taking batches from the walk; otherwise as start_writing_pool. Such a body writes
// through the steps below and ends with end_writer. written: where a progress display is shown,
// the bytes written before (else null).
WritingPool *start_writers_with(const RunState *state, const char16_t *target_directory,
                                RunDirectory run, unsigned count, void (*body)(void *),
                                void *const *work, const uint64_t *written);
// A writer's steps for one file: made with its parent directories (name: units units below the
// target directory), its bytes written a chunk at a time, closed. Each checks for a console
// event or a stopping pool first; false when the writer ends, a failure of entry kept.
bool writer_open_file(Writer *writer, const unsigned char *name, size_t units, uint64_t entry);
bool writer_write_bytes(Writer *writer, const unsigned char *data, size_t length, uint64_t entry);
// The file's last bytes_written since its last count reach the progress display with it.
bool writer_close_file(Writer *writer, uint64_t tail_bytes, uint64_t entry);
void writer_count_progress(Writer *writer, uint64_t bytes);
// The stream failed at entry's bytes (decoding), or entry's record could not be read (table):
// kept as the writer's failure, the open file closed.
bool writer_fails_reading(Writer *writer, WriteFailureKind kind, uint64_t entry);
// A body's last step: its open file closed and its end counted; its failure stops the others
// where failure_stops_others, else they decide for themselves.
void end_writer(Writer *writer, bool failure_stops_others);
// While the writers run, they report to the progress display, each after every
// PROGRESS_REPORT_STEP bytes and every PROGRESS_REPORT_FILES files of its own, one at a time:
// the walk hands files over well ahead of their writing. written: the bytes written before.
void report_writing_progress(WritingPool *pool, uint64_t written);
// Reads the next count bytes of the decoded stream into destination.
using StreamReader = void (*)(void *context, unsigned char *destination, size_t count);
// Hands one file to its writer: relative is its name below the target directory (units units,
// the system's separator), size its length; its bytes come from read, piece by piece as the
// batches have room. False once a writer has failed or a console event is taken: the walk
// hands over nothing more then.
bool hand_file_to_writer(WritingPool *pool, uint64_t entry, const char16_t *relative, size_t units,
                         uint64_t size, StreamReader read, void *context);
// Ends the writers and gives back all that the pool holds. finish_written: the files handed
// over are all written first (the walk's end, or a failure of its own, after which the files
// before it stay as they would without writers); else each writer ends at its next record.
// Returns the failure of the earliest entry that a writer could not make or write, or null.
// The failure stays readable in *kept.
struct WriterFailureCopy {
  WriteFailureKind kind;
  uint32_t error;
  char16_t path[PATH_CAPACITY];
};
bool finish_writing_pool(WritingPool *pool, bool finish_written, WriterFailureCopy *kept);
