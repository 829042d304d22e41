// Reading the payload blob in place: the header test and one table record at a time.
// Every malformation ends the process with "Error, couldn't find attached data header.".
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/payload_format.h"

#define PAYLOAD_HEADER_MESSAGE "Error, couldn't find attached data header."

struct PayloadRanges {
  const uint8_t *table;
  const uint8_t *table_end;
  const uint8_t *stream;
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

// length_after_header is the number of blob bytes behind the header.
void read_payload_header(const uint8_t *blob, uint64_t length_after_header, PayloadRanges *ranges);
// Decodes the record at *cursor and moves *cursor past it.
void read_payload_entry(const uint8_t **cursor, const uint8_t *table_end, PayloadEntry *entry);

// Whether the entry's name stays below the directory it is unpacked into; windows_names adds the
// rules of Windows names (a trailing "." or " " that the system drops).
bool entry_name_stays_inside(const PayloadEntry *entry, bool windows_names);

// Unaligned little-endian reads: table fields lie at arbitrary addresses.
uint64_t read_le64(const uint8_t *bytes);
uint32_t read_le32(const uint8_t *bytes);
char16_t read_le16(const uint8_t *bytes);

// The payload linked into this executable (payload/embedded_payload.cpp).
const uint8_t *embedded_payload();
uint64_t embedded_payload_size();
// The record's flags (payload/embedded_record.h: EMBEDDED_RECORD_FLAG_*).
uint32_t embedded_record_flags();
