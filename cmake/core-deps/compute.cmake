# core/compute and core/jobs: standalone Asio (header only) for the awaitable
# hand-over of pool jobs, timers and the asynchronous permits.
find_path(VORNELIC_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
target_include_directories(vornelic_core SYSTEM PUBLIC ${VORNELIC_ASIO_INCLUDE_DIR})
# Asio picks its aligned allocation (aligned_alloc and free, or operator new and
# delete) from a macro of the standard library's configuration, which a
# translation unit has seen only when a standard header came before asio's own
# configuration. Its inline aligned_new and aligned_delete then differ between
# translation units and the linker keeps one of each: memory taken one way is
# given back the other. One decision for everything that includes asio.
target_compile_definitions(vornelic_core PUBLIC ASIO_HAS_STD_ALIGNED_ALLOC=1)
