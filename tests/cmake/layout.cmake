# The folders of src/ and the files of lisp/ are in the layers the README's tables say.
if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    add_test(NAME layout-includes
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/layout-check.py
                     ${CMAKE_SOURCE_DIR})
  else()
    add_test(NAME layout-includes
             COMMAND sh -c "echo 'layout check: python3 is missing'; exit 1")
  endif()
  set_tests_properties(layout-includes PROPERTIES LABELS lint)
endif()
