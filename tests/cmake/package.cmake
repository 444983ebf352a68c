# The Emacs package: byte-compiled with warnings as errors and checked by checkdoc, and linted by
# package-lint as package archives lint it. Its ERT suites (tests/ert/trel-video-mpv*-test.el, one
# per file of the package) are picked up with the others.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME package-compile-checkdoc
           COMMAND ${EMACS} -Q --batch -l ${CMAKE_CURRENT_SOURCE_DIR}/lint/package-check.el
                   ${CMAKE_SOURCE_DIR}/lisp ${CMAKE_CURRENT_BINARY_DIR}/package-check)
  set_tests_properties(package-compile-checkdoc PROPERTIES TIMEOUT 300 LABELS lint)
  add_test(NAME package-lint
           COMMAND ${EMACS} -Q --batch -l ${CMAKE_CURRENT_SOURCE_DIR}/lint/package-lint-check.el
                   ${CMAKE_SOURCE_DIR}/lisp)
  set_tests_properties(package-lint PROPERTIES TIMEOUT 300 LABELS lint)
endif()
