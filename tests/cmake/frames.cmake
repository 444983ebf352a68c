# The frame unit tests render through the fake libmpv, loaded by path.
if(TARGET trel_unit_tests)
  target_compile_definitions(trel_unit_tests PRIVATE
                             TREL_FRAMES_TEST_FAKE="$<TARGET_FILE:fake_mpv>")
  add_dependencies(trel_unit_tests fake_mpv)
endif()
