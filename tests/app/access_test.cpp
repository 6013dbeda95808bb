// Who may call what: bridge origins, the capability of the configuration, plug-in routing, and the limits of
// the shell and fs plug-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/capability.h"
#include "app/context_config.h"
#include "app/plugins.h"
#include "fakes/app.h"
#include "fakes/invoke.h"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

AppContext real_context(bool dev = false) {
  fs::path config = fs::path(QUILLMAR_SOURCE_DIR) / "config";
  return context_from_config(read_text(config / "app.json"), {read_text(config / "capabilities" / "default.json")},
                             {}, {}, dev);
}

TEST(AccessTest, BridgeOrigins) {
  std::optional<std::string> none, dev = std::string("http://localhost:5173/");
  struct Case {
    const char* url;
    bool release, development;
  } cases[] = {
      {"quillmar://localhost/index.html", true, true},
      {"quillmar://localhost/settings?x=1", true, true},
      {"quillmar://localhost.evil/", false, false},
      {"quillmar://other/", false, false},
      {"http://localhost:5173/", false, true},
      {"http://localhost:5174/", false, false},
      {"http://127.0.0.1:5173/", false, false},
      {"https://localhost:5173/", false, false},
      {"http://localhost:5173@evil.test/", false, false},
      {"http://evil.test/", false, false},
      {"about:blank", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge_origin_allowed(c.url, none), c.release) << c.url;
    EXPECT_EQ(bridge_origin_allowed(c.url, dev), c.development) << c.url;
  }
}

TEST(AccessTest, RemoteUrlPatterns) {
  struct Case {
    const char* url;
    const char* pattern;
    bool match;
  } cases[] = {
      {"http://localhost:5173/", "http://localhost:*", true},
      {"http://localhost:1/deep/page?q", "http://localhost:*", true},
      {"http://localhost/", "http://localhost:*", true},
      {"http://127.0.0.1:5173/", "http://localhost:*", false},
      {"https://localhost:5173/", "http://localhost:*", false},
      {"http://localhost.evil.test:80/", "http://localhost:*", false},
      {"http://user@localhost:5173/", "http://localhost:*", false},
      {"http://localhost:5173/app/x", "http://localhost:5173/app/*", true},
      {"http://localhost:5173/other", "http://localhost:5173/app/*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_matches_pattern(c.url, c.pattern), c.match) << c.url << " ~ " << c.pattern;
}

TEST(AccessTest, TheConfiguredCapability) {
  auto ctx = real_context();
  struct Case {
    const char* command;
    const char* window;
    const char* url;
    bool allowed;
  } cases[] = {
      {"plugin:dialog|save", "main", "quillmar://localhost/index.html", true},
      {"plugin:dialog|save", "dictate", "quillmar://localhost/index.html?view=dictate", true},
      {"plugin:fs|write_file", "main", "quillmar://localhost/", true},
      {"plugin:updater|check", "main", "quillmar://localhost/", true},
      {"plugin:app|version", "main", "http://localhost:5173/", true},
      {"plugin:app|version", "main", "http://127.0.0.1:5173/", false},
      {"plugin:app|version", "other", "quillmar://localhost/", false},
      {"plugin:fs|read_file", "main", "quillmar://localhost/", true},
      {"plugin:fs|read_file_everything", "main", "quillmar://localhost/", false},
      {"plugin:http|fetch", "main", "quillmar://localhost/", false},
      {"plugin:shell|open", "main", "https://evil.test/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plugin_command_allowed(ctx.capabilities, c.command, c.window, c.url), c.allowed)
        << c.command << " " << c.window << " " << c.url;
}

TEST(AccessTest, TheConfiguredMainWindowAndIdentity) {
  auto ctx = real_context();
  EXPECT_EQ(ctx.product_name, "Quillmar");
  EXPECT_EQ(ctx.version, "0.5.0");
  EXPECT_EQ(ctx.identifier, "sh.quillmar.app");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus);
  EXPECT_FALSE(ctx.dev_url);
  EXPECT_EQ(real_context(true).dev_url, "http://localhost:5173/");
}

struct Answer {
  bool ok = false;
  Json value;
};

// Routes an invocation on the fake main thread and waits for its answer.
Answer route(const std::shared_ptr<fakes::FakeApp>& app, const Router& router, const std::string& cmd, Json args,
             const std::string& window = "main", const std::string& url = "quillmar://localhost/index.html") {
  auto sent = fakes::send_invocation(app, router, {cmd, std::move(args), false, window, url});
  app->join_blocking();
  EXPECT_TRUE(sent->wait(std::chrono::seconds(5))) << cmd;
  auto [ok, value] = sent->first();
  return {ok, value};
}

TEST(AccessTest, PluginRouting) {
  auto app = std::make_shared<fakes::FakeApp>();
  auto ctx = real_context();
  Router router;
  router.capabilities = ctx.capabilities;
  router.plugins["app"] = app_plugin(ctx);

  EXPECT_EQ(route(app, router, "plugin:app|version", Json::object()).value, Json("0.5.0"));
  EXPECT_EQ(route(app, router, "plugin:app|name", Json::object()).value, Json("Quillmar"));
  EXPECT_EQ(route(app, router, "plugin:app|identifier", Json::object()).value, Json("sh.quillmar.app"));
  auto denied = route(app, router, "plugin:secret|read", Json::object());
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.value, Json("Command plugin:secret|read not allowed by ACL"));
  auto other_window = route(app, router, "plugin:app|version", Json::object(), "stranger");
  EXPECT_EQ(other_window.value, Json("Command plugin:app|version not allowed by ACL"));
  // Granted but not provided (the update operations come with the update flow).
  auto missing = route(app, router, "plugin:updater|check", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, Json("Command plugin:updater|check not found"));
  EXPECT_EQ(route(app, router, "start_nothing", Json::object()).value, Json("Command start_nothing not found"));
}

TEST(AccessTest, ShellOpenTargets) {
  auto dir = fs::temp_directory_path();
  struct Case {
    std::string target;
    bool ok;
  } cases[] = {
      {"https://example.test/page", true},
      {"http://example.test", true},
      {"mailto:someone@example.test", true},
      {dir.string(), true},
      {"/definitely/not/here", false},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},  // a file, not a folder
      {"javascript:alert(1)", false},
      {"smb://server/share", false},
      {"relative/dir", false},
      {"mailto:", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = check_open_target(c.target);
    EXPECT_EQ(r.ok(), c.ok) << c.target;
    if (!r.ok()) {
      EXPECT_NE(r.message().find("Refusing to open"), std::string::npos);
    }
  }
  EXPECT_EQ(check_open_target(dir.string()).value().rfind("file://", 0), 0u);
}

TEST(AccessTest, WriteFileGoesOnlyWhereTheSaveDialogPointed) {
  auto app = std::make_shared<fakes::FakeApp>();
  auto grants = std::make_shared<SaveGrants>();
  Router router;
  router.capabilities = real_context().capabilities;
  router.plugins["fs"] = fs_plugin(grants);
  auto dir = fs::temp_directory_path() / ("qm-fs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto chosen = (dir / "take.wav").string();
  auto other = (dir / "other.wav").string();

  auto refused = route(app, router, "plugin:fs|write_file", {{"path", chosen}, {"data", {1, 2, 3}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(fs::exists(chosen));

  grants->grant(chosen);
  auto wrong = route(app, router, "plugin:fs|write_file", {{"path", other}, {"data", {1}}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_FALSE(fs::exists(other));
  // A path that only looks different still names the granted file.
  auto ok = route(app, router, "plugin:fs|write_file", {{"path", (dir / "." / "take.wav").string()}, {"data", {65, 0, 255}}});
  EXPECT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(read_text(chosen), std::string("A\0\xff", 3));
  auto again = route(app, router, "plugin:fs|write_file", {{"path", chosen}, {"data", {1}}});
  EXPECT_FALSE(again.ok);  // one save, one write

  grants->grant(chosen);
  auto bad_bytes = route(app, router, "plugin:fs|write_file", {{"path", chosen}, {"data", {1, 300}}});
  EXPECT_FALSE(bad_bytes.ok);
  fs::remove_all(dir);
}

TEST(AccessTest, PluginArgumentsThatAreNoObjectAreRefused) {
  auto app = std::make_shared<fakes::FakeApp>();
  auto ctx = real_context();
  auto grants = std::make_shared<SaveGrants>();
  Router router;
  router.capabilities = ctx.capabilities;
  router.plugins["fs"] = fs_plugin(grants);
  router.plugins["dialog"] = dialog_plugin(grants);
  router.plugins["shell"] = shell_plugin();
  for (const char* command : {"plugin:fs|write_file", "plugin:dialog|save", "plugin:shell|open"}) {
    for (const Json& args : {Json::array({1, 2}), Json("x"), Json(5)}) {
      auto r = route(app, router, command, args);
      EXPECT_FALSE(r.ok) << command << " " << args;
      EXPECT_EQ(r.value.get<std::string>().rfind(std::string("command ") + command + " failed: ", 0), 0u) << r.value;
    }
  }
}

TEST(AccessTest, DialogsAskTheToolkitAndOnlyTheSavedPathIsGranted) {
  auto app = std::make_shared<fakes::FakeApp>();
  auto grants = std::make_shared<SaveGrants>();
  Router router;
  router.capabilities = real_context().capabilities;
  router.plugins["dialog"] = dialog_plugin(grants);
  router.plugins["fs"] = fs_plugin(grants);
  auto dir = fs::temp_directory_path() / ("qm-dialog-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto chosen = (dir / "take.wav").string();

  app->dialog_paths = {chosen};
  Json options = {{"title", "Save the take"},
                  {"defaultPath", (dir / "proposed.wav").string()},
                  {"multiple", true},
                  {"filters", {{{"name", "Audio"}, {"extensions", {"wav", 5}}}, "not a filter"}}};
  auto saved = route(app, router, "plugin:dialog|save", {{"options", options}});
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(saved.value, Json(chosen));  // a save dialog answers one path, even when asked for several
  auto asked = app->dialogs();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "main");
  const auto& o = asked[0].second;
  EXPECT_TRUE(o.save);
  EXPECT_FALSE(o.multiple);
  EXPECT_EQ(o.title, "Save the take");
  EXPECT_EQ(o.folder, dir.string());
  EXPECT_EQ(o.name, "proposed.wav");
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters[0].name, "Audio");
  EXPECT_EQ(o.filters[0].extensions, std::vector<std::string>{"wav"});
  EXPECT_TRUE(route(app, router, "plugin:fs|write_file", {{"path", chosen}, {"data", {1}}}).ok);

  // Open dialogs grant nothing; several paths come as a list; a cancelled dialog answers null.
  app->dialog_paths = {chosen, (dir / "other.wav").string()};
  auto opened = route(app, router, "plugin:dialog|open", {{"options", {{"multiple", true}, {"defaultPath", dir.string()}}}});
  EXPECT_EQ(opened.value, Json({chosen, (dir / "other.wav").string()}));
  EXPECT_EQ(app->dialogs().back().second.folder, dir.string());
  EXPECT_FALSE(app->dialogs().back().second.name.has_value());
  EXPECT_FALSE(route(app, router, "plugin:fs|write_file", {{"path", chosen}, {"data", {1}}}).ok);
  app->dialog_paths = {};
  auto cancelled = route(app, router, "plugin:dialog|open", Json::object());
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, Json(nullptr));
  fs::remove_all(dir);
}

TEST(AccessTest, ShellOpenHandsCheckedTargetsToTheSystem) {
  auto app = std::make_shared<fakes::FakeApp>();
  Router router;
  router.capabilities = real_context().capabilities;
  router.plugins["shell"] = shell_plugin();
  auto dir = fs::temp_directory_path() / ("qm open #" + std::to_string(::getpid()));
  fs::create_directories(dir);

  EXPECT_TRUE(route(app, router, "plugin:shell|open", {{"path", "https://example.test/a?b=c"}}).ok);
  EXPECT_TRUE(route(app, router, "plugin:shell|open", {{"path", dir.string()}}).ok);
  auto refused = route(app, router, "plugin:shell|open", {{"path", "/etc/passwd"}});
  EXPECT_FALSE(refused.ok);
  auto with = route(app, router, "plugin:shell|open", {{"path", "https://example.test"}, {"with", "firefox"}});
  EXPECT_EQ(with.value, Json("Opening with a named program is not allowed"));
  // A folder goes as a file:// address with the characters outside a path's plain set escaped.
  EXPECT_EQ(app->opened(), (std::vector<std::string>{
                               "https://example.test/a?b=c",
                               "file://" + (fs::temp_directory_path() / "qm%20open%20%23").string() +
                                   std::to_string(::getpid())}));
  app->open_error = "no handler for that";
  auto failed = route(app, router, "plugin:shell|open", {{"path", "mailto:someone@example.test"}});
  EXPECT_EQ(failed.value, Json("Failed to open mailto:someone@example.test: no handler for that"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmar::app
