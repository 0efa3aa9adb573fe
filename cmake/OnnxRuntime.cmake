# The inference runtime the program loads at run time (never links): the plain
# library of the pinned npm package, placed beside the executable as
# libonnxruntime.so, where the program looks first when ORT_DYLIB_PATH is unset,
# and installed beside it. VORNELIC_TEST_ORT_LIBRARY names that copy for tests.
include(${CMAKE_CURRENT_LIST_DIR}/NpmFetch.cmake)

vornelic_npm_fetch(NAME onnxruntime-node VERSION 1.30.0
  INTEGRITY sha512-twhs1C2C/BFkz1yc5OY0KIU2GUq6DURO7hD4bx5Q2Qy3nAMJwRXW8xU3NVczE29VA9lolLOYepoD8fjTGOfIqw==
  MEMBERS package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  OUT_DIR VORNELIC_ONNXRUNTIME_NODE_DIR)

set(VORNELIC_ORT_FETCHED ${VORNELIC_ONNXRUNTIME_NODE_DIR}/bin/napi-v6/linux/x64/libonnxruntime.so.1)
set(VORNELIC_TEST_ORT_LIBRARY ${PROJECT_BINARY_DIR}/app/libonnxruntime.so)
add_custom_command(OUTPUT ${VORNELIC_TEST_ORT_LIBRARY}
  COMMAND ${CMAKE_COMMAND} -E copy ${VORNELIC_ORT_FETCHED} ${VORNELIC_TEST_ORT_LIBRARY}
  DEPENDS ${VORNELIC_ORT_FETCHED}
  COMMENT "Placing the inference runtime beside the program"
  VERBATIM)
add_custom_target(vornelic_onnxruntime ALL DEPENDS ${VORNELIC_TEST_ORT_LIBRARY})

include(GNUInstallDirs)
install(FILES ${VORNELIC_ORT_FETCHED} DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME libonnxruntime.so)
