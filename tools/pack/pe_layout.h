// Where the fields of a PE file lie, for the DLL reader (pe.cpp) and the executable writer
// (pe_writer.cpp): offsets from the start of the header each belongs to.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pack::pe {

// The MS-DOS header: its magic "MZ" and where it says the PE signature lies.
constexpr uint16_t DOS_MAGIC = 0x5A4D;
constexpr size_t DOS_HEADER_BYTES = 0x40;
constexpr size_t DOS_PE_OFFSET = 0x3C;
constexpr uint32_t PE_SIGNATURE = 0x00004550;  // "PE\0\0"
constexpr size_t PE_SIGNATURE_BYTES = 4;

// The COFF file header behind the signature.
constexpr size_t COFF_MACHINE = 0, COFF_SECTION_COUNT = 2, COFF_TIME_STAMP = 4,
                 COFF_SYMBOL_TABLE = 8, COFF_OPTIONAL_SIZE = 16, COFF_CHARACTERISTICS = 18;
constexpr size_t COFF_HEADER_BYTES = 20;
constexpr uint16_t MACHINE_I386 = 0x14c, MACHINE_AMD64 = 0x8664, MACHINE_ARM64 = 0xaa64;
constexpr uint16_t FILE_DLL = 0x2000;

// The optional header of a PE32+ file.
constexpr uint16_t PE32_MAGIC = 0x10b, PE32_PLUS_MAGIC = 0x20b;
constexpr size_t OPT_MAGIC = 0, OPT_INITIALIZED_DATA_SIZE = 8, OPT_SECTION_ALIGNMENT = 32,
                 OPT_FILE_ALIGNMENT = 36, OPT_IMAGE_SIZE = 56, OPT_HEADERS_SIZE = 60,
                 OPT_CHECKSUM = 64, OPT_SUBSYSTEM = 68, OPT_DIRECTORY_COUNT = 108,
                 OPT_DIRECTORIES = 112;
// The sixteen data directories make the optional header 240 bytes long.
constexpr size_t OPT_FULL_BYTES = 240;
constexpr uint16_t SUBSYSTEM_GUI = 2, SUBSYSTEM_CONSOLE = 3;

// A data directory: the table's address and size.
constexpr size_t DIRECTORY_BYTES = 8, DIRECTORY_SIZE = 4;
constexpr uint32_t DIRECTORY_EXPORT = 0, DIRECTORY_IMPORT = 1, DIRECTORY_RESOURCE = 2,
                   DIRECTORY_SECURITY = 4, DIRECTORY_COUNT = 16;

// A section header of the section table behind the optional header.
constexpr size_t SECTION_NAME_BYTES = 8, SECTION_VIRTUAL_SIZE = 8, SECTION_VIRTUAL_ADDRESS = 12,
                 SECTION_RAW_SIZE = 16, SECTION_RAW_OFFSET = 20, SECTION_CHARACTERISTICS = 36;
constexpr size_t SECTION_HEADER_BYTES = 40;
constexpr uint32_t SCN_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t SCN_MEM_DISCARDABLE = 0x02000000;
constexpr uint32_t SCN_MEM_READ = 0x40000000;

}  // namespace pack::pe
