# Real display tests: a graphical Emacs on a virtual X display, checked from screenshots
# (tests/display). They need Xvfb, an Emacs that opens windows and Python with Pillow (Debian:
# xvfb, emacs-gtk, python3-pil; scripts/install-deps.sh installs them). They are always
# registered, and run through tests/display/run_display_test.py: where one of those is missing,
# or Xvfb cannot start, a test reports itself skipped with the reason, except under CI (CI=true),
# where it fails instead.
# Not in sanitizer builds: their module needs the sanitizer's runtime preloaded, which a graphical
# Emacs is not run with.
if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32 AND NOT TREL_SANITIZE)
  find_program(TREL_XVFB Xvfb)
  # The Emacs of the ERT suites when it opens windows, else Debian's windowed builds.
  if(NOT TREL_GUI_EMACS)
    execute_process(COMMAND ${EMACS} -Q --batch --eval
                            "(kill-emacs (if (fboundp 'x-create-frame) 0 1))"
                    RESULT_VARIABLE trel_emacs_windowed OUTPUT_QUIET ERROR_QUIET)
    if(trel_emacs_windowed EQUAL 0)
      set(TREL_GUI_EMACS ${EMACS} CACHE FILEPATH "An Emacs that opens windows")
    endif()
  endif()
  find_program(TREL_GUI_EMACS NAMES emacs-gtk emacs-lucid emacs-pgtk)
  # Pillow comes with the system's Python, which a user's own Python may shadow on the PATH.
  find_program(TREL_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(TREL_SYSTEM_PYTHON python3)

  # A display test: tests/display/SCRIPT, run as SCRIPT XVFB GUI-EMACS ARGS... (the ARGS
  # after TIMEOUT).
  function(trel_display_test name script timeout)
    if(TREL_SYSTEM_PYTHON)
      # Missing programs reach the runner as names that do not run, and it says what is missing.
      add_test(NAME ${name}
               COMMAND ${TREL_SYSTEM_PYTHON}
                       ${CMAKE_CURRENT_SOURCE_DIR}/display/run_display_test.py
                       ${CMAKE_CURRENT_SOURCE_DIR}/display/${script} ${TREL_XVFB} ${TREL_GUI_EMACS}
                       ${ARGN})
    else()
      add_test(NAME ${name}
               COMMAND sh -c "echo 'display test skipped: python3 is missing'; [ \"$CI\" != true ]")
    endif()
    set_tests_properties(${name} PROPERTIES
                         ENVIRONMENT "TREL_TEST_MODULE=$<TARGET_FILE:trel-video-mpv>;TREL_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR};TREL_DISPLAY_SHOTS=${CMAKE_BINARY_DIR}/display-shots/${name}"
                         SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "display test skipped: "
                         TIMEOUT ${timeout} LABELS display
                         # Two display tests at once could meet on one display number: a new
                         # server can take the number of one still closing, whose socket then
                         # answers a client and drops it.
                         RESOURCE_LOCK trel-x-display)
  endfunction()

  # The player buffer: colours, motion, fitting after a resize and a split, header line, pause.
  trel_display_test(display-package display_test.py 180 ring)
  # The same, with libmpv drawing into a child frame over the window; hidden, out of sight.
  trel_display_test(display-package-window display_test.py 180 window)
  # The sheet of pictures of a video that ffmpeg makes, beside the video that plays on.
  trel_display_test(display-pictures pictures_test.py 180)
  # The player's states, its mouse and its windows.
  trel_display_test(display-player player_display_test.py 240)
  # The window path in small windows, and its descriptors, threads and X windows over many
  # hides, shows and players.
  trel_display_test(display-window window_test.py 480)

  # On weston, with Emacs's pure GTK build: libmpv draws into the module's GL widget. Weston's
  # screen is a window on its own Xvfb, for a seat that xdotool's input reaches. Labelled
  # "wayland" too, so that scripts/test.sh runs it once, in its Emacs 30 step.
  # The pure GTK Emacs: -DTREL_PGTK_EMACS=..., else the one scripts/emacs-backports.sh --pgtk
  # unpacks, else Debian's emacs-pgtk.
  find_program(TREL_PGTK_EMACS NAMES emacs PATHS ${CMAKE_SOURCE_DIR}/build/emacs30-pgtk
               NO_DEFAULT_PATH)
  find_program(TREL_PGTK_EMACS emacs-pgtk)
  # A weston test: tests/display/SCRIPT, run as SCRIPT XVFB PGTK-EMACS, with ENV... added to
  # its environment.
  function(trel_weston_test name script timeout)
    if(TREL_SYSTEM_PYTHON)
      add_test(NAME ${name}
               COMMAND ${TREL_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/display/run_weston_test.py
                       ${CMAKE_CURRENT_SOURCE_DIR}/display/${script} ${TREL_XVFB}
                       ${TREL_PGTK_EMACS})
    else()
      add_test(NAME ${name}
               COMMAND sh -c "echo 'display test skipped: python3 is missing'; [ \"$CI\" != true ]")
    endif()
    set(env "TREL_TEST_MODULE=$<TARGET_FILE:trel-video-mpv>" "TREL_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
            "TREL_DISPLAY_SHOTS=${CMAKE_BINARY_DIR}/display-shots/${name}" ${ARGN})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}"
                         SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "display test skipped: "
                         TIMEOUT ${timeout} LABELS "display;wayland" RESOURCE_LOCK trel-x-display)
  endfunction()

  # The primitives of the widget, driven directly: the GL widget, then the software one.
  trel_weston_test(display-native native_test.py 240)
  trel_weston_test(display-native-software native_test.py 240 TREL_NATIVE_RENDERER=software)
  # The package's GTK path: the picture fitted in the body, following its windows and frames,
  # hidden and shown, the keys and clicks over it, q. With the renderer left to the package
  # where Mesa renders OpenGL in software, the software widget; without OpenGL, likewise. With
  # OpenGL asked for, the GL widget; without OpenGL, the ring instead.
  trel_weston_test(display-package-gtk gtk_test.py 300 LIBGL_ALWAYS_SOFTWARE=1
                   TREL_DISPLAY_EXPECT_RENDERER=software)
  trel_weston_test(display-package-gtk-gl gtk_test.py 300 TREL_DISPLAY_RENDERER=gl)

  # A video far larger than the screen, on both paths and in a sheet of pictures.
  trel_display_test(display-big-frames big_frames_test.py 300)

  # Notes beside the playing video: a frame shown inline, text read in a rectangle dragged.
  trel_display_test(display-notes notes_test.py 240)
endif()
