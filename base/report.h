// The launcher's ways of failing: one line on a standard stream, then the end of the process.
// A GUI program whose messages would reach no one (no console, no standard stream) shows the
// line in a message box as well.
// Before the end, what the run unpacked so far is removed (the failure_cleanup of the run that
// install_failure_cleanup names, base/shared_state.h), unless OMBRIX_KEEP_UNPACKED=1 keeps it:
// then a second line names the directory.
#pragma once

#include <cstdint>

struct RunState;

// The run whose failure_cleanup every failure from now on calls before the process ends (the
// launcher instance's, once, before the walk; main thread only); null for none.
void install_failure_cleanup(RunState *run);

// The threads that write the unpacked tree beside the main thread: every failure from now on
// first ends them (stop(context), which returns once they have finished what they were handed),
// so that nothing is written while the run's cleanup removes the tree or the process ends. Set
// and cleared by the main thread, the only one that reports while they run; null for none.
void set_failure_stopper(void (*stop)(void *context), void *context);

// The message and a newline on standard output; exit status 2.
[[noreturn]] void report_error(const char *message);
// "message ([Error code] system text)" on standard error; exit status 2.
[[noreturn]] void report_system_error(const char *message, uint32_t code);
// The same, then note (unless null) as one more line on the same stream: what else is known of
// the failure.
[[noreturn]] void report_system_error_with_note(const char *message, uint32_t code,
                                                const char16_t *note);
// A format with one "%ls", filled with path, on standard error; exit status 2.
[[noreturn]] void report_path_error(const char *format, const char16_t *path);

// Pieces of one warning line on standard error, for a failure that the run goes on from.
void warn_ascii(const char *text);
void warn_text(const char16_t *text);
// "([Error code] system text)", as report_system_error shows it.
void warn_system_error(uint32_t code);
