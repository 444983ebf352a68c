# Real display test: a graphical Emacs on a virtual X display plays the test pattern in the
# package's player buffer (tests/display). It needs Xvfb, a graphical Emacs and Python with
# Pillow (Debian: xvfb, emacs-gtk, python3-pil); where one is missing it is not registered.
if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  find_program(TREL_XVFB Xvfb)
  find_program(TREL_GUI_EMACS NAMES emacs-gtk emacs-lucid emacs-pgtk)
  # Pillow comes with the system's Python, which a user's own Python may shadow on the PATH.
  find_program(TREL_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(TREL_SYSTEM_PYTHON python3)
  set(trel_display_missing "")
  if(TREL_SYSTEM_PYTHON)
    execute_process(COMMAND ${TREL_SYSTEM_PYTHON} -c "import PIL.ImageGrab"
                    RESULT_VARIABLE trel_pil_result OUTPUT_QUIET ERROR_QUIET)
    if(NOT trel_pil_result EQUAL 0)
      list(APPEND trel_display_missing "Pillow")
    endif()
  else()
    list(APPEND trel_display_missing "python3")
  endif()
  if(NOT TREL_XVFB)
    list(APPEND trel_display_missing "Xvfb")
  endif()
  if(NOT TREL_GUI_EMACS)
    list(APPEND trel_display_missing "a graphical Emacs (TREL_GUI_EMACS)")
  endif()
  if(trel_display_missing)
    message(STATUS "display test not registered, missing: ${trel_display_missing}")
  else()
    add_test(NAME display-package
             COMMAND ${TREL_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/display/display_test.py
                     ${TREL_XVFB} ${TREL_GUI_EMACS})
    set_tests_properties(display-package PROPERTIES
                         ENVIRONMENT "TREL_TEST_MODULE=$<TARGET_FILE:trel-video-mpv>;TREL_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                         TIMEOUT 180 LABELS display)
    # The sheet of pictures of a video that ffmpeg makes, beside the video that plays on.
    add_test(NAME display-pictures
             COMMAND ${TREL_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/display/pictures_test.py
                     ${TREL_XVFB} ${TREL_GUI_EMACS})
    set_tests_properties(display-pictures PROPERTIES
                         ENVIRONMENT "TREL_TEST_MODULE=$<TARGET_FILE:trel-video-mpv>;TREL_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                         TIMEOUT 180 LABELS display)
    # The player's states, its mouse and its windows (tests/display/player_display_test.py).
    add_test(NAME display-player
             COMMAND ${TREL_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/display/player_display_test.py
                     ${TREL_XVFB} ${TREL_GUI_EMACS})
    set_tests_properties(display-player PROPERTIES
                         ENVIRONMENT "TREL_TEST_MODULE=$<TARGET_FILE:trel-video-mpv>;TREL_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                         TIMEOUT 240 LABELS display)
  endif()
endif()
