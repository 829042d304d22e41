// Ending the run: stopping a hosting instance that outlives a console event, and removing the
// target directory with its whole content.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

constexpr uint32_t HOSTING_INSTANCE_GRACE_MS = 5000;
constexpr int REMOVAL_ATTEMPTS = 20;
constexpr uint32_t REMOVAL_PAUSE_MS = 100;
// How long a console event waits for the file being unpacked to be finished before it removes
// the directory anyway (a main thread stuck in a failing write must not keep the run alive).
constexpr uint32_t UNPACKING_STOP_WAIT_MS = HOSTING_INSTANCE_GRACE_MS;
constexpr uint32_t UNPACKING_STOP_POLL_MS = 1;

// ---- What the main thread shares with console handler threads -----------------------------------
//
// The one place of process-wide state that a console event reaches. The main thread writes the
// run's progress; a handler thread, at any moment after its registration, reads it to decide
// what to end and what to remove.
//
// console_event_taken: set first thing by a handler for an event that ends the run. From then on
//   the main thread makes, writes and starts nothing and ends nothing itself: it gives way, and
//   the event's ending (POSIX: as the signal; Windows: the default handling) is the only one.
// payload_started: set by the walk once the payload header has passed its test, before anything
//   is made on disk; the target directory is removed only then.
// unpacking_lock: held by the main thread while it makes and writes one unpacked file; a handler
//   takes it once after setting console_event_taken, so that it never removes the tree while a
//   file is still being written into it.
// hosting_instance (guarded by hosting_instance_lock): the running hosting instance, or null.
//   The main thread starts it and stores it under the lock, after a last look at
//   console_event_taken, so that an event either sees it or keeps it from being started. Only the
//   main thread closes it, after its own wait has ended; a handler, holding the lock, may only
//   forward to it, wait for it and terminate it.
extern std::atomic<bool> console_event_taken;
extern std::atomic<bool> payload_started;
extern std::mutex unpacking_lock;
extern std::mutex hosting_instance_lock;
extern ProcessHandle hosting_instance;

// Registered in the launcher instance; runs cleanup for Ctrl+C, Ctrl+Break, close, log-off and
// shutdown, then lets the system's default handling end the process.
void console_control_handler(ConsoleEvent event);
void cleanup();
// True when the path is gone (or cannot be examined); links are removed, never entered.
bool remove_tree(const char16_t *path);

// The main thread's way out once an event has been taken: it leaves the unpacking (when it holds
// that lock) and waits for the event's ending, which another thread brings about.
[[noreturn]] void give_way_to_console_event(std::unique_lock<std::mutex> *unpacking = nullptr);
// Returns at once while no event has been taken; else gives way to it.
void give_way_if_console_event(std::unique_lock<std::mutex> *unpacking = nullptr);
