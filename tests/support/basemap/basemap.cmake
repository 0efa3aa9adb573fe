# A small real basemap pack for the map's tests, made at build time from the
# interface's packages (world-atlas, geojson-vt, vt-pbf): target
# vornelic_test_basemap, file ${VORNELIC_TEST_BASEMAP}. Only with the interface,
# whose npm ci brings the packages.
if(NOT DEFINED VORNELIC_FRONTEND_INSTALLED)
  return()
endif()
find_program(VORNELIC_NODE node REQUIRED)
set(VORNELIC_TEST_BASEMAP ${PROJECT_BINARY_DIR}/test-basemap/world-basemap.sqlite)
add_custom_command(
  OUTPUT ${VORNELIC_TEST_BASEMAP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/test-basemap
  COMMAND ${VORNELIC_NODE} ${PROJECT_SOURCE_DIR}/scripts/make_basemap.mjs ${VORNELIC_FRONTEND_TREE}/node_modules
          ${VORNELIC_TEST_BASEMAP}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make_basemap.mjs ${VORNELIC_FRONTEND_INSTALLED}
  COMMENT "Making the test basemap pack"
  VERBATIM)
add_custom_target(vornelic_test_basemap DEPENDS ${VORNELIC_TEST_BASEMAP})
