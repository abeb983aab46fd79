# kc_add_test(<name> <sources...>): one GoogleTest executable linked with the
# Utility library and the shared test main, registered with CTest.
function(kc_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE kc_testmain kcUtility)
  kc_version_info(${name} MODULE Utility DESCRIPTION "Koravel test suite ${name}" INTERNAL_NAME ${name})
  if(WIN32)
    target_link_libraries(${name} PRIVATE ${KC_WIN_LIBS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_property(GLOBAL APPEND PROPERTY KC_TEST_EXECUTABLES ${name})
endfunction()
