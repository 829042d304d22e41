#include "base/report.h"

#include <cstring>

#include "base/text.h"
#include "platform/platform.h"

static void write_ascii(StandardStream stream, const char *text) {
  write_standard_stream(stream, text, std::strlen(text));
}

void report_error(const char *message) {
  write_ascii(StandardStream::output, message);
  write_ascii(StandardStream::output, "\n");
  exit_process(2);
}

void report_system_error(const char *message, uint32_t code) {
  char16_t text[2048];
  bool known = system_error_text(code, text, sizeof text / sizeof text[0]);
  size_t length = known ? text_length(text) : 0;
  while (length > 0 && (text[length - 1] == u'\r' || text[length - 1] == u'\n')) text[--length] = 0;
  char digits[24];
  format_decimal(code, digits);
  write_ascii(StandardStream::error, message);
  write_ascii(StandardStream::error, " ([Error ");
  write_ascii(StandardStream::error, digits);
  write_ascii(StandardStream::error, "] ");
  if (known)
    write_standard_stream_text(StandardStream::error, text);
  else
    write_ascii(StandardStream::error, "<unknown>");
  write_ascii(StandardStream::error, ")\n");
  exit_process(2);
}

// A format with one "%ls" filled with text, on standard error.
static void write_path_message(const char *format, const char16_t *text) {
  const char *placeholder = std::strstr(format, "%ls");
  if (placeholder == nullptr) {
    write_ascii(StandardStream::error, format);
    return;
  }
  write_standard_stream(StandardStream::error, format, static_cast<size_t>(placeholder - format));
  write_standard_stream_text(StandardStream::error, text);
  write_ascii(StandardStream::error, placeholder + 3);
}

void report_path_error(const char *format, const char16_t *path) {
  write_path_message(format, path);
  exit_process(2);
}
