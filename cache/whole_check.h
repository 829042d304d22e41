// The check that a published cache directory holds every file of the payload's table with its
// size, made before a warm start hosts the application from it. It only reads: nothing is
// created, written or removed. With two processors the table's directories are shared out
// between two threads, and the second also checks the table's digest, which must hold before
// anything is unpacked; each check is then about half as long as on one thread.
#pragma once

#include <cstdint>

enum class WholeCheck {
  whole,          // every file in place with its size, and the table's digest matches
  damaged,        // something is missing or of another size; the digest matches
  table_refused,  // the table's digest does not match (the directory is not looked at further)
};

// directory: the published directory (absolute). blob, blob_size: the payload; table_digest: the
// digest that the packer stored beside it. Ends the process with "Error, couldn't find attached
// data header." when the blob's header or a table record is malformed.
WholeCheck check_whole_directory(const char16_t *directory, const uint8_t *blob, uint64_t blob_size,
                                 const uint8_t *table_digest);

// The digest alone: false when the header announces a table that does not lie inside the blob
// or when its digest differs (check_payload_table without ending the process).
bool table_digest_matches(const uint8_t *blob, uint64_t blob_size, const uint8_t *table_digest);
