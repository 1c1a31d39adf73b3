# The host side: the same sources as a library for unit tests against the
# simulated firmware, under AddressSanitizer and UndefinedBehaviorSanitizer;
# the image builder; the tests that boot images under QEMU.

enable_testing()
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_library(FDT_LIBRARY NAMES fdt REQUIRED)

set(ZIMG_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)

set(ZIMG_TARGET_DIR "" CACHE PATH "build folder of the AArch64 side")
if(ZIMG_TARGET_DIR AND EXISTS ${ZIMG_TARGET_DIR}/target-artifacts.cmake)
  include(${ZIMG_TARGET_DIR}/target-artifacts.cmake)
endif()

add_library(zimg_host STATIC
  ${ZIMG_SYSTEM_SOURCES} ${ZIMG_HOST_ONLY_SOURCES} ${CMAKE_SOURCE_DIR}/cpu/host.cpp)
target_include_directories(zimg_host PUBLIC ${ZIMG_INCLUDE_DIRS})
target_compile_options(zimg_host PUBLIC ${ZIMG_SANITIZE}
  PRIVATE -Wall -Wextra -Werror=return-type -Wno-pedantic -fno-tree-loop-distribute-patterns
          -fno-builtin)
target_compile_definitions(zimg_host PUBLIC ZIMG_HOST_BUILD=1)
target_link_options(zimg_host PUBLIC ${ZIMG_SANITIZE})
target_link_libraries(zimg_host PUBLIC PkgConfig::ZSTD ${FDT_LIBRARY})

foreach(dir IN ITEMS simulated_firmware tools tests)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()
