# Cross build for 32-bit ARM hard-float with Debian's cross toolchain
# (crossbuild-essential-armhf) and the :armhf multiarch development packages.
# Test programs run under qemu's user emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# Build tools run on this machine; libraries and headers come from the target's
# multiarch directories only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# The armhf loader and libraries sit in Debian's multiarch paths, where the
# emulated loader finds them by itself. LeakSanitizer cannot stop the threads of
# an emulated process, so the sanitized tests run without the exit-time leak check.
find_program(QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env ASAN_OPTIONS=detect_leaks=0 ${QEMU_ARM})
