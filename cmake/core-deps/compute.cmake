# core/compute and core/jobs: standalone Asio (header only) for the awaitable
# hand-over of pool jobs, timers and the asynchronous permits.
find_path(VORNELIC_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
target_include_directories(vornelic_core SYSTEM PUBLIC ${VORNELIC_ASIO_INCLUDE_DIR})
