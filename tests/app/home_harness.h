#pragma once
// The dispatcher's services in a temp home with a config file path, so that a
// test can create a real library with library_create.
#include <future>

#include "app/dispatcher.h"
#include "tests/app/fake_shell.h"
#include "tests/support/library_host.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app::testing {

struct HomeHarness {
  vornelic::testing::TempDir dir;
  vornelic::testing::ScopedEnv home{"HOME", dir.path().c_str()};
  LibraryState state{AppConfig{}, dir / "config/config.json"};
  BootState boot;
  VideoProxyBuilds video;
  MapState map = MapState::create(kDefaultTileBaseUrl);
  FakeShell shell;
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
  Services services{state, boot, video, map, shell};

  // The reply of a command the dispatcher takes.
  Reply call(std::string name, std::string_view json_text = "{}") {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Invocation inv{std::move(name), Payload(Json::parse(json_text)), view,
                   [promise](Reply r) { promise->set_value(std::move(r)); }};
    EXPECT_TRUE(invoke_handler(services, std::move(inv)));
    return future.get();
  }
};

}  // namespace vornelic::app::testing
