# The package installed as a user installs it, as a user who is not root, then the module built
# on demand and the demo played: install-package-file with the source package of
# scripts/bundle.sh (package-install-file, every Emacs), install-package-vc with package-vc-install
# from a clone (Emacs 29 and later). A sanitizer build has nothing to add here: the module these
# tests build is the user's own build.
if(NOT CMAKE_CROSSCOMPILING AND NOT TREL_SANITIZE)
  execute_process(COMMAND ${EMACS} -Q --batch --eval "(princ emacs-major-version)"
                  OUTPUT_VARIABLE TREL_EMACS_MAJOR RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${EMACS} does not run")
  endif()
  set(modes file)
  if(TREL_EMACS_MAJOR GREATER_EQUAL 29)
    list(APPEND modes vc)
  endif()
  foreach(mode ${modes})
    add_test(NAME install-package-${mode}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/install-as-user.sh ${EMACS}
                     ${CMAKE_SOURCE_DIR} ${mode})
    set_tests_properties(install-package-${mode} PROPERTIES TIMEOUT 900 LABELS install)
  endforeach()
endif()
