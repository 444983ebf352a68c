# The loader's tests: the environment of each loader suite, the suite run where no libmpv is
# installed, and the check that the built module neither links libmpv nor exports more than Emacs
# looks for.

if(NOT CMAKE_CROSSCOMPILING)
  # The tests see a released library leave the process. GCC marks the inline variables of the
  # C++ library (std::piecewise_construct in an unoptimised build) as unique symbols, and the
  # dynamic linker never unloads an object that defines one; a C library such as libmpv has none.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32 AND NOT APPLE)
    target_compile_options(fake_mpv PRIVATE -fno-gnu-unique)
    target_compile_options(fake_mpv_missing_one PRIVATE -fno-gnu-unique)
  endif()

  # The ThreadSanitizer pass runs the label "threads" alone; the platform's threads and locks
  # are what the worker threads stand on.
  if(TREL_SANITIZE MATCHES "thread")
    add_test(NAME platform-threads
             COMMAND trel_unit_tests
                     --gtest_filter=PlatformThread.*:PlatformCond.*:PlatformMutex.*:PlatformStaticLock.*)
    set_tests_properties(platform-threads PROPERTIES LABELS threads TIMEOUT 300)
  endif()

  # Each loader suite starts a fresh process with its own TREL_VIDEO_MPV_LIBRARY; a value from
  # the developer's shell must not leak into the suites that expect it unset. CTest applies
  # ENVIRONMENT before ENVIRONMENT_MODIFICATION (CMake 3.22 and later), so the variable is set
  # and unset through the latter alone.
  function(trel_loader_library_env suite op)
    set_property(TEST ert-${suite} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 "TREL_VIDEO_MPV_LIBRARY=${op}")
  endfunction()
  trel_loader_library_env(loader-real "unset:")
  trel_loader_library_env(loader-module-dir "unset:")
  trel_loader_library_env(loader-long-path "unset:")
  trel_loader_library_env(loader-empty-env "set:")
  trel_loader_library_env(loader-bad-path "set:$<TARGET_FILE:fake_mpv>")
  trel_loader_library_env(loader-missing-one "set:$<TARGET_FILE:fake_mpv>")

  # Without any libmpv: the suite runs in a namespace where the installed library is covered,
  # and is skipped where the system allows no such namespace.
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    add_test(NAME ert-loader-no-libmpv
             COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/without-libmpv.sh
                     ${EMACS} -Q --batch --module-assertions
                     -L ${CMAKE_CURRENT_SOURCE_DIR}/ert -l ert -l loader-no-libmpv.el
                     -f ert-run-tests-batch-and-exit)
    set_tests_properties(ert-loader-no-libmpv PROPERTIES
                         ENVIRONMENT "${TREL_ERT_ENV}"
                         TIMEOUT 300
                         LABELS ert
                         SKIP_RETURN_CODE 77)
    trel_loader_library_env(loader-no-libmpv "unset:")
  endif()

  # ELF only: what the dynamic section needs and which symbols the module defines.
  if(NOT WIN32 AND NOT APPLE)
    find_program(TREL_READELF NAMES readelf)
    if(TREL_READELF AND CMAKE_NM)
      add_test(NAME module-elf
               COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/module-elf-check.sh ${TREL_READELF}
                       ${CMAKE_NM} $<TARGET_FILE:trel-video-mpv>)
    endif()
  endif()
endif()
