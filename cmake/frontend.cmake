# Front-end bundle and the generated asset table.
#
# `npm run build` in frontend/ writes dist/index.html, dist/assets/index.js and dist/assets/index.css;
# the host tool embed_assets compresses them with Brotli into a generated C++ table, the static
# library tarnu_assets. The front end is rebuilt only when one of its sources changes.
#
# This file is also run in script mode (cmake -P) as the build step itself, so the build of several
# build directories from one source tree can share frontend/dist under a lock.

if(CMAKE_SCRIPT_MODE_FILE)
  if(TARNU_FRONTEND_PHASE STREQUAL "build")
    if(NOT IS_DIRECTORY "${TARNU_FRONTEND_DIR}/node_modules")
      message(FATAL_ERROR
        "The front end's packages are not installed (${TARNU_FRONTEND_DIR}/node_modules is missing).\n"
        "Run scripts/install-deps.sh first.")
    endif()
    if(NOT TARNU_NPM)
      message(FATAL_ERROR "npm was not found when the build was configured. Run scripts/install-deps.sh first.")
    endif()
    find_program(TARNU_FLOCK flock)
    set(locked_step "${CMAKE_COMMAND}" -DTARNU_FRONTEND_PHASE=locked "-DTARNU_FRONTEND_DIR=${TARNU_FRONTEND_DIR}"
        "-DTARNU_FRONTEND_OUT=${TARNU_FRONTEND_OUT}" "-DTARNU_NPM=${TARNU_NPM}" -P "${CMAKE_SCRIPT_MODE_FILE}")
    if(TARNU_FLOCK)
      # node_modules is ignored by git and exists by now: a safe home for the lock file.
      execute_process(COMMAND "${TARNU_FLOCK}" "${TARNU_FRONTEND_DIR}/node_modules/.tarnu-build.lock" ${locked_step}
        RESULT_VARIABLE result)
    else()
      execute_process(COMMAND ${locked_step} RESULT_VARIABLE result)
    endif()
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "The front-end build failed (${result}).")
    endif()
  elseif(TARNU_FRONTEND_PHASE STREQUAL "locked")
    execute_process(COMMAND "${TARNU_NPM}" run build WORKING_DIRECTORY "${TARNU_FRONTEND_DIR}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "npm run build failed in ${TARNU_FRONTEND_DIR} (${result}).")
    endif()
    foreach(file index.html assets/index.js assets/index.css)
      if(NOT EXISTS "${TARNU_FRONTEND_DIR}/dist/${file}")
        message(FATAL_ERROR "npm run build did not write frontend/dist/${file}.")
      endif()
      # Copy while still holding the lock: another build directory may rebuild dist next.
      file(MAKE_DIRECTORY "${TARNU_FRONTEND_OUT}/assets")
      file(COPY_FILE "${TARNU_FRONTEND_DIR}/dist/${file}" "${TARNU_FRONTEND_OUT}/${file}")
    endforeach()
  endif()
  return()
endif()

set(TARNU_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(TARNU_FRONTEND_OUT ${CMAKE_BINARY_DIR}/frontend)
find_program(TARNU_NPM npm)

file(GLOB_RECURSE TARNU_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${TARNU_FRONTEND_DIR}/src/*
  ${TARNU_FRONTEND_DIR}/public/*
  ${TARNU_FRONTEND_DIR}/*.json
  ${TARNU_FRONTEND_DIR}/*.html
  ${TARNU_FRONTEND_DIR}/*.mjs
  ${TARNU_FRONTEND_DIR}/*.js
  ${TARNU_FRONTEND_DIR}/*.ts)
# The record types are written by the build itself from the host's tables.
list(FILTER TARNU_FRONTEND_SOURCES EXCLUDE REGEX "/frontend/(node_modules|dist)/|/frontend/src/api/host-records\\.ts$")
list(APPEND TARNU_FRONTEND_SOURCES ${TARNU_FRONTEND_DIR}/tests/host-tables.json
  ${CMAKE_SOURCE_DIR}/tools/record_types/record_types.mjs ${CMAKE_SOURCE_DIR}/tools/record_types/main.mjs)

# A directory with an already built front end (index.html, assets/index.js, assets/index.css)
# replaces the npm step, e.g. to embed a front end built elsewhere.
set(TARNU_FRONTEND_PREBUILT "" CACHE PATH "Prebuilt front-end directory to embed instead of running npm")

if(TARNU_FRONTEND_PREBUILT)
  set(TARNU_FRONTEND_FILES
    ${TARNU_FRONTEND_PREBUILT}/index.html ${TARNU_FRONTEND_PREBUILT}/assets/index.js ${TARNU_FRONTEND_PREBUILT}/assets/index.css)
  set(TARNU_FRONTEND_OUT ${TARNU_FRONTEND_PREBUILT})
else()
  set(TARNU_FRONTEND_FILES
    ${TARNU_FRONTEND_OUT}/index.html ${TARNU_FRONTEND_OUT}/assets/index.js ${TARNU_FRONTEND_OUT}/assets/index.css)
  add_custom_command(
    OUTPUT ${TARNU_FRONTEND_FILES}
    COMMAND ${CMAKE_COMMAND} -DTARNU_FRONTEND_PHASE=build -DTARNU_FRONTEND_DIR=${TARNU_FRONTEND_DIR}
            -DTARNU_FRONTEND_OUT=${TARNU_FRONTEND_OUT} -DTARNU_NPM=${TARNU_NPM}
            -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${TARNU_FRONTEND_SOURCES} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Building the front end (npm run build)"
    VERBATIM)
endif()

# Host tool: runs at build time, so it is kept out of bin/.
add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)
target_compile_features(embed_assets PRIVATE cxx_std_20)
set_target_properties(embed_assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(TARNU_ASSET_TABLE_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${TARNU_ASSET_TABLE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_assets ${TARNU_ASSET_TABLE_SOURCE}
          /assets/index.css ${TARNU_FRONTEND_OUT}/assets/index.css text/css
          /assets/index.js ${TARNU_FRONTEND_OUT}/assets/index.js text/javascript
          /index.html ${TARNU_FRONTEND_OUT}/index.html text/html
  DEPENDS embed_assets ${TARNU_FRONTEND_FILES}
  COMMENT "Compressing the front end into the asset table (Brotli)"
  VERBATIM)

add_library(tarnu_assets STATIC ${TARNU_ASSET_TABLE_SOURCE})
target_compile_features(tarnu_assets PRIVATE cxx_std_20)
target_include_directories(tarnu_assets PUBLIC ${CMAKE_SOURCE_DIR}/platform)
