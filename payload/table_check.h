// The entry table's integrity check: the launcher compares the digest that the packer stored
// beside the payload (payload/payload_format.h) before anything is written.
#pragma once

#include <cstdint>

#include "payload/payload_format.h"
#include "payload/payload_source.h"

// Ends the process with "Error, couldn't find attached data header." unless the blob's header
// announces a table that lies inside the blob, the header and the table can be read, and the
// table's digest equals the expected one.
void check_payload_table(const PayloadSource *source, const uint8_t *expected_digest);

// The digest that the packer linked in beside the payload (payload/embedded_payload.cpp).
const uint8_t *embedded_payload_table_digest();
