// The payload blob that the packer links into the executable's read-only data.
#include <cstdint>

#include "payload/payload_reader.h"

extern "C" const unsigned char ombrix_payload[];
extern "C" const uint64_t ombrix_payload_size;

const uint8_t *embedded_payload() { return ombrix_payload; }
uint64_t embedded_payload_size() { return ombrix_payload_size; }
