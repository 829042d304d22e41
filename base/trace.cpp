#include "base/trace.h"

#include <cstdarg>
#include <cstring>

#include "base/text.h"
#include "platform/platform.h"

bool tracing = false;

namespace {

uint64_t trace_start_us = 0;
const char *trace_role_name = "launcher";

void write_ascii(const char *text) {
  write_standard_stream(StandardStream::error, text, std::strlen(text));
}

void write_number(uint64_t value) {
  char digits[24];
  format_decimal(value, digits);
  write_ascii(digits);
}

// "+12.345 ms": milliseconds with three decimals.
void write_elapsed() {
  uint64_t elapsed = monotonic_microseconds() - trace_start_us;
  write_ascii("+");
  write_number(elapsed / 1000);
  char fraction[5] = {'.', static_cast<char>('0' + elapsed / 100 % 10),
                      static_cast<char>('0' + elapsed / 10 % 10),
                      static_cast<char>('0' + elapsed % 10), 0};
  write_ascii(fraction);
  write_ascii(" ms ");
}

}  // namespace

void start_tracing(const char *role) {
  char16_t value[4];
  size_t length = read_environment_variable(u"OMBRIX_TRACE", value, 4);
  tracing = length == 1 && value[0] == u'1';
  if (!tracing) return;
  trace_start_us = monotonic_microseconds();
  trace_role_name = role;
}

void trace_role(const char *role) { trace_role_name = role; }

void write_trace_step(const char *format, ...) {
  write_ascii("ombrix: ");
  write_elapsed();
  write_ascii(trace_role_name);
  write_ascii(": ");
  va_list arguments;
  va_start(arguments, format);
  const char *plain = format;
  for (const char *at = format; *at != 0;) {
    if (std::strncmp(at, "%s", 2) != 0 && std::strncmp(at, "%ls", 3) != 0 &&
        std::strncmp(at, "%llu", 4) != 0) {
      ++at;
      continue;
    }
    write_standard_stream(StandardStream::error, plain, static_cast<size_t>(at - plain));
    if (at[1] == 's') {
      write_ascii(va_arg(arguments, const char *));
      at += 2;
    } else if (at[1] == 'l' && at[2] == 's') {
      write_standard_stream_text(StandardStream::error, va_arg(arguments, const char16_t *));
      at += 3;
    } else {
      write_number(va_arg(arguments, unsigned long long));
      at += 4;
    }
    plain = at;
  }
  write_ascii(plain);
  va_end(arguments);
  write_ascii("\n");
  flush_standard_stream(StandardStream::error);
}
