/*
 * Records which process owns the foreground window (its pid, lower-cased executable name and
 * window class), turns that snapshot into JSON and back, and brings a process's window to the
 * front again. The JSON forms carry the snapshot to the page in a dictate:start payload and back
 * in as a command argument. activate_process_window picks that pid's frontmost visible unowned
 * window and hands it to restore_foreground_window.
 */
#include "dictation/focus_capture.h"

#include <system_error>

namespace quillmar::dictation {
namespace {

using nlohmann::json;

// An absent text becomes JSON null, so both optional fields appear as keys in both serialised
// forms.
json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Unsigned numbers are checked first because nlohmann also reports them as integers. For example,
// 2147483648 fails as an invalid value while -5 passes the signed branch; floats and strings are a
// type error.
Result<std::int32_t> decode_pid(const json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > 2147483647ull) return app::invalid_value(v, "i32");
    return static_cast<std::int32_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < -2147483648ll || n > 2147483647ll) return app::invalid_value(v, "i32");
    return static_cast<std::int32_t>(n);
  }
  return app::invalid_type(v, "i32");
}

Result<std::optional<std::string>> decode_optional_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return app::invalid_type(v, "a string");
}

}  // namespace

json focus_snapshot_to_value(const FocusSnapshot& s) {
  json v = json::object();
  v["pid"] = s.pid;
  v["bundle_id"] = optional_text(s.bundle_id);
  v["role"] = optional_text(s.role);
  return v;
}

std::string focus_snapshot_to_json_text(const FocusSnapshot& s) {
  return "{\"pid\":" + std::to_string(s.pid) + ",\"bundle_id\":" + optional_text(s.bundle_id).dump() +
         ",\"role\":" + optional_text(s.role).dump() + "}";
}

Result<FocusSnapshot> focus_snapshot_from_json(const json& v) {
  FocusSnapshot s;
  if (v.is_object()) {
    auto pid = v.find("pid");
    // Only pid is required in the object form. bundle_id and role may be missing and stay nullopt,
    // and other keys are not looked at.
    if (pid == v.end()) return Error{"missing field `pid`"};
    auto p = decode_pid(*pid);
    if (!p) return p.error();
    s.pid = *p;
    for (const char* key : {"bundle_id", "role"}) {
      auto it = v.find(key);
      if (it == v.end()) continue;
      auto t = decode_optional_text(*it);
      if (!t) return t.error();
      (std::string(key) == "role" ? s.role : s.bundle_id) = std::move(t).value();
    }
    return s;
  }
  if (v.is_array()) {
    // Elements present are decoded before the length is judged, as a sequence visitor would.
    if (v.size() >= 1) {
      auto p = decode_pid(v[0]);
      if (!p) return p.error();
      s.pid = *p;
    }
    if (v.size() >= 2) {
      auto t = decode_optional_text(v[1]);
      if (!t) return t.error();
      s.bundle_id = std::move(t).value();
    }
    if (v.size() >= 3) {
      auto t = decode_optional_text(v[2]);
      if (!t) return t.error();
      s.role = std::move(t).value();
    }
    if (v.size() < 3)
      return Error{"invalid length " + std::to_string(v.size()) + ", expected struct FocusSnapshot with 3 elements"};
    if (v.size() > 3) return Error{"invalid length " + std::to_string(v.size()) + ", expected fewer elements in array"};
    return s;
  }
  return app::invalid_type(v, "struct FocusSnapshot");
}

// Only A–Z change and bytes outside ASCII pass through, so "Code.EXE" becomes "code.exe".
std::string ascii_lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::optional<std::string> process_image_name(platform::ProcessTable& processes, std::uint32_t pid) {
  auto name = processes.executable_name(pid);
  if (!name || name->empty() || *name == "." || *name == "..") return std::nullopt;
  return ascii_lower(*name);
}

Result<FocusSnapshot> capture_foreground_focus(platform::FocusSystem& focus, platform::ProcessTable& processes) {
  auto foreground = focus.foreground_window();
  if (!foreground) return foreground.error();
  FocusSnapshot s;
  s.pid = static_cast<std::int32_t>(foreground->pid);
  s.bundle_id = process_image_name(processes, foreground->pid);
  auto role = focus.window_class(foreground->window);
  // A class that cannot be read or is empty leaves role unset instead of failing the capture.
  if (role && !role->empty()) s.role = std::move(role);
  return s;
}

Result<void> restore_foreground_window(platform::FocusSystem& focus, platform::WindowId window) {
  auto active = focus.active_window();
  // The activation request is skipped when the window is already active; an unreadable active
  // window falls through to the request.
  if (active && *active == window) return {};
  return focus.request_activation(window);
}

Result<void> activate_process_window(platform::FocusSystem& focus, std::int32_t pid) {
  if (pid < 1) return Error{"Cannot activate invalid PID " + std::to_string(pid)};
  // The first match in top-first order wins, so owned popups and hidden windows of the same pid
  // are passed over.
  for (auto w : focus.client_windows_top_first()) {
    if (focus.window_pid(w) != static_cast<std::uint32_t>(pid)) continue;
    if (!focus.is_visible(w)) continue;
    if (focus.has_owner(w)) continue;
    return restore_foreground_window(focus, w);
  }
  return Error{"No visible top-level window for PID " + std::to_string(pid)};
}

// system.focus and system.processes are dereferenced unchecked, so the Platform must have both
// set.
Result<FocusSnapshot> capture_foreground_focus(const platform::Platform& system) {
  return capture_foreground_focus(*system.focus, *system.processes);
}

}  // namespace quillmar::dictation
