#include "payload/payload_reader.h"

#include "base/messages.h"
#include "base/report.h"

uint64_t read_le64(const uint8_t *bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

uint32_t read_le32(const uint8_t *bytes) {
  // Widened before shifting: a top byte of 0x80 or more, shifted by 24 as int, would reach the
  // sign bit.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

char16_t read_le16(const uint8_t *bytes) { return static_cast<char16_t>(bytes[0] | bytes[1] << 8); }

void read_payload_header(const uint8_t *header, uint64_t length_after_header,
                         PayloadRanges *ranges) {
  uint64_t table_size = read_le64(header + HEADER_TABLE_SIZE_OFFSET);
  uint64_t stream_size = read_le64(header + HEADER_STREAM_SIZE_OFFSET);
  if (table_size > length_after_header) report_error(PAYLOAD_HEADER_MESSAGE);
  if (stream_size > length_after_header - table_size) report_error(PAYLOAD_HEADER_MESSAGE);
  ranges->table = PAYLOAD_HEADER_SIZE;
  ranges->table_end = ranges->table + table_size;
  ranges->stream = ranges->table_end;
  ranges->stream_size = stream_size;
}

void read_source_header(const PayloadSource *source, PayloadRanges *ranges) {
  uint8_t buffer[PAYLOAD_HEADER_SIZE];
  const uint8_t *header = payload_bytes(source, 0, PAYLOAD_HEADER_SIZE, buffer);
  if (header == nullptr) report_error(PAYLOAD_HEADER_MESSAGE);
  read_payload_header(header, source->size - PAYLOAD_HEADER_SIZE, ranges);
}

// Scans a terminated UTF-16LE string that must lie wholly inside the table, neither empty nor
// longer than a name may be; returns its length, or 0 when it is not such a string.
static size_t scan_table_string(const uint8_t *start, const uint8_t *table_end) {
  size_t available = static_cast<size_t>(table_end - start);
  for (size_t i = 0; i <= MAX_ENTRY_NAME_UNITS && available >= 2 * (i + 1); ++i)
    if (read_le16(start + 2 * i) == 0) return i;
  return 0;
}

// The record at *cursor, or false for a malformed one.
static bool decode_payload_entry(const uint8_t **cursor, const uint8_t *table_end,
                                 PayloadEntry *entry) {
  const uint8_t *record = *cursor;
  if (table_end - record < static_cast<ptrdiff_t>(ENTRY_NAME_OFFSET)) return false;
  entry->flags = read_le32(record + ENTRY_FLAGS_OFFSET);
  if ((entry->flags & ~ENTRY_FLAGS_KNOWN) != 0) return false;
  entry->size = read_le64(record + ENTRY_SIZE_OFFSET);
  entry->name = record + ENTRY_NAME_OFFSET;
  entry->name_length = scan_table_string(entry->name, table_end);
  if (entry->name_length == 0) return false;
  const uint8_t *next = entry->name + 2 * (entry->name_length + 1);
  entry->link_target = nullptr;
  entry->link_target_length = 0;
  if (entry->flags & ENTRY_FLAG_LINK) {
    entry->link_target = next;
    entry->link_target_length = scan_table_string(next, table_end);
    if (entry->link_target_length == 0) return false;
    next += 2 * (entry->link_target_length + 1);
  }
  *cursor = next;
  return true;
}

void read_payload_entry(const uint8_t **cursor, const uint8_t *table_end, PayloadEntry *entry) {
  if (!decode_payload_entry(cursor, table_end, entry)) report_error(PAYLOAD_HEADER_MESSAGE);
}

// Each component between the stored "\" separators is a plain name, never empty, "." or "..". A
// "/" would be a second separator that these checks do not see (the systems take it as one). On
// Windows a ":" makes a drive designator or a stream of another file (elsewhere it is an ordinary
// character), and a trailing "." or " " of a component is dropped, which could turn a
// harmless-looking "..." back into "..".
static bool is_plain_component(const uint8_t *units, size_t length, bool windows_names) {
  if (length == 0) return false;
  bool only_dots = true;
  for (size_t i = 0; i < length; ++i) only_dots = only_dots && read_le16(units + 2 * i) == u'.';
  if (only_dots && length <= 2) return false;
  if (!windows_names) return true;
  char16_t last = read_le16(units + 2 * (length - 1));
  return last != u'.' && last != u' ';
}

bool entry_name_stays_inside(const PayloadEntry *entry, bool windows_names) {
  size_t component_start = 0;
  for (size_t i = 0; i <= entry->name_length; ++i) {
    char16_t unit = i < entry->name_length ? read_le16(entry->name + 2 * i) : u'\\';
    if (unit == u'/' || (unit == u':' && windows_names)) return false;
    if (unit != u'\\') continue;
    if (!is_plain_component(entry->name + 2 * component_start, i - component_start, windows_names))
      return false;
    component_start = i + 1;
  }
  return true;
}

void begin_table_reading(TableReader *reader, const PayloadSource *source,
                         const PayloadRanges *ranges) {
  reader->source = source;
  reader->table_end = ranges->table_end;
  reader->window_offset = ranges->table;
  reader->window = nullptr;
  reader->window_size = 0;
  reader->cursor = 0;
}

// The window moved to the cursor: the rest of the table in place, else as much of it as the
// buffer holds. False when it cannot be read.
static bool move_window(TableReader *reader) {
  uint64_t position = table_position(reader);
  uint64_t left = reader->table_end - position;
  size_t count = reads_in_place(reader->source) || left < TABLE_WINDOW_SIZE
                     ? static_cast<size_t>(left)
                     : TABLE_WINDOW_SIZE;
  const uint8_t *bytes = payload_bytes(reader->source, position, count, reader->buffer);
  if (bytes == nullptr) return false;
  reader->window = bytes;
  reader->window_offset = position;
  reader->window_size = count;
  reader->cursor = 0;
  return true;
}

bool try_read_next_entry(TableReader *reader, PayloadEntry *entry) {
  bool short_ahead = reader->window_size - reader->cursor < MAX_ENTRY_RECORD_SIZE;
  bool more_behind = reader->window_offset + reader->window_size < reader->table_end;
  if ((reader->window == nullptr || (short_ahead && more_behind)) && !move_window(reader))
    return false;
  const uint8_t *cursor = reader->window + reader->cursor;
  if (!decode_payload_entry(&cursor, reader->window + reader->window_size, entry)) return false;
  reader->cursor = static_cast<size_t>(cursor - reader->window);
  return true;
}

void read_next_entry(TableReader *reader, PayloadEntry *entry) {
  if (!try_read_next_entry(reader, entry)) report_error(PAYLOAD_HEADER_MESSAGE);
}

uint64_t table_position(const TableReader *reader) {
  return reader->window_offset + reader->cursor;
}
