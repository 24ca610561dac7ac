# Cross-build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu.
#
# Programs built here run on this machine under user-mode emulation:
# CMAKE_CROSSCOMPILING_EMULATOR makes ctest (and GoogleTest's discovery) start
# every test executable through qemu-aarch64 with the cross sysroot, so the
# test suite runs as it would on the device.
#
# GoogleTest for aarch64 is looked up under HWSCHED_AARCH64_EXTRA_PREFIX
# (scripts/cross-test builds it there from Debian's GoogleTest sources).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(HWSCHED_AARCH64_TRIPLE aarch64-linux-gnu)
set(HWSCHED_AARCH64_SYSROOT "/usr/${HWSCHED_AARCH64_TRIPLE}")

set(CMAKE_C_COMPILER ${HWSCHED_AARCH64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${HWSCHED_AARCH64_TRIPLE}-g++)

if(NOT DEFINED HWSCHED_AARCH64_EXTRA_PREFIX)
  set(HWSCHED_AARCH64_EXTRA_PREFIX "$ENV{HWSCHED_AARCH64_EXTRA_PREFIX}")
endif()
if(HWSCHED_AARCH64_EXTRA_PREFIX STREQUAL "")
  set(HWSCHED_AARCH64_EXTRA_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../build/aarch64-deps")
endif()
get_filename_component(HWSCHED_AARCH64_EXTRA_PREFIX "${HWSCHED_AARCH64_EXTRA_PREFIX}" ABSOLUTE)
# Try-compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HWSCHED_AARCH64_EXTRA_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${HWSCHED_AARCH64_SYSROOT}" "${HWSCHED_AARCH64_EXTRA_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Packages with headers only (JSON, CLI11) are architecture-independent: the
# host's copies serve, named directly so that no host library is ever found.
set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json CACHE PATH "")
set(CLI11_DIR /usr/share/cmake/CLI11 CACHE PATH "")
set(CMAKE_LIBRARY_ARCHITECTURE ${HWSCHED_AARCH64_TRIPLE})

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${HWSCHED_AARCH64_SYSROOT})
