# Cross build for arm64 (AArch64) Linux with Debian's cross compiler (g++-aarch64-linux-gnu).
# OVRA_ARM64_ROOT: the folder scripts/fetch-arm64-libs extracted Debian's arm64 library packages
# into; headers, static archives and CMake package files are looked for there and in the cross
# compiler's own root, never in this machine's amd64 folders.
#
#   cmake -S . -B build-release-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DOVRA_ARM64_ROOT=$PWD/build-release-arm64/sysroot
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# try_compile projects see the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVRA_ARM64_ROOT)
if(NOT OVRA_ARM64_ROOT OR NOT IS_DIRECTORY "${OVRA_ARM64_ROOT}/usr/include")
  message(FATAL_ERROR "OVRA_ARM64_ROOT must name the folder of the arm64 libraries "
    "(scripts/fetch-arm64-libs DIR); it is '${OVRA_ARM64_ROOT}'")
endif()
set(CMAKE_FIND_ROOT_PATH "${OVRA_ARM64_ROOT}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
