# The Emacs stand-in that drives the module (tests/win/emacs_host.*, host_main.cpp), and, in the
# Windows cross build, the platform layer's GoogleTest units with their test libraries.
#
# Cross-compiled with mingw-w64, everything lands in <build>/win and runs under Wine through
# tests/win/wine-run.sh (label "wine"), in a Wine prefix of the build tree's own, when Wine is
# installed. Natively the stand-in runs the scenarios that need no Windows library names.

get_filename_component(TREL_WIN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/../win ABSOLUTE)

# Scenarios of the stand-in (one process each); see host_main.cpp.
set(TREL_HOST_SCENARIOS life control tiff-file pipeline pipeline-finalizer utf8-paths
    user-ptr-fails pending-exit load-explicit load-env)
set(TREL_HOST_WINDOWS_SCENARIOS load-dependency load-env-bare-name load-module-dir
    load-module-dir-first-name load-incomplete load-module-path-259 load-module-path-260
    load-candidates load-candidates-order load-none)
set(TREL_HOST_THREADED_SCENARIOS pipeline pipeline-finalizer utf8-paths)
# These lay out C:\msys64 and must not overlap.
set(TREL_HOST_DRIVE_C_SCENARIOS load-candidates load-candidates-order load-none)

if(WIN32)
  set(TREL_HOST_ENV_SOURCE ${TREL_WIN_SOURCES}/host_env_win32.cpp)
else()
  set(TREL_HOST_ENV_SOURCE ${TREL_WIN_SOURCES}/host_env_posix.cpp)
endif()
add_executable(trel_emacs_host ${TREL_WIN_SOURCES}/host_main.cpp
               ${TREL_WIN_SOURCES}/emacs_host.cpp ${TREL_HOST_ENV_SOURCE})
target_include_directories(trel_emacs_host PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests
                           ${TREL_API_INCLUDE})
target_link_libraries(trel_emacs_host PRIVATE trel_platform trel_warnings)
set_target_properties(trel_emacs_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/win)
set(TREL_HOST_RUNS ${CMAKE_BINARY_DIR}/host-runs)
file(MAKE_DIRECTORY ${TREL_HOST_RUNS})

function(trel_host_scenario name)
  add_test(NAME emacs-host-${name}
           COMMAND trel_emacs_host ${name} $<TARGET_FILE:trel-video-mpv> $<TARGET_FILE:fake_mpv>
                   $<TARGET_FILE:fake_mpv_missing_one> ${TREL_HOST_RUNS}
                   $<$<TARGET_EXISTS:fake_mpv_with_dep>:$<TARGET_FILE:fake_mpv_with_dep>>
           WORKING_DIRECTORY ${TREL_HOST_RUNS})
  set(labels host ${ARGN})
  if(name IN_LIST TREL_HOST_THREADED_SCENARIOS)
    list(APPEND labels threads)
  endif()
  set_tests_properties(emacs-host-${name} PROPERTIES LABELS "${labels}" TIMEOUT 300)
  if(name IN_LIST TREL_HOST_DRIVE_C_SCENARIOS)
    set_tests_properties(emacs-host-${name} PROPERTIES RESOURCE_LOCK wine-drive-c)
  endif()
endfunction()

if(NOT WIN32)
  foreach(sc ${TREL_HOST_SCENARIOS})
    trel_host_scenario(${sc})
  endforeach()
  return()
endif()

# --- Windows -------------------------------------------------------------------------------------

# Static runtimes, so that Wine needs no mingw-w64 DLLs beside the programs.
set(TREL_WIN_STATIC -static-libgcc -static-libstdc++ -static)
target_link_options(trel_emacs_host PRIVATE ${TREL_WIN_STATIC})
target_link_libraries(trel_emacs_host PRIVATE psapi)

# Test libraries for the loader tests: one beside the test program, and a pair in a directory
# of their own, one importing the other.
function(trel_win_probe target source dir)
  add_library(${target} SHARED ${TREL_WIN_SOURCES}/${source})
  set_target_properties(${target} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${dir}
                        ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/win/lib)
  target_link_options(${target} PRIVATE ${TREL_WIN_STATIC})
  target_link_libraries(${target} PRIVATE trel_warnings)
endfunction()
trel_win_probe(trel_probe_dep probe_dep.cpp ${CMAKE_BINARY_DIR}/win/probe-deps)
trel_win_probe(trel_probe_needs probe_needs_dep.cpp ${CMAKE_BINARY_DIR}/win/probe-deps)
target_link_libraries(trel_probe_needs PRIVATE trel_probe_dep)
# A fake libmpv with a dependency beside it, as a real libmpv has.
trel_fake_mpv(fake_mpv_with_dep fake-with-dep)
target_sources(fake_mpv_with_dep PRIVATE ${TREL_WIN_SOURCES}/fake_needs_dep.cpp)
target_link_libraries(fake_mpv_with_dep PRIVATE trel_probe_dep)
add_custom_command(TARGET fake_mpv_with_dep POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:trel_probe_dep>
                           ${CMAKE_BINARY_DIR}/fake-with-dep/)
trel_win_probe(trel_probe_path probe_path.cpp ${CMAKE_BINARY_DIR}/win)
target_include_directories(trel_probe_path PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(trel_probe_path PRIVATE trel_platform)

# GoogleTest from the sources Debian's googletest package ships, built with the cross compiler.
set(TREL_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest's sources, for the Windows build of the unit tests")
if(NOT EXISTS ${TREL_GTEST_SOURCE_DIR}/src/gtest-all.cc)
  message(FATAL_ERROR "${TREL_GTEST_SOURCE_DIR} holds no GoogleTest sources: install googletest")
endif()
add_library(trel_win_gtest STATIC ${TREL_GTEST_SOURCE_DIR}/src/gtest-all.cc
            ${TREL_GTEST_SOURCE_DIR}/src/gtest_main.cc)
# A Notification for mingw-w64's win32 threads, through GoogleTest's customisation header.
target_include_directories(trel_win_gtest BEFORE PUBLIC ${TREL_WIN_SOURCES}/gtest-custom)
target_include_directories(trel_win_gtest SYSTEM PUBLIC ${TREL_GTEST_SOURCE_DIR}/include)
target_include_directories(trel_win_gtest PRIVATE ${TREL_GTEST_SOURCE_DIR})

set(TREL_WIN_UNIT_SOURCES ${CMAKE_SOURCE_DIR}/tests/unit/platform_sync_test.cpp
    ${TREL_WIN_SOURCES}/platform_win32_test.cpp
    ${TREL_WIN_SOURCES}/platform_files_win32_test.cpp)
add_executable(trel_win_platform_tests ${TREL_WIN_UNIT_SOURCES})
target_include_directories(trel_win_platform_tests PRIVATE ${CMAKE_SOURCE_DIR}/src
                           ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(trel_win_platform_tests PRIVATE trel_platform trel_win_gtest trel_warnings)
target_link_options(trel_win_platform_tests PRIVATE ${TREL_WIN_STATIC})
set_target_properties(trel_win_platform_tests PROPERTIES
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/win)
add_dependencies(trel_win_platform_tests trel_probe_needs trel_probe_path)

find_program(TREL_WINE wine)
if(NOT TREL_WINE)
  message(STATUS "Wine not found: the Windows tests are built but not run")
  return()
endif()

set(TREL_WINE_RUN ${TREL_WIN_SOURCES}/wine-run.sh ${CMAKE_BINARY_DIR}/wine-prefix)
set_target_properties(trel_win_platform_tests trel_emacs_host PROPERTIES
                      CROSSCOMPILING_EMULATOR "${TREL_WINE_RUN}")

# Making the prefix takes a while, once; every other Wine test waits for it. Its server runs
# until the last Wine test has ended.
add_test(NAME wine-prefix COMMAND ${TREL_WINE_RUN} --init)
set_tests_properties(wine-prefix PROPERTIES FIXTURES_SETUP wine LABELS wine TIMEOUT 600)
add_test(NAME wine-stop COMMAND ${TREL_WINE_RUN} --stop)
set_tests_properties(wine-stop PROPERTIES FIXTURES_CLEANUP wine LABELS wine TIMEOUT 60)

include(GoogleTest)
gtest_add_tests(TARGET trel_win_platform_tests SOURCES ${TREL_WIN_UNIT_SOURCES}
                TEST_PREFIX "win-" TEST_LIST TREL_WIN_GTESTS)
set_tests_properties(${TREL_WIN_GTESTS} PROPERTIES FIXTURES_REQUIRED wine LABELS wine
                     TIMEOUT 300)

foreach(sc ${TREL_HOST_SCENARIOS} ${TREL_HOST_WINDOWS_SCENARIOS})
  trel_host_scenario(${sc} wine)
  set_tests_properties(emacs-host-${sc} PROPERTIES FIXTURES_REQUIRED wine)
endforeach()
