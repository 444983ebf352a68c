# The folders of src/ include each other in one direction only.
if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  add_test(NAME layout-includes
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/layout-check.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(layout-includes PROPERTIES LABELS lint)
endif()
