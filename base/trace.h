// OMBRIX_TRACE=1: each step of the run as one line on standard error, with the time since the
// process started tracing ("ombrix: +12.345 ms launcher: unpacking begins"). Off, a step costs
// the test of one flag.
#pragma once

#include <cstdint>

extern bool tracing;

// Reads the variable once, at start-up, and takes the clock's starting point; role names the
// process in each line ("launcher", "hosting").
void start_tracing(const char *role);
// A later name for this process's lines (a warm start hosts in the launcher's process).
void trace_role(const char *role);

// The step's format knows "%s" (ASCII text), "%ls" (a path) and "%llu" (an unsigned 64-bit
// number); every other character is written as it is.
void write_trace_step(const char *format, ...);
#define trace_step(...)                                                                            \
  do {                                                                                             \
    if (tracing) write_trace_step(__VA_ARGS__);                                                    \
  } while (false)
