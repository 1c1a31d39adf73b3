# The AArch64 side: the system's code as one archive, linked into an image by
# the image builder together with Debian's libzstd.a and libfdt.a.

set(ZIMG_SYSROOT ${CMAKE_BINARY_DIR}/sysroot CACHE PATH "arm64 libraries unpacked from Debian")
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/fetch-target-libs ${ZIMG_SYSROOT}
                RESULT_VARIABLE fetch_result)
if(NOT fetch_result EQUAL 0)
  message(FATAL_ERROR "could not fetch the arm64 builds of libzstd-dev and libfdt-dev")
endif()
set(ZIMG_LIBZSTD ${ZIMG_SYSROOT}/usr/lib/aarch64-linux-gnu/libzstd.a)
set(ZIMG_LIBFDT ${ZIMG_SYSROOT}/usr/lib/aarch64-linux-gnu/libfdt.a)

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

foreach(dir IN ITEMS test_kernel)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()

# Where the host build finds what this side made.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/target-artifacts.cmake CONTENT
"set(ZIMG_BOOT_ARCHIVE \"$<TARGET_FILE:zimg_boot>\")
set(ZIMG_LIBZSTD \"${ZIMG_LIBZSTD}\")
set(ZIMG_LIBFDT \"${ZIMG_LIBFDT}\")
set(ZIMG_TARGET_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
set(ZIMG_TARGET_CXX_COMPILER \"${CMAKE_CXX_COMPILER}\")
set(ZIMG_TARGET_CXX_FLAGS \"${ZIMG_TARGET_FLAGS};-O2;-std=c++20;-DZIMG_TARGET_BUILD=1\")
set(ZIMG_TARGET_INCLUDE_DIRS \"${ZIMG_INCLUDE_DIRS};${ZIMG_SYSROOT}/usr/include\")
set(ZIMG_TEST_KERNEL \"${ZIMG_TEST_KERNEL}\")
set(ZIMG_TEST_KERNEL_CODE_SIZE \"${ZIMG_TEST_KERNEL_CODE_SIZE}\")
")
