// The text pages receive: records with a fixed field order keep it wherever they sit in an answer; every other
// object keeps the sorted order the rest of the app relies on.
#include <gtest/gtest.h>

#include <string>

#include "app/wire_json.h"
#include "audio/audio_output.h"

namespace quillmar::app {
namespace {

using Json = nlohmann::json;

TEST(WireJsonTest, RecordsKeepTheirFieldOrder) {
  const std::vector<audio_output::OutputDeviceInfo> devices = {{"device_a", "A", true}, {"device_b", "B", false}};
  const struct {
    Json value;
    std::string text;
  } cases[] = {
      {audio_output::to_json(devices),
       R"([{"id":"device_a","name":"A","is_default":true},{"id":"device_b","name":"B","is_default":false}])"},
      // inside an answer's envelope and deeper
      {Json{{"ok", true}, {"value", audio_output::to_json(devices)}},
       R"({"ok":true,"value":[{"id":"device_a","name":"A","is_default":true},{"id":"device_b","name":"B","is_default":false}]})"},
      {Json{{"z", {{"list", Json::array({Json{{"is_default", false}, {"name", "n"}, {"id", "i"}}})}}}, {"a", 1}},
       R"({"a":1,"z":{"list":[{"id":"i","name":"n","is_default":false}]}})"},
      // other objects, also ones that share some of the fields, stay sorted
      {Json{{"name", "n"}, {"id", "i"}}, R"({"id":"i","name":"n"})"},
      {Json{{"name", "n"}, {"id", "i"}, {"is_default", true}, {"device_ids", Json::array()}},
       R"({"device_ids":[],"id":"i","is_default":true,"name":"n"})"},
      {Json{{"role", nullptr}, {"pid", 3}, {"bundle_id", "x"}}, R"({"bundle_id":"x","pid":3,"role":null})"},
      {Json::array({1, 2.5, "t", nullptr}), R"([1,2.5,"t",null])"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_json(c.value), c.text) << c.text;
}

TEST(WireJsonTest, InvalidUtf8IsReplacedNotRefused) {
  const std::string bad = "a\xff" "b";
  EXPECT_EQ(wire_json(Json{{"line", bad}}), "{\"line\":\"a\xEF\xBF\xBD" "b\"}");
  EXPECT_EQ(wire_json(Json::array({Json{{"id", bad}, {"name", "n"}, {"is_default", false}}})),
            "[{\"id\":\"a\xEF\xBF\xBD" "b\",\"name\":\"n\",\"is_default\":false}]");
}

}  // namespace
}  // namespace quillmar::app
