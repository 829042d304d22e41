# Cross toolchain for Windows x86-64 with Debian's mingw-w64 (installed by scripts/setup.sh).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OMBRIX_MINGW_TRIPLE x86_64-w64-mingw32)

# The -posix drivers exist whatever update-alternatives selects, so prefer them: the thread model
# then never depends on how the machine was set up.
find_program(CMAKE_C_COMPILER NAMES ${OMBRIX_MINGW_TRIPLE}-gcc-posix ${OMBRIX_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${OMBRIX_MINGW_TRIPLE}-g++-posix ${OMBRIX_MINGW_TRIPLE}-g++ REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})
find_program(CMAKE_RC_COMPILER NAMES ${OMBRIX_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_AR NAMES ${OMBRIX_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${OMBRIX_MINGW_TRIPLE}-ranlib REQUIRED)
find_program(CMAKE_OBJCOPY NAMES ${OMBRIX_MINGW_TRIPLE}-objcopy)
find_program(CMAKE_STRIP NAMES ${OMBRIX_MINGW_TRIPLE}-strip)

# Headers, libraries and packages come from the mingw sysroot only, never from the Linux host;
# programs (code generators, the packer) are host programs.
set(CMAKE_FIND_ROOT_PATH /usr/${OMBRIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config would otherwise report the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_FIND_ROOT_PATH}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
