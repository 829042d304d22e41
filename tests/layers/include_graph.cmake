# The include graph of the launcher and the packer, read from the sources:
#
#   cmake -DROOT=<source tree> -P include_graph.cmake
#
# The logic's layers, from the bottom up, are platform, base, paths_env, payload, cache and
# launcher; a file includes only its own layer and those below it, and no operating-system header
# outside platform/ (the decoder's header and the compiler's headers of the processor's
# instructions are none). In platform/ the portable part includes only itself, and each system's layer
# (posix/, windows/) itself and the portable part, never the other system's. The packer
# (tools/pack) includes its own files and, of the launcher, the payload headers it reads and
# writes the payload with, the run directory's name form, the reporting it implements for the
# payload reader, and the text codec. Every other include of a project directory is an error,
# named with its file and line; the script then fails.
cmake_minimum_required(VERSION 3.20)
if(NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P include_graph.cmake")
endif()

set(LAYERS platform base paths_env payload cache launcher)
set(PROJECT_DIRECTORIES ${LAYERS} tools tests bench examples resources)
set(PACKER_MAY_INCLUDE
  payload/payload_format.h payload/embedded_record.h payload/cache_stamp.h
  payload/payload_reader.h payload/payload_source.h payload/table_check.h
  base/run_directory_name.h base/report.h
  platform/utf8.h platform/elf_reader.h platform/windows/long_path.h)
# The one library header that the logic includes: the decoder's.
set(LOGIC_LIBRARY_HEADERS zstd.h)
# The compiler's own headers of the processor's instructions and of cpuid, the same on every
# system: the table digest's rounds use them.
set(COMPILER_HEADERS cpuid.h immintrin.h)

set(violations "")

# Why a file of the logic layer `layer` may not include `included` (first component `top`); empty
# when it may.
function(logic_rule layer included top out)
  set(${out} "" PARENT_SCOPE)
  list(FIND LAYERS ${layer} own)
  list(FIND LAYERS ${top} other)
  if(other LESS 0)
    set(${out} "outside the launcher's layers" PARENT_SCOPE)
  elseif(other GREATER own)
    set(${out} "upward: ${top}/ lies above ${layer}/" PARENT_SCOPE)
  endif()
endfunction()

# platform/<file>: the portable part; platform/<system>/<file>: that system's layer.
function(platform_part relative out)
  if(relative MATCHES "^platform/([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} portable PARENT_SCOPE)
  endif()
endfunction()

function(platform_rule file included top out)
  set(${out} "" PARENT_SCOPE)
  if(NOT top STREQUAL "platform")
    set(${out} "the platform layers include nothing of the logic" PARENT_SCOPE)
    return()
  endif()
  platform_part(${file} own)
  platform_part(${included} other)
  if(NOT other STREQUAL "portable" AND NOT other STREQUAL own)
    if(own STREQUAL "portable")
      set(${out} "the portable part includes no system's layer" PARENT_SCOPE)
    else()
      set(${out} "sideways: the ${own} layer includes the ${other} layer" PARENT_SCOPE)
    endif()
  endif()
endfunction()

function(packer_rule included out)
  set(${out} "" PARENT_SCOPE)
  if(NOT included IN_LIST PACKER_MAY_INCLUDE)
    set(${out} "not among what the packer takes of the launcher" PARENT_SCOPE)
  endif()
endfunction()

function(check_file file)
  file(RELATIVE_PATH relative "${ROOT}" "${file}")
  get_filename_component(directory "${file}" DIRECTORY)
  string(REGEX MATCH "^[^/]+" layer "${relative}")
  file(STRINGS "${file}" lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(form "${CMAKE_MATCH_1}")
    if(form STREQUAL "<")
      set(closing ">")
    else()
      set(closing "\"")
    endif()
    set(included "${CMAKE_MATCH_2}")
    set(reason "")
    string(REGEX MATCH "^[^/]+" top "${included}")
    if(NOT included MATCHES "/")
      # A file beside this one, or a header of the language or the system.
      if(form STREQUAL "\"" AND EXISTS "${directory}/${included}")
        continue()
      endif()
      if(NOT layer STREQUAL "platform" AND NOT layer STREQUAL "tools" AND
         included MATCHES "\\.h$" AND NOT included IN_LIST LOGIC_LIBRARY_HEADERS AND
         NOT included IN_LIST COMPILER_HEADERS)
        set(reason "an operating-system header outside platform/")
      endif()
    elseif(NOT top IN_LIST PROJECT_DIRECTORIES)
      if(NOT layer STREQUAL "platform" AND NOT layer STREQUAL "tools")
        set(reason "an operating-system header outside platform/")
      endif()
    elseif(layer STREQUAL "platform")
      platform_rule(${relative} ${included} ${top} reason)
    elseif(layer STREQUAL "tools")
      packer_rule(${included} reason)
    else()
      logic_rule(${layer} ${included} ${top} reason)
    endif()
    if(reason)
      string(APPEND violations
        "${relative}:${number}: #include ${form}${included}${closing}: ${reason}\n")
    endif()
  endforeach()
  set(violations "${violations}" PARENT_SCOPE)
endfunction()

set(patterns "")
foreach(directory ${LAYERS} tools/pack)
  foreach(extension h cpp c inc)
    list(APPEND patterns "${ROOT}/${directory}/*.${extension}")
  endforeach()
endforeach()
file(GLOB_RECURSE files ${patterns})
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "no sources below ${ROOT}")
endif()
foreach(file IN LISTS files)
  check_file("${file}")
endforeach()

list(LENGTH files count)
if(violations)
  message("${violations}")
  message(FATAL_ERROR "includes against the layer order (above); ${count} files read")
endif()
message(STATUS "the includes of ${count} files follow the layer order")
