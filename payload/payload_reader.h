// Reading the payload blob: the header test and one table record at a time, from bytes in memory
// or through the payload source (payload/payload_source.h). Every malformation, and every part
// of the header or the table that cannot be read, ends the process with "Error, couldn't find
// attached data header.".
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/payload_format.h"
#include "payload/payload_source.h"

// Offsets in the blob.
struct PayloadRanges {
  uint64_t table;
  uint64_t table_end;
  uint64_t stream;
  uint64_t stream_size;
};

struct PayloadEntry {
  uint32_t flags;
  uint64_t size;
  const uint8_t *name;  // UTF-16LE units inside the table, not terminated there
  size_t name_length;
  const uint8_t *link_target;  // null unless flags has ENTRY_FLAG_LINK
  size_t link_target_length;
};

// header holds the blob's first PAYLOAD_HEADER_SIZE bytes; length_after_header is the number of
// blob bytes behind them.
void read_payload_header(const uint8_t *header, uint64_t length_after_header,
                         PayloadRanges *ranges);
// Decodes the record at *cursor and moves *cursor past it.
void read_payload_entry(const uint8_t **cursor, const uint8_t *table_end, PayloadEntry *entry);

// Whether the entry's name stays below the directory it is unpacked into; windows_names adds the
// rules of Windows names (a trailing "." or " " that the system drops).
bool entry_name_stays_inside(const PayloadEntry *entry, bool windows_names);

// The header test on the source's blob.
void read_source_header(const PayloadSource *source, PayloadRanges *ranges);

// A record is decoded from at most this many bytes: flags, size, and a name and a link target,
// each scanned for at most MAX_ENTRY_NAME_UNITS units and a terminator.
constexpr size_t MAX_ENTRY_RECORD_SIZE = ENTRY_NAME_OFFSET + 2 * 2 * (MAX_ENTRY_NAME_UNITS + 1);
constexpr size_t TABLE_WINDOW_SIZE = 65536;
static_assert(TABLE_WINDOW_SIZE >= MAX_ENTRY_RECORD_SIZE, "a record fits in the table's window");

// The entry table read front to back through the source: in place, or through a window of the
// file that moves on before the record ahead could reach past it. Either way read_payload_entry
// sees a record that a window ends early as it sees it in the whole table.
struct TableReader {
  const PayloadSource *source;
  uint64_t table_end;
  uint64_t window_offset;  // in the blob, of window[0]
  const uint8_t *window;   // null before the first record
  size_t window_size;
  size_t cursor;  // in the window
  uint8_t buffer[TABLE_WINDOW_SIZE];
};
void begin_table_reading(TableReader *reader, const PayloadSource *source,
                         const PayloadRanges *ranges);
// The next record; its name and link target point into the window, valid until the next one.
void read_next_entry(TableReader *reader, PayloadEntry *entry);
// The same for a thread that must leave the ending of the process to the main thread: false,
// where read_next_entry would end it, when the record cannot be read or is malformed.
bool try_read_next_entry(TableReader *reader, PayloadEntry *entry);
// The blob offset behind the records read so far.
uint64_t table_position(const TableReader *reader);

// Unaligned little-endian reads: table fields lie at arbitrary addresses.
uint64_t read_le64(const uint8_t *bytes);
uint32_t read_le32(const uint8_t *bytes);
char16_t read_le16(const uint8_t *bytes);

// The payload linked into this executable (payload/embedded_payload.cpp).
const uint8_t *embedded_payload();
uint64_t embedded_payload_size();
// The record's flags (payload/embedded_record.h: EMBEDDED_RECORD_FLAG_*).
uint32_t embedded_record_flags();
