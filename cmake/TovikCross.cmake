# Shared part of the cross toolchain files: Debian's cross compilers for TOVIK_TARGET_TRIPLET,
# with the target's libraries taken from Debian multiarch (/usr/lib/<triplet>, e.g. libgtest-dev:arm64),
# so no separate sysroot is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TOVIK_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TOVIK_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TOVIK_TARGET_TRIPLET})

# No find root: CMake searches /usr/lib/<triplet> first for the target's packages, and the
# cross compiler brings its own C library in /usr/<triplet>.

# ctest runs the test programs through user-mode emulation. The programs they start in turn
# (TovikPower, TovikSim, forks, the shell's children) need binfmt_misc as well.
find_program(TOVIK_QEMU_USER NAMES qemu-${TOVIK_QEMU_ARCH}-static qemu-${TOVIK_QEMU_ARCH})
if(TOVIK_QEMU_USER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVIK_QEMU_USER})
endif()
