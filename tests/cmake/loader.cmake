# The loader's tests: the fake library's path for the platform units, the environment of each
# loader suite, the suite run where no libmpv is installed, and the check that the built module
# neither links libmpv nor exports more than Emacs looks for.

if(NOT CMAKE_CROSSCOMPILING)
  target_compile_definitions(trel_unit_tests PRIVATE
                             TREL_TEST_FAKE_PATH="$<TARGET_FILE:fake_mpv>")
  add_dependencies(trel_unit_tests fake_mpv)

  # The tests see a released library leave the process. GCC marks the inline variables of the
  # C++ library (std::piecewise_construct in an unoptimised build) as unique symbols, and the
  # dynamic linker never unloads an object that defines one; a C library such as libmpv has none.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32 AND NOT APPLE)
    target_compile_options(fake_mpv PRIVATE -fno-gnu-unique)
    target_compile_options(fake_mpv_missing_one PRIVATE -fno-gnu-unique)
  endif()

endif()
