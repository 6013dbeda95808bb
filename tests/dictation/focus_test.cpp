/*
 * Tests the focus snapshot and how it is captured, activated and decoded. A snapshot goes to JSON
 * in two forms and comes back through a strict decoder whose exact error texts the tests pin. The
 * capture joins the active window from a fake focus system with the executable name read from a
 * fake proc tree built in a temporary directory. Activation picks a window of a given process and
 * reports failures in fixed words or in the window system's own words.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "dictation/focus_capture.h"
#include "fakes/focus.h"
#include "platform/linux/platform.h"

namespace quillmar::dictation {
namespace {

using nlohmann::json;

// The value form is an nlohmann object, so its keys come out sorted (bundle_id, pid, role). The
// text form keeps the field order pid, bundle_id, role; both print an absent role as null.
TEST(FocusSnapshotJson, ValueAndTextForms) {
  FocusSnapshot s{-5, "myeditor.exe", std::nullopt};
  EXPECT_EQ(focus_snapshot_to_value(s).dump(), R"({"bundle_id":"myeditor.exe","pid":-5,"role":null})");
  EXPECT_EQ(focus_snapshot_to_json_text(s), R"({"pid":-5,"bundle_id":"myeditor.exe","role":null})");
  // A quote in the bundle id and a backslash in the role must survive escaping in the text form
  // and decoding back to an equal snapshot.
  FocusSnapshot q{1, "a\"b", "Gtk\\Entry"};
  EXPECT_EQ(focus_snapshot_from_json(json::parse(focus_snapshot_to_json_text(q))).value(), q);
}

// Objects may omit bundle_id and role and may carry unknown keys; arrays must hold exactly three
// elements in field order. Integers are checked against the i32 range, so -2147483648 decodes and
// 2147483648 or -2147483649 fail. A float fails even when whole, and 1e3 is reported as `1000.0`.
TEST(FocusSnapshotJson, Decoding) {
  struct Case {
    const char* input;
    std::optional<FocusSnapshot> ok;
    const char* error;
  } cases[] = {
      {R"({"pid":42})", FocusSnapshot{42, std::nullopt, std::nullopt}, nullptr},
      {R"({"pid":42,"bundle_id":"x","role":"y","extra":[1]})", FocusSnapshot{42, "x", "y"}, nullptr},
      {R"({"pid":-2147483648,"bundle_id":null})", FocusSnapshot{-2147483648, std::nullopt, std::nullopt}, nullptr},
      {R"([7,null,null])", FocusSnapshot{7, std::nullopt, std::nullopt}, nullptr},
      {R"([7,"b","r"])", FocusSnapshot{7, "b", "r"}, nullptr},
      {R"({})", std::nullopt, "missing field `pid`"},
      {R"({"bundle_id":"x"})", std::nullopt, "missing field `pid`"},
      {R"([7])", std::nullopt, "invalid length 1, expected struct FocusSnapshot with 3 elements"},
      {R"([7,null])", std::nullopt, "invalid length 2, expected struct FocusSnapshot with 3 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct FocusSnapshot with 3 elements"},
      {R"([7,null,null,1])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"(["7",null])", std::nullopt, "invalid type: string \"7\", expected i32"},
      {R"({"pid":2147483648})", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
      {R"({"pid":-2147483649})", std::nullopt, "invalid value: integer `-2147483649`, expected i32"},
      {R"({"pid":1.0})", std::nullopt, "invalid type: floating point `1.0`, expected i32"},
      {R"({"pid":1e3})", std::nullopt, "invalid type: floating point `1000.0`, expected i32"},
      {R"({"pid":1,"role":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct FocusSnapshot"},
      {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct FocusSnapshot"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected struct FocusSnapshot"},
  };
  for (const auto& c : cases) {
    // Each input is decoded through the same ArgDecoder that command arguments use, so these
    // messages are the ones a command caller sees.
    auto r = app::ArgDecoder<FocusSnapshot>::decode(json::parse(c.input));
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.message();
      EXPECT_EQ(*r, *c.ok) << c.input;
    } else {
      // A failing case must fail and give its error text word for word; the input is printed so a
      // failing row can be found.
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.message(), c.error) << c.input;
    }
  }
}

// Builds a fake proc tree under a per-process temporary directory. Each `exe` call makes
// `<root>/<pid>/exe` a symlink to the given path, and `table` reads that tree instead of the real
// proc file system.
class ProcRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("qm-proc-" + std::to_string(getpid()));
    // Removing leftovers from an earlier run keeps create_symlink from failing on a link that
    // already exists.
    std::filesystem::remove_all(root);
    table = platform::linux_impl::make_proc_process_table(root);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  void exe(std::uint32_t pid, const std::string& target) {
    std::filesystem::create_directories(root / std::to_string(pid));
    std::filesystem::create_symlink(target, root / std::to_string(pid) / "exe");
  }
  std::filesystem::path root;
  std::shared_ptr<platform::ProcessTable> table;  // the proc file system's table, read at `root`
};

// The image name is the last path component, lower-cased. A target with no file name, such as "/",
// or a pid with no entry gives no name.
TEST_F(ProcRoot, ImageNameIsTheLowerCasedFileName) {
  exe(10, "/opt/Apps/MyEditor.EXE");
  exe(11, "/usr/bin/ÉDITEUR");
  exe(12, "/");
  EXPECT_EQ(process_image_name(*table, 10), "myeditor.exe");
  EXPECT_EQ(process_image_name(*table, 11), "Éditeur");  // only A to Z are folded
  EXPECT_EQ(process_image_name(*table, 12), std::nullopt);
  EXPECT_EQ(process_image_name(*table, 13), std::nullopt);
}

TEST_F(ProcRoot, CaptureOfTheActiveWindow) {
  fakes::FakeFocusSystem focus;
  exe(500, "/usr/bin/Gedit");
  // The fields are pid, class, then two flags that the activation tests use as visible and owned.
  // Window 0x100 has an exe entry, so its snapshot gets the lower-cased image name; pid 501 has
  // none, so its bundle id stays empty.
  focus.add(0x100, {500, "Gedit", true, false});
  focus.add(0x200, {501, "", true, false});
  focus.add(0x300, {0, "NoPid", true, false});

  struct Case {
    platform::WindowId active;
    std::optional<FocusSnapshot> ok;
    const char* error;
  } cases[] = {
      {0x100, FocusSnapshot{500, "gedit", "Gedit"}, nullptr},
      {0x200, FocusSnapshot{501, std::nullopt, std::nullopt}, nullptr},  // empty class: no role
      // The window system words these; the capture passes its words on.
      {0, std::nullopt, "the fake desktop has no active window"},
      {0x300, std::nullopt, "fake window 768 has no process"},
  };
  for (const auto& c : cases) {
    focus.active = c.active;
    auto r = capture_foreground_focus(focus, *table);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.error);
    }
  }
  // A process id above the signed range travels as a negative number.
  focus.add(0x400, {3000000000u, std::nullopt, true, false});
  focus.active = 0x400;
  // 3000000000 is above INT32_MAX and wraps to 3000000000 − 4294967296 = −1294967296, the value
  // the snapshot must hold.
  EXPECT_EQ(capture_foreground_focus(focus, *table)->pid, static_cast<std::int32_t>(3000000000u));
}

// Windows added later stand higher in the stack, so 4 is on top. For pid 77, window 2 is owned and
// 3 is hidden, which leaves 1 even though it is lowest.
TEST(Activation, PicksTheTopmostVisibleUnownedWindowOfTheProcess) {
  fakes::FakeFocusSystem focus;
  focus.add(1, {77, "Main", true, false});   // bottom: the one to pick
  focus.add(2, {77, "Dialog", true, true});  // owned
  focus.add(3, {77, "Hidden", false, false});
  focus.add(4, {88, "Other", true, false});  // top, other process
  focus.active = 4;
  ASSERT_TRUE(activate_process_window(focus, 77).ok());
  EXPECT_EQ(focus.active, 1u);

  // Already active: nothing is requested.
  focus.activation_requests = 0;
  ASSERT_TRUE(activate_process_window(focus, 77).ok());
  EXPECT_EQ(focus.activation_requests, 0);
}

TEST(Activation, Failures) {
  fakes::FakeFocusSystem focus;
  focus.add(5, {90, "Only", false, false});
  focus.add(6, {91, "Owned", true, true});
  focus.add(7, {92, "Stubborn", true, false});
  // This window is visible and unowned, so it is chosen, but the fake refuses to activate it and
  // its refusal becomes the error.
  focus.windows[7].accepts_activation = false;
  struct Case {
    std::int32_t pid;
    const char* error;
  } cases[] = {
      {0, "Cannot activate invalid PID 0"},
      {-1, "Cannot activate invalid PID -1"},
      {90, "No visible top-level window for PID 90"},
      {91, "No visible top-level window for PID 91"},
      {12345, "No visible top-level window for PID 12345"},
      {92, "the fake desktop did not activate window 7"},  // the window system's words
  };
  for (const auto& c : cases) {
    focus.activation_requests = 0;
    auto r = activate_process_window(focus, c.pid);
    ASSERT_FALSE(r.ok()) << c.pid;
    EXPECT_EQ(r.message(), c.error);
    // A pid below 1 is refused before any window is looked up, so no activation request may be
    // counted.
    if (c.pid < 1) {
      EXPECT_EQ(focus.activation_requests, 0);
    }
  }
}

}  // namespace
}  // namespace quillmar::dictation
