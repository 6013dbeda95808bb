/*
 * Tests pasting final text into a target process: the clipboard is snapshotted, the text is
 * written, the target's window is activated, a paste chord is sent, and the old clipboard is
 * restored once the target has fetched the text. Each Rig builds a fake platform in which the test
 * program is the only known process and window 1 of pid 4242 is the target. The clipboard holds
 * text and an image, and by default the target fetches the clipboard when the paste keys arrive.
 * The tests cover refusal to paste into the application itself, activation and clipboard failures,
 * restore rules, the chord chosen per window class, the PRIMARY selection, and the diagnostic
 * round trips.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "dictation/clipboard_ops.h"
#include "dictation/paste.h"
#include "fakes/platform.h"

namespace quillmar::dictation {
namespace {

using namespace std::chrono_literals;
using SystemPlatform = platform::Platform;

struct Rig {
  Rig() {
    // The test program itself is the only process the table knows.
    fake->processes->add(static_cast<std::uint32_t>(getpid()), {"test_dictation", 0, {}});
    focus->add(1, {4242, "Target", true, false});
    clipboard->contents = {{"UTF8_STRING", bytes("old text")}, {"image/png", {0x89, 'P', 'N', 'G'}}};
    // The target fetches the pasted text when the keys reach it.
    input->on_paste = [c = clipboard] { c->serve(); };
  }
  static std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

  std::shared_ptr<fakes::FakePlatform> fake = fakes::FakePlatform::make();
  std::shared_ptr<fakes::FakeFocusSystem> focus = fake->focus;
  std::shared_ptr<fakes::FakeClipboard> clipboard = fake->clipboard;
  std::shared_ptr<fakes::FakeInputSynth> input = fake->input;
  // `platform` is a copy of the fake's platform value, so tests can set fields such as `primary`
  // on it alone.
  SystemPlatform platform = *fake->platform();
  PasteTimings fast{1ms, 5ms, 300ms};
};

TEST(Paste, WritesPastesAndPutsTheOldClipboardBack) {
  Rig r;
  std::string pasted_text;
  r.input->on_paste = [&] {
    pasted_text = r.clipboard->text();
    r.clipboard->serve();
  };
  auto before = r.clipboard->contents;
  // A true result means the text was pasted. Afterwards window 1 is active, both clipboard formats
  // are back, and exactly one paste chord was sent.
  auto res = paste_final_text("hello wörld", {4242, "target", std::nullopt}, r.platform, r.fast);
  ASSERT_TRUE(res.ok()) << res.message();
  EXPECT_TRUE(*res);
  EXPECT_EQ(pasted_text, "hello wörld");
  EXPECT_EQ(r.focus->active, 1u);
  EXPECT_EQ(r.clipboard->contents, before);
  EXPECT_EQ(r.input->pastes, 1);
}

TEST(Paste, OwnApplicationIsNeverPastedInto) {
  Rig r;
  ASSERT_FALSE(own_executable_name(*r.platform.processes).empty());
  auto count = r.clipboard->change_count();
  const auto own = own_executable_name(*r.platform.processes);
  // A target whose bundle id is this application's own name gives ok(false) and touches nothing:
  // no clipboard change or operation, no paste and no activation request.
  auto res = paste_final_text("x", {4242, own, std::nullopt}, r.platform, r.fast);
  ASSERT_TRUE(res.ok());
  EXPECT_FALSE(*res);
  EXPECT_EQ(r.clipboard->change_count(), count);
  EXPECT_TRUE(r.clipboard->ops.empty());
  EXPECT_EQ(r.input->pastes, 0);
  EXPECT_EQ(r.focus->activation_requests, 0);

  // The name the other platform's build carries, or our own name in other letter case, is another application.
  for (std::string other : {std::string("quillmar.exe"), ascii_lower(own) + "X"}) {
    auto res2 = paste_final_text("x", {4242, other, std::nullopt}, r.platform, r.fast);
    ASSERT_TRUE(res2.ok()) << other;
    EXPECT_TRUE(*res2) << other;
  }
}

TEST(Paste, ActivationFailuresLeaveTheClipboardAlone) {
  for (std::int32_t pid : {0, -3, 999}) {
    Rig r;
    // Activation runs before any clipboard operation, so these failures leave the clipboard
    // untouched. Pids below 1 and pids with no window give different messages.
    auto res = paste_final_text("x", {pid, std::nullopt, std::nullopt}, r.platform, r.fast);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.message(), pid < 1 ? "Cannot activate invalid PID " + std::to_string(pid)
                                     : "No visible top-level window for PID 999");
    EXPECT_TRUE(r.clipboard->ops.empty());
  }
}

TEST(Paste, ClipboardChangedDuringTheWaitIsLeftAlone) {
  Rig r;
  // The target fetches the text, and then another program takes the clipboard. The restore is
  // skipped, the newer contents stay, and kRestoreSkippedLine is printed.
  r.input->on_paste = [&] {
    r.clipboard->serve();
    r.clipboard->replace_by_other({{"UTF8_STRING", Rig::bytes("newer")}});
  };
  ::testing::internal::CaptureStderr();
  auto res = paste_final_text("x", {4242, std::nullopt, std::nullopt}, r.platform, r.fast);
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(*res);
  EXPECT_EQ(r.clipboard->text(), "newer");
  EXPECT_EQ(err, std::string(kRestoreSkippedLine) + "\n");
}

TEST(Paste, RestoreWaitsForThePasteToBeFetched) {
  // The target fetches the text only after the fixed wait is over.
  Rig r;
  // The fetch happens 60 ms after the keys, on another thread, so the elapsed time and the
  // restored "old text" show that the restore waited for it.
  r.input->on_paste = [&] {
    std::thread([c = r.clipboard] {
      std::this_thread::sleep_for(60ms);
      c->serve();
    }).detach();
  };
  auto t0 = std::chrono::steady_clock::now();
  auto res = paste_final_text("x", {4242, std::nullopt, std::nullopt}, r.platform, r.fast);
  ASSERT_TRUE(res.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
  EXPECT_EQ(r.clipboard->text(), "old text");

  // Never fetched: the wait is bounded and the restore still happens.
  Rig never;
  // No fetch at all: the wait ends at its bound and the old text is still put back.
  never.input->on_paste = nullptr;
  res = paste_final_text("x", {4242, std::nullopt, std::nullopt}, never.platform, never.fast);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(never.clipboard->text(), "old text");
}

TEST(Paste, EmptyClipboardIsEmptiedAgain) {
  Rig r;
  r.clipboard->contents.clear();
  ASSERT_TRUE(paste_final_text("", {4242, std::nullopt, std::nullopt}, r.platform, r.fast).ok());
  // An empty snapshot is restored as an empty clipboard instead of leaving the pasted text in
  // place.
  EXPECT_TRUE(r.clipboard->contents.empty());
}

TEST(Paste, ShortfallIsReportedAfterTheRestore) {
  Rig r;
  // The input system accepts none of the chord's events. Its message is passed on and the restore
  // has already happened.
  r.input->delivered = 0;
  auto res = paste_final_text("x", {4242, std::nullopt, std::nullopt}, r.platform, r.fast);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.message(), "the fake input took 0 of 4 events");  // the input system's words, passed on
  EXPECT_EQ(r.clipboard->text(), "old text");
  // The shortfall message says nothing about accessibility.
  EXPECT_EQ(res.message().find("accessibility"), std::string::npos);
}

TEST(Paste, FailedWritePutsTheSavedClipboardBack) {
  Rig r;
  auto before = r.clipboard->contents;
  // One failed clipboard write gives the X error, puts the saved contents back and sends no paste.
  // The debug round trip behaves the same way.
  r.clipboard->fail_writes = 1;
  auto res = paste_final_text("x", {4242, std::nullopt, std::nullopt}, r.platform, r.fast);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.message(), "XSetSelectionOwner(CLIPBOARD) failed: another client kept the clipboard");
  EXPECT_EQ(r.clipboard->contents, before);
  EXPECT_EQ(r.input->pastes, 0);

  Rig d;
  d.clipboard->fail_writes = 1;
  auto dres = debug_clipboard_roundtrip("x", 0, d.platform);
  ASSERT_FALSE(dres.ok());
  // `before` comes from Rig r, which is valid because every Rig starts with the same clipboard
  // contents.
  EXPECT_EQ(d.clipboard->contents, before);
}

TEST(Paste, SnapshotFailureTouchesNothing) {
  Rig r;
  // When the snapshot read fails, the only operation recorded is that read.
  r.clipboard->read_error = "XConvertSelection(CLIPBOARD, TARGETS) got no answer";
  auto res = paste_final_text("x", {4242, std::nullopt, std::nullopt}, r.platform, r.fast);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.message(), "XConvertSelection(CLIPBOARD, TARGETS) got no answer");
  EXPECT_EQ(r.clipboard->ops, (std::vector<std::string>{"read"}));
}

TEST(Paste, TheChordFollowsTheTargetWindowsClass) {
  using platform::PasteChord;
  const std::pair<std::optional<std::string>, PasteChord> cases[] = {
      {std::nullopt, PasteChord::CtrlV},          {"Mousepad", PasteChord::CtrlV},
      {"Chromium", PasteChord::CtrlV},            {"XTerm", PasteChord::ShiftInsert},
      {"UXTerm", PasteChord::ShiftInsert},        {"URxvt", PasteChord::CtrlShiftV},
      {"Gnome-terminal", PasteChord::CtrlShiftV}, {"konsole", PasteChord::CtrlShiftV},
      {"Xfce4-terminal", PasteChord::CtrlShiftV}, {"Alacritty", PasteChord::CtrlShiftV},
      {"kitty", PasteChord::CtrlShiftV},          {"foot", PasteChord::CtrlShiftV},
      {"Terminator", PasteChord::CtrlShiftV},     {"Tilix", PasteChord::CtrlShiftV},
      {"org.wezfurlong.wezterm", PasteChord::CtrlShiftV}, {"st-256color", PasteChord::CtrlShiftV},
      {"Lxterminal", PasteChord::CtrlShiftV},     {"Mate-terminal", PasteChord::CtrlShiftV},
      {"qterminal", PasteChord::CtrlShiftV},      {"XTermish", PasteChord::CtrlV},
  };
  // Matching uses the whole class name, so "XTermish" gets Ctrl+V while XTerm and UXTerm get
  // Shift+Insert.
  for (const auto& [cls, chord] : cases) EXPECT_EQ(paste_chord_for_window_class(cls), chord) << cls.value_or("(none)");

  // The paste reads the class of the window it activated; a terminal's six events all count.
  Rig r;
  // The chord comes from the class of the window that was activated. With delivered set to 5, the
  // expected total rises from 4 for Ctrl+V to 6 for Ctrl+Shift+V, so counting only five is a
  // shortfall.
  r.focus->windows[1].cls = "URxvt";
  auto res = paste_final_text("ls", {4242, std::nullopt, std::nullopt}, r.platform, r.fast);
  ASSERT_TRUE(res.ok()) << res.message();
  EXPECT_EQ(r.input->chords, std::vector<PasteChord>{PasteChord::CtrlShiftV});
  EXPECT_EQ(r.input->ends, 1);
  r.input->delivered = 5;
  res = paste_final_text("ls", {4242, std::nullopt, std::nullopt}, r.platform, r.fast);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.message(), "the fake input took 5 of 6 events");
}

TEST(Paste, XtermIsOfferedThePrimarySelectionAndBothArePutBack) {
  Rig r;
  auto primary = std::make_shared<fakes::FakeClipboard>();
  primary->contents = {{"UTF8_STRING", Rig::bytes("selected words")}};
  // With Shift+Insert the text is offered on PRIMARY. Both PRIMARY and the clipboard end with what
  // they held before.
  r.platform.primary = primary;
  r.focus->windows[1].cls = "XTerm";
  std::string pasted;
  r.input->on_paste = [&] {
    pasted = primary->text();
    primary->serve();
  };
  auto clipboard_before = r.clipboard->contents;
  auto res = paste_final_text("echo grüß", {4242, std::nullopt, std::nullopt}, r.platform, r.fast);
  ASSERT_TRUE(res.ok()) << res.message();
  EXPECT_EQ(pasted, "echo grüß");
  EXPECT_EQ(r.input->chords, std::vector<platform::PasteChord>{platform::PasteChord::ShiftInsert});
  EXPECT_EQ(primary->text(), "selected words");
  EXPECT_EQ(r.clipboard->contents, clipboard_before);

  // A new selection made meanwhile stays, as a new copy does on the clipboard.
  r.input->on_paste = [&] {
    primary->serve();
    primary->replace_by_other({{"UTF8_STRING", Rig::bytes("newly selected")}});
  };
  ASSERT_TRUE(paste_final_text("x", {4242, std::nullopt, std::nullopt}, r.platform, r.fast).ok());
  EXPECT_EQ(primary->text(), "newly selected");
  EXPECT_EQ(r.clipboard->contents, clipboard_before);

  // Other windows leave PRIMARY alone.
  r.focus->windows[1].cls = "Mousepad";
  primary->ops.clear();
  ASSERT_TRUE(paste_final_text("x", {4242, std::nullopt, std::nullopt}, r.platform, r.fast).ok());
  EXPECT_TRUE(primary->ops.empty());
}

TEST(Paste, ACopyMadeWhileTheSnapshotIsReadIsNotOverwritten) {
  Rig r;
  int reads = 0;
  // The first read sees the clipboard change under it, so the snapshot is read again. Two reads in
  // total, and the copy made meanwhile is what is restored.
  r.clipboard->on_read = [&] {
    if (++reads == 1) r.clipboard->replace_by_other({{"UTF8_STRING", Rig::bytes("copied meanwhile")}});
  };
  auto res = paste_final_text("x", {4242, std::nullopt, std::nullopt}, r.platform, r.fast);
  ASSERT_TRUE(res.ok()) << res.message();
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(r.clipboard->text(), "copied meanwhile");

  // A clipboard that keeps changing is read a bounded number of times, then the paste goes on.
  Rig busy;
  int busy_reads = 0;
  busy.clipboard->on_read = [&] {
    ++busy_reads;
    busy.clipboard->replace_by_other({{"UTF8_STRING", Rig::bytes("copy " + std::to_string(busy_reads))}});
  };
  res = paste_final_text("x", {4242, std::nullopt, std::nullopt}, busy.platform, busy.fast);
  ASSERT_TRUE(res.ok()) << res.message();
  // A clipboard that changes on every read is read once plus kSnapshotRetries times, and then the
  // paste goes ahead anyway.
  EXPECT_EQ(busy_reads, 1 + kSnapshotRetries);
  EXPECT_EQ(busy.input->pastes, 1);
}

TEST(Diagnostics, ResultObjects) {
  Rig r;
  // The fake's count starts at 7. The write makes it 8, there is no change during the paste, and
  // the restore makes it 9.
  auto paste = debug_paste_text("t", 0, 0, r.platform);
  ASSERT_TRUE(paste.ok());
  EXPECT_EQ(paste->dump(),
            R"({"change_count_after_restore":9,"change_count_after_write":8,"change_count_before":7,)"
            R"("change_count_before_restore":8,"clobbered_during_paste":false})");

  Rig h;
  h.clipboard->contents.clear();
  // Another program writes 20 ms into the 150 ms hold and moves the count from 8 to 9. The restore
  // then makes it 10, reports the clobber and empties the clipboard again, because the saved
  // snapshot had 0 items.
  std::thread other([c = h.clipboard] {
    std::this_thread::sleep_for(20ms);
    c->replace_by_other({{"UTF8_STRING", Rig::bytes("theirs")}});
  });
  auto hold = debug_clipboard_roundtrip("t", 150, h.platform);
  other.join();
  ASSERT_TRUE(hold.ok());
  EXPECT_EQ(hold->dump(),
            R"({"change_count_after_restore":10,"change_count_after_write":8,"change_count_before":7,)"
            R"("change_count_before_restore":9,"clobbered_during_hold":true,"saved_items":0})");
  EXPECT_TRUE(h.clipboard->contents.empty());  // restored over the other program's data

  Rig f;
  f.focus->active = 1;
  // The focus reported is window 1's snapshot: pid 4242, role "Target", and no bundle id because
  // 4242 is not in the process table.
  auto focus = debug_focus_roundtrip("t", 0, 0, f.platform, f.fast);
  ASSERT_TRUE(focus.ok()) << focus.message();
  EXPECT_EQ(focus->dump(),
            R"({"change_count_after_write":8,"change_count_before_restore":8,"clobbered_during_paste":false,)"
            R"("focus":{"bundle_id":null,"pid":4242,"role":"Target"}})");

  Rig s;
  // With only 3 events delivered, the debug paste fails and skips the restore, so the pasted "t"
  // stays.
  s.input->delivered = 3;
  auto short_paste = debug_paste_text("t", 0, 0, s.platform);
  ASSERT_FALSE(short_paste.ok());
  EXPECT_EQ(s.clipboard->text(), "t");  // no restore after a shortfall
}

}  // namespace
}  // namespace quillmar::dictation
