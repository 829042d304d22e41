#include "base/report.h"

#include <cstring>

#include "base/messages.h"
#include "base/shared_state.h"
#include "base/text.h"
#include "platform/platform.h"

namespace {

// A copy of the message as the streams get it, for the dialog. Paths and system texts are
// bounded, so every message fits; one that did not would be shown cut, never end the report.
constexpr size_t MESSAGE_COPY_CAPACITY = 2 * PATH_CAPACITY;

struct Message {
  char16_t copy[MESSAGE_COPY_CAPACITY];
  size_t length;
};

void keep_unit(Message *message, char16_t unit) {
  if (message->length + 1 < MESSAGE_COPY_CAPACITY) message->copy[message->length++] = unit;
  message->copy[message->length] = 0;
}

void write_bytes(Message *message, StandardStream stream, const char *bytes, size_t count) {
  write_standard_stream(stream, bytes, count);
  for (size_t i = 0; i < count; ++i) keep_unit(message, static_cast<unsigned char>(bytes[i]));
}

void write_ascii(Message *message, StandardStream stream, const char *text) {
  write_bytes(message, stream, text, std::strlen(text));
}

void write_text(Message *message, StandardStream stream, const char16_t *text) {
  write_standard_stream_text(stream, text);
  for (const char16_t *unit = text; *unit != 0; ++unit) keep_unit(message, *unit);
}

// Only a GUI program that has neither a console nor a standard stream leading anywhere shows the
// message in a box: there it would reach no one else. Anywhere else the run may be unattended
// (a script, a service, a test), and a box would hold it up until someone clicked.
bool error_dialog_wanted(const MessageAudience &audience) {
  return audience.gui_program && !audience.console && !audience.output_stream &&
         !audience.error_stream;
}

// A failure can end the process from any layer, which has no run to pass: the launcher names it
// here once.
RunState *failing_run = nullptr;

void (*failure_stopper)(void *context) = nullptr;
void *failure_stopper_context = nullptr;

// The run's directory goes before the process ends, and before a dialog that may wait long for
// the user; kept on request, it is named in the message.
[[noreturn]] void end_after_message(Message *message, StandardStream stream) {
  if (failure_stopper != nullptr) {
    void (*stop)(void *context) = failure_stopper;
    failure_stopper = nullptr;
    stop(failure_stopper_context);
  }
  const char16_t *kept = failing_run != nullptr && failing_run->failure_cleanup != nullptr
                             ? failing_run->failure_cleanup(failing_run)
                             : nullptr;
  if (kept != nullptr) {
    write_ascii(message, stream, KEPT_NOTE_START);
    write_text(message, stream, kept);
    write_ascii(message, stream, KEPT_NOTE_END);
  }
  while (message->length > 0 && (message->copy[message->length - 1] == u'\n'))
    message->copy[--message->length] = 0;
  if (error_dialog_wanted(message_audience())) show_error_dialog(message->copy);
  exit_process(2);
}

}  // namespace

void install_failure_cleanup(RunState *run) { failing_run = run; }

void set_failure_stopper(void (*stop)(void *context), void *context) {
  failure_stopper = stop;
  failure_stopper_context = context;
}

void report_error(const char *message_text) {
  // The progress display goes first: the message must not land on its line or behind its window.
  progress_end();
  Message message = {{0}, 0};
  write_ascii(&message, StandardStream::output, message_text);
  write_ascii(&message, StandardStream::output, "\n");
  end_after_message(&message, StandardStream::output);
}

namespace {

// "([Error code] system text)": the system's text without its trailing line ends.
void write_system_error(Message *message, StandardStream stream, uint32_t code) {
  char16_t text[2048];
  bool known = system_error_text(code, text, sizeof text / sizeof text[0]);
  size_t length = known ? text_length(text) : 0;
  while (length > 0 && (text[length - 1] == u'\r' || text[length - 1] == u'\n')) text[--length] = 0;
  char digits[24];
  format_decimal(code, digits);
  write_ascii(message, stream, "([Error ");
  write_ascii(message, stream, digits);
  write_ascii(message, stream, "] ");
  if (known)
    write_text(message, stream, text);
  else
    write_ascii(message, stream, "<unknown>");
  write_ascii(message, stream, ")");
}

}  // namespace

void report_system_error(const char *message_text, uint32_t code) {
  report_system_error_with_note(message_text, code, nullptr);
}

void report_system_error_with_note(const char *message_text, uint32_t code, const char16_t *note) {
  progress_end();
  Message message = {{0}, 0};
  write_ascii(&message, StandardStream::error, message_text);
  write_ascii(&message, StandardStream::error, " ");
  write_system_error(&message, StandardStream::error, code);
  write_ascii(&message, StandardStream::error, "\n");
  if (note != nullptr) {
    write_text(&message, StandardStream::error, note);
    write_ascii(&message, StandardStream::error, "\n");
  }
  end_after_message(&message, StandardStream::error);
}

// A warning is no message box: the run goes on, and one who can read the streams reads it.
void warn_ascii(const char *text) {
  write_standard_stream(StandardStream::error, text, std::strlen(text));
}

void warn_text(const char16_t *text) { write_standard_stream_text(StandardStream::error, text); }

void warn_system_error(uint32_t code) {
  Message ignored = {{0}, 0};
  write_system_error(&ignored, StandardStream::error, code);
}

void report_path_error(const char *format, const char16_t *path) {
  progress_end();
  // The format has one "%ls", filled with the path.
  Message message = {{0}, 0};
  const char *placeholder = std::strstr(format, "%ls");
  if (placeholder == nullptr) {
    write_ascii(&message, StandardStream::error, format);
  } else {
    write_bytes(&message, StandardStream::error, format, static_cast<size_t>(placeholder - format));
    write_text(&message, StandardStream::error, path);
    write_ascii(&message, StandardStream::error, placeholder + 3);
  }
  end_after_message(&message, StandardStream::error);
}
