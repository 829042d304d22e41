// Ending the run: stopping a hosting instance that outlives a console event, and removing the
// target directory (base/tree_removal.h removes the tree).
#pragma once

#include <cstdint>

#include "base/shared_state.h"  // what a console event reads, and the way the main thread gives way
#include "platform/platform.h"

constexpr uint32_t HOSTING_INSTANCE_GRACE_MS = 5000;
// How long a console event waits for the file being unpacked to be finished before it removes
// the directory anyway (a main thread stuck in a failing write must not keep the run alive).
constexpr uint32_t UNPACKING_STOP_WAIT_MS = HOSTING_INSTANCE_GRACE_MS;
constexpr uint32_t UNPACKING_STOP_POLL_MS = 1;

// Registers the console handler for run in the launcher instance, once; false when the system
// refuses it. The handler runs handle_console_event for each event.
bool register_console_handling(RunState *run);
// Runs cleanup for Ctrl+C, Ctrl+Break, close, log-off and shutdown, then lets the system's
// default handling end the process. cleanup ends the hosting instance and removes the target
// directory, or keeps it (keep_unpacked_requested).
void handle_console_event(RunState *run, ConsoleEvent event);
void cleanup(RunState *run);
// Removes the target directory that the walk left unfinished, as a console event would (one
// removal at a time); an event taken meanwhile ends the run as it demands.
void remove_unfinished_target_directory(RunState *run);
// The run goes on in another target directory (a cached run that falls back to the temporary
// directory), changed under the lock that a console event's removal takes.
void replace_target_directory(RunState *run, const char16_t *directory);
// Installed as failure_cleanup in the launcher instance: a failure removes the run directory it
// made (the unfinished unpacking of a cached first run too), unless OMBRIX_KEEP_UNPACKED=1 asks
// to keep it, then returns it. A started application keeps its directory, and what a console
// event ends is removed by the event's own cleanup.
const char16_t *clean_up_after_failure(RunState *run);
// OMBRIX_KEEP_UNPACKED=1: the run directory of the default mode stays after the run, however it
// ends (a console event too), and without its record, so that no later run sweeps it.
bool keep_unpacked_requested();
// Takes the request from the environment (the launcher instance, once, at start-up).
void read_keep_request();
