// What the main thread shares with console handler threads: the one place of process-wide state
// that a console event reaches. The main thread writes the run's progress; a handler thread, at
// any moment after its registration, reads it to decide what to end and what to remove.
// Everything else the run keeps lives in objects that their users pass along.
#pragma once

#include <atomic>
#include <mutex>

#include "base/text.h"
#include "platform/platform.h"

// target_directory: absolute, without a trailing separator; fixed before the handler is
//   registered (so a handler reads it without a lock) and never changed afterwards.
// console_event_taken: set first thing by a handler for an event that ends the run. From then on
//   the main thread makes, writes and starts nothing and ends nothing itself: it gives way, and
//   the event's ending (POSIX: as the signal; Windows: the default handling) is the only one.
// payload_started: set by the walk once the payload header has passed its test, before anything
//   is made on disk; the target directory is removed only then.
// target_directory_kept: the target directory outlives the run (a published cache directory);
//   set by the main thread while it holds unpacking_lock, so an event either finds it set or
//   removes the directory before it is published.
// target_directory_claimed: set by the walk once the run directory is made and known to be ours,
//   before anything goes into it; a failure removes the target directory only then, so that
//   nothing another user planted at its name is touched.
// failure_cleanup: installed by the launcher instance before the walk (main thread only). A
//   failure that ends the run calls it once the message is written and before the process ends:
//   it removes what the run made and returns null, or keeps it on request and returns the
//   directory, which the message then names.
// unpacking_lock: held by the main thread while it makes and writes one unpacked file; a handler
//   takes it once after setting console_event_taken, so that it never removes the tree while a
//   file is still being written into it.
// target_run_directory: the claim of the run directory (claim_run_directory), set by the walk
//   together with target_directory_claimed; the removal of the target directory passes it, and
//   a run that goes on in another directory gives it up. Empty before the claim.
// hosting_instance (guarded by hosting_instance_lock): the running hosting instance, or null.
//   The main thread starts it and stores it under the lock, after a last look at
//   console_event_taken, so that an event either sees it or keeps it from being started. Only the
//   main thread closes it, after its own wait has ended; a handler, holding the lock, may only
//   forward to it, wait for it and terminate it.
// hosting_instance_ended (guarded by hosting_instance_lock): the grace period and the termination
//   have been given once; later handlers and the main thread's own cleanup do not wait again.
extern char16_t target_directory[PATH_CAPACITY];
extern std::atomic<bool> console_event_taken;
extern std::atomic<bool> payload_started;
extern std::atomic<bool> target_directory_kept;
extern std::atomic<bool> target_directory_claimed;
extern std::atomic<RunDirectory> target_run_directory;
using FailureCleanup = const char16_t *(*)();
extern FailureCleanup failure_cleanup;
extern std::mutex unpacking_lock;
extern std::mutex hosting_instance_lock;
extern ProcessHandle hosting_instance;
extern bool hosting_instance_ended;

// The main thread's way out once an event has been taken: it leaves the unpacking (when it holds
// that lock) and waits for the event's ending, which another thread brings about.
[[noreturn]] void give_way_to_console_event(std::unique_lock<std::mutex> *unpacking = nullptr);
// Returns at once while no event has been taken; else gives way to it.
void give_way_if_console_event(std::unique_lock<std::mutex> *unpacking = nullptr);
