# Tests of the command-line tool: they link its library and run the built qx_denoise.
add_library(quillix_cli_testing STATIC ${PROJECT_SOURCE_DIR}/cli/testing/cli_testing.cpp)
target_link_libraries(quillix_cli_testing PUBLIC quillix_cli)

file(GLOB QUILLIX_CLI_TEST_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/cli_*_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/y4m_*_test.cpp)
foreach(source ${QUILLIX_CLI_TEST_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  target_link_libraries(${name} PRIVATE quillix_cli_testing)
  target_compile_definitions(${name} PRIVATE QX_DENOISE_PATH="$<TARGET_FILE:qx_denoise>")
  add_dependencies(${name} qx_denoise)
endforeach()
