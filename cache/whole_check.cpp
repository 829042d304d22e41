#include "cache/whole_check.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "base/text.h"
#include "payload/payload_reader.h"
#include "platform/platform.h"

// The files of one directory: consecutive records of the table (the packer writes a directory's
// files together), checked by one thread with one listing or one set of open directories.
struct DirectoryRun {
  const uint8_t *first;  // its first record
  size_t count;
};

// One check, shared by the threads that make it.
struct WholeCheckJob {
  const char16_t *directory;
  size_t directory_length;
  const uint8_t *blob;
  uint64_t blob_size;
  const uint8_t *table_digest;
  const uint8_t *table_end;
  DirectoryRun *runs;
  size_t run_count;
  std::atomic<size_t> next_run{0};
  std::atomic<bool> damaged{false};
  bool digest_matches = false;  // written by the thread that computes it, read after the join
};

bool table_digest_matches(const uint8_t *blob, uint64_t blob_size, const uint8_t *table_digest) {
  if (blob_size < PAYLOAD_HEADER_SIZE) return false;
  uint64_t table_size = read_le64(blob + HEADER_TABLE_SIZE_OFFSET);
  if (table_size > blob_size - PAYLOAD_HEADER_SIZE) return false;
  uint8_t digest[TABLE_DIGEST_BYTES];
  payload_table_digest(blob, table_size, digest);
  return std::memcmp(digest, table_digest, TABLE_DIGEST_BYTES) == 0;
}

// The units of a record's name up to its last '\' (0 when it has none).
static size_t directory_part_length(const PayloadEntry &entry) {
  size_t length = entry.name_length;
  while (length > 0 && read_le16(entry.name + 2 * (length - 1)) != u'\\') --length;
  return length;
}

static bool same_directory(const PayloadEntry &a, const PayloadEntry &b) {
  size_t length = directory_part_length(a);
  return length == directory_part_length(b) && std::memcmp(a.name, b.name, 2 * length) == 0;
}

// Reads the whole table once (a malformed record ends the process here, on the main thread) and
// splits it into directory runs. False when the table cannot describe a whole directory: it
// ends without its last record, or a name does not fit behind the directory.
static bool collect_runs(WholeCheckJob *job) {
  if (job->blob_size < PAYLOAD_HEADER_SIZE) report_error(PAYLOAD_HEADER_MESSAGE);
  PayloadRanges ranges;
  read_payload_header(job->blob, job->blob_size - PAYLOAD_HEADER_SIZE, &ranges);
  job->table_end = ranges.table_end;
  const uint8_t *cursor = ranges.table;
  size_t capacity = 0;
  PayloadEntry previous = {};
  for (;;) {
    if (cursor == ranges.table_end) return false;
    const uint8_t *record = cursor;
    PayloadEntry entry;
    read_payload_entry(&cursor, ranges.table_end, &entry);
    if (job->directory_length + 1 + entry.name_length > MAX_FULL_PATH_UNITS) return false;
    if (job->run_count == 0 || !same_directory(previous, entry)) {
      if (job->run_count == capacity) {
        capacity = capacity == 0 ? 64 : 2 * capacity;
        auto *grown =
            static_cast<DirectoryRun *>(std::realloc(job->runs, capacity * sizeof(DirectoryRun)));
        if (grown == nullptr) report_error("Error, couldn't allocate memory.");
        job->runs = grown;
      }
      job->runs[job->run_count++] = {record, 0};
    }
    ++job->runs[job->run_count - 1].count;
    previous = entry;
    if (entry.flags & ENTRY_FLAG_LAST) return true;
  }
}

static bool run_in_place(WholeCheckJob *job, TreeSizes tree, const DirectoryRun &run) {
  const uint8_t *cursor = run.first;
  char16_t relative[PATH_CAPACITY];
  for (size_t i = 0; i < run.count; ++i) {
    PayloadEntry entry;
    read_payload_entry(&cursor, job->table_end, &entry);
    for (size_t unit = 0; unit < entry.name_length; ++unit) {
      char16_t value = read_le16(entry.name + 2 * unit);
      relative[unit] = value == u'\\' ? path_separator() : value;
    }
    relative[entry.name_length] = 0;
    uint64_t size = 0;
    if (!query_tree_file_size(tree, relative, &size) || size != entry.size) return false;
  }
  return true;
}

// Takes runs until none is left or a thread found damage. Each thread asks a tree of its own.
static void check_runs(WholeCheckJob *job) {
  TreeSizes tree = open_tree_sizes(job->directory);
  if (tree == nullptr) {
    job->damaged.store(true);
    return;
  }
  while (!job->damaged.load(std::memory_order_relaxed)) {
    size_t index = job->next_run.fetch_add(1);
    if (index >= job->run_count) break;
    if (!run_in_place(job, tree, job->runs[index])) job->damaged.store(true);
  }
  close_tree_sizes(tree);
}

// The second thread: the digest first, then runs beside the main thread.
static void second_thread_body(void *argument) {
  auto *job = static_cast<WholeCheckJob *>(argument);
  job->digest_matches = table_digest_matches(job->blob, job->blob_size, job->table_digest);
  check_runs(job);
}

WholeCheck check_whole_directory(const char16_t *directory, const uint8_t *blob, uint64_t blob_size,
                                 const uint8_t *table_digest) {
  WholeCheckJob job;
  job.directory = directory;
  job.directory_length = text_length(directory);
  job.blob = blob;
  job.blob_size = blob_size;
  job.table_digest = table_digest;
  job.runs = nullptr;
  job.run_count = 0;
  // A malformed record ends the process whatever the digest says, with the message a refused
  // digest gives: reading the records before the digest is known changes no outcome.
  bool complete = collect_runs(&job);
  ThreadHandle second = nullptr;
  if (complete && processor_count() >= 2) second = start_thread(second_thread_body, &job);
  if (second == nullptr) job.digest_matches = table_digest_matches(blob, blob_size, table_digest);
  if (complete) check_runs(&job);
  if (second != nullptr) join_thread(second);
  std::free(job.runs);
  if (!job.digest_matches) return WholeCheck::table_refused;
  if (!complete || job.damaged.load()) return WholeCheck::damaged;
  return WholeCheck::whole;
}
