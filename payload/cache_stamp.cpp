// The cache stamp beside the payload, read in one way by the launcher and by ombrix-pack's inspection.
#include "payload/cache_stamp.h"

#include "base/messages.h"
#include "base/report.h"
#include "payload/payload_reader.h"

void read_cache_stamp(const uint8_t *stamp, bool windows_names, CacheStamp *result) {
  *result = {};
  uint8_t mode = stamp[CACHE_STAMP_MODE_OFFSET];
  if (mode == CACHE_MODE_TEMPORARY) return;
  if (mode != CACHE_MODE_CACHED) report_error(PAYLOAD_HEADER_MESSAGE);
  result->cached = true;
  size_t length = 0;
  for (; length + 1 < CACHE_NAME_CAPACITY; ++length) {
    char16_t unit = read_le16(stamp + CACHE_STAMP_NAME_OFFSET + 2 * length);
    if (unit == 0) break;
    // The name is one component of a path on every system (":" is one only outside Windows).
    if (unit < 0x20 || unit == u'/' || unit == u'\\' || (unit == u':' && windows_names))
      report_error(PAYLOAD_HEADER_MESSAGE);
    result->directory_name[length] = unit;
  }
  if (length == 0) report_error(PAYLOAD_HEADER_MESSAGE);
  result->name_length = length;
  result->directory_name[length++] = u'-';
  static const char HEX[] = "0123456789abcdef";
  for (size_t i = 0; i < CACHE_KEY_BYTES; ++i) {
    uint8_t byte = stamp[CACHE_STAMP_DIGEST_OFFSET + i];
    result->directory_name[length++] = static_cast<char16_t>(HEX[byte >> 4]);
    result->directory_name[length++] = static_cast<char16_t>(HEX[byte & 15]);
  }
  result->directory_name[length] = 0;
}
