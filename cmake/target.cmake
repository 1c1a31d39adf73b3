# The AArch64 side: the system's code as one archive, linked into an image by
# the image builder together with Debian's libzstd.a and libfdt.a.
#
# Those two come from a sysroot: a folder laid out as Debian installs the
# arm64 builds of libzstd-dev and libfdt-dev (usr/lib/aarch64-linux-gnu/*.a,
# usr/include/*.h). `./zimg setup` unpacks them into build/sysroot; a package
# build points ZIMG_SYSROOT at its own copy. Configuring never downloads.

set(ZIMG_SYSROOT "" CACHE PATH
    "folder holding Debian's arm64 libzstd-dev and libfdt-dev (usr/lib/aarch64-linux-gnu/libzstd.a ...)")
set(ZIMG_LIBZSTD_VERSION "" CACHE STRING
    "Debian version of the arm64 libzstd-dev in the sysroot (default: <sysroot>/versions/libzstd-dev)")
set(ZIMG_LIBFDT_VERSION "" CACHE STRING
    "Debian version of the arm64 libfdt-dev in the sysroot (default: <sysroot>/versions/libfdt-dev)")

set(zimg_sysroot_hint "run `./zimg setup` (it unpacks them into build/sysroot) or configure with -DZIMG_SYSROOT=DIR")
if(ZIMG_SYSROOT STREQUAL "")
  message(FATAL_ERROR "the arm64 libzstd.a and libfdt.a are needed and ZIMG_SYSROOT is not set: ${zimg_sysroot_hint}")
endif()
set(ZIMG_LIBZSTD ${ZIMG_SYSROOT}/usr/lib/aarch64-linux-gnu/libzstd.a)
set(ZIMG_LIBFDT ${ZIMG_SYSROOT}/usr/lib/aarch64-linux-gnu/libfdt.a)
# Every image holds parts of both libraries, so their licences are installed
# with them.
set(ZIMG_LIBZSTD_COPYRIGHT ${ZIMG_SYSROOT}/usr/share/doc/libzstd-dev/copyright)
set(ZIMG_LIBFDT_COPYRIGHT ${ZIMG_SYSROOT}/usr/share/doc/libfdt-dev/copyright)
foreach(needed IN ITEMS ${ZIMG_LIBZSTD} ${ZIMG_LIBFDT}
                        ${ZIMG_SYSROOT}/usr/include/zstd.h ${ZIMG_SYSROOT}/usr/include/libfdt.h
                        ${ZIMG_LIBZSTD_COPYRIGHT} ${ZIMG_LIBFDT_COPYRIGHT})
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "ZIMG_SYSROOT=${ZIMG_SYSROOT} lacks ${needed}: ${zimg_sysroot_hint}")
  endif()
endforeach()

# The versions of the libraries that go into every image, for the builder's
# --version: recorded by tools/fetch-target-libs, asked of dpkg for a
# multiarch install in /, or given on the command line.
foreach(package IN ITEMS libzstd libfdt)
  string(TOUPPER ${package} upper)
  set(var ZIMG_${upper}_VERSION)
  if("${${var}}" STREQUAL "" AND EXISTS ${ZIMG_SYSROOT}/versions/${package}-dev)
    file(STRINGS ${ZIMG_SYSROOT}/versions/${package}-dev version LIMIT_COUNT 1)
    set(${var} "${version}")
  endif()
  if("${${var}}" STREQUAL "")
    get_filename_component(root ${ZIMG_SYSROOT} REALPATH)
    if(root STREQUAL "/")
      execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}-dev:arm64
                      OUTPUT_VARIABLE version RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0)
        set(${var} "${version}")
      endif()
    endif()
  endif()
  if("${${var}}" STREQUAL "")
    message(WARNING "the version of ${package}-dev in ${ZIMG_SYSROOT} is not known "
                    "(no versions/${package}-dev there): set -D${var}=VERSION")
    set(${var} unknown)
  endif()
endforeach()

# Freestanding, no exceptions, RTTI, unwind tables, guarded statics or atexit;
# -fno-pic with the small code model makes every address in code PC-relative.
# The routines that implement memmove and friends must not be turned back
# into calls to themselves.
set(ZIMG_TARGET_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-unwind-tables -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-stack-protector -fno-pic -fno-pie -mcmodel=small -mno-outline-atomics
  -ffunction-sections -fdata-sections -fno-tree-loop-distribute-patterns
  -fno-common -Wall -Wextra -Werror=return-type -Wno-pedantic)

add_library(zimg_boot STATIC
  ${ZIMG_SYSTEM_SOURCES} ${ZIMG_TARGET_ONLY_SOURCES} ${CMAKE_SOURCE_DIR}/cpu/aarch64.cpp)
target_include_directories(zimg_boot PRIVATE ${ZIMG_INCLUDE_DIRS})
target_include_directories(zimg_boot SYSTEM PRIVATE ${ZIMG_SYSROOT}/usr/include)
target_compile_options(zimg_boot PRIVATE ${ZIMG_TARGET_FLAGS} -O2)
target_compile_definitions(zimg_boot PRIVATE ZIMG_TARGET_BUILD=1)

# The test kernel is for the host build's tests only; without it this side
# needs no llvm-readobj.
option(BUILD_TESTING "build the test kernel that the host build's tests boot" ON)
if(BUILD_TESTING AND EXISTS ${CMAKE_SOURCE_DIR}/test_kernel/CMakeLists.txt)
  add_subdirectory(test_kernel)
endif()

# Where the host build finds what this side made.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/target-artifacts.cmake CONTENT
"set(ZIMG_BOOT_ARCHIVE \"$<TARGET_FILE:zimg_boot>\")
set(ZIMG_LIBZSTD \"${ZIMG_LIBZSTD}\")
set(ZIMG_LIBFDT \"${ZIMG_LIBFDT}\")
set(ZIMG_LIBZSTD_COPYRIGHT \"${ZIMG_LIBZSTD_COPYRIGHT}\")
set(ZIMG_LIBFDT_COPYRIGHT \"${ZIMG_LIBFDT_COPYRIGHT}\")
set(ZIMG_TARGET_SYSROOT \"${ZIMG_SYSROOT}\")
set(ZIMG_LIBZSTD_VERSION \"${ZIMG_LIBZSTD_VERSION}\")
set(ZIMG_LIBFDT_VERSION \"${ZIMG_LIBFDT_VERSION}\")
set(ZIMG_TARGET_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
set(ZIMG_TARGET_CXX_COMPILER \"${CMAKE_CXX_COMPILER}\")
set(ZIMG_TARGET_CXX_FLAGS \"${ZIMG_TARGET_FLAGS};-O2;-std=c++20;-DZIMG_TARGET_BUILD=1\")
set(ZIMG_TARGET_INCLUDE_DIRS \"${ZIMG_INCLUDE_DIRS};${ZIMG_SYSROOT}/usr/include\")
set(ZIMG_TEST_KERNEL \"${ZIMG_TEST_KERNEL}\")
set(ZIMG_TEST_KERNEL_CODE_SIZE \"${ZIMG_TEST_KERNEL_CODE_SIZE}\")
")
