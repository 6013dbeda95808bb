#include "app/wire_json.h"

#include <array>
#include <span>
#include <string_view>

namespace quillmar::app {
namespace {

using Json = nlohmann::json;

// Records with a fixed field order on the wire. An object is written in a record's order when its keys are
// exactly that record's fields; every other object keeps the sorted order.
constexpr std::array<std::string_view, 3> kOutputDevice = {"id", "name", "is_default"};
constexpr std::array<std::span<const std::string_view>, 1> kRecords = {std::span<const std::string_view>(kOutputDevice)};

std::span<const std::string_view> record_order(const Json& object) {
  for (auto fields : kRecords) {
    if (object.size() != fields.size()) continue;
    bool all = true;
    for (auto f : fields) all = all && object.contains(std::string(f));
    if (all) return fields;
  }
  return {};
}

// Most answers hold no such record: they are written by the library in one go.
bool holds_record(const Json& v) {
  if (v.is_object()) {
    if (!record_order(v).empty()) return true;
    for (const auto& item : v) if (item.is_structured() && holds_record(item)) return true;
  } else if (v.is_array()) {
    for (const auto& item : v) if (item.is_structured() && holds_record(item)) return true;
  }
  return false;
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

void write(const Json& v, std::string& out) {
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      write(item, out);
    }
    out += ']';
    return;
  }
  if (!v.is_object()) {
    out += dump(v);
    return;
  }
  out += '{';
  bool first = true;
  auto member = [&](const std::string& key, const Json& value) {
    if (!first) out += ',';
    first = false;
    out += dump(Json(key));
    out += ':';
    write(value, out);
  };
  if (auto order = record_order(v); !order.empty()) {
    for (auto f : order) member(std::string(f), v.at(std::string(f)));
  } else {
    for (const auto& [key, value] : v.items()) member(key, value);
  }
  out += '}';
}

}  // namespace

std::string wire_json(const Json& value) {
  if (!holds_record(value)) return dump(value);
  std::string out;
  write(value, out);
  return out;
}

}  // namespace quillmar::app
