# zstd decompression only, built from source for the launcher of both systems: the frame decoder
# in the standard format and nothing else, so that the launcher refuses what the payload format
# does not allow (the legacy pre-standard formats) on Linux as it does on Windows. The system's
# libzstd decodes those, and stays the packer's compressor.
# Defines the object library `ombrix_zstd_objects` and the static library target `ombrix_zstd`
# made of them (archive libombrix_zstd.a); linking it gives zstd.h on the include path. The source
# is Debian's libzstd, unpacked by scripts/setup.sh.
#
# Inputs (all optional):
#   ZSTD_SOURCE_DIR    unpacked zstd source (default <root>/build/third_party/zstd, where <root>
#                      is OMBRIX_SOURCE_ROOT if set, else CMAKE_SOURCE_DIR)
#   OMBRIX_OUTPUT_DIR  if set and the target is Windows, the archive goes to
#                      ${OMBRIX_OUTPUT_DIR}/lib/ombrix/windows (the Linux launcher archive carries
#                      the decoder's objects itself)
include_guard(GLOBAL)

if(DEFINED OMBRIX_SOURCE_ROOT)
  set(_ombrix_zstd_root "${OMBRIX_SOURCE_ROOT}")
else()
  set(_ombrix_zstd_root "${CMAKE_SOURCE_DIR}")
endif()
set(ZSTD_SOURCE_DIR "${_ombrix_zstd_root}/build/third_party/zstd"
    CACHE PATH "Unpacked zstd source tree for the launcher's decoder")

if(NOT EXISTS "${ZSTD_SOURCE_DIR}/lib/zstd.h" OR
   NOT EXISTS "${ZSTD_SOURCE_DIR}/lib/decompress/zstd_decompress.c")
  message(FATAL_ERROR
    "zstd source not found in ${ZSTD_SOURCE_DIR} (lib/zstd.h, lib/decompress/).\n"
    "Run scripts/setup.sh to fetch it, or set ZSTD_SOURCE_DIR.")
endif()

get_property(_ombrix_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
if(NOT "C" IN_LIST _ombrix_languages)
  enable_language(C)
endif()

# Only the frame decoder: no compressor, dictionary builder or legacy formats.
file(GLOB _ombrix_zstd_sources
     "${ZSTD_SOURCE_DIR}/lib/common/*.c"
     "${ZSTD_SOURCE_DIR}/lib/decompress/*.c")
set(_ombrix_zstd_definitions ZSTD_LEGACY_SUPPORT=0 DEBUGLEVEL=0)
if(WIN32)
  # the x86-64 Huffman loop is ELF-flavoured assembly that mingw cannot assemble
  list(APPEND _ombrix_zstd_definitions ZSTD_DISABLE_ASM)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND
       EXISTS "${ZSTD_SOURCE_DIR}/lib/decompress/huf_decompress_amd64.S")
  enable_language(ASM)
  list(APPEND _ombrix_zstd_sources "${ZSTD_SOURCE_DIR}/lib/decompress/huf_decompress_amd64.S")
else()
  list(APPEND _ombrix_zstd_definitions ZSTD_DISABLE_ASM)
endif()

add_library(ombrix_zstd_objects OBJECT ${_ombrix_zstd_sources})
set_target_properties(ombrix_zstd_objects PROPERTIES
  C_STANDARD 99
  C_EXTENSIONS ON)
target_compile_definitions(ombrix_zstd_objects PRIVATE ${_ombrix_zstd_definitions})
# ZSTD_MULTITHREAD stays undefined: one frame is decoded on the calling thread.
# -O2 whatever the build type: a fast, stable decoder even in debug builds of the launcher.
target_compile_options(ombrix_zstd_objects PRIVATE -O2 -w)

add_library(ombrix_zstd STATIC $<TARGET_OBJECTS:ombrix_zstd_objects>)
set_target_properties(ombrix_zstd PROPERTIES OUTPUT_NAME ombrix_zstd)
target_include_directories(ombrix_zstd SYSTEM INTERFACE "${ZSTD_SOURCE_DIR}/lib")

if(DEFINED OMBRIX_OUTPUT_DIR AND WIN32)
  set_target_properties(ombrix_zstd PROPERTIES
    ARCHIVE_OUTPUT_DIRECTORY "${OMBRIX_OUTPUT_DIR}/lib/ombrix/windows")
endif()
unset(_ombrix_zstd_sources)
unset(_ombrix_zstd_definitions)
