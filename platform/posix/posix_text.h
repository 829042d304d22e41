// Shared pieces of the POSIX layer: the byte/UTF-16 codec, the calling thread's error record and
// the original argument vector.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

// Bytes to UTF-16: well-formed UTF-8 becomes its code points; every other byte b becomes the lone
// surrogate U+DC00 + b, so that native_from_text gives the same bytes back.
std::u16string text_from_native(const char *bytes, size_t count);
std::u16string text_from_native(const char *bytes);
// UTF-16 to bytes, the inverse of text_from_native.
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

// Reads a symbolic link whatever its length; false with the error recorded on failure.
bool read_link_text(int directory, const char *path, std::string *target);

// Ends the process as the signal's default action does, whatever handler or mask this process
// was given.
[[noreturn]] void end_as_signal(int signal_number);

// Once the console thread runs, a normal end on any other thread is carried out by that thread,
// so that a termination request being handled, or arriving meanwhile, is the only ending; this
// then never returns. Returns at once where there is no console thread or on it.
void hand_exit_to_console_thread(int status);
