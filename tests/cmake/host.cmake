# The stand-in ovix graphics host: a second Emacs module that the provider suites load beside the
# module, to register the provider type, call its operations and count the host calls it makes.
if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  add_library(ovix_host MODULE ${CMAKE_CURRENT_SOURCE_DIR}/host/ovix_host.cpp)
  set_target_properties(ovix_host PROPERTIES PREFIX "" OUTPUT_NAME "ovix-test-host"
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host)
  target_include_directories(ovix_host PRIVATE ${TREL_API_INCLUDE})
  target_link_libraries(ovix_host PRIVATE trel_warnings Threads::Threads)

  # Every suite may load it; its path travels like the module's.
  file(GLOB host_suites CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ert/*-test.el)
  foreach(f ${host_suites})
    get_filename_component(n ${f} NAME_WE)
    string(REGEX REPLACE "-test$" "" n ${n})
    set_property(TEST ert-${n} APPEND PROPERTY ENVIRONMENT
                 "TREL_TEST_HOST=$<TARGET_FILE:ovix_host>")
  endforeach()
endif()
