# Tests of the host adapter link it directly; tests of the plug-in load the built library by its
# absolute path, so they must be built after it.
foreach(source ${QUILLIX_TEST_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  if(name MATCHES "^host_.*_test$" AND TARGET quillix_host)
    target_link_libraries(${name} PRIVATE quillix_host)
  elseif(name MATCHES "^plugin(_.*)?_test$" AND TARGET quillix_plugin)
    target_compile_definitions(${name} PRIVATE QUILLIX_PLUGIN_PATH="$<TARGET_FILE:quillix_plugin>")
    target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
    add_dependencies(${name} quillix_plugin)
  endif()
endforeach()
