# The web interface: npm ci from the lock file, the production build, then every
# output file Brotli-compressed into a generated source that defines
# vornelic::app::embedded_assets() (app/asset_table.h). Each step names its
# inputs and outputs, so an unchanged interface is not rebuilt.
find_program(VORNELIC_NPM npm REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

set(VORNELIC_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(VORNELIC_FRONTEND_OUT ${PROJECT_BINARY_DIR}/frontend)
set(VORNELIC_FRONTEND_SITE ${VORNELIC_FRONTEND_OUT}/site)

# npm ci rewrites node_modules/.package-lock.json, which makes it the step's output.
set(VORNELIC_FRONTEND_INSTALLED ${VORNELIC_FRONTEND_DIR}/node_modules/.package-lock.json)
add_custom_command(
  OUTPUT ${VORNELIC_FRONTEND_INSTALLED}
  COMMAND ${VORNELIC_NPM} ci --prefer-offline --no-audit --no-fund --loglevel=error
  DEPENDS ${VORNELIC_FRONTEND_DIR}/package.json ${VORNELIC_FRONTEND_DIR}/package-lock.json
  WORKING_DIRECTORY ${VORNELIC_FRONTEND_DIR}
  COMMENT "Installing the web interface's packages (npm ci)"
  VERBATIM)

file(GLOB_RECURSE VORNELIC_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${VORNELIC_FRONTEND_DIR}/src/*
  ${VORNELIC_FRONTEND_DIR}/static/*)
list(FILTER VORNELIC_FRONTEND_SOURCES EXCLUDE REGEX "\\.test\\.ts$")

set(VORNELIC_FRONTEND_BUILT ${VORNELIC_FRONTEND_OUT}/site.stamp)
add_custom_command(
  OUTPUT ${VORNELIC_FRONTEND_BUILT}
  COMMAND ${CMAKE_COMMAND} -E env VORNELIC_FRONTEND_OUT=${VORNELIC_FRONTEND_SITE}
          ${VORNELIC_NPM} run --silent build -- --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${VORNELIC_FRONTEND_BUILT}
  DEPENDS ${VORNELIC_FRONTEND_INSTALLED} ${VORNELIC_FRONTEND_SOURCES}
          ${VORNELIC_FRONTEND_DIR}/svelte.config.js ${VORNELIC_FRONTEND_DIR}/vite.config.ts
          ${VORNELIC_FRONTEND_DIR}/tsconfig.json
  WORKING_DIRECTORY ${VORNELIC_FRONTEND_DIR}
  COMMENT "Building the web interface"
  VERBATIM)

add_executable(vornelic_embed_assets ${VORNELIC_FRONTEND_DIR}/tools/embed_assets.cpp)
target_link_libraries(vornelic_embed_assets PRIVATE PkgConfig::BROTLIENC)

set(VORNELIC_FRONTEND_TABLE ${VORNELIC_FRONTEND_OUT}/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${VORNELIC_FRONTEND_TABLE}
  COMMAND vornelic_embed_assets ${VORNELIC_FRONTEND_SITE} ${VORNELIC_FRONTEND_TABLE}
  DEPENDS ${VORNELIC_FRONTEND_BUILT} vornelic_embed_assets
  COMMENT "Embedding the web interface"
  VERBATIM)

add_library(vornelic_frontend_assets STATIC ${VORNELIC_FRONTEND_TABLE})
target_include_directories(vornelic_frontend_assets PUBLIC ${PROJECT_SOURCE_DIR})

if(VORNELIC_BUILD_TESTS)
  # The interface's own unit tests (pure logic, no browser).
  add_test(NAME frontend_unit
    COMMAND ${VORNELIC_NPM} test --silent
    WORKING_DIRECTORY ${VORNELIC_FRONTEND_DIR})

  # The generated table itself: sorted, decodable, complete. It lives here
  # rather than under tests/ because it exists only with the real build.
  find_package(GTest REQUIRED)
  include(GoogleTest)
  pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
  add_executable(tests_frontend_assets ${VORNELIC_FRONTEND_DIR}/tools/asset_table_test.cpp)
  target_link_libraries(tests_frontend_assets PRIVATE vornelic_frontend_assets PkgConfig::BROTLIDEC GTest::gtest_main)
  gtest_discover_tests(tests_frontend_assets DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endif()
