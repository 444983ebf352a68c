# The Emacs stand-in against a real libmpv (tests/win/real_main.cpp): the system's natively
# (label "host"), and in the Windows cross build the libmpv-2.dll that scripts/libmpv-win.sh
# builds, under Wine (label "wine-real"), given its directory as TREL_WIN_LIBMPV_DIR.
#
# Under Wine the frames that the scenarios frames and provider write are compared with those of
# the same program built for Linux, run in the same CTest run against the system's libmpv: the
# Linux build in TREL_LINUX_BUILD_DIR, configured there when it is not already.

get_filename_component(TREL_REAL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/../win ABSOLUTE)
set(TREL_REAL_SCENARIOS load life control codecs frames utf8 provider)
set(TREL_REAL_COMPARED frames provider)

if(WIN32)
  set(TREL_REAL_ENV_SOURCES ${TREL_REAL_SOURCES}/host_env_win32.cpp
      ${TREL_REAL_SOURCES}/real_window_win32.cpp)
else()
  set(TREL_REAL_ENV_SOURCES ${TREL_REAL_SOURCES}/host_env_posix.cpp)
endif()
add_executable(trel_real_host ${TREL_REAL_SOURCES}/real_main.cpp
               ${TREL_REAL_SOURCES}/emacs_host.cpp ${TREL_REAL_ENV_SOURCES})
target_include_directories(trel_real_host PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests
                           ${TREL_API_INCLUDE})
target_link_libraries(trel_real_host PRIVATE trel_platform trel_warnings)
set_target_properties(trel_real_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/win)

# The media files, made by ffmpeg once per build tree.
set(TREL_REAL_MEDIA ${CMAKE_BINARY_DIR}/real-media)
set(TREL_REAL_RUNS ${CMAKE_BINARY_DIR}/real-runs)
file(MAKE_DIRECTORY ${TREL_REAL_RUNS})

if(NOT WIN32)
  # The sanitizer builds drive the real libmpv through the ERT suites, with the runtime options
  # and suppressions that libmpv's own libraries need.
  if(TREL_SANITIZE)
    return()
  endif()
  add_test(NAME real-host-media COMMAND ${TREL_REAL_SOURCES}/real-media.sh ${TREL_REAL_MEDIA})
  set_tests_properties(real-host-media PROPERTIES FIXTURES_SETUP real-host-media LABELS host
                       TIMEOUT 300)
  foreach(sc ${TREL_REAL_SCENARIOS})
    add_test(NAME real-host-${sc}
             COMMAND trel_real_host ${sc} $<TARGET_FILE:trel-video-mpv> ${TREL_REAL_RUNS}
                     ${TREL_REAL_MEDIA})
    set_tests_properties(real-host-${sc} PROPERTIES FIXTURES_REQUIRED real-host-media
                         LABELS host TIMEOUT 300)
  endforeach()
  return()
endif()

# --- Windows ------------------------------------------------------------------------------------

target_link_options(trel_real_host PRIVATE -static-libgcc -static-libstdc++ -static)
target_link_libraries(trel_real_host PRIVATE psapi opengl32 gdi32)

set(TREL_WIN_LIBMPV_DIR "" CACHE PATH
    "A directory holding a real libmpv-2.dll (scripts/libmpv-win.sh prints one)")
set(TREL_LINUX_BUILD_DIR ${CMAKE_BINARY_DIR}/linux-reference CACHE PATH
    "The Linux build whose frames the Windows ones are compared with (configured if need be)")
find_program(TREL_WINE wine)
if(NOT TREL_WIN_LIBMPV_DIR OR NOT EXISTS ${TREL_WIN_LIBMPV_DIR}/libmpv-2.dll OR NOT TREL_WINE)
  message(STATUS "No real libmpv-2.dll (TREL_WIN_LIBMPV_DIR) or no Wine: the Windows tests "
                 "against the real libmpv are not run")
  return()
endif()

# The module with libmpv-2.dll beside it, as a user installs them.
set(TREL_REAL_INSTALL ${CMAKE_BINARY_DIR}/real-install)
add_custom_command(OUTPUT ${TREL_REAL_INSTALL}/trel-video-mpv.dll ${TREL_REAL_INSTALL}/libmpv-2.dll
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${TREL_REAL_INSTALL}
                   COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:trel-video-mpv>
                           ${TREL_REAL_INSTALL}/trel-video-mpv.dll
                   COMMAND ${CMAKE_COMMAND} -E copy_if_different
                           ${TREL_WIN_LIBMPV_DIR}/libmpv-2.dll ${TREL_REAL_INSTALL}/libmpv-2.dll
                   DEPENDS trel-video-mpv ${TREL_WIN_LIBMPV_DIR}/libmpv-2.dll)
add_custom_target(trel_real_install ALL DEPENDS ${TREL_REAL_INSTALL}/trel-video-mpv.dll
                                                ${TREL_REAL_INSTALL}/libmpv-2.dll)

set(TREL_REAL_WINE_RUN ${TREL_REAL_SOURCES}/wine-run.sh ${CMAKE_BINARY_DIR}/wine-prefix)
set_target_properties(trel_real_host PROPERTIES CROSSCOMPILING_EMULATOR "${TREL_REAL_WINE_RUN}")

add_test(NAME win-real-media COMMAND ${TREL_REAL_SOURCES}/real-media.sh ${TREL_REAL_MEDIA})
set_tests_properties(win-real-media PROPERTIES FIXTURES_SETUP real-media LABELS wine-real
                     TIMEOUT 300)
# The Linux program's frames, to compare with.
set(TREL_REAL_LINUX_RUNS ${CMAKE_BINARY_DIR}/real-runs-linux)
add_test(NAME win-real-linux-frames
         COMMAND ${TREL_REAL_SOURCES}/real-linux-frames.sh ${CMAKE_SOURCE_DIR}
                 ${TREL_LINUX_BUILD_DIR} ${TREL_REAL_LINUX_RUNS} ${TREL_REAL_MEDIA}
                 ${TREL_REAL_COMPARED})
set_tests_properties(win-real-linux-frames PROPERTIES FIXTURES_SETUP real-linux-frames
                     FIXTURES_REQUIRED real-media LABELS wine-real TIMEOUT 900)

foreach(sc ${TREL_REAL_SCENARIOS})
  set(reference)
  set(fixtures wine real-media)
  if(sc IN_LIST TREL_REAL_COMPARED)
    set(reference ${TREL_REAL_LINUX_RUNS})
    list(APPEND fixtures real-linux-frames)
  endif()
  add_test(NAME win-real-${sc}
           COMMAND trel_real_host ${sc} ${TREL_REAL_INSTALL}/trel-video-mpv.dll ${TREL_REAL_RUNS}
                   ${TREL_REAL_MEDIA} ${reference})
  set_tests_properties(win-real-${sc} PROPERTIES FIXTURES_REQUIRED "${fixtures}"
                       LABELS "wine-real" TIMEOUT 300)
endforeach()

# libmpv's own window inside a window of the stand-in, on a virtual X display, through the
# outputs the package uses on Windows: its default list (the GPU output, which tries Direct3D 11
# first, then Direct3D 9), the GPU output with OpenGL, and Direct3D 9 alone. Direct3D 11 cannot
# run under Wine (README, "Windows tests under Wine"): the first test shows why, and the
# stand-in's output "d3d11" tries it alone by hand. One at a time: they share a Wine prefix
# that has a display.
find_program(TREL_XVFB Xvfb)
find_program(TREL_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TREL_XVFB AND TREL_SYSTEM_PYTHON)
  foreach(out package opengl direct3d)
    add_test(NAME win-real-window-${out}
             COMMAND ${TREL_SYSTEM_PYTHON} ${TREL_REAL_SOURCES}/real_window_test.py ${TREL_XVFB}
                     ${TREL_REAL_SOURCES}/wine-run.sh ${CMAKE_BINARY_DIR}/wine-prefix-x
                     $<TARGET_FILE:trel_real_host> ${TREL_REAL_INSTALL}/trel-video-mpv.dll
                     ${TREL_REAL_RUNS}/window-${out} ${TREL_REAL_MEDIA} ${out}
                     ${CMAKE_BINARY_DIR}/real-window-shots/${out})
    set_tests_properties(win-real-window-${out} PROPERTIES LABELS wine-real TIMEOUT 300
                         RESOURCE_LOCK wine-prefix-x)
  endforeach()
else()
  message(STATUS "No Xvfb or python3: the window tests against the real libmpv are not run")
endif()
