# The host side: the image builder (always); with BUILD_TESTING (the default)
# the same sources as a library for unit tests against the simulated firmware,
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the tests that
# build images and boot them under QEMU; with ZIMG_BENCH the benchmark.
# The builder needs the AArch64 side: ZIMG_TARGET_DIR or ZIMG_SYSROOT below.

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

# The AArch64 side comes from one of two places:
# - ZIMG_TARGET_DIR: a build folder of it, configured and built beforehand
#   (two builds); its target-artifacts.cmake says where the boot archive and
#   the arm64 libraries are;
# - ZIMG_SYSROOT: the sysroot of cmake/target.cmake; this build configures
#   the AArch64 side in its own target/ folder and builds it before the
#   builder (one build).
set(ZIMG_TARGET_DIR "" CACHE PATH "build folder of the AArch64 side, configured and built")
set(ZIMG_SYSROOT "" CACHE PATH
    "folder holding Debian's arm64 libzstd-dev and libfdt-dev; the AArch64 side is then built in target/")
set(ZIMG_LIBZSTD_VERSION "" CACHE STRING "handed to the AArch64 side built in target/")
set(ZIMG_LIBFDT_VERSION "" CACHE STRING "handed to the AArch64 side built in target/")
if(ZIMG_TARGET_DIR)
  if(ZIMG_SYSROOT)
    message(WARNING "ZIMG_TARGET_DIR is set: ZIMG_SYSROOT=${ZIMG_SYSROOT} is not used "
                    "(the AArch64 build in ${ZIMG_TARGET_DIR} has its own)")
  endif()
  if(NOT EXISTS ${ZIMG_TARGET_DIR}/target-artifacts.cmake)
    message(FATAL_ERROR "ZIMG_TARGET_DIR=${ZIMG_TARGET_DIR} holds no target-artifacts.cmake: "
                        "configure the AArch64 side there first (cmake -S . -B ${ZIMG_TARGET_DIR} "
                        "-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-uefi.cmake -DZIMG_SYSROOT=...)")
  endif()
  include(${ZIMG_TARGET_DIR}/target-artifacts.cmake)
  # Configured but not built: the build stops at this check, before the
  # builder is made, rather than the install half-way.
  if(NOT EXISTS ${ZIMG_BOOT_ARCHIVE})
    add_custom_target(zimg_target ALL
      COMMAND ${CMAKE_COMMAND} -DARCHIVE=${ZIMG_BOOT_ARCHIVE} -DTARGET_DIR=${ZIMG_TARGET_DIR}
              -P ${CMAKE_SOURCE_DIR}/cmake/check-target.cmake
      COMMENT "Looking for the boot archive of ${ZIMG_TARGET_DIR}"
      VERBATIM)
  endif()
elseif(ZIMG_SYSROOT)
  set(zimg_target_dir ${CMAKE_BINARY_DIR}/target)
  # Configured now, so that this configure knows what it will make, and built
  # as a step of this build. The compiler flags in the environment are the
  # host's, not the cross compiler's.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=CFLAGS --unset=CXXFLAGS --unset=ASMFLAGS --unset=LDFLAGS
            ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR} -B ${zimg_target_dir} -G ${CMAKE_GENERATOR}
            -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
            -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/aarch64-uefi.cmake
            -DZIMG_SYSROOT=${ZIMG_SYSROOT} -DBUILD_TESTING=${BUILD_TESTING}
            -DZIMG_LIBZSTD_VERSION=${ZIMG_LIBZSTD_VERSION} -DZIMG_LIBFDT_VERSION=${ZIMG_LIBFDT_VERSION}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring the AArch64 side in ${zimg_target_dir} failed:\n${output}")
  endif()
  include(${zimg_target_dir}/target-artifacts.cmake)
  # A recursive make shares the jobs of this one.
  if(CMAKE_GENERATOR MATCHES "Make")
    set(build_command "$(MAKE)")
  else()
    set(build_command ${CMAKE_COMMAND} --build <BINARY_DIR>)
  endif()
  include(ExternalProject)
  ExternalProject_Add(zimg_target
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${zimg_target_dir}
    CONFIGURE_COMMAND ""
    BUILD_COMMAND ${build_command}
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${ZIMG_BOOT_ARCHIVE} ${ZIMG_TEST_KERNEL}
    INSTALL_COMMAND "")
else()
  message(FATAL_ERROR "zimg-mkimage needs the AArch64 side, given one of two ways: "
                      "-DZIMG_SYSROOT=DIR, a folder holding Debian's arm64 libzstd-dev and libfdt-dev "
                      "(this build then builds the AArch64 side itself; `./zimg setup` makes one in "
                      "build/sysroot), or -DZIMG_TARGET_DIR=DIR, a build folder of the AArch64 side, "
                      "configured with -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-uefi.cmake "
                      "-DZIMG_SYSROOT=... and built")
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
