# The offline world map the program ships: Natural Earth countries in vector
# tiles of zooms 0 to 5 (about 1.2 MB), made at build time by the same tool as
# the tests' pack from the interface's pinned packages, and placed beside the
# executable, where the program looks for it. Its SHA-256 and size are read
# from the built file into a generated header (app/bundled_basemap.h), so the
# program opens only the pack it was built with. Without the interface the
# header pins nothing and no pack is made.
set(VORNELIC_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(VORNELIC_BUNDLED_BASEMAP_HEADER ${VORNELIC_GENERATED_DIR}/app/bundled_basemap.h)
target_include_directories(vornelic_app_lib PUBLIC ${VORNELIC_GENERATED_DIR})

if(NOT TARGET vornelic-app OR NOT DEFINED VORNELIC_FRONTEND_INSTALLED)
  file(MAKE_DIRECTORY ${VORNELIC_GENERATED_DIR}/app)
  file(CONFIGURE OUTPUT ${VORNELIC_BUNDLED_BASEMAP_HEADER} CONTENT
       "#pragma once\n#include <cstdint>\n#include <string_view>\nnamespace vornelic::app {\ninline constexpr std::string_view kBundledPackSha256 = \"\";\ninline constexpr std::uint64_t kBundledPackSize = 0;\n}\n")
  return()
endif()

find_program(VORNELIC_NODE node REQUIRED)
set(VORNELIC_BUNDLED_BASEMAP ${PROJECT_BINARY_DIR}/app/world-basemap-offline.sqlite)
add_custom_command(
  OUTPUT ${VORNELIC_BUNDLED_BASEMAP}
  COMMAND ${VORNELIC_NODE} ${PROJECT_SOURCE_DIR}/scripts/make_basemap.mjs ${VORNELIC_FRONTEND_TREE}/node_modules
          ${VORNELIC_BUNDLED_BASEMAP} 5 "Vornelic world basemap"
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make_basemap.mjs ${VORNELIC_FRONTEND_INSTALLED}
  COMMENT "Making the offline world basemap"
  VERBATIM)
add_custom_command(
  OUTPUT ${VORNELIC_BUNDLED_BASEMAP_HEADER}
  COMMAND ${CMAKE_COMMAND} -DPACK=${VORNELIC_BUNDLED_BASEMAP} -DHEADER=${VORNELIC_BUNDLED_BASEMAP_HEADER}
          -P ${PROJECT_SOURCE_DIR}/cmake/PinBasemap.cmake
  DEPENDS ${VORNELIC_BUNDLED_BASEMAP} ${PROJECT_SOURCE_DIR}/cmake/PinBasemap.cmake
  COMMENT "Pinning the offline world basemap's digest"
  VERBATIM)
add_custom_target(vornelic_world_basemap DEPENDS ${VORNELIC_BUNDLED_BASEMAP} ${VORNELIC_BUNDLED_BASEMAP_HEADER})
add_dependencies(vornelic_app_lib vornelic_world_basemap)

include(GNUInstallDirs)
install(TARGETS vornelic-app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VORNELIC_BUNDLED_BASEMAP} DESTINATION ${CMAKE_INSTALL_BINDIR})
