# Front-end unit tests (npm test) and the browser journey in headless Chromium against the real
# headless host. Both need frontend/node_modules, which scripts/install-deps.sh installs (npm ci).
find_program(TARNU_NPM npm)
find_program(TARNU_NODE node)
if(NOT TARNU_SANITIZE AND TARNU_NPM AND EXISTS ${CMAKE_SOURCE_DIR}/frontend/package.json)
  add_test(NAME frontend_unit COMMAND ${TARNU_NPM} test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend)
  set_tests_properties(frontend_unit PROPERTIES LABELS frontend TIMEOUT 300)
endif()
if(NOT TARNU_SANITIZE AND TARNU_NODE AND TARGET tarnu-headless AND TARGET tarnu-fake-server)
  add_test(NAME browser_app_flow
    COMMAND ${TARNU_NODE} --test --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/browser/app_flow.test.mjs)
  set_tests_properties(browser_app_flow PROPERTIES LABELS browser TIMEOUT 600
    ENVIRONMENT "TARNU_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TARNU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  add_test(NAME browser_copilot_flow
    COMMAND ${TARNU_NODE} --test --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/browser/copilot_flow.test.mjs)
  set_tests_properties(browser_copilot_flow PROPERTIES LABELS browser TIMEOUT 600
    ENVIRONMENT "TARNU_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TARNU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  add_test(NAME browser_screens_fit
    COMMAND ${TARNU_NODE} --test --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/browser/screens_fit.test.mjs)
  set_tests_properties(browser_screens_fit PROPERTIES LABELS browser TIMEOUT 600
    ENVIRONMENT "TARNU_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TARNU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  add_test(NAME browser_free_message
    COMMAND ${TARNU_NODE} --test --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/browser/free_message.test.mjs)
  set_tests_properties(browser_free_message PROPERTIES LABELS browser TIMEOUT 600
    ENVIRONMENT "TARNU_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TARNU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  add_test(NAME browser_sync_badge
    COMMAND ${TARNU_NODE} --test --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/browser/sync_badge.test.mjs)
  set_tests_properties(browser_sync_badge PROPERTIES LABELS browser TIMEOUT 600
    ENVIRONMENT "TARNU_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TARNU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  add_test(NAME browser_debtors_list
    COMMAND ${TARNU_NODE} --test --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/browser/debtors_list.test.mjs)
  set_tests_properties(browser_debtors_list PROPERTIES LABELS browser TIMEOUT 600
    ENVIRONMENT "TARNU_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TARNU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # A logout that the disk refuses: the host preloads the I/O fault shim.
  add_test(NAME browser_logout_failure
    COMMAND ${TARNU_NODE} --test --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/browser/logout_failure.test.mjs)
  set_tests_properties(browser_logout_failure PROPERTIES LABELS browser TIMEOUT 600
    ENVIRONMENT "TARNU_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TARNU_SOURCE_DIR=${CMAKE_SOURCE_DIR};TARNU_IO_FAULT_SHIM=$<TARGET_FILE:tarnu_io_fault_shim>")
  add_test(NAME browser_dialogs_keyboard
    COMMAND ${TARNU_NODE} --test --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/browser/dialogs_keyboard.test.mjs)
  set_tests_properties(browser_dialogs_keyboard PROPERTIES LABELS browser TIMEOUT 600
    ENVIRONMENT "TARNU_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TARNU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # Thousands of records are seeded through the host one command at a time: longer limits.
  add_test(NAME browser_plan_month_scale
    COMMAND ${TARNU_NODE} --test --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/browser/plan_month_scale.test.mjs)
  set_tests_properties(browser_plan_month_scale PROPERTIES LABELS "browser;slow" TIMEOUT 1800
    ENVIRONMENT "TARNU_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TARNU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  add_test(NAME browser_debtor_pickers_scale
    COMMAND ${TARNU_NODE} --test --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/browser/debtor_pickers_scale.test.mjs)
  set_tests_properties(browser_debtor_pickers_scale PROPERTIES LABELS "browser;slow" TIMEOUT 1800
    ENVIRONMENT "TARNU_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TARNU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
