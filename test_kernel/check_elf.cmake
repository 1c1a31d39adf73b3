# The flat binary carries no loader: a dynamic relocation in the linked test
# kernel would be an absolute address that breaks at any other load address.
execute_process(COMMAND ${READOBJ} --dyn-relocations ${ELF}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-readobj failed on ${ELF}")
endif()
if(out MATCHES "R_AARCH64")
  message(FATAL_ERROR "test kernel has dynamic relocations (absolute addresses):\n${out}")
endif()
