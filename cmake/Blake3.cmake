# The official BLAKE3 C implementation, compiled from the copy Debian ships with
# librust-blake3-dev. Nothing is copied into the repository. The x86-64 assembly
# kernels are all built; blake3_dispatch.c picks one at run time from CPUID.
file(GLOB VORNELIC_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT VORNELIC_BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET VORNELIC_BLAKE3_DIRS 0 VORNELIC_BLAKE3_DIR)
if(NOT EXISTS ${VORNELIC_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/install-deps)")
endif()
message(STATUS "BLAKE3 sources: ${VORNELIC_BLAKE3_DIR}")

set(_b3 ${VORNELIC_BLAKE3_DIR})
set(_b3_sources ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND _b3_sources
    ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
    ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
else()
  set(_b3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(vornelic_blake3 STATIC ${_b3_sources})
target_include_directories(vornelic_blake3 SYSTEM PUBLIC ${_b3})
target_compile_definitions(vornelic_blake3 PRIVATE ${_b3_defs})
target_compile_options(vornelic_blake3 PRIVATE -O3 -w)
