# The Windows bundle that scripts/bundle.sh makes from the cross build, checked under Wine with the
# Emacs stand-in and installed by this system's package.el (tests/package/windows-bundle.sh). It
# is left in <build>/dist.
if(CMAKE_CROSSCOMPILING AND WIN32)
  find_program(TREL_WINE wine)
  find_program(TREL_BUNDLE_EMACS emacs DOC "The Emacs whose package.el takes the Windows bundle")
  if(TREL_WINE AND TREL_BUNDLE_EMACS)
    add_test(NAME bundle-windows
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/../package/windows-bundle.sh ${CMAKE_SOURCE_DIR}
                     ${CMAKE_BINARY_DIR}/dist $<TARGET_FILE:trel-video-mpv>
                     $<TARGET_FILE:trel_emacs_host> $<TARGET_FILE:fake_mpv>
                     $<TARGET_FILE:fake_mpv_missing_one>
                     ${CMAKE_CURRENT_LIST_DIR}/../win/wine-run.sh ${CMAKE_BINARY_DIR}/wine-prefix
                     ${TREL_BUNDLE_EMACS})
    set_tests_properties(bundle-windows PROPERTIES FIXTURES_REQUIRED wine LABELS "wine;bundle"
                         TIMEOUT 600)
  endif()
endif()
