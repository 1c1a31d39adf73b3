# The host side: the image builder (always); with BUILD_TESTING (the default)
# the same sources as a library for unit tests against the simulated firmware,
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the tests that
# build images and boot them under QEMU; with ZIMG_BENCH the benchmark.
#
# The builder needs the AArch64 side: ZIMG_TARGET_DIR names its build folder,
# whose target-artifacts.cmake says where the boot archive and the arm64
# libraries are.

option(BUILD_TESTING "build the unit, image and boot tests (needs GoogleTest)" ON)
option(ZIMG_BENCH "build the benchmark of the boot road (bench/)" OFF)
option(ZIMG_HOST_SANITIZERS "build the host library under ASan and UBSan" ON)
if(BUILD_TESTING)
  enable_testing()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

if(ZIMG_HOST_SANITIZERS)
  set(ZIMG_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
else()
  set(ZIMG_SANITIZE "")
endif()

set(ZIMG_TARGET_DIR "" CACHE PATH "build folder of the AArch64 side")
if(ZIMG_TARGET_DIR)
  if(NOT EXISTS ${ZIMG_TARGET_DIR}/target-artifacts.cmake)
    message(FATAL_ERROR "ZIMG_TARGET_DIR=${ZIMG_TARGET_DIR} holds no target-artifacts.cmake: "
                        "configure the AArch64 side there first (cmake -S . -B ${ZIMG_TARGET_DIR} "
                        "-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-uefi.cmake -DZIMG_SYSROOT=...)")
  endif()
  include(${ZIMG_TARGET_DIR}/target-artifacts.cmake)
else()
  message(WARNING "ZIMG_TARGET_DIR is not set: zimg-mkimage has no boot archive to link "
                  "(the image tests skip themselves and nothing of the target is installed)")
endif()

if(BUILD_TESTING OR ZIMG_BENCH)
  find_library(FDT_LIBRARY NAMES fdt REQUIRED)
  add_library(zimg_host STATIC
    ${ZIMG_SYSTEM_SOURCES} ${ZIMG_HOST_ONLY_SOURCES} ${CMAKE_SOURCE_DIR}/cpu/host.cpp)
  target_include_directories(zimg_host PUBLIC ${ZIMG_INCLUDE_DIRS})
  target_compile_options(zimg_host PUBLIC ${ZIMG_SANITIZE}
    PRIVATE -Wall -Wextra -Werror=return-type -Wno-pedantic -fno-tree-loop-distribute-patterns
            -fno-builtin)
  target_compile_definitions(zimg_host PUBLIC ZIMG_HOST_BUILD=1)
  target_link_options(zimg_host PUBLIC ${ZIMG_SANITIZE})
  target_link_libraries(zimg_host PUBLIC PkgConfig::ZSTD ${FDT_LIBRARY})
  add_subdirectory(simulated_firmware)
endif()

# What the builder reports as its own version and as the versions of the
# libraries that go into the image.
set(ZIMG_VERSION ${PROJECT_VERSION})
foreach(var IN ITEMS ZIMG_LIBZSTD_VERSION ZIMG_LIBFDT_VERSION)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    set(${var} unknown)
  endif()
endforeach()
add_subdirectory(tools)

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  add_subdirectory(tests)
endif()
# The test build compiles the benchmark too, and checks once that it still
# reaches the kernel (bench/CMakeLists.txt).
if(ZIMG_BENCH OR BUILD_TESTING)
  add_subdirectory(bench)
endif()
