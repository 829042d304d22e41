// What the main thread shares with console handler threads: the run's state, one object that the
// launcher instance owns and hands to the walk, the cache and the shutdown code. The main thread
// writes the run's progress; a handler thread, at any moment after its registration, reads it to
// decide what to end and what to remove. Everything else the run keeps lives in objects that
// their users pass along.
#pragma once

#include <atomic>
#include <mutex>

#include "base/text.h"
#include "platform/platform.h"

struct RunState;
// What a failure that ends the run removes first; see RunState::failure_cleanup.
using FailureCleanup = const char16_t *(*)(RunState *run);

struct RunState {
  // Absolute, without a trailing separator; fixed before the handler is registered (so a handler
  // reads it without a lock) and never changed afterwards.
  char16_t target_directory[PATH_CAPACITY] = {};
  // Set first thing by a handler for an event that ends the run. From then on the main thread
  // makes, writes and starts nothing and ends nothing itself: it gives way, and the event's
  // ending (POSIX: as the signal; Windows: the default handling) is the only one.
  std::atomic<bool> console_event_taken{false};
  // Set by the walk once the payload header has passed its test, before anything is made on
  // disk; the target directory is removed only then.
  std::atomic<bool> payload_started{false};
  // The target directory outlives the run (a published cache directory); set by the main thread
  // while it holds unpacking_lock, so an event either finds it set or removes the directory
  // before it is published.
  std::atomic<bool> target_directory_kept{false};
  // Set once the run directory is made and known to be ours, before anything goes into it; a
  // failure removes the target directory only then, so that nothing another user planted at its
  // name is touched.
  std::atomic<bool> target_directory_claimed{false};
  // The claim of the run directory (claim_run_directory), set together with
  // target_directory_claimed; the removal of the target directory passes it, and a run that goes
  // on in another directory gives it up. Empty before the claim.
  std::atomic<RunDirectory> target_run_directory{NO_RUN_DIRECTORY};
  // Installed by the launcher instance before the walk (main thread only). A failure that ends
  // the run calls it once the message is written and before the process ends: it removes what
  // the run made and returns null, or keeps it on request and returns the directory, which the
  // message then names.
  FailureCleanup failure_cleanup = nullptr;
  // Held by the main thread while it makes and writes one unpacked file; a handler takes it once
  // after setting console_event_taken, so that it never removes the tree while a file is still
  // being written into it.
  std::mutex unpacking_lock;
  std::mutex hosting_instance_lock;
  // Guarded by hosting_instance_lock: the running hosting instance, or null. The main thread
  // starts it and stores it under the lock, after a last look at console_event_taken, so that an
  // event either sees it or keeps it from being started. Only the main thread closes it, after
  // its own wait has ended; a handler, holding the lock, may only forward to it, wait for it and
  // terminate it.
  ProcessHandle hosting_instance = nullptr;
  // Guarded by hosting_instance_lock: the grace period and the termination have been given once;
  // later handlers and the main thread's own cleanup do not wait again.
  bool hosting_instance_ended = false;
};

// The main thread's way out once an event has been taken: it leaves the unpacking (when it holds
// that lock) and waits for the event's ending, which another thread brings about.
[[noreturn]] void give_way_to_console_event(std::unique_lock<std::mutex> *unpacking = nullptr);
// Returns at once while no event has been taken; else gives way to it.
void give_way_if_console_event(const RunState *run,
                               std::unique_lock<std::mutex> *unpacking = nullptr);
