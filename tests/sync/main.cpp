// The sync tests run each device as a process of its own: this binary, started
// again with --peer or --device, is one device for one step.
#include <string_view>

#include <gtest/gtest.h>

namespace vornelic::testing {
int peer_main(int argc, char** argv);
int device_main(int argc, char** argv);
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--peer") return vornelic::testing::peer_main(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == "--device") return vornelic::testing::device_main(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
