// Output channels and their links to voice profiles.
#include "core_fixture.h"

namespace qmtest {
namespace {

class ChannelsApiTest : public CoreApiTest {};

// A fresh server has exactly one channel, marked default, and refusing its deletion with 400 must
// leave it in place across a restart, so the count is still one afterwards.
TEST_F(ChannelsApiTest, ADefaultChannelExistsAndCannotBeDeleted) {
  auto list = get("/channels").json_body();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]["is_default"].get<bool>());
  EXPECT_TRUE(list[0]["device_ids"].is_array());
  EXPECT_EQ(del("/channels/" + list[0]["id"].get<std::string>()).status, 400);
  server().restart();
  EXPECT_EQ(get("/channels").json_body().size(), 1u);
}

TEST_F(ChannelsApiTest, CreateUpdateDeleteAndVoices) {
  std::string p1 = create_profile("One")["id"], p2 = create_profile("Two")["id"];
  auto r = post("/channels", {{"name", "Headphones"}, {"device_ids", {"device_hp"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  json ch = r.json_body();
  EXPECT_EQ(ch["name"], "Headphones");
  EXPECT_FALSE(ch["is_default"].get<bool>());
  std::string id = ch["id"];

  // The update sends only device_ids, so the unchanged name shows that fields missing from the
  // body keep their stored values rather than being cleared.
  r = put("/channels/" + id, {{"device_ids", {"device_hp", "device_spk"}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body()["name"], "Headphones");
  EXPECT_EQ(r.json_body()["device_ids"].size(), 2u);

  // Links are set from the channel side and read back from the profile side, so both views share
  // one set of links.
  ASSERT_EQ(put("/channels/" + id + "/voices", {{"profile_ids", {p1, p2}}}).status, 200);
  EXPECT_EQ(get("/channels/" + id + "/voices").json_body()["profile_ids"], json({p1, p2}));
  EXPECT_EQ(get("/profiles/" + p1 + "/channels").json_body()["channel_ids"], json({id}));

  // Index 0 is taken as the default channel here, so the list order keeps the default first even
  // after Headphones was added.
  std::string def = get("/channels").json_body()[0]["id"];
  // Setting p2's channels replaces its whole set: p2 drops out of Headphones' voices, leaving only
  // p1.
  ASSERT_EQ(put("/profiles/" + p2 + "/channels", {{"channel_ids", {def}}}).status, 200);
  EXPECT_EQ(get("/profiles/" + p2 + "/channels").json_body()["channel_ids"], json({def}));
  EXPECT_EQ(get("/channels/" + id + "/voices").json_body()["profile_ids"], json({p1}));

  // Deleting a channel also removes its links, so p1 ends with no channels.
  ASSERT_EQ(del("/channels/" + id).status, 200);
  EXPECT_TRUE(get("/profiles/" + p1 + "/channels").json_body()["channel_ids"].empty());
  // A deleted profile leaves no link behind.
  del("/profiles/" + p2);
  EXPECT_TRUE(get("/channels/" + def + "/voices").json_body()["profile_ids"].empty());
}

TEST_F(ChannelsApiTest, ErrorCases) {
  std::string p = create_profile()["id"];
  struct Case {
    std::string method, path;
    json body;
    int status;
  };
  // 422 marks a body that fails validation (no name, a blank name, device_ids not an array of
  // strings); 404 marks an unknown channel or profile, in the path or in channel_ids.
  for (const auto& c : std::vector<Case>{
           {"POST", "/channels", json::object(), 422},
           {"POST", "/channels", {{"name", " "}}, 422},
           {"POST", "/channels", {{"name", "x"}, {"device_ids", "dev"}}, 422},
           {"POST", "/channels", {{"name", "x"}, {"device_ids", {1}}}, 422},
           {"PUT", "/channels/missing", {{"name", "x"}}, 404},
           {"DELETE", "/channels/missing", nullptr, 404},
           {"GET", "/channels/missing/voices", nullptr, 404},
           {"PUT", "/channels/missing/voices", {{"profile_ids", json::array()}}, 404},
           {"GET", "/profiles/missing/channels", nullptr, 404},
           {"PUT", "/profiles/missing/channels", {{"channel_ids", json::array()}}, 404},
           {"PUT", "/profiles/" + p + "/channels", {{"channel_ids", {"missing"}}}, 404},
           {"PUT", "/profiles/" + p + "/channels", json::object(), 422},
       }) {
    // GET and DELETE send no body, so c.body is used only for PUT and POST.
    Reply r = c.method == "GET" ? get(c.path) : c.method == "DELETE" ? del(c.path) : c.method == "PUT" ? put(c.path, c.body) : post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.dump() << " → " << r.body;
  }
  // None of the refused requests may have created a channel.
  EXPECT_EQ(get("/channels").json_body().size(), 1u);
}

}  // namespace
}  // namespace qmtest
