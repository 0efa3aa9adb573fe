#pragma once
// The dispatcher's services in a temp home with a config file path, so that a
// test can create a real library with library_create.
#include <future>

#include "app/dispatcher.h"
#include "tests/app/fake_shell.h"
#include "tests/support/library_host.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app::testing {

// `View` is the page the replies and messages go to.
template <class View = FakeView>
struct HomeHarnessOf {
  vornelic::testing::TempDir dir;
  vornelic::testing::ScopedEnv home{"HOME", dir.path().c_str()};
  LibraryState state{AppConfig{}, dir / "config/config.json"};
  BootState boot;
  VideoProxyBuilds video;
  MapState map = MapState::create(kDefaultTileBaseUrl);
  FakeShell shell;
  std::shared_ptr<View> view = std::make_shared<View>();
  Services services{state, boot, video, map, shell};

  // A command the dispatcher takes; its reply comes when it has run.
  std::future<Reply> start(std::string name, const Json& args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Invocation inv{std::move(name), Payload(args), view, [promise](Reply r) { promise->set_value(std::move(r)); }};
    EXPECT_TRUE(invoke_handler(services, std::move(inv)));
    return future;
  }
  // The reply of a command the dispatcher takes.
  Reply call(std::string name, std::string_view json_text = "{}") {
    return start(std::move(name), Json::parse(json_text)).get();
  }
};

using HomeHarness = HomeHarnessOf<>;

}  // namespace vornelic::app::testing
