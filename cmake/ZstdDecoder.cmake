# zstd decompression only, built from source for targets without a system libzstd (Windows).
# Defines the static library target `ombrix_zstd` (archive libombrix_zstd.a); linking it gives
# zstd.h on the include path. The source is Debian's libzstd, unpacked by scripts/setup.sh.
#
# Inputs (all optional):
#   ZSTD_SOURCE_DIR    unpacked zstd source (default <root>/build/third_party/zstd, where <root>
#                      is OMBRIX_SOURCE_ROOT if set, else CMAKE_SOURCE_DIR)
#   OMBRIX_OUTPUT_DIR  if set, the archive goes to ${OMBRIX_OUTPUT_DIR}/lib/ombrix/windows
include_guard(GLOBAL)

if(DEFINED OMBRIX_SOURCE_ROOT)
  set(_ombrix_zstd_root "${OMBRIX_SOURCE_ROOT}")
else()
  set(_ombrix_zstd_root "${CMAKE_SOURCE_DIR}")
endif()
set(ZSTD_SOURCE_DIR "${_ombrix_zstd_root}/build/third_party/zstd"
    CACHE PATH "Unpacked zstd source tree for the Windows decoder")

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

add_library(ombrix_zstd STATIC ${_ombrix_zstd_sources})
set_target_properties(ombrix_zstd PROPERTIES
  OUTPUT_NAME ombrix_zstd
  C_STANDARD 99
  C_EXTENSIONS ON)
target_compile_definitions(ombrix_zstd PRIVATE
  # the x86-64 Huffman loop is ELF-flavoured assembly that mingw cannot assemble
  ZSTD_DISABLE_ASM
  ZSTD_LEGACY_SUPPORT=0
  DEBUGLEVEL=0)
# ZSTD_MULTITHREAD stays undefined: one frame is decoded on the calling thread.
# -O2 whatever the build type: a fast, stable decoder even in debug builds of the launcher.
target_compile_options(ombrix_zstd PRIVATE -O2 -w)
target_include_directories(ombrix_zstd SYSTEM INTERFACE "${ZSTD_SOURCE_DIR}/lib")

if(DEFINED OMBRIX_OUTPUT_DIR)
  set_target_properties(ombrix_zstd PROPERTIES
    ARCHIVE_OUTPUT_DIRECTORY "${OMBRIX_OUTPUT_DIR}/lib/ombrix/windows")
endif()
