// The launcher image's embedded record: the magic and an empty payload, alone in the section that
// the packer fills. Written in assembly so that no compiler option (a sanitizer's padding around
// globals, a constant folded from a known initializer) changes its size or its bytes. An
// executable linked with its payload defines ombrix_embedded_record itself, and this object is
// then never taken from the launcher archive.
#include "payload/embedded_record.h"

#define OMBRIX_TEXT(x) #x
#define OMBRIX_STRING(x) OMBRIX_TEXT(x)

#if defined(_WIN32)
#define OMBRIX_RECORD_SECTION ".section " EMBEDDED_SECTION_NAME ",\"dr\"\n"
#define OMBRIX_RECORD_TYPE ""
#define OMBRIX_RECORD_SIZE ""
#else
#define OMBRIX_RECORD_SECTION ".section " EMBEDDED_SECTION_NAME ",\"a\",@progbits\n"
#define OMBRIX_RECORD_TYPE ".type ombrix_embedded_record, @object\n"
#define OMBRIX_RECORD_SIZE ".size ombrix_embedded_record, " OMBRIX_STRING(OMBRIX_RECORD_BYTES) "\n"
#endif

// EMBEDDED_RECORD_BLOB_OFFSET and EMBEDDED_RECORD_ALIGNMENT, as the assembler reads them.
#define OMBRIX_RECORD_BYTES 256
#define OMBRIX_RECORD_ALIGN 16
static_assert(OMBRIX_RECORD_BYTES == EMBEDDED_RECORD_BLOB_OFFSET, "record header size");
static_assert(OMBRIX_RECORD_ALIGN == EMBEDDED_RECORD_ALIGNMENT, "record alignment");

// clang-format off
__asm__(OMBRIX_RECORD_SECTION
        ".globl ombrix_embedded_record\n"
        ".balign " OMBRIX_STRING(OMBRIX_RECORD_ALIGN) "\n"
        OMBRIX_RECORD_TYPE
        "ombrix_embedded_record:\n"
        ".ascii \"OMBRIXR1\"\n"
        ".zero " OMBRIX_STRING(OMBRIX_RECORD_BYTES) " - 8\n"
        OMBRIX_RECORD_SIZE
        ".text\n");
// clang-format on
