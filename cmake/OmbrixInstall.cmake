# Install rules: the packer for both hosts, the launcher images of both systems, the resources
# the packer writes into Windows executables and the CMake package, laid out as the packer
# expects them relative to itself:
#   bin/ombrix-pack, bin/ombrix-pack.exe
#   lib/ombrix/linux/{launcher,launcher-debug}
#   lib/ombrix/windows/{launcher.exe,launcher-debug.exe}
#   share/ombrix/resources/{ombrix.ico,ombrix.manifest}
#   lib/cmake/Ombrix/{OmbrixConfig.cmake,OmbrixConfigVersion.cmake,OmbrixOnefile.cmake}
#   x86_64-w64-mingw32/lib/cmake/Ombrix/{OmbrixConfig.cmake,OmbrixConfigVersion.cmake}
# The native tree installs everything: the Windows tree's products are picked up by path from
# the shared output prefix, when that tree has made them.
include_guard(GLOBAL)

if(OMBRIX_TARGET STREQUAL "windows")
  return()
endif()

# A project that adds this tree as a subdirectory gets ombrix_add_onefile() and Ombrix::pack.
include("${OMBRIX_SOURCE_ROOT}/cmake/OmbrixOnefile.cmake")

include(CMakePackageConfigHelpers)

# Fixed names rather than GNUInstallDirs: the packer looks for ../lib/ombrix, never lib64.
set(OMBRIX_INSTALL_BIN_DIR bin)
set(OMBRIX_INSTALL_LIBRARY_DIR lib/ombrix)
set(OMBRIX_INSTALL_RESOURCE_DIR share/ombrix/resources)
set(OMBRIX_INSTALL_CMAKE_DIR lib/cmake/Ombrix)
# A project that cross-builds for Windows with a mingw-w64 toolchain file looks for packages only
# below the toolchain's root, /usr/x86_64-w64-mingw32 for Debian's compilers
# (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY). For an installation in /usr this directory is that
# root; a file there loads the package from lib/cmake/Ombrix.
set(OMBRIX_INSTALL_CROSS_CMAKE_DIR x86_64-w64-mingw32/lib/cmake/Ombrix)

# The packer's own rule (tools/pack) puts it into bin/.
install(TARGETS ombrix_image_launcher ombrix_image_launcher-debug
  RUNTIME DESTINATION ${OMBRIX_INSTALL_LIBRARY_DIR}/linux)

# The packer for Windows hosts goes into bin/ too: the images are found from there the same way.
install(PROGRAMS "${OMBRIX_OUTPUT_DIR}/bin/ombrix-pack.exe" DESTINATION ${OMBRIX_INSTALL_BIN_DIR}
  OPTIONAL)

set(_ombrix_windows_dir "${OMBRIX_OUTPUT_DIR}/lib/ombrix/windows")
# The archives and the resources object the images are linked from stay in the build: packing
# needs only the images.
install(FILES
    "${_ombrix_windows_dir}/launcher.exe"
    "${_ombrix_windows_dir}/launcher-debug.exe"
  DESTINATION ${OMBRIX_INSTALL_LIBRARY_DIR}/windows
  OPTIONAL)

install(FILES
    "${OMBRIX_SOURCE_ROOT}/resources/ombrix.ico"
    "${OMBRIX_SOURCE_ROOT}/resources/ombrix.manifest"
  DESTINATION ${OMBRIX_INSTALL_RESOURCE_DIR}
  OPTIONAL)

set(_ombrix_package_dir "${CMAKE_BINARY_DIR}/package")
configure_package_config_file(
  "${OMBRIX_SOURCE_ROOT}/cmake/OmbrixConfig.cmake.in"
  "${_ombrix_package_dir}/OmbrixConfig.cmake"
  INSTALL_DESTINATION ${OMBRIX_INSTALL_CMAKE_DIR}
  PATH_VARS OMBRIX_INSTALL_BIN_DIR OMBRIX_INSTALL_LIBRARY_DIR)
# The packer runs on the host whatever the project builds for: no pointer-size check.
write_basic_package_version_file("${_ombrix_package_dir}/OmbrixConfigVersion.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion
  ARCH_INDEPENDENT)
install(FILES
    "${_ombrix_package_dir}/OmbrixConfig.cmake"
    "${_ombrix_package_dir}/OmbrixConfigVersion.cmake"
    "${OMBRIX_SOURCE_ROOT}/cmake/OmbrixOnefile.cmake"
  DESTINATION ${OMBRIX_INSTALL_CMAKE_DIR})
file(RELATIVE_PATH _ombrix_cross_to_package "/${OMBRIX_INSTALL_CROSS_CMAKE_DIR}"
     "/${OMBRIX_INSTALL_CMAKE_DIR}")
file(WRITE "${_ombrix_package_dir}/cross/OmbrixConfig.cmake"
  "# Ombrix for projects that cross-build for Windows with a mingw-w64 toolchain, which look for\n"
  "# packages below the toolchain's root only. The packer is the host's: the package is loaded\n"
  "# from the installation's ${OMBRIX_INSTALL_CMAKE_DIR}.\n"
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/${_ombrix_cross_to_package}/OmbrixConfig.cmake\")\n")
install(FILES
    "${_ombrix_package_dir}/cross/OmbrixConfig.cmake"
    "${_ombrix_package_dir}/OmbrixConfigVersion.cmake"
  DESTINATION ${OMBRIX_INSTALL_CROSS_CMAKE_DIR})
unset(_ombrix_cross_to_package)
unset(_ombrix_windows_dir)
unset(_ombrix_package_dir)
