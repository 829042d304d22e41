// What the parts of the POSIX layer share: the native text of paths and arguments, the calling
// thread's error record, links, and the ending of the process by a signal.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

// Native bytes to the seam's UTF-16 and back, through the one codec (platform/utf8.h): bytes that
// are not UTF-8 travel as lone surrogates U+DC80..U+DCFF and come back unchanged.
std::u16string text_from_native(const char *bytes, size_t count);
std::u16string text_from_native(const char *bytes);
std::string native_from_text(const char16_t *text);

// Stores text and its terminator when they fit in capacity units and returns the length; else
// returns the size needed with the terminator and leaves output as it was.
size_t deliver_text(const std::u16string &text, char16_t *output, size_t capacity);

// Records an error number as the calling thread's last system error.
void record_error(int code);
// The code that a failed library load reports; its text is the loader's own message.
constexpr int LOADER_ERROR_CODE = ELIBACC;
void record_loader_error(const char *message);

// The bytes of an argument: the original argv element when text is the converted form of one
// (no second conversion), else text converted.
std::string argument_bytes(const char16_t *text);

struct PlatformProcess;
// Signals a child that this process started, only while it is unreaped: its process id cannot
// have been given to another process yet.
void signal_child(PlatformProcess *process, int signal_number);

struct timespec;
// A time as a FILETIME: 100-nanosecond steps since 1601 (identity.cpp).
uint64_t filetime_from_timespec(const struct timespec &time);

struct stat;
// A real directory of this user's own with no access for group or others: the only kind that
// receives unpacked files or is removed as a run's leftover.
bool is_private_status(const struct stat &status);

// Deletes the run directory's record if the process still holds it (files.cpp): exit_process.
void give_up_run_record_at_exit();

// Marks the claimed run directory in use, through a descriptor of it (marks.cpp).
void mark_claimed_run_directory(int run_directory);

// Reads a symbolic link whatever its length; false with the error recorded on failure.
bool read_link_text(int directory, const char *path, std::string *target);

// Ends the process as the signal's default action does, whatever handler or mask this process
// was given.
[[noreturn]] void end_as_signal(int signal_number);

// Once the console thread runs, a normal end on any other thread is carried out by that thread,
// so that a termination request being handled, or arriving meanwhile, is the only ending; this
// then never returns. Returns at once where there is no console thread or on it.
void hand_exit_to_console_thread(int status);
