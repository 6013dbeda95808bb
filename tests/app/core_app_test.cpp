// The engine-neutral application core over the fake hooks: page delivery of events, the order of bridge
// messages, who may use the bridge, where navigations go, the exit sequence and the restart.
#include <gtest/gtest.h>

#include "app/bridge_script.h"
#include "app/core_app.h"
#include "app/restart_launcher.h"
#include "fakes/app.h"

namespace quillmar::app {
namespace {

using fakes::FakeApp;
using fakes::FakeWindow;
using namespace std::chrono_literals;

const char* kPage = "quillmar://localhost/index.html";

AppContext context_with_events() {
  AppContext ctx;
  Capability grant;
  grant.identifier = "default";
  grant.windows = {"main", "other"};
  grant.permissions = {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit"};
  ctx.capabilities = {grant};
  return ctx;
}

// Answers of messages as the page's bridge script receives them, in the order they arrive.
struct PageAnswers {
  std::mutex mu;
  std::vector<Json> envelopes;
  void add(const std::string& text) {
    std::lock_guard lock(mu);
    envelopes.push_back(Json::parse(text));
  }
  std::vector<Json> all() {
    std::lock_guard lock(mu);
    return envelopes;
  }
};

// Sends one message from `window`'s page through the core, as the backend's message handler does.
void send(FakeApp& app, const std::shared_ptr<PageAnswers>& answers, const std::string& window, std::string text,
          std::optional<std::vector<RawBytes>> raw = std::vector<RawBytes>{}) {
  app.on_main([&] {
    Invocation inv;
    inv.window_label = window;
    inv.page_url = kPage;
    inv.reply = app.page_reply([answers](const std::string& envelope) { answers->add(envelope); });
    app.receive_message(std::move(inv), std::move(text), std::move(raw));
  });
}

std::string message(const std::string& cmd, const Json& args) { return Json{{"cmd", cmd}, {"args", args}}.dump(); }

TEST(AppCore, EventsReachTheShellThenOnlyThePagesThatListen) {
  auto app = std::make_shared<FakeApp>(context_with_events());
  auto main = app->add_window("main");
  auto other = app->add_window("other");
  auto answers = std::make_shared<PageAnswers>();
  send(*app, answers, "main", message("plugin:event|listen", {{"event", "ping"}, {"handler", 7}}));
  ASSERT_EQ(answers->all().size(), 1u);
  EXPECT_EQ(answers->all()[0], (Json{{"ok", true}, {"value", 7}}));

  std::vector<Json> heard, heard_once;
  app->listen("ping", [&](const Json& p) { heard.push_back(p); });
  app->once("ping", [&](const Json& p) { heard_once.push_back(p); });
  ASSERT_TRUE(app->emit("ping", {{"n", 1}}).ok());
  ASSERT_TRUE(app->emit_to("other", "ping", {{"n", 2}}).ok());  // the main page does not listen there
  app->on_main([] {});
  EXPECT_EQ(heard, (std::vector<Json>{{{"n", 1}}, {{"n", 2}}}));
  EXPECT_EQ(heard_once, (std::vector<Json>{{{"n", 1}}}));
  EXPECT_EQ(main->scripts, (std::vector<std::string>{
                               R"(window.__QUILLMAR_IPC__&&window.__QUILLMAR_IPC__.__event("ping",{"n":1}))"}));
  EXPECT_TRUE(other->scripts.empty());

  // A page's own emit reaches the shell and every listening page; after unlisten the page hears no more.
  send(*app, answers, "other", message("plugin:event|emit", {{"event", "ping"}, {"payload", "from other"}}));
  EXPECT_EQ(heard.back(), "from other");
  EXPECT_EQ(main->scripts.size(), 2u);
  send(*app, answers, "main", message("plugin:event|unlisten", {{"event", "ping"}}));
  ASSERT_TRUE(app->emit("ping", nullptr).ok());
  app->on_main([] {});
  EXPECT_EQ(main->scripts.size(), 2u);
  EXPECT_EQ(app->listener_count(), 1u);  // the once-listener left after its one event
}

TEST(AppCore, LargeMessagesAreDecodedOffTheLoopAndAnsweredInOrder) {
  auto app = std::make_shared<FakeApp>();
  app->add_window("main");
  auto answers = std::make_shared<PageAnswers>();
  send(*app, answers, "main", message("zeroth", Json::object()), std::nullopt);  // bytes that do not match up
  std::string large = message("first", {{"pad", std::string(kInlineParseLimit + 10, 'x')}});
  send(*app, answers, "main", large);
  send(*app, answers, "main", message("second", Json::object()));
  send(*app, answers, "main", "not json");
  ASSERT_TRUE(FakeApp::wait_until([&] { return answers->all().size() == 4; }, 10s));
  auto got = answers->all();
  EXPECT_EQ(got[0], (Json{{"ok", false}, {"error", "malformed bridge message"}}));
  EXPECT_EQ(got[1], (Json{{"ok", false}, {"error", command_not_found("first")}}));
  EXPECT_EQ(got[2], (Json{{"ok", false}, {"error", command_not_found("second")}}));
  EXPECT_EQ(got[3], (Json{{"ok", false}, {"error", "malformed bridge message"}}));
}

TEST(AppCore, OnlyTheWindowsOwnKeyFromTheAppsOriginReachesTheBridge) {
  auto app = std::make_shared<FakeApp>();
  auto main = app->add_window("main");
  auto other = app->add_window("other");
  ASSERT_EQ(main->bridge_key().size(), 32u);
  EXPECT_NE(main->bridge_key(), other->bridge_key());
  EXPECT_EQ(main->page, kPage);
  struct Case {
    std::optional<std::string> key;
    std::string url;
    std::optional<std::string> refusal;
  };
  const std::string k = main->bridge_key();
  std::string wrong = k;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  for (const Case& c : std::vector<Case>{
           {k, kPage, std::nullopt},
           {std::nullopt, kPage, kBridgeKeyRefusal},
           {"", kPage, kBridgeKeyRefusal},
           {wrong, kPage, kBridgeKeyRefusal},
           {k + "0", kPage, kBridgeKeyRefusal},
           {other->bridge_key(), kPage, kBridgeKeyRefusal},
           {k, "https://evil.test/x.html", "Origin https://evil.test may not use the bridge"},
       })
    EXPECT_EQ(app->bridge_refusal(*main, c.key, c.url), c.refusal) << c.key.value_or("(none)") << " " << c.url;
}

TEST(AppCore, NavigationsStayInTheAppsOriginAndUserLinksOpenOutside) {
  struct Case {
    std::string uri;
    bool new_window, gesture;
    Navigation expected;
  };
  for (const Case& c : std::vector<Case>{
           {"quillmar://localhost/index.html", false, false, Navigation::Allow},
           {"about:blank", false, false, Navigation::Allow},
           {"about:srcdoc", false, false, Navigation::Allow},
           {"blob:quillmar://localhost/1234", false, false, Navigation::Allow},
           {"blob:https://evil.test/1234", false, false, Navigation::Ignore},
           {"quillmar://localhost/index.html", true, true, Navigation::Ignore},
           {"https://example.org/", false, true, Navigation::OpenOutside},
           {"https://example.org/", true, true, Navigation::OpenOutside},
           {"https://example.org/", false, false, Navigation::Ignore},
           {"file:///etc/passwd", false, true, Navigation::Ignore},
           {"data:text/html,hi", false, true, Navigation::Ignore},
       })
    EXPECT_EQ(decide_navigation(c.uri, c.new_window, c.gesture, std::nullopt), c.expected) << c.uri;
  EXPECT_EQ(decide_navigation("http://localhost:1420/", false, false, "http://localhost:1420"), Navigation::Allow);
}

TEST(AppCore, ClosingTheMainWindowRunsTheExitSequence) {
  auto app = std::make_shared<FakeApp>();
  std::vector<std::string> destroyed;
  app->window_event = [&](const AppHandle&, const WindowPtr& w, WindowEvent& e) {
    if (e.kind == WindowEventKind::Destroyed) destroyed.push_back(w->label());
  };
  auto main = app->add_window("main");
  auto other = app->add_window("other");
  auto pill = app->add_window("dictate");
  other->request_close();  // not the main window: the app goes on
  EXPECT_TRUE(other->destroyed());
  EXPECT_FALSE(app->exited());
  EXPECT_FALSE(app->get_window("other"));

  main->request_close();
  EXPECT_TRUE(main->destroyed());
  EXPECT_TRUE(pill->destroyed());  // every window goes with the app
  EXPECT_TRUE(app->exited());
  EXPECT_TRUE(app->windows().empty());
  EXPECT_EQ(destroyed, (std::vector<std::string>{"other", "main", "dictate"}));
  EXPECT_FALSE(app->post_to_main([] {}));
  auto emitted = app->emit("late", nullptr);
  ASSERT_FALSE(emitted.ok());
  EXPECT_EQ(emitted.message(), "the event loop is gone");
}

TEST(AppCore, AWindowLabelIsBuiltOnce) {
  auto app = std::make_shared<FakeApp>();
  ASSERT_TRUE(app->add_window("main"));
  WindowConfig again;
  again.label = "main";
  auto built = app->build_window(again);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.message(), "a window with label `main` already exists");
  EXPECT_EQ(app->builds, 1);
}

// A restart starts again what the backend says this program is. The updater's launcher sees that command line
// first; when it starts nothing, or there is none, the executable replaces this process with the same arguments.
// Each case ends its process, so each runs as a death test (a fresh copy of this program).
TEST(AppCoreDeathTest, RestartStartsWhatTheBackendSaysThisProgramIs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto restart = [](ProgramLaunch launch, RestartLauncher launcher) {
    auto app = std::make_shared<FakeApp>();
    app->launch = std::move(launch);
    set_restart_launcher(std::move(launcher));
    app->restart();
    run_app_and_exit(app, nullptr);
  };
  const ProgramLaunch sh{"/bin/sh", {"sh", "-c", "exit 7"}};
  // Declines unless it was given exactly the backend's command line.
  auto declines_if_given_sh = [sh](const std::vector<std::string>& args) { return args != sh.args; };
  auto starts_it = [](const std::vector<std::string>&) { return true; };

  EXPECT_EXIT(restart(sh, nullptr), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(restart(sh, declines_if_given_sh), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(restart(sh, starts_it), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(restart({"/nonexistent/quillmar", {"quillmar"}}, nullptr), ::testing::ExitedWithCode(0),
              "restart failed");
  EXPECT_EXIT(restart({"/bin/sh", {}}, nullptr), ::testing::ExitedWithCode(0), "restart failed");
}

TEST(AppCore, TheExecutablesFolderIsTheBackendsAnswer) {
  auto app = std::make_shared<FakeApp>();
  app->launch = {"/opt/quillmar/bin/quillmar", {"quillmar"}};
  EXPECT_EQ(app->executable_dir(), std::filesystem::path("/opt/quillmar/bin"));
}

}  // namespace
}  // namespace quillmar::app
