# The package installed as a user installs it, as a user who is not root: package-vc-install
# from a clone (Emacs 29 and later) or the source package of scripts/bundle.sh (Emacs 28), then
# the module built on demand and the demo played. A sanitizer build has nothing to add here: the
# module the test builds is the user's own build.
if(NOT CMAKE_CROSSCOMPILING AND NOT TREL_SANITIZE)
  add_test(NAME install-package
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/install-as-user.sh ${EMACS}
                   ${CMAKE_SOURCE_DIR})
  set_tests_properties(install-package PROPERTIES TIMEOUT 900 LABELS install)
endif()
