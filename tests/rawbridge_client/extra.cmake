# Stub bridge libraries, each named libvornelic_rawbridge.so in its own folder
# like the real one, and the real bridge from the build tree.
set(VORNELIC_STUB_BRIDGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/stub_bridges)
foreach(variant old_abi future_abi failing malformed no_free echo develop_fails)
  add_library(stub_bridge_${variant} MODULE ${dir}/stubs/stub_bridge.c)
  set_target_properties(stub_bridge_${variant} PROPERTIES
    OUTPUT_NAME vornelic_rawbridge
    C_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${VORNELIC_STUB_BRIDGE_DIR}/${variant})
  add_dependencies(tests_rawbridge_client stub_bridge_${variant})
endforeach()
target_compile_definitions(stub_bridge_old_abi PRIVATE STUB_ABI=2 STUB_NO_DIMENSIONS)
target_compile_definitions(stub_bridge_future_abi PRIVATE STUB_ABI=4)
target_compile_definitions(stub_bridge_failing PRIVATE STUB_ABI=3 STUB_FAIL)
target_compile_definitions(stub_bridge_malformed PRIVATE STUB_ABI=3 STUB_MALFORMED)
target_compile_definitions(stub_bridge_no_free PRIVATE STUB_ABI=3 STUB_NO_FREE)
target_compile_definitions(stub_bridge_echo PRIVATE STUB_ABI=3)
target_compile_definitions(stub_bridge_develop_fails PRIVATE STUB_ABI=3 STUB_FAIL_DECODE)

find_package(TIFF REQUIRED)
add_dependencies(tests_rawbridge_client vornelic_rawbridge)
target_link_libraries(tests_rawbridge_client PRIVATE TIFF::TIFF ${CMAKE_DL_LIBS})
target_compile_definitions(tests_rawbridge_client PRIVATE
  VORNELIC_STUB_BRIDGE_DIR="${VORNELIC_STUB_BRIDGE_DIR}"
  VORNELIC_RAWBRIDGE_FILE="$<TARGET_FILE:vornelic_rawbridge>")
