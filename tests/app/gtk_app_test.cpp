// The real framework under the private Xvfb: windows from the context, the popup option, main-thread dispatch
// with its stop flag, events to shell listeners, and the exit path. Skips without a display.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <asio.hpp>
#include <chrono>
#include <thread>

#include "app/builder.h"

namespace quillmar::app {
namespace {

using namespace std::chrono_literals;

struct Page {
  std::string stored;
  std::string html = "<!doctype html><title>t</title><p>test page</p>";
  Page() {
    size_t size = BrotliEncoderMaxCompressedSize(html.size()) + 16;
    stored.resize(size);
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, html.size(),
                          reinterpret_cast<const uint8_t*>(html.data()), &size, reinterpret_cast<uint8_t*>(stored.data()));
    stored.resize(size);
  }
};

AppContext test_context(const Page& page) {
  AppContext c;
  c.product_name = "Quillmar";
  c.version = "0.5.0";
  c.identifier = "sh.quillmar.app.test";
  WindowConfig main;
  main.label = "main";
  main.width = 640;
  main.height = 480;
  main.min_width = 320;
  main.min_height = 240;
  // Other suites on the same display test focus and the clipboard: these windows never take the focus.
  main.focus = false;
  main.focusable = false;
  c.windows.push_back(main);
  c.assets.push_back(Asset{"/index.html", reinterpret_cast<const std::uint8_t*>(page.stored.data()), page.stored.size(),
                           page.html.size(), "text/html"});
  return c;
}

class GtkAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
  }
  // Builds the app, runs `body` as its setup hook and the loop until the app ends; answers the exit code.
  int run(std::function<void(const AppHandle&)> body) {
    AppBuilder builder;
    builder.setup([body](const AppHandle& a) -> Result<void> {
      body(a);
      return {};
    });
    builder.on_window_event([this](const AppHandle&, const WindowPtr& w, WindowEvent& e) {
      window_events.push_back(w->label() + (e.kind == WindowEventKind::CloseRequested ? ":close" : ":destroyed"));
    });
    builder.options({false, 2});
    auto built = builder.build(test_context(page));
    EXPECT_TRUE(built) << (built ? "" : built.message());
    if (!built) return -1;
    app = built.value();
    return run_app(app, [this](const AppHandle&, const RunEvent& e) {
      run_events.push_back(e.kind == RunEventKind::ExitRequested ? "requested" : "exit");
    });
  }

  // A hidden popup the size of the dictation pill.
  static WindowConfig pill_config() {
    WindowConfig pill;
    pill.label = "pill";
    pill.width = 420;
    pill.height = 64;
    pill.popup = true;
    pill.visible = false;
    return pill;
  }

  Page page;
  AppHandle app;
  std::vector<std::string> run_events, window_events;
};

TEST_F(GtkAppTest, WindowsFromTheContextAndThePopupOption) {
  bool checked = false;
  int code = run([&](const AppHandle& a) {
    auto main = a->get_window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->is_visible());
    EXPECT_NE(main->native_handle(), 0u);
    EXPECT_FALSE(a->build_window(WindowConfig{"main"}));  // labels are unique

    auto built = a->build_window(pill_config());
    ASSERT_TRUE(built);
    auto w = built.value();
    EXPECT_FALSE(w->is_visible());
    w->set_position(100, 50);
    w->show();
    EXPECT_TRUE(w->is_visible());
    EXPECT_EQ(a->windows().size(), 2u);
    checked = true;
    a->post_to_main([a, w] {
      // An override-redirect window: the window manager leaves it alone, so it is exactly where it was put.
      Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
      XSync(x, False);
      XWindowAttributes attrs;
      ASSERT_TRUE(XGetWindowAttributes(x, w->native_handle(), &attrs));
      EXPECT_TRUE(attrs.override_redirect);
      EXPECT_EQ(attrs.x, 100);
      EXPECT_EQ(attrs.y, 50);
      EXPECT_EQ(attrs.width, 420);
      EXPECT_EQ(attrs.height, 64);
      a->exit(0);
    });
  });
  EXPECT_TRUE(checked);
  EXPECT_EQ(code, 0);
}

// The pill's life: shown at its place, moved off screen and hidden, shown at its place again, over and over.
// Each show must put the window where it was asked to be, whatever the earlier moves were.
TEST_F(GtkAppTest, APopupShownAgainAfterAnOffScreenHideIsWhereItWasPut) {
  struct Step {
    int x, y;
  };
  const Step places[] = {{100, 50}, {100, 50}, {300, 20}, {100, 50}, {100, 50}};
  std::vector<std::pair<int, int>> seen;
  int code = run([&](const AppHandle& a) {
    auto built = a->build_window(pill_config());
    ASSERT_TRUE(built);
    auto w = built.value();
    // Like the pill's page at its load: hidden off screen first.
    w->set_position(-10000, -10000);
    w->hide();
    auto step = std::make_shared<std::function<void(std::size_t)>>();
    *step = [a, w, step, &places, &seen](std::size_t i) {
      if (i == std::size(places)) {
        a->exit(0);
        return;
      }
      w->set_position(places[i].x, places[i].y);
      w->show();
      // Read where the window system has it once the loop has run a while (moves go out from there).
      g_timeout_add(
          60,
          +[](gpointer data) -> gboolean {
            auto* next = static_cast<std::function<void()>*>(data);
            (*next)();
            delete next;
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>([a, w, step, i, &seen] {
            Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
            XSync(x, False);
            XWindowAttributes attrs;
            XGetWindowAttributes(x, w->native_handle(), &attrs);
            seen.emplace_back(attrs.x, attrs.y);
            EXPECT_EQ(attrs.map_state, IsViewable) << "show " << i;
            w->set_position(-10000, -10000);
            w->hide();
            (*step)(i + 1);
          }));
    };
    a->post_to_main([step] { (*step)(0); });
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(seen.size(), std::size(places));
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], std::make_pair(places[i].x, places[i].y)) << "show " << i;
}

TEST_F(GtkAppTest, RunOnMainGivesUpWhenItsStopFlagIsSet) {
  std::atomic<bool> stop{false};
  std::atomic<bool> ran{false};
  std::atomic<bool> answered_false{false};
  std::chrono::steady_clock::duration waited{};
  run([&](const AppHandle& a) {
    std::thread worker([&, a] {
      auto start = std::chrono::steady_clock::now();
      bool ok = a->run_on_main([&] { ran = true; }, &stop);
      waited = std::chrono::steady_clock::now() - start;
      answered_false = !ok;
    });
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop = true;
    });
    // The main thread is busy (as when it joins a thread that waits for it) until both have finished.
    stopper.join();
    worker.join();
    a->exit(0);
  });
  EXPECT_TRUE(answered_false);
  EXPECT_LT(waited, 2s);
  // The abandoned call never runs later either.
  EXPECT_FALSE(ran);
}

TEST_F(GtkAppTest, RunOnMainRunsOnTheMainThreadAndWaits) {
  std::atomic<bool> on_main{false};
  std::atomic<int> value{0};
  run([&](const AppHandle& a) {
    a->spawn([&, a] {
      bool ok = a->run_on_main([&] {
        on_main = a->on_main_thread();
        value = 42;
      });
      EXPECT_TRUE(ok);
      EXPECT_EQ(value.load(), 42);  // done before run_on_main returned
      a->exit(0);
    });
  });
  EXPECT_TRUE(on_main);
}

TEST_F(GtkAppTest, EventsReachShellListenersOnTheMainThread) {
  std::vector<std::string> got;
  run([&](const AppHandle& a) {
    a->once("e2e:once", [&, a](const Json& p) {
      got.push_back("once:" + p.dump() + (a->on_main_thread() ? ":main" : ":other"));
    });
    auto id = a->listen("e2e:many", [&](const Json& p) { got.push_back("many:" + p.dump()); });
    a->spawn([a, id] {
      EXPECT_TRUE(a->emit("e2e:once", 1));
      EXPECT_TRUE(a->emit("e2e:once", 2));  // the once-listener is gone by now
      EXPECT_TRUE(a->emit("e2e:many", "a"));
      a->post_to_main([a, id] {
        a->unlisten(id);
        EXPECT_TRUE(a->emit("e2e:many", "b"));
        a->post_to_main([a] { a->exit(0); });
      });
    });
  });
  EXPECT_EQ(got, (std::vector<std::string>{"once:1:main", "many:\"a\""}));
}

TEST_F(GtkAppTest, ExitRunsItsEventsInOrderAndEndsTheLoop) {
  int code = run([&](const AppHandle& a) {
    asio::post(a->io(), [a] { a->exit(7); });
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(run_events, (std::vector<std::string>{"requested", "exit"}));
  // After the loop, nothing reaches it any more.
  EXPECT_FALSE(app->post_to_main([] {}));
  EXPECT_FALSE(app->emit("late", nullptr));
}

TEST_F(GtkAppTest, WithoutItsMainWindowTheAppEnds) {
  int code = run([&](const AppHandle& a) {
    WindowConfig other;
    other.label = "other";
    other.focus = false;
    other.focusable = false;
    ASSERT_TRUE(a->build_window(other));
    a->post_to_main([a] { a->get_window("main")->request_close(); });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(run_events, (std::vector<std::string>{"requested", "exit"}));
  // The close request went through the handler; the other window went with the main one.
  EXPECT_EQ(window_events.front(), "main:close");
  EXPECT_NE(std::find(window_events.begin(), window_events.end(), "other:destroyed"), window_events.end());
}

}  // namespace
}  // namespace quillmar::app
