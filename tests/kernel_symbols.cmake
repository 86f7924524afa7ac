# The objects built with instruction-set flags must not define weak symbols (see kernel_symbols.sh).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  add_test(NAME KernelObjects.DefineNoWeakSymbols
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/kernel_symbols.sh ${CMAKE_NM} $<TARGET_FILE:quillix>)
endif()
