# ombrix_add_onefile: packs an application directory into one executable at build time.
#
#   ombrix_add_onefile(NAME <name> DIRECTORY <app dir> MAIN_LIBRARY <relative path>
#                      [ICON <file.ico>] [VERSION_INFO <KEY=VALUE>...] [CONSOLE]
#                      [KEEP_DEBUG_INFO] [TARGET windows|linux] [DEPENDS <targets or files>...]
#                      [OUTPUT <file>] [LEVEL <n>] [THREADS <n>] [PACKER <target or path>]
#                      [CACHE] [PROGRESS] [PARALLEL_DECODE] [ALLOW_SYSTEM <library>...]
#                      [EXCLUDE_FROM_ALL])
#
#   NAME          the custom target that builds the executable (part of `all` unless
#                 EXCLUDE_FROM_ALL); also the file name: <name> on Linux, <name>.exe on Windows
#   DIRECTORY     the application directory that is packed whole (relative paths are taken from
#                 the current source directory)
#   MAIN_LIBRARY  the main library's path relative to DIRECTORY (packed first, loaded and called)
#   ICON          Windows only: the application icon instead of the default one
#   VERSION_INFO  Windows only: entries of the version resource, e.g. FileVersion=1.2.3
#                 CompanyName=... ProductName=... FileDescription=... LegalCopyright=...
#                 OriginalFilename=... ProductVersion=... (the packer's --version-info)
#   CONSOLE       Windows only: a console program instead of a GUI one
#   KEEP_DEBUG_INFO  keep the launcher's symbols and debug sections (stripped by default)
#   TARGET        the system the executable is for; default: the one this project builds for
#   DEPENDS       what makes the directory: targets (a library built into it, a custom target)
#                 and files. A directory outside the build tree is tracked file by file on its
#                 own; one that the build fills must name the files or targets it is made from.
#   OUTPUT        where the executable goes (default: bin/<name> or bin/<name>.exe below the
#                 current binary directory; a file beside the target's own name would clash
#                 with it in the build system)
#   LEVEL/THREADS compression level of the packer, and its compression worker threads
#   CACHE         the cached mode: the executable unpacks once into the user's cache folder,
#                 in a directory named after the output file and the payload's digest, and
#                 later runs start from there (ombrix-pack --cache)
#   ALLOW_SYSTEM  dependencies to take from the user's system although the payload does not
#                 carry them and not every system has them (ombrix-pack --allow-system)
#   PROGRESS      an unpacking that lasts longer than half a second shows its progress: a
#                 Windows GUI program in a small window of its own, any other on one line on a
#                 standard error that is a terminal (ombrix-pack --progress)
#   PARALLEL_DECODE  the stream as independent frames that the executable decodes on several
#                 threads at once, for large libraries (ombrix-pack --parallel-decode)
#   PACKER        the packer to run: an executable target or a path; default the imported
#                 target Ombrix::pack (from find_package(Ombrix)) or, inside the Ombrix build,
#                 its own packer
#
# The target's properties OMBRIX_ONEFILE_FILE and OMBRIX_ONEFILE_TARGET hold the executable's
# path and its system, e.g. for add_test(... COMMAND $<TARGET_PROPERTY:app,OMBRIX_ONEFILE_FILE>).
#
# The packer finds the launcher images and resources beside itself (../lib/ombrix/<target>,
# ../share/ombrix) and writes the executable from them itself: no compiler runs.
include_guard(GLOBAL)

# Inside the Ombrix build the packer is a target of this build; give it the installed package's
# name too, so that a project that adds Ombrix as a subdirectory writes the same as one that
# finds it installed.
if(TARGET ombrix-pack AND NOT TARGET Ombrix::pack)
  add_executable(Ombrix::pack ALIAS ombrix-pack)
endif()

# The launcher files the packer makes TARGET's executables from, as files a build can depend
# on; empty when they are not known as files (the packer then reports what is missing).
function(_ombrix_launcher_inputs out packer_file target)
  set(inputs)
  if(target STREQUAL "linux" AND TARGET ombrix_image_launcher AND OMBRIX_TARGET STREQUAL "linux")
    # Inside the Ombrix build: the images are targets of this tree.
    list(APPEND inputs ombrix_image_launcher ombrix_image_launcher-debug)
  else()
    get_filename_component(packer_dir "${packer_file}" DIRECTORY)
    set(lib_dir "${packer_dir}/../lib/ombrix/${target}")
    foreach(file launcher launcher-debug launcher.exe launcher-debug.exe)
      # Only files that exist: another build tree may make them later, and a dependency on a
      # file that no rule makes would stop this build.
      if(EXISTS "${lib_dir}/${file}")
        get_filename_component(file_path "${lib_dir}/${file}" ABSOLUTE)
        list(APPEND inputs "${file_path}")
      endif()
    endforeach()
  endif()
  set(${out} "${inputs}" PARENT_SCOPE)
endfunction()

function(ombrix_add_onefile)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "EXCLUDE_FROM_ALL;CONSOLE;KEEP_DEBUG_INFO;CACHE;PROGRESS;PARALLEL_DECODE"
    "NAME;DIRECTORY;MAIN_LIBRARY;ICON;TARGET;OUTPUT;LEVEL;THREADS;PACKER" "DEPENDS;VERSION_INFO;ALLOW_SYSTEM")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ombrix_add_onefile: unknown arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  foreach(required NAME DIRECTORY MAIN_LIBRARY)
    if(NOT ARG_${required})
      message(FATAL_ERROR "ombrix_add_onefile: ${required} is required")
    endif()
  endforeach()
  if(IS_ABSOLUTE "${ARG_MAIN_LIBRARY}")
    message(FATAL_ERROR
      "ombrix_add_onefile(${ARG_NAME}): MAIN_LIBRARY is relative to DIRECTORY, not '${ARG_MAIN_LIBRARY}'")
  endif()

  set(target "${ARG_TARGET}")
  if(NOT target)
    if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
      set(target windows)
    else()
      set(target linux)
    endif()
  endif()
  if(NOT target MATCHES "^(windows|linux)$")
    message(FATAL_ERROR "ombrix_add_onefile(${ARG_NAME}): TARGET must be windows or linux, not '${target}'")
  endif()
  if(ARG_ICON AND NOT target STREQUAL "windows")
    message(FATAL_ERROR "ombrix_add_onefile(${ARG_NAME}): ICON applies to the windows target only")
  endif()
  foreach(windows_only VERSION_INFO CONSOLE)
    if(ARG_${windows_only} AND NOT target STREQUAL "windows")
      message(FATAL_ERROR
        "ombrix_add_onefile(${ARG_NAME}): ${windows_only} applies to the windows target only")
    endif()
  endforeach()

  # The packer: an explicit one, the installed package's, or the one this build makes.
  set(packer "${ARG_PACKER}")
  if(NOT packer)
    if(TARGET Ombrix::pack)
      set(packer Ombrix::pack)
    elseif(TARGET ombrix-pack)
      set(packer ombrix-pack)
    else()
      message(FATAL_ERROR "ombrix_add_onefile(${ARG_NAME}): no packer; call find_package(Ombrix) first or give PACKER")
    endif()
  endif()
  set(packer_depends)
  if(TARGET "${packer}")
    get_target_property(packer_imported "${packer}" IMPORTED)
    get_target_property(packer_alias "${packer}" ALIASED_TARGET)
    if(packer_imported)
      get_target_property(packer_file "${packer}" IMPORTED_LOCATION)
      if(NOT packer_file)
        get_target_property(packer_file "${packer}" LOCATION)
      endif()
      list(APPEND packer_depends "${packer_file}")
    else()
      if(packer_alias)
        set(packer "${packer_alias}")
      endif()
      # A packer built here: its file goes to its runtime output directory.
      get_target_property(packer_dir "${packer}" RUNTIME_OUTPUT_DIRECTORY)
      get_target_property(packer_name "${packer}" OUTPUT_NAME)
      if(NOT packer_name)
        set(packer_name "${packer}")
      endif()
      set(packer_file "${packer_dir}/${packer_name}${CMAKE_EXECUTABLE_SUFFIX}")
      list(APPEND packer_depends "${packer}")
    endif()
  else()
    get_filename_component(packer_file "${packer}" ABSOLUTE)
    set(packer "${packer_file}")
    list(APPEND packer_depends "${packer_file}")
  endif()
  _ombrix_launcher_inputs(launcher_inputs "${packer_file}" "${target}")

  get_filename_component(directory "${ARG_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(output "${ARG_OUTPUT}")
  if(NOT output)
    set(output "${CMAKE_CURRENT_BINARY_DIR}/bin/${ARG_NAME}")
    if(target STREQUAL "windows")
      string(APPEND output ".exe")
    endif()
  endif()
  get_filename_component(output "${output}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  if(output STREQUAL "${CMAKE_BINARY_DIR}/${ARG_NAME}")
    # Make and Ninja take that file for the target itself and rebuild it every time, or refuse.
    message(FATAL_ERROR
      "ombrix_add_onefile(${ARG_NAME}): OUTPUT ${output} has the target's own name; choose another")
  endif()

  # A directory of sources is tracked file by file; the files of a directory the build fills
  # come through DEPENDS, since they do not exist yet when this runs.
  set(directory_files)
  file(RELATIVE_PATH from_build "${CMAKE_BINARY_DIR}" "${directory}")
  if(IS_DIRECTORY "${directory}" AND from_build MATCHES "^\\.\\./")
    file(GLOB_RECURSE directory_files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${directory}/*")
  endif()

  set(options --target "${target}")
  set(icon_depends)
  if(ARG_ICON)
    get_filename_component(icon "${ARG_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND options --icon "${icon}")
    list(APPEND icon_depends "${icon}")
  endif()
  # Each entry is one argument of its own, whatever it holds; the packer checks keys and values.
  foreach(entry IN LISTS ARG_VERSION_INFO)
    list(APPEND options --version-info "${entry}")
  endforeach()
  if(ARG_CONSOLE)
    list(APPEND options --console)
  endif()
  if(ARG_KEEP_DEBUG_INFO)
    list(APPEND options --keep-debug-info)
  endif()
  if(NOT "${ARG_LEVEL}" STREQUAL "")
    list(APPEND options --level "${ARG_LEVEL}")
  endif()
  if(NOT "${ARG_THREADS}" STREQUAL "")
    list(APPEND options --threads "${ARG_THREADS}")
  endif()
  if(ARG_CACHE)
    list(APPEND options --cache)
  endif()
  foreach(library IN LISTS ARG_ALLOW_SYSTEM)
    list(APPEND options --allow-system "${library}")
  endforeach()
  if(ARG_PROGRESS)
    list(APPEND options --progress)
  endif()
  if(ARG_PARALLEL_DECODE)
    list(APPEND options --parallel-decode)
  endif()

  # The packer lists every file and directory it packed in a depfile, so that a file that the
  # build puts into the directory, or edits there, repacks even when DEPENDS does not name it.
  set(depfile_options)
  set(depfile_command)
  if(CMAKE_GENERATOR MATCHES "Ninja|Makefiles")
    set(depfile "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/ombrix_onefile_${ARG_NAME}.d")
    set(depfile_options DEPFILE "${depfile}")
    set(depfile_command --depfile "${depfile}")
  endif()

  get_filename_component(output_dir "${output}" DIRECTORY)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
    COMMAND "${packer}" ${options} ${depfile_command} "${directory}" "${ARG_MAIN_LIBRARY}" -o "${output}"
    DEPENDS ${packer_depends} ${launcher_inputs} ${icon_depends} ${ARG_DEPENDS} ${directory_files}
    ${depfile_options}
    COMMENT "Packing ${ARG_NAME} (${target}) from ${directory}"
    VERBATIM)
  set(all ALL)
  if(ARG_EXCLUDE_FROM_ALL)
    set(all)
  endif()
  add_custom_target("${ARG_NAME}" ${all} DEPENDS "${output}")
  set_target_properties("${ARG_NAME}" PROPERTIES
    OMBRIX_ONEFILE_FILE "${output}"
    OMBRIX_ONEFILE_TARGET "${target}")
endfunction()
