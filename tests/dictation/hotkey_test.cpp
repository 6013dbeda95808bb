/*
 * Tests the global dictation hotkey: chord events turned into dictate:start, dictate:stop and
 * dictate:restart events, the microphone take that follows the chord, and the enable, disable and
 * update commands that drive a HotkeyState monitor and its dispatcher thread. The fixture wires a
 * FakeApp to a fake platform with one focused editor window and registers the dictation commands
 * in a local table. `invoke` runs a command the way the real dispatcher would. Keys pressed on the
 * fake keyboard reach the monitor's dispatcher thread, and the tests wait for the events it emits.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/commands.h"
#include "audio/microphone_take.h"
#include "dictation/dictation_commands.h"
#include "dictation/hotkey_monitor.h"
#include "dictation/pill_window.h"
#include "fakes/app.h"
#include "fakes/platform.h"

namespace quillmar::dictation {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using fakes::FakeApp;

class Hotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    // The platform state is managed before the commands are registered, so any command that looks
    // it up finds the fakes.
    app->states().manage(fake->platform());
    focus->add(9, {321, "Editor", true, false});
    focus->active = 9;
    // The pill is placed on this 1920×1080 monitor at scale 1.0; ScriptedChordEvents checks the
    // position it gets.
    app->new_window_monitor = app::MonitorInfo{0, 0, 1920, 1080, 1.0};
    app->states().manage(std::make_shared<HotkeyState>());
    register_dictation_commands(table);
  }
  void TearDown() override {
    // Resetting the monitor joins its dispatcher thread, so no thread keeps using the app or the
    // fakes after the fixture is gone.
    app->states().get<HotkeyState>()->monitor.reset();  // joins a running dispatcher
  }

  // Runs a command the way the dispatcher does: synchronous ones on the main thread.
  Result<json> invoke(const std::string& name, json args = json::object()) {
    // `spec` is only checked with EXPECT, so an unknown name reaches `spec->kind` below.
    const auto* spec = table.find(name);
    EXPECT_TRUE(spec) << name;
    // The trailing false is passed unchanged to every command this fixture runs.
    app::CommandContext ctx(app, name, std::move(args), false);
    // The "not run" error stays only if the body never assigns, for example when on_main does not
    // run the closure.
    Result<json> out = Error{"not run"};
    if (spec->kind == app::CommandKind::Sync)
      app->on_main([&] { out = spec->body(ctx); });
    else
      out = spec->body(ctx);
    return out;
  }

  static json defaults() {
    return {{"pushToTalk", {"ControlRight", "ShiftRight"}}, {"toggleToTalk", {"ControlRight", "ShiftRight", "Space"}}};
  }

  // `keyboard` and `focus` below are taken from `fake` in their initializers, so `fake` must be
  // declared above them, because members are initialized in declaration order.
  app::CommandTable table;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<fakes::FakePlatform> fake = fakes::FakePlatform::make();
  fakes::FakeKeyboard& keyboard = fake->keyboard;
  std::shared_ptr<fakes::FakeFocusSystem> focus = fake->focus;
};

TEST_F(Hotkey, ScriptedChordEvents) {
  ensure_dictate_window(app);
  auto window = app->fake_window("dictate");
  hide_dictate_window(app);
  using K = ChordEventKind;
  // Events that share a KeyStamp come from one key event; t1 and t2 differ only in the second
  // field.
  const KeyStamp t1{5, 1}, t2{5, 2};
  struct Case {
    const char* name;
    std::vector<ChordEvent> events;
    std::vector<std::string> expect;
  } cases[] = {
      {"press", {{K::Pressed, ChordKind::PushToTalk, t1}}, {"dictate:start"}},
      {"release alone", {{K::Released, ChordKind::PushToTalk, t1}}, {"dictate:stop"}},
      {"release and press of one key event",
       {{K::Released, ChordKind::PushToTalk, t1}, {K::Pressed, ChordKind::ToggleToTalk, t1}},
       {"dictate:restart"}},
      {"release then a press of another key event",
       {{K::Released, ChordKind::PushToTalk, t1}, {K::Pressed, ChordKind::PushToTalk, t2}},
       {"dictate:stop", "dictate:start"}},
      {"release then another release", 
       {{K::Released, ChordKind::PushToTalk, t1}, {K::Released, ChordKind::ToggleToTalk, t1}},
       {"dictate:stop", "dictate:stop"}},
  };
  for (const auto& c : cases) {
    app->take_events();
    Channel<ChordEvent> ch;
    for (std::size_t i = 1; i < c.events.size(); ++i) ch.send(c.events[i]);
    dispatch_chord_event(app, ch, c.events[0]);
    EXPECT_EQ(app->event_names(), c.expect) << c.name;
  }
  // The start carries the focus and shows the pill at its place.
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(window->outer_position(), std::make_pair(750, 43));
  app->take_events();
  handle_dictate_action(app, DictateAction::Start);
  auto events = app->take_events();
  ASSERT_EQ(events.size(), 1u);
  // The start event carries the snapshot of window 9: pid 321, role "Editor" from its class, and
  // no bundle id because the fake process table has no entry for 321.
  EXPECT_EQ(events[0].second.dump(), R"({"focus":{"bundle_id":null,"pid":321,"role":"Editor"}})");

  focus->active = 0;
  handle_dictate_action(app, DictateAction::Start);
  events = app->take_events();
  ASSERT_EQ(events.size(), 1u);
  // A failed capture does not stop the start; the event carries a null focus instead.
  EXPECT_EQ(events[0].second.dump(), R"({"focus":null})");
}

TEST_F(Hotkey, StopIsDelayedByTheRestartWindowOnly) {
  ensure_dictate_window(app);
  Channel<ChordEvent> ch;
  auto t0 = std::chrono::steady_clock::now();
  // With an empty channel the release has no following press, so the dispatcher waits at least
  // kRestartWindow before it settles on dispatch:stop.
  dispatch_chord_event(app, ch, {ChordEventKind::Released, ChordKind::PushToTalk, {1, 1}});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, kRestartWindow);
  EXPECT_EQ(app->event_names(), (std::vector<std::string>{"dictate:stop"}));
}

// Without the dictate window nothing is emitted, and the dispatcher does not build the window.
TEST_F(Hotkey, WithoutThePillNothingIsEmitted) {
  Channel<ChordEvent> ch;
  dispatch_chord_event(app, ch, {ChordEventKind::Pressed, ChordKind::PushToTalk, {1, 1}});
  dispatch_chord_event(app, ch, {ChordEventKind::Released, ChordKind::PushToTalk, {1, 2}});
  EXPECT_TRUE(app->event_names().empty());
  EXPECT_FALSE(app->get_window("dictate"));
}

// The chord's take: the microphone opens at the press, stays open through a restart and closes at the release;
// a failure to open is the page's to read.
TEST_F(Hotkey, ChordTakeOpensAtThePressAndClosesAtTheRelease) {
  auto microphone = microphone::new_microphone_state();
  app->states().manage(microphone);
  auto& mic = fake->audio->microphone;
  ensure_dictate_window(app);
  Channel<ChordEvent> ch;
  using K = ChordEventKind;
  // The press opens the device once, at the dictation sample rate. The three samples spoken
  // afterwards belong to the hotkey take.
  dispatch_chord_event(app, ch, {K::Pressed, ChordKind::PushToTalk, {1, 1}});
  EXPECT_EQ(mic.open_now, 1);
  EXPECT_EQ(app->event_names(), (std::vector<std::string>{"dictate:start"}));
  EXPECT_EQ(mic.last_rate, microphone::kDictationSampleRate);
  ASSERT_TRUE(mic.speak({1, 2, 3}));

  // Push-to-talk handed over to toggle-to-talk by one key event: the same take goes on.
  ch.send({K::Pressed, ChordKind::ToggleToTalk, {1, 2}});
  // The toggle press is queued with the same stamp as the release, so the pair is a restart: one
  // open in total and still open.
  dispatch_chord_event(app, ch, {K::Released, ChordKind::PushToTalk, {1, 2}});
  EXPECT_EQ(mic.opened, 1);
  EXPECT_EQ(mic.open_now, 1);
  // A press while the take records (toggle-to-talk's own) neither ends it nor opens a second device.
  dispatch_chord_event(app, ch, {K::Pressed, ChordKind::ToggleToTalk, {1, 3}});
  EXPECT_EQ(mic.opened, 1);
  ASSERT_TRUE(mic.speak({4}));

  dispatch_chord_event(app, ch, {K::Released, ChordKind::ToggleToTalk, {1, 4}});
  EXPECT_EQ(mic.open_now, 0);
  EXPECT_EQ(app->event_names().back(), "dictate:stop");
  // The take holds 1, 2, 3 and 4 in order across the restart and is no longer recording after the
  // release.
  auto piece = microphone::read_take(*microphone, microphone::kHotkeyTake);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->samples, (std::vector<std::int16_t>{1, 2, 3, 4}));
  EXPECT_FALSE(piece->recording);
  EXPECT_FALSE(piece->error);

  // No microphone: the chord still shows the pill and starts the page's take, which reads the reason.
  mic.open_error = "No microphone found.";
  dispatch_chord_event(app, ch, {K::Pressed, ChordKind::PushToTalk, {1, 5}});
  EXPECT_EQ(app->event_names().back(), "dictate:start");
  piece = microphone::read_take(*microphone, microphone::kHotkeyTake);
  ASSERT_TRUE(piece);
  EXPECT_FALSE(piece->recording);
  EXPECT_EQ(piece->error, "No microphone found.");
}

TEST_F(Hotkey, DisablingTheHotkeyMidTakeClosesTheMicrophone) {
  auto microphone = microphone::new_microphone_state();
  app->states().manage(microphone);
  ASSERT_TRUE(invoke("enable_hotkey", defaults()).ok());
  // These keys go through the real monitor: the fake keyboard feeds its listener, and the
  // dispatcher thread emits dictate:start and opens the microphone asynchronously, hence the wait.
  keyboard.key(vk::RControl, true);
  keyboard.key(vk::RShift, true);
  ASSERT_TRUE(app->wait_events(1));
  EXPECT_EQ(fake->audio->microphone.open_now, 1);
  // Disabling during a take closes the device at once. The keys released afterwards have no
  // listener to reach.
  ASSERT_TRUE(invoke("disable_hotkey").ok());
  EXPECT_EQ(fake->audio->microphone.open_now, 0);
  keyboard.key(vk::RShift, false);
  keyboard.key(vk::RControl, false);
}

TEST_F(Hotkey, EnableDetectsChordsAndDisableEndsDetection) {
  ASSERT_TRUE(invoke("enable_hotkey", defaults()).ok());
  // The command builds the pill itself, so it does not need to exist before enable.
  ASSERT_TRUE(app->get_window("dictate"));  // built by the command
  EXPECT_EQ(keyboard.starts, 1);
  keyboard.key(vk::RControl, true);
  keyboard.key(vk::RShift, true);
  ASSERT_TRUE(app->wait_events(1));
  // Releasing one key of the push-to-talk chord is enough to end it.
  keyboard.key(vk::RShift, false);
  ASSERT_TRUE(app->wait_events(2));
  EXPECT_EQ(app->event_names(), (std::vector<std::string>{"dictate:start", "dictate:stop"}));

  ASSERT_TRUE(invoke("disable_hotkey").ok());
  EXPECT_FALSE(keyboard.listening);
  auto state = app->states().get<HotkeyState>();
  // Disabling stops the listener and joins the dispatcher, but the monitor itself is kept in the
  // state.
  ASSERT_TRUE(state->monitor.has_value());
  EXPECT_FALSE(state->monitor->dispatcher_thread.has_value());

  // The same monitor is used again.
  auto* monitor = &*state->monitor;
  ASSERT_TRUE(invoke("enable_hotkey", defaults()).ok());
  EXPECT_EQ(&*state->monitor, monitor);
  EXPECT_TRUE(keyboard.listening);
  EXPECT_EQ(keyboard.starts, 2);
}

TEST_F(Hotkey, CommandsBeforeAnyMonitorAndParseErrors) {
  // Before any enable, disable and update only succeed; they build no monitor, start no listener
  // and build no pill.
  ASSERT_TRUE(invoke("disable_hotkey").ok());
  ASSERT_TRUE(invoke("update_chord_bindings", defaults()).ok());
  auto state = app->states().get<HotkeyState>();
  EXPECT_FALSE(state->monitor.has_value());
  EXPECT_EQ(keyboard.starts, 0);
  EXPECT_FALSE(app->get_window("dictate"));

  ASSERT_TRUE(invoke("enable_hotkey", defaults()).ok());
  app->states().get<HotkeyState>();
  // A chord with no keys is rejected before the running monitor is touched, so it keeps listening
  // with the chords it had and is not restarted.
  auto bad = invoke("enable_hotkey", {{"pushToTalk", {"ControlRight"}}, {"toggleToTalk", json::array()}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "toggle-to-talk chord must have at least one key");
  EXPECT_TRUE(keyboard.listening);  // the running dispatcher keeps its chords
  EXPECT_EQ(keyboard.starts, 1);

  // The missing key is reported in the table's argument error format, with the key named twice.
  auto missing = invoke("update_chord_bindings", {{"pushToTalk", {"KeyA"}}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(),
            "invalid args `toggleToTalk` for command `update_chord_bindings`: command update_chord_bindings missing "
            "required key toggleToTalk");
}

TEST_F(Hotkey, MatcherThatCannotBeBuiltIsReportedAndTheCommandSucceeds) {
  // The keyboard fails to start its listener, so the command reports on stderr and still succeeds,
  // with no dispatcher thread left running.
  keyboard.fail = "no X display";
  ::testing::internal::CaptureStderr();
  auto r = invoke("enable_hotkey", defaults());
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_NE(err.find("HotkeyMonitor: ChordMatcher build failed (no X display). Global chord detection is disabled."),
            std::string::npos);
  EXPECT_FALSE(app->states().get<HotkeyState>()->monitor->dispatcher_thread.has_value());
}

TEST_F(Hotkey, PillThatCannotBeBuiltDoesNotFailEnable) {
  // A pill that cannot be built is reported on stderr and does not fail enable; the listener still
  // runs.
  app->build_error = "no screen";
  ::testing::internal::CaptureStderr();
  auto r = invoke("enable_hotkey", defaults());
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(err, "Failed to build dictate window: no screen\n");
  EXPECT_TRUE(keyboard.listening);
}

TEST_F(Hotkey, PoisonedLockRefusesEveryCommand) {
  auto state = app->states().get<HotkeyState>();
  // Throwing inside `with_hotkey_state` poisons the state's lock, and from then on every hotkey
  // command refuses with the same message.
  EXPECT_THROW((void)with_hotkey_state(*state, [](auto&) { throw std::runtime_error("boom"); }), std::runtime_error);
  for (auto [name, args] : {std::pair<const char*, json>{"enable_hotkey", defaults()},
                            {"disable_hotkey", json::object()},
                            {"update_chord_bindings", defaults()}}) {
    auto r = invoke(name, args);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.message(), "poisoned lock: another task failed inside");
  }
  // Parse errors still come first.
  auto r = invoke("enable_hotkey", {{"pushToTalk", json::array()}, {"toggleToTalk", json::array()}});
  EXPECT_EQ(r.message(), "push-to-talk chord must have at least one key");
}

TEST_F(Hotkey, ListenerEndingEndsTheDispatcherAndLaterChordsStartANewOne) {
  ASSERT_TRUE(invoke("enable_hotkey", defaults()).ok());
  // Ending the fake listener closes the dispatcher's channel, and the dispatcher exits by itself.
  // The sleep gives it time to do so before the update.
  keyboard.end();
  std::this_thread::sleep_for(200ms);  // the dispatcher notices the closed channel by itself
  // The update starts a new listener, the second start in total, and chords are detected again.
  ASSERT_TRUE(invoke("update_chord_bindings", defaults()).ok());
  EXPECT_EQ(keyboard.starts, 2);
  keyboard.key(vk::RControl, true);
  keyboard.key(vk::RShift, true);
  EXPECT_TRUE(app->wait_events(1));
}

// The event loop stopping the dispatcher while the dispatcher waits for the event loop must not hang.
TEST_F(Hotkey, StopWhileTheDispatcherWaitsForTheEventLoop) {
  ASSERT_TRUE(invoke("enable_hotkey", defaults()).ok());
  // The disable runs inside on_main while the dispatcher is waiting for that same main thread to
  // show the pill. The 5 s wait turns a deadlock into a failure instead of a hang.
  auto done = std::async(std::launch::async, [&] {
    app->on_main([&] {
      keyboard.key(vk::RControl, true);
      keyboard.key(vk::RShift, true);  // the dispatcher now needs this very thread to show the pill
      std::this_thread::sleep_for(50ms);
      const auto* spec = table.find("disable_hotkey");
      app::CommandContext ctx(app, "disable_hotkey", json::object(), false);
      (void)spec->body(ctx);
    });
  });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(keyboard.listening);
}

}  // namespace
}  // namespace quillmar::dictation

namespace quillmar::dictation {
namespace {

TEST_F(Hotkey, DiagnosticCommandsRefuseBadArgumentsBeforeTouchingAnything) {
  // Each case has a wrong type, a negative value, a float, a missing key or a short focus array.
  // The error names the first bad argument, and neither the clipboard nor the focus may have been
  // touched.
  auto clipboard = fake->clipboard;
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"debug_paste_text", {{"text", "t"}, {"prePasteDelayMs", nullptr}, {"postPasteDelayMs", 0}},
       "invalid args `prePasteDelayMs` for command `debug_paste_text`: invalid type: null, expected u64"},
      {"debug_paste_text", {{"text", "t"}, {"prePasteDelayMs", -1}, {"postPasteDelayMs", "x"}},
       "invalid args `prePasteDelayMs` for command `debug_paste_text`: invalid value: integer `-1`, expected u64"},
      {"debug_focus_roundtrip", {{"text", "t"}, {"driftMs", 1.5}, {"postPasteDelayMs", 0}},
       "invalid args `driftMs` for command `debug_focus_roundtrip`: invalid type: floating point `1.5`, expected u64"},
      {"debug_clipboard_roundtrip", {{"text", 5}, {"holdMs", 0}},
       "invalid args `text` for command `debug_clipboard_roundtrip`: invalid type: integer `5`, expected a string"},
      {"debug_clipboard_roundtrip", {{"text", "t"}},
       "invalid args `holdMs` for command `debug_clipboard_roundtrip`: command debug_clipboard_roundtrip missing "
       "required key holdMs"},
      {"paste_final_text", {{"text", "t"}, {"focus", nullptr}},
       "invalid args `focus` for command `paste_final_text`: invalid type: null, expected struct FocusSnapshot"},
      {"paste_final_text", {{"text", "t"}, {"focus", {1, nullptr}}},
       "invalid args `focus` for command `paste_final_text`: invalid length 2, expected struct FocusSnapshot with 3 "
       "elements"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args);
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.message(), c.error);
  }
  EXPECT_TRUE(clipboard->ops.empty());
  EXPECT_EQ(focus->activation_requests, 0);
}

TEST_F(Hotkey, DebugCaptureFocusAnswersTheSnapshotAsJsonText) {
  auto r = invoke("debug_capture_focus");
  ASSERT_TRUE(r.ok()) << r.message();
  // The command answers a JSON string holding the snapshot's text form, in field order pid,
  // bundle_id, role, not a JSON object.
  EXPECT_EQ(*r, json(R"({"pid":321,"bundle_id":null,"role":"Editor"})"));
  focus->active = 0;
  r = invoke("debug_capture_focus");
  ASSERT_FALSE(r.ok());
  // With no active window the capture error is passed on unchanged.
  EXPECT_EQ(r.message(), "the fake desktop has no active window");
}

}  // namespace
}  // namespace quillmar::dictation
