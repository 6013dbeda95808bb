// Start-up helpers: the context thread's stack and name, the fatal exits, and the setup hook's plug-ins.
#include <gtest/gtest.h>
#include <pthread.h>

#include "app/context_config.h"
#include "fakes/app.h"
#include "fakes/platform.h"
#include "shell/setup.h"
#include "shell/startup.h"

namespace quillmar {
namespace {

// The lambda runs on the thread build_context_on_thread makes, so the stack size, name and
// identity it records belong to that thread; the test reads them only after the call has returned
// the context.
TEST(StartupTest, TheContextIsBuiltOnANamedThreadWithAnEightMiBStack) {
  size_t stack = 0;
  std::string name;
  bool other_thread = false;
  auto caller = pthread_self();
  auto ctx = shell::build_context_on_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // Zeroed so that the name read into it is terminated; Linux thread names hold at most 15
    // characters, and "build-context" has 13.
    char buf[32] = {0};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    other_thread = !pthread_equal(caller, pthread_self());
    app::AppContext c;
    c.product_name = "made";
    return c;
  });
  EXPECT_EQ(ctx.product_name, "made");
  // At least 8 MiB (8388608 bytes); a larger stack also passes.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(name, "build-context");
  EXPECT_TRUE(other_thread);
}

TEST(StartupDeathTest, AContextThatFailsEndsTheProcessWith101) {
  // The threadsafe style re-runs the test binary for the death test instead of forking a process
  // whose threads would not be copied, as build_context_on_thread starts one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exception leaves the lambda on the builder thread; the expected text is a regular
  // expression matched against what the dying process wrote to standard error.
  EXPECT_EXIT(shell::build_context_on_thread([]() -> app::AppContext { throw std::runtime_error("bad config"); }),
              ::testing::ExitedWithCode(101), "the generated application context failed during its creation");
}

TEST(StartupDeathTest, FatalWritesTheMessageAndExitsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same text is both the message fatal is given and the pattern its standard error must
  // match.
  EXPECT_EXIT(shell::fatal("error while building quillmar application: no display"), ::testing::ExitedWithCode(101),
              "error while building quillmar application: no display");
}

TEST(SetupTest, RegistersTheUpdaterThenTheProcessPlugin) {
  auto app = std::make_shared<fakes::FakeApp>();
  app->states().manage(fakes::FakePlatform::make()->platform());
  app->ctx.plugins = {{"updater",
                       {{"endpoints", {"https://example.test/releases/latest/download/latest.json"}},
                        // Base64 of a two-line minisign public key
                        {"pubkey",
                         "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEVBNjdGQjc2MkU5ODdDQgpSV1RMaCtsaXQzK21qczZmT"
                         "zllMEZ1eEpWdnI2Z2orN0ozRnNmRFVnbTMvVzZoTEVhbmZZckZJTgo="}}}};
  auto result = shell::setup_app(app);
  ASSERT_TRUE(result) << result.message();
  // Order matters: the updater is registered before the process plugin.
  EXPECT_EQ(app->plugins(), (std::vector<std::string>{"updater", "process"}));
}

TEST(SetupTest, ABadUpdaterConfigurationStopsTheHookBeforeTheProcessPlugin) {
  auto app = std::make_shared<fakes::FakeApp>();
  // An http endpoint and a pubkey that is no key; either one makes the updater's settings fail.
  app->ctx.plugins = {{"updater", {{"endpoints", {"http://insecure.test/latest.json"}}, {"pubkey", "x"}}}};
  auto result = shell::setup_app(app);
  EXPECT_FALSE(result);
  // Nothing is registered: the hook fails before it reaches the process plugin.
  EXPECT_TRUE(app->plugins().empty());
}

}  // namespace
}  // namespace quillmar
