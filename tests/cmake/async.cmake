# The pipeline's unit tests drive the worker loop against the fake libmpv, loaded by path.
if(TARGET trel_unit_tests)
  target_compile_definitions(trel_unit_tests PRIVATE
                             TREL_TEST_FAKE_MPV="$<TARGET_FILE:fake_mpv>")
  add_dependencies(trel_unit_tests fake_mpv)
  # The ThreadSanitizer pass runs label "threads" only; the discovered unit tests carry no
  # label, so the pipeline's run there as one test of their own.
  if(TREL_SANITIZE MATCHES "thread")
    add_test(NAME unit-pipeline COMMAND trel_unit_tests --gtest_filter=Ring.*:Pacing.*:Pipeline.*)
    set_tests_properties(unit-pipeline PROPERTIES LABELS "unit;threads" TIMEOUT 300)
  endif()
endif()
