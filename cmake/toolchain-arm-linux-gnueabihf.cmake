# 32-bit Raspberry Pi OS (Debian armhf): cmake --toolchain cmake/toolchain-arm-linux-gnueabihf.cmake
# Needs g++-arm-linux-gnueabihf; for the tests also libgtest-dev:armhf and qemu-user-static.
# Here unsigned long and pointers are 4 bytes, which changes the i2c-dev ioctl structures.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TOVIK_TARGET_TRIPLET arm-linux-gnueabihf)
set(TOVIK_QEMU_ARCH arm)
set(TOVIK_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/TovikCross.cmake)
