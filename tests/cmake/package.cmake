# The Emacs package: byte-compiled with warnings as errors and checked by checkdoc. Its ERT suites
# (tests/ert/trel-video-mpv*-test.el, one per file of the package) are picked up with the others.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME package-compile-checkdoc
           COMMAND ${EMACS} -Q --batch -l ${CMAKE_CURRENT_SOURCE_DIR}/lint/package-check.el
                   ${CMAKE_SOURCE_DIR}/lisp ${CMAKE_CURRENT_BINARY_DIR}/package-check)
  set_tests_properties(package-compile-checkdoc PROPERTIES TIMEOUT 300 LABELS lint)
endif()
