// The byte/UTF-16 codec and the error record of the POSIX layer.
#include "platform/posix/posix_text.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/platform.h"

// Each thread starts at 0 and sees only the codes it recorded itself. A successful call doesn't
// reset the value, so it has meaning only right after a failure.
static thread_local uint32_t thread_last_error;
// The loader's message of the latest failed load, shown as the text of LOADER_ERROR_CODE.
static std::mutex loader_message_lock;
// Shared by all threads, unlike the error code, so both the store and the read hold
// loader_message_lock.
static std::string loader_message;

// Length of the well-formed UTF-8 sequence at bytes, 0 if there is none, with its code point.
static size_t decode_sequence(const unsigned char *bytes, size_t count, uint32_t *code_point) {
  // Leads that match no range keep length 0 and are refused: 0x80 to 0xBF only continue a
  // sequence, 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upwards would pass U+10FFFF.
  unsigned lead = bytes[0];
  size_t length = 0;
  uint32_t value = 0;
  uint32_t smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  }
  if (length == 0 || length > count) return 0;
  // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
  for (size_t i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  // Overlong forms and encoded surrogates would not come back as the same bytes.
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code_point = value;
  return length;
}

std::u16string text_from_native(const char *bytes, size_t count) {
  const auto *units = reinterpret_cast<const unsigned char *>(bytes);
  std::u16string text;
  // No input byte yields more than one unit (four bytes give at most a surrogate pair), so count
  // units are enough and the text doesn't reallocate.
  text.reserve(count);
  for (size_t i = 0; i < count;) {
    if (units[i] < 0x80) {
      text.push_back(units[i++]);
      continue;
    }
    uint32_t code_point = 0;
    size_t length = decode_sequence(units + i, count - i, &code_point);
    if (length == 0) {
      // Only this byte is consumed, and decoding resumes at the next one, so a broken sequence
      // can't swallow valid text after it. ASCII was handled above, so the unit lies in U+DC80 to
      // U+DCFF; 0xFF becomes U+DCFF.
      text.push_back(static_cast<char16_t>(0xDC00 + units[i++]));
    } else if (code_point < 0x10000) {
      text.push_back(static_cast<char16_t>(code_point));
      i += length;
    } else {
      // Surrogates carry the offset above 0x10000 in two halves of ten bits: U+1F600 leaves
      // 0xF600, which gives D83D and DE00.
      code_point -= 0x10000;
      text.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
      i += length;
    }
  }
  return text;
}

std::u16string text_from_native(const char *bytes) {
  return text_from_native(bytes, std::strlen(bytes));
}

// Conversion stops at the first zero unit. Looking at text[i + 1] for a surrogate pair stays in
// bounds, because text[i] is not zero and the terminator is at worst the next unit.
std::string native_from_text(const char16_t *text) {
  std::string bytes;
  for (size_t i = 0; text[i] != 0; ++i) {
    uint32_t unit = text[i];
    if (unit < 0x80) {
      bytes.push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
      bytes.push_back(static_cast<char>(0xC0 | (unit >> 6)));
      bytes.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else if (unit >= 0xD800 && unit <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      uint32_t code_point = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // The low half is already used; without this step it would be encoded a second time.
      ++i;
      bytes.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
      bytes.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      bytes.push_back(static_cast<char>(unit - 0xDC00));  // a byte that was not UTF-8
    } else {
      // Other units, lone surrogates included, in the three-byte form: distinct names stay
      // distinct.
      bytes.push_back(static_cast<char>(0xE0 | (unit >> 12)));
      bytes.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
  }
  return bytes;
}

size_t deliver_text(const std::u16string &text, char16_t *output, size_t capacity) {
  size_t length = text.size();
  if (length >= capacity) return length + 1;
  std::memcpy(output, text.data(), length * sizeof(char16_t));
  output[length] = 0;
  return length;
}

void record_error(int code) { thread_last_error = static_cast<uint32_t>(code); }

void record_loader_error(const char *message) {
  {
    std::lock_guard<std::mutex> guard(loader_message_lock);
    // The message is copied, so the caller's pointer isn't needed afterwards. Assigning a null
    // pointer to a std::string is undefined, hence the test.
    loader_message = message != nullptr ? message : "";
  }
  record_error(LOADER_ERROR_CODE);
}

uint32_t last_system_error() { return thread_last_error; }

// Prefers the stored loader message for LOADER_ERROR_CODE and otherwise asks the C library. False
// means that there is no text for the code or that it doesn't fit, in which case the output is
// left untouched.
bool system_error_text(uint32_t code, char16_t *text, size_t capacity) {
  std::u16string message;
  {
    // Held through the conversion as well, since another failed load could replace the string
    // behind c_str().
    std::lock_guard<std::mutex> guard(loader_message_lock);
    if (code == LOADER_ERROR_CODE && !loader_message.empty())
      message = text_from_native(loader_message.c_str());
  }
  if (message.empty()) {
    char buffer[256];
    // This form of strerror_r returns the text's address, which may be a constant string instead
    // of buffer, so only the returned pointer is read.
    const char *found = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    // The C library names unknown numbers "Unknown error N": that is no text of the system's.
    if (found == nullptr || std::strncmp(found, "Unknown error", 13) == 0) return false;
    message = text_from_native(found);
  }
  while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r'))
    message.pop_back();
  // deliver_text returns a value below capacity only when it stored the text with its terminator.
  return deliver_text(message, text, capacity) < capacity;
}

// A target of 300 bytes fills the first buffer of 256, is read again into 512 and is then trimmed
// to 300. On failure target holds leftover buffer content, so callers must test the result first.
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
