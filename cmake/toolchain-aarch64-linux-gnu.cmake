# 64-bit Raspberry Pi OS (Debian arm64): cmake --toolchain cmake/toolchain-aarch64-linux-gnu.cmake
# Needs g++-aarch64-linux-gnu; for the tests also libgtest-dev:arm64 and qemu-user-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TOVIK_TARGET_TRIPLET aarch64-linux-gnu)
set(TOVIK_QEMU_ARCH aarch64)
set(TOVIK_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/TovikCross.cmake)
