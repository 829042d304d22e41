// The shared pieces of the POSIX layer: native text and links.
#include "platform/posix/posix_layer.h"

#include <unistd.h>

#include <cstring>

#include "platform/utf8.h"

std::u16string text_from_native(const char *bytes, size_t count) {
  return text_from_bytes(bytes, count);
}

std::u16string text_from_native(const char *bytes) {
  return text_from_bytes(bytes, std::strlen(bytes));
}

std::string native_from_text(const char16_t *text) {
  return bytes_from_text(text, std::char_traits<char16_t>::length(text));
}

// The two results can't be confused: text of 3 units returns 3 with a capacity of 4, but 4 with a
// capacity of 3, so a result below capacity means it was stored.
size_t deliver_text(const std::u16string &text, char16_t *output, size_t capacity) {
  size_t length = text.size();
  if (length >= capacity) return length + 1;
  std::memcpy(output, text.data(), length * sizeof(char16_t));
  output[length] = 0;
  return length;
}

// readlinkat neither terminates its output nor reports truncation, so the buffer doubles from 256
// bytes until the result leaves room. A result that still fills 1 MiB ends the search with
// ENAMETOOLONG.
bool read_link_text(int directory, const char *path, std::string *target) {
  for (size_t size = 256;; size *= 2) {
    target->resize(size);
    ssize_t length = readlinkat(directory, path, &(*target)[0], size);
    if (length < 0) {
      record_error(errno);
      return false;
    }
    // A result that fills the buffer may have been cut short.
    if (static_cast<size_t>(length) < size) {
      target->resize(static_cast<size_t>(length));
      return true;
    }
    if (size >= (1u << 20)) {
      record_error(ENAMETOOLONG);
      return false;
    }
  }
}
