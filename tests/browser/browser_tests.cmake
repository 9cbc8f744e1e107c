# Front-end unit tests (npm test) and the browser journey in headless Chromium against the real
# headless host. Both need frontend/node_modules, which scripts/install-deps.sh installs (npm ci).
find_program(TARNU_NPM npm)
find_program(TARNU_NODE node)
if(NOT TARNU_SANITIZE AND TARNU_NPM AND EXISTS ${CMAKE_SOURCE_DIR}/frontend/package.json)
  add_test(NAME frontend_unit COMMAND ${TARNU_NPM} test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend)
  set_tests_properties(frontend_unit PROPERTIES LABELS frontend TIMEOUT 300)
endif()
if(NOT TARNU_SANITIZE AND TARNU_NODE AND TARGET tarnu-headless AND TARGET tarnu-fake-server)
  # browser_<name> runs tests/browser/<name>.test.mjs against the hosts of this tree.
  #   tarnu_browser_test(name [TIMEOUT seconds] [LABELS ...] [ENVIRONMENT ...])
  function(tarnu_browser_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "LABELS;ENVIRONMENT")
    if(NOT arg_TIMEOUT)
      set(arg_TIMEOUT 600)
    endif()
    set(labels browser ${arg_LABELS})
    set(environment "TARNU_BIN_DIR=${CMAKE_BINARY_DIR}/bin" "TARNU_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${arg_ENVIRONMENT})
    add_test(NAME browser_${name}
      COMMAND ${TARNU_NODE} --test --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/browser/${name}.test.mjs)
    set_tests_properties(browser_${name} PROPERTIES LABELS "${labels}" TIMEOUT ${arg_TIMEOUT}
      ENVIRONMENT "${environment}")
  endfunction()
  foreach(name app_flow copilot_flow screens_fit free_message sync_badge debtors_list actions_list dialogs_keyboard accessibility plan_redraws list_reads plan_open)
    tarnu_browser_test(${name})
  endforeach()
  # A logout that the disk refuses: the host preloads the I/O fault shim.
  tarnu_browser_test(logout_failure ENVIRONMENT "TARNU_IO_FAULT_SHIM=$<TARGET_FILE:tarnu_io_fault_shim>")
  # Thousands of records are seeded through the host one command at a time: longer limits.
  tarnu_browser_test(plan_month_scale TIMEOUT 1800 LABELS slow)
  tarnu_browser_test(debtor_pickers_scale TIMEOUT 1800 LABELS slow)
endif()
