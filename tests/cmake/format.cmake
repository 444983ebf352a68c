# The C++ sources follow the repository's .clang-format.
find_program(TREL_CLANG_FORMAT clang-format)
if(TREL_CLANG_FORMAT)
  file(GLOB_RECURSE TREL_FORMATTED_SOURCES CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h
       ${CMAKE_SOURCE_DIR}/tests/fake/*.cpp ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp
       ${CMAKE_SOURCE_DIR}/tests/unit/support/*.h)
  add_test(NAME clang-format
           COMMAND ${TREL_CLANG_FORMAT} --dry-run -Werror ${TREL_FORMATTED_SOURCES})
endif()
