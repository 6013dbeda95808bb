// Reading the page's messages to the bridge from their JavaScript values (see gtk_message.h).
#include "app/gtk/gtk_message.h"

#include <utility>

namespace quillmar::app {
namespace {

// The property `name` of a message object as a list of texts, or nullopt when it is absent, no array, or holds
// anything but strings.
std::optional<std::vector<std::string>> string_list_property(JSCValue* object, const char* name) {
  JSCValue* list = jsc_value_object_get_property(object, name);
  std::optional<std::vector<std::string>> out;
  if (list && jsc_value_is_array(list)) {
    JSCValue* length = jsc_value_object_get_property(list, "length");
    const auto n = jsc_value_to_int32(length);
    g_object_unref(length);
    out.emplace();
    for (gint32 i = 0; out && i < n; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(list, static_cast<guint>(i));
      if (jsc_value_is_string(item)) {
        char* text = jsc_value_to_string(item);
        out->push_back(text ? text : "");
        g_free(text);
      } else {
        out.reset();
      }
      g_object_unref(item);
    }
  }
  if (list) g_object_unref(list);
  return out;
}

}  // namespace

// The property `name` of a message object as text, or nullopt when it is absent or no string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    char* raw = jsc_value_to_string(v);
    if (raw) out = raw;
    g_free(raw);
  }
  if (v) g_object_unref(v);
  return out;
}

// The byte arrays a message carries beside its text (`bytes`, with their places in `paths`): each a Base64 text,
// or {upload: [id, ...]} for one posted on its own, in parts. nullopt when the two lists do not match up or an entry is neither,
// an empty list when the message has none.
std::optional<std::vector<RawBytes>> raw_bytes(JSCValue* message) {
  std::vector<RawBytes> out;
  JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
  JSCValue* paths = jsc_value_object_get_property(message, "paths");
  bool ok = true;
  if (jsc_value_is_undefined(bytes) && jsc_value_is_undefined(paths)) {
    // a message of plain JSON text
  } else if (!jsc_value_is_array(bytes) || !jsc_value_is_array(paths)) {
    ok = false;
  } else {
    JSCValue* length = jsc_value_object_get_property(bytes, "length");
    JSCValue* path_count = jsc_value_object_get_property(paths, "length");
    const auto n = jsc_value_to_int32(length);
    ok = n >= 0 && n == jsc_value_to_int32(path_count);
    g_object_unref(length);
    g_object_unref(path_count);
    for (gint32 i = 0; ok && i < n; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(bytes, static_cast<guint>(i));
      JSCValue* path = jsc_value_object_get_property_at_index(paths, static_cast<guint>(i));
      std::optional<std::vector<std::string>> upload;
      if (jsc_value_is_object(item) && !jsc_value_is_array(item)) upload = string_list_property(item, "upload");
      ok = (jsc_value_is_string(item) || (upload && !upload->empty())) && jsc_value_is_string(path);
      if (ok) {
        char* pointer = jsc_value_to_string(path);
        RawBytes raw{pointer ? pointer : "", ""};
        g_free(pointer);
        if (upload) {
          raw.upload = std::move(*upload);
        } else {
          char* text = jsc_value_to_string(item);
          raw.base64 = text ? text : "";
          g_free(text);
        }
        out.push_back(std::move(raw));
      }
      g_object_unref(item);
      g_object_unref(path);
    }
  }
  g_object_unref(bytes);
  g_object_unref(paths);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace quillmar::app
