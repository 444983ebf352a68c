# A short, bounded run of the fuzz script (tests/fuzz/fuzz.el) against the real libmpv: random
# primitives with random arguments of every Lisp type. It is most useful in the
# AddressSanitizer build, where scripts/test.sh runs it with every other test; bench/fuzz runs
# it for longer and against the fake libmpv too. A fixed seed makes a failure replayable.
if(NOT CMAKE_CROSSCOMPILING)
  set(TREL_FUZZ_ENV ${TREL_ERT_ENV})
  if(TARGET ovix_host)
    list(APPEND TREL_FUZZ_ENV "TREL_TEST_HOST=$<TARGET_FILE:ovix_host>")
  endif()
  # Started 50 Lisp calls down, for the reason given for the ERT suites under AddressSanitizer.
  add_test(NAME fuzz-short
           COMMAND ${EMACS} -Q --batch --module-assertions
                   -l ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz.el
                   --eval "(progn (defun trel-fuzz--deeper (n) (if (> n 0) (progn (trel-fuzz--deeper (1- n)) nil) (trel-fuzz-main))) (trel-fuzz--deeper 50))"
                   20261213 4000 25 real)
  set_tests_properties(fuzz-short PROPERTIES ENVIRONMENT "${TREL_FUZZ_ENV}" LABELS "fuzz"
                       TIMEOUT 180)
endif()
