# Cross build for 64-bit ARM Linux with Debian's cross compiler and multiarch libraries
# (scripts/install-deps.sh --arm64 installs them):
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#   cmake --build build-arm64 --target zud-agent
#
# OpenSSL and c-ares come from the arm64 packages' static archives under
# /usr/lib/aarch64-linux-gnu; Boost is headers only and arch-neutral, so the host's /usr/include
# serves both. Tests run through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), which CTest and
# gtest_discover_tests put in front of every test executable.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and headers of the target only (the cross compiler's own sysroot and the multiarch
# directories); programs (python3, mosquitto, the emulator) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config (which FindOpenSSL asks first) reads the target's .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# The test executables are linked dynamically; under the emulator they load the C and C++
# runtime of the arm64 multiarch packages (libc6:arm64, libstdc++6:arm64) through
# /lib/ld-linux-aarch64.so.1. (The cross toolchain's own copies, through qemu's -L
# /usr/aarch64-linux-gnu, hang in the first thread start under qemu 7.2.)
find_program(ZUD_QEMU_AARCH64 qemu-aarch64-static)
if(ZUD_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUD_QEMU_AARCH64})
endif()
