// Streaming the payload into the target directory (launcher instance), or finding the main
// library's path in it (hosting instance).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/shared_state.h"
#include "payload/payload_source.h"
#include "platform/platform.h"

constexpr size_t DECODER_OUTPUT_SIZE = 131072;
constexpr size_t WRITE_CHUNK_SIZE = 32768;

// One pass over the payload: the decoder with its buffers, where the walk stands in the table
// and in the stream, the directories made so far, and the first entry's full path.
struct Unpacking;
struct PayloadEntry;

// Tests the payload header, marks the payload as started (run->payload_started) and sets up the
// decoder, or ends the process. The payload is read through source into run->target_directory;
// source and run must outlive the unpacking, and the target directory must not change during it.
// The walk makes and writes each file under run->unpacking_lock and gives way to a console event
// that run has taken.
Unpacking *create_unpacking(const PayloadSource *source, RunState *run);
void free_unpacking(Unpacking *unpacking);

// What claims the run directory under the unpacking lock before the first file goes into it: the
// launcher's rule of what may stand at its name and what a refusal says. True once the directory
// is the run's; false only where the unpacking returns write failures and the claim kept its
// failure (keep_target_failure). Without one the walk claims nothing. context must outlive the
// unpacking.
using ClaimTarget = bool (*)(Unpacking *unpacking, void *context);
void claim_target_through(Unpacking *unpacking, ClaimTarget claim, void *context);
// For the claim: makes the missing directories above the target directory, known to the walk
// from then on.
void create_target_parents(Unpacking *unpacking);
// For the claim: keeps the failure to make the target directory with error, where the unpacking
// returns write failures; false where it does not.
bool keep_target_failure(Unpacking *unpacking, uint32_t error);
// The full path of the entry being unpacked: the first one while the claim runs.
const char16_t *entry_being_unpacked(const Unpacking *unpacking);
// For the claim: what the walk makes and writes below the target directory goes through the
// claim from here on.
void take_target_claim(Unpacking *unpacking, RunDirectory run_directory);

// Hosting instance: the first entry's full path, what the hosting instance loads and hands to
// the application; nothing is made or decoded. Valid until the unpacking is freed.
const char16_t *find_main_library_path(Unpacking *unpacking);
// Launcher instance: every entry into its file below the target directory. True, or, only
// after return_write_failures, false when a directory or file could not be made or written.
bool unpack_payload(Unpacking *unpacking);
// The files that unpack_payload has written so far, and their bytes.
void count_unpacked(const Unpacking *unpacking, uint64_t *files, uint64_t *bytes);

// What kept the unpacking from making or writing a directory or file, and where.
// decoding: the stream's bytes were not what the entries take; table: the entry's record could
// not be read again (both for a writer of its own frames, which leaves the ending to the main
// thread).
enum class WriteFailureKind { none, directory, open, write, decoding, table };
struct WriteFailure {
  WriteFailureKind kind;
  uint32_t error;
  char16_t path[PATH_CAPACITY];
};
// A cached first run: a directory or file that cannot be made or written (a full or read-only
// cache folder) ends unpack_payload with false and the failure kept, where it would end the
// process; whatever else fails still ends it.
void return_write_failures(Unpacking *unpacking);
const WriteFailure *write_failure(const Unpacking *unpacking);
// Launcher instance, before unpack_payload: the platform's progress display follows the
// unpacking by bytes, from progress_begin with the sum of the entries' sizes to progress_end once
// the last file is written (and the frame checked), before the application can start.
void show_unpacking_progress(Unpacking *unpacking);
// The walk reports to the display once it has written this many bytes or finished this many
// files since its last report: a counter compare per buffer and per file, and the display's
// clock read at most that often.
constexpr uint64_t PROGRESS_REPORT_STEP = uint64_t{1} << 20;
constexpr uint32_t PROGRESS_REPORT_FILES = 64;

// Where the stream is decoded: by the machine, the walk's own choice (a second thread when the
// process may use two processors and the stream is large enough to gain from it), or always on
// the writing thread, or always on a second one (while one can be started). Either way the
// walk has the same outcome; tests run both. Chosen before unpack_payload.
enum class DecodingThreads { by_machine, writing_thread_only, second_thread };
void choose_decoding_threads(Unpacking *unpacking, DecodingThreads choice);
// The stream size from which by_machine decodes on a second thread.
constexpr size_t SECOND_THREAD_MIN_STREAM = size_t{1} << 20;
// How many threads write the files: 0 lets the walk choose by the machine and the table (one
// writer per processor where the process may use two or more and the table lists many files;
// else one), 1 keeps every file on the main thread, more asks for that many writers beside it
// (at most MAX_WRITERS, payload/parallel_writing.h) while they can be started. Either way the
// walk has the same outcome; tests run both. Chosen before unpack_payload. A stream with a frame
// index of two or more frames is unpacked by writers that each decode and write whole frames of
// their own (one per processor up to the frames and MAX_WRITERS, or the count asked for), unless
// one writer or the writing thread alone for decoding was asked for.
void choose_writers(Unpacking *unpacking, unsigned count);
// The table size from which the walk's own choice writes on several threads: a few hundred
// files, below which starting the writers costs more than they save.
constexpr uint64_t SEVERAL_WRITERS_MIN_TABLE = uint64_t{64} << 10;
// The entry's name as a path relative to the target directory, with the system's separator,
// terminated: entry->name_length + 1 units.
void copy_entry_relative_path(const PayloadEntry *entry, char16_t *relative);
// The first entry's full path once either walk has composed it; empty before.
const char16_t *first_entry_path(const Unpacking *unpacking);
