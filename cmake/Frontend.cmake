# The web interface: npm ci from the lock file, the production build, then every
# output file Brotli-compressed into a generated source that defines
# vornelic::app::embedded_assets() (app/asset_table.h). Each step names its
# inputs and outputs, so an unchanged interface is not rebuilt. Everything npm,
# Vite and SvelteKit write goes into a copy of the sources in the build folder:
# two build folders of one checkout never touch each other's packages.
find_program(VORNELIC_NPM npm REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

set(VORNELIC_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(VORNELIC_FRONTEND_OUT ${PROJECT_BINARY_DIR}/frontend)
set(VORNELIC_FRONTEND_TREE ${VORNELIC_FRONTEND_OUT}/tree)
set(VORNELIC_FRONTEND_SITE ${VORNELIC_FRONTEND_OUT}/site)
file(MAKE_DIRECTORY ${VORNELIC_FRONTEND_TREE})

# npm ci rewrites node_modules/.package-lock.json, which makes it the step's output.
set(VORNELIC_FRONTEND_INSTALLED ${VORNELIC_FRONTEND_TREE}/node_modules/.package-lock.json)
add_custom_command(
  OUTPUT ${VORNELIC_FRONTEND_INSTALLED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORNELIC_FRONTEND_TREE}
  COMMAND ${CMAKE_COMMAND} -E copy ${VORNELIC_FRONTEND_DIR}/package.json ${VORNELIC_FRONTEND_DIR}/package-lock.json
          ${VORNELIC_FRONTEND_DIR}/.npmrc ${VORNELIC_FRONTEND_TREE}
  COMMAND ${VORNELIC_NPM} ci --prefer-offline --no-audit --no-fund --loglevel=error
  DEPENDS ${VORNELIC_FRONTEND_DIR}/package.json ${VORNELIC_FRONTEND_DIR}/package-lock.json
          ${VORNELIC_FRONTEND_DIR}/.npmrc
  WORKING_DIRECTORY ${VORNELIC_FRONTEND_TREE}
  COMMENT "Installing the web interface's packages (npm ci)"
  VERBATIM)

file(GLOB_RECURSE VORNELIC_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${VORNELIC_FRONTEND_DIR}/src/*
  ${VORNELIC_FRONTEND_DIR}/static/*)
set(VORNELIC_FRONTEND_CONFIG ${VORNELIC_FRONTEND_DIR}/svelte.config.js ${VORNELIC_FRONTEND_DIR}/vite.config.ts
    ${VORNELIC_FRONTEND_DIR}/tsconfig.json)

# The source list itself, rewritten only when it changes: a removed file then
# brings the copy up to date as well.
string(REPLACE ";" "\n" VORNELIC_FRONTEND_LIST "${VORNELIC_FRONTEND_SOURCES}")
file(CONFIGURE OUTPUT ${VORNELIC_FRONTEND_OUT}/sources.txt CONTENT "${VORNELIC_FRONTEND_LIST}\n" @ONLY)

# The copy is brought up to date whenever a source changes; the site's own stamp
# moves only when a file the site is built from did.
set(VORNELIC_FRONTEND_COPIED ${VORNELIC_FRONTEND_TREE}/.copied)
set(VORNELIC_FRONTEND_SITE_INPUTS ${VORNELIC_FRONTEND_TREE}/.site-inputs)
add_custom_command(
  OUTPUT ${VORNELIC_FRONTEND_COPIED}
  BYPRODUCTS ${VORNELIC_FRONTEND_SITE_INPUTS}
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${VORNELIC_FRONTEND_DIR} -DTREE=${VORNELIC_FRONTEND_TREE}
          -DSTAMP=${VORNELIC_FRONTEND_SITE_INPUTS} -P ${PROJECT_SOURCE_DIR}/cmake/FrontendTree.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${VORNELIC_FRONTEND_COPIED}
  DEPENDS ${VORNELIC_FRONTEND_SOURCES} ${VORNELIC_FRONTEND_CONFIG} ${VORNELIC_FRONTEND_OUT}/sources.txt
          ${PROJECT_SOURCE_DIR}/cmake/FrontendTree.cmake
  COMMENT "Copying the web interface's sources into the build folder"
  VERBATIM)
add_custom_target(vornelic_frontend_tree ALL DEPENDS ${VORNELIC_FRONTEND_COPIED})

set(VORNELIC_FRONTEND_BUILT ${VORNELIC_FRONTEND_OUT}/site.stamp)
add_custom_command(
  OUTPUT ${VORNELIC_FRONTEND_BUILT}
  COMMAND ${CMAKE_COMMAND} -E env VORNELIC_FRONTEND_OUT=${VORNELIC_FRONTEND_SITE}
          ${VORNELIC_NPM} run --silent build -- --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${VORNELIC_FRONTEND_BUILT}
  DEPENDS ${VORNELIC_FRONTEND_INSTALLED} ${VORNELIC_FRONTEND_SITE_INPUTS}
  WORKING_DIRECTORY ${VORNELIC_FRONTEND_TREE}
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
    WORKING_DIRECTORY ${VORNELIC_FRONTEND_TREE})
  # The type check of every component and module against the command map.
  add_test(NAME frontend_check
    COMMAND ${VORNELIC_NPM} run --silent check -- --fail-on-warnings
    WORKING_DIRECTORY ${VORNELIC_FRONTEND_TREE})
  # Both regenerate the tree's .svelte-kit folder.
  set_tests_properties(frontend_unit frontend_check PROPERTIES RESOURCE_LOCK vornelic_frontend_tree)

  # The generated table itself: sorted, decodable, complete. It lives here
  # rather than under tests/ because it exists only with the real build.
  find_package(GTest REQUIRED)
  include(GoogleTest)
  pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
  add_executable(tests_frontend_assets ${VORNELIC_FRONTEND_DIR}/tools/asset_table_test.cpp)
  target_link_libraries(tests_frontend_assets PRIVATE vornelic_frontend_assets PkgConfig::BROTLIDEC GTest::gtest_main)
  gtest_discover_tests(tests_frontend_assets DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endif()
