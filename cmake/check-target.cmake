# Run by the host build when the AArch64 build folder it was pointed at had
# not been built at configure time: cmake -DARCHIVE=... -DTARGET_DIR=... -P
if(NOT EXISTS "${ARCHIVE}")
  message(FATAL_ERROR "the AArch64 side in ${TARGET_DIR} is configured but not built "
                      "(${ARCHIVE} is missing): run cmake --build ${TARGET_DIR} first")
endif()
