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

# The x86-64 Huffman loops in assembly (with the decoder's run-time BMI2 dispatch, as in C) go
# into both systems' decoders. The assembly follows the System V calling convention and zstd
# enables it for Linux and macOS only; for Windows a copy of the decoder's sources is made in the
# build tree in which the assembly is enabled for mingw-w64, declared sysv_abi and called through
# small wrappers of the Windows convention, the form its function pointers have. Where the
# source does not read as expected, the Windows decoder keeps the C loops.
set(_ombrix_zstd_lib "${ZSTD_SOURCE_DIR}/lib")
set(_ombrix_zstd_asm OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND
   EXISTS "${ZSTD_SOURCE_DIR}/lib/decompress/huf_decompress_amd64.S")
  set(_ombrix_zstd_asm ON)
endif()

# Replaces `from` by `to` in text (a variable's name) once or more; clears ok when it is missing.
macro(_ombrix_zstd_patch text from to)
  string(FIND "${${text}}" "${from}" _ombrix_found)
  if(_ombrix_found EQUAL -1)
    set(_ombrix_patched OFF)
  else()
    string(REPLACE "${from}" "${to}" ${text} "${${text}}")
  endif()
endmacro()

if(WIN32 AND _ombrix_zstd_asm)
  set(_ombrix_copy "${CMAKE_BINARY_DIR}/ombrix_zstd_windows/lib")
  file(REMOVE_RECURSE "${_ombrix_copy}")
  file(COPY "${ZSTD_SOURCE_DIR}/lib/common" "${ZSTD_SOURCE_DIR}/lib/decompress"
       DESTINATION "${_ombrix_copy}")
  file(COPY "${ZSTD_SOURCE_DIR}/lib/zstd.h" "${ZSTD_SOURCE_DIR}/lib/zstd_errors.h"
       DESTINATION "${_ombrix_copy}")
  set(_ombrix_patched ON)
  file(READ "${_ombrix_copy}/common/portability_macros.h" _ombrix_macros)
  _ombrix_zstd_patch(_ombrix_macros
    "#  if defined(__linux__) || defined(__linux) || defined(__APPLE__)\n"
    "#  if defined(__linux__) || defined(__linux) || defined(__APPLE__) || defined(__MINGW64__)\n")
  file(READ "${_ombrix_copy}/decompress/huf_decompress.c" _ombrix_huf)
  _ombrix_zstd_patch(_ombrix_huf "#define HUF_ASM_DECL HUF_EXTERN_C\n"
    "#define HUF_ASM_DECL HUF_EXTERN_C __attribute__((sysv_abi))\n")
  foreach(_ombrix_loop 4X1 4X2)
    set(_ombrix_name "HUF_decompress${_ombrix_loop}_usingDTable_internal_fast_asm_loop")
    _ombrix_zstd_patch(_ombrix_huf
      "HUF_ASM_DECL void ${_ombrix_name}(HUF_DecompressFastArgs* args) ZSTDLIB_HIDDEN;\n"
      "HUF_ASM_DECL void ${_ombrix_name}(HUF_DecompressFastArgs* args) ZSTDLIB_HIDDEN;\nstatic void ${_ombrix_name}_caller(HUF_DecompressFastArgs* args) { ${_ombrix_name}(args); }\n")
    _ombrix_zstd_patch(_ombrix_huf "loopFn = ${_ombrix_name};" "loopFn = ${_ombrix_name}_caller;")
  endforeach()
  if(_ombrix_patched)
    file(WRITE "${_ombrix_copy}/common/portability_macros.h" "${_ombrix_macros}")
    file(WRITE "${_ombrix_copy}/decompress/huf_decompress.c" "${_ombrix_huf}")
    set(_ombrix_zstd_lib "${_ombrix_copy}")
  else()
    message(STATUS "zstd decoder: this source's Huffman assembly cannot be enabled for Windows; the C loops decode")
    set(_ombrix_zstd_asm OFF)
  endif()
endif()

# Only the frame decoder: no compressor, dictionary builder or legacy formats.
file(GLOB _ombrix_zstd_sources "${_ombrix_zstd_lib}/common/*.c" "${_ombrix_zstd_lib}/decompress/*.c")
set(_ombrix_zstd_definitions ZSTD_LEGACY_SUPPORT=0 DEBUGLEVEL=0)
if(_ombrix_zstd_asm)
  enable_language(ASM)
  list(APPEND _ombrix_zstd_sources "${_ombrix_zstd_lib}/decompress/huf_decompress_amd64.S")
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
target_include_directories(ombrix_zstd SYSTEM INTERFACE "${_ombrix_zstd_lib}")

if(DEFINED OMBRIX_OUTPUT_DIR AND WIN32)
  set_target_properties(ombrix_zstd PROPERTIES
    ARCHIVE_OUTPUT_DIRECTORY "${OMBRIX_OUTPUT_DIR}/lib/ombrix/windows")
endif()
unset(_ombrix_zstd_sources)
unset(_ombrix_zstd_definitions)
unset(_ombrix_zstd_lib)
unset(_ombrix_zstd_asm)
