# The pipeline's unit tests drive the worker loop against the fake libmpv (tests/unit/support).
if(TARGET trel_unit_tests)
  # The ThreadSanitizer pass runs label "threads" only; the discovered unit tests carry no
  # label, so the pipeline's run there as one test of their own.
  if(TREL_SANITIZE MATCHES "thread")
    add_test(NAME unit-pipeline COMMAND trel_unit_tests --gtest_filter=Ring.*:Pacing.*:Pipeline.*)
    set_tests_properties(unit-pipeline PROPERTIES LABELS "unit;threads" TIMEOUT 300)
  endif()
endif()

# An empty ring prefix writes into the process's current directory: the fake pipeline suite
# runs in one of its own.
if(TEST ert-async-fake)
  set(TREL_ASYNC_CWD ${CMAKE_CURRENT_BINARY_DIR}/ert-async-fake-cwd)
  file(MAKE_DIRECTORY ${TREL_ASYNC_CWD})
  set_tests_properties(ert-async-fake PROPERTIES WORKING_DIRECTORY ${TREL_ASYNC_CWD})
endif()
