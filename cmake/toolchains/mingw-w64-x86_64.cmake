# Cross build for 64-bit Windows with Debian's mingw-w64 compilers.
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
#
# The -posix compilers are named explicitly: installing the -win32 variant
# switches what the plain x86_64-w64-mingw32-g++ points to.
#
# Everything is linked -static, so that kinfit.dll and every test program
# carry their own copy of libgcc, libstdc++ and winpthread and import nothing
# but KERNEL32.dll and msvcrt.dll.
#
# When wine is installed, tests run under it (CMAKE_CROSSCOMPILING_EMULATOR,
# through wine-emulator.sh beside this file, which keeps wine quiet and makes
# a crash fail), so ctest in the build directory runs every test program
# under wine. KINFIT_WINE overrides the wine loader that is found.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KINFIT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KINFIT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KINFIT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KINFIT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KINFIT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The 64-bit loader of Debian's wine64 package is /usr/lib/wine/wine64; the
# /usr/bin/wine wrapper prefers a 32-bit loader and complains without one.
if(NOT KINFIT_WINE)
  find_program(KINFIT_WINE NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
  if(NOT KINFIT_WINE)
    find_program(KINFIT_WINE NAMES wine64 wine)
  endif()
endif()
if(KINFIT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR /bin/sh ${CMAKE_CURRENT_LIST_DIR}/wine-emulator.sh
                                    ${KINFIT_WINE})
endif()
