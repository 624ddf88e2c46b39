# Cross build for AArch64 Linux with Debian's cross compiler
# (crossbuild-essential-arm64) against a Debian arm64 sysroot, which
# scripts/sysroot.sh makes (or the environment's TWINCAM_SYSROOT names): every library is
# found, and every program run, from there. Programs run through qemu-user
# (cmake/aarch64-run.sh), so CTest and GoogleTest's discovery run the
# target's binaries transparently.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Read anew at every configure, so that a sysroot made again is taken.
if(DEFINED ENV{TWINCAM_SYSROOT})
    set(where "$ENV{TWINCAM_SYSROOT}")
else()
    set(where "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-arm64")
endif()
get_filename_component(TWINCAM_SYSROOT "${where}" REALPATH)
if(NOT EXISTS "${TWINCAM_SYSROOT}/.complete")
    message(FATAL_ERROR "No arm64 sysroot at ${where}: make it with scripts/sysroot.sh "
        "(or give its path in the environment as TWINCAM_SYSROOT)")
endif()
set(CMAKE_SYSROOT "${TWINCAM_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${TWINCAM_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything runs through the emulator, on the sysroot's own loader and
# libraries, with GStreamer's plugins from the sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/aarch64-run.sh;${TWINCAM_SYSROOT}")

# pkg-config answers for the sysroot's packages only, its paths within it.
set(ENV{PKG_CONFIG_LIBDIR} "${TWINCAM_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${TWINCAM_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TWINCAM_SYSROOT}")
