# Real display test: a graphical Emacs on a virtual X display plays the test pattern in the
# package's player buffer (tests/display). It needs Xvfb, an Emacs that opens windows and Python
# with Pillow (Debian: xvfb, emacs-gtk, python3-pil; scripts/install-deps.sh installs them). It is
# always registered: where one of them is missing, or Xvfb cannot start, it reports itself skipped
# with the reason, except under CI (CI=true), where it fails instead.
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
  if(TREL_SYSTEM_PYTHON)
    # Missing programs reach the test as names that do not run, and it says what is missing.
    add_test(NAME display-package
             COMMAND ${TREL_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/display/display_test.py
                     ${TREL_XVFB} ${TREL_GUI_EMACS})
  else()
    add_test(NAME display-package
             COMMAND sh -c "echo 'display test skipped: python3 is missing'; [ \"$CI\" != true ]")
  endif()
  set_tests_properties(display-package PROPERTIES
                       ENVIRONMENT "TREL_TEST_MODULE=$<TARGET_FILE:trel-video-mpv>;TREL_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR};TREL_DISPLAY_SHOTS=${CMAKE_BINARY_DIR}/display-shots"
                       SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "display test skipped: "
                       TIMEOUT 180 LABELS display)
endif()
