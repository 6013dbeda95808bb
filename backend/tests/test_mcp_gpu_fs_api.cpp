// Contract of the MCP bindings and endpoint, the GPU backend routes and the filesystem health answer.
#include <fstream>

#include "sse_client.h"
#include "test_server.h"

namespace {

using qmtest::json;
namespace fs = std::filesystem;

class McpApi : public qmtest::ServerTest {
 protected:
  qmtest::Reply rpc(const json& msg, const std::string& client = "") {
    auto c = server().client();
    httplib::Headers h;
    if (!client.empty()) h.emplace("X-Quillmar-Client-Id", client);
    return qmtest::to_reply(c.Post("/mcp", h, msg.dump(), "application/json"));
  }
};

TEST_F(McpApi, BindingsAreUpsertedByClientIdAndDeletedByEncodedId) {
  EXPECT_EQ(get("/mcp/bindings").json_body(), json({{"items", json::array()}}));
  auto r = put("/mcp/bindings", {{"client_id", "  claude-code "}, {"label", " Claude "}, {"profile_id", nullptr}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["client_id"], "claude-code");
  EXPECT_EQ(r.json_body()["label"], "Claude");
  ASSERT_EQ(put("/mcp/bindings", {{"client_id", "team/agent one"}, {"label", nullptr}, {"profile_id", nullptr}}).status, 200);
  // Upsert replaces label and voice of the same client id.
  ASSERT_EQ(put("/mcp/bindings", {{"client_id", "claude-code"}, {"label", nullptr}, {"profile_id", nullptr}}).status, 200);
  json items = get("/mcp/bindings").json_body()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["client_id"], "claude-code");
  EXPECT_TRUE(items[0]["label"].is_null());
  EXPECT_TRUE(items[0]["last_seen_at"].is_null());
  EXPECT_EQ(items[1]["client_id"], "team/agent one");

  EXPECT_EQ(del("/mcp/bindings/team%2Fagent%20one").status, 200);
  EXPECT_EQ(del("/mcp/bindings/team%2Fagent%20one").status, 404);
  EXPECT_EQ(del("/mcp/bindings/nobody").status, 404);
  items = get("/mcp/bindings").json_body()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["client_id"], "claude-code");
}

TEST_F(McpApi, MalformedBindingsAre422) {
  for (const char* body : {R"({})", R"({"client_id": "   "})", R"({"client_id": 4})", R"({"client_id": "a", "label": 3})",
                           R"({"client_id": "a", "profile_id": []})", R"({"client_id": )"}) {
    auto c = server().client();
    auto r = qmtest::to_reply(c.Put("/mcp/bindings", body, "application/json"));
    EXPECT_EQ(r.status, 422) << body << " → " << r.body;
  }
  EXPECT_EQ(get("/mcp/bindings").json_body()["items"].size(), 0u);
}

TEST_F(McpApi, BindingToAnUnknownVoiceIs404) {
  auto r = put("/mcp/bindings", {{"client_id", "a"}, {"label", nullptr}, {"profile_id", "no-such-profile"}});
  EXPECT_EQ(r.status, 404) << r.body;
}

TEST_F(McpApi, ClientsSeenOnTheEndpointGetTheirLastSeenTime) {
  ASSERT_EQ(put("/mcp/bindings", {{"client_id", "cursor"}, {"label", "Cursor"}, {"profile_id", nullptr}}).status, 200);
  auto r = rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", json::object()}}, "cursor");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["result"]["serverInfo"]["name"], "quillmar");
  json first = get("/mcp/bindings").json_body()["items"][0];
  ASSERT_TRUE(first["last_seen_at"].is_string());
  EXPECT_EQ(first["label"], "Cursor") << "being seen keeps the user's label";

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r = rpc({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, "cursor");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.json_body()["result"]["tools"].empty());
  json second = get("/mcp/bindings").json_body()["items"][0];
  EXPECT_GT(second["last_seen_at"].get<std::string>(), first["last_seen_at"].get<std::string>());

  // A client never bound before appears in the list on first contact.
  rpc({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}}, "new-agent");
  json items = get("/mcp/bindings").json_body()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["client_id"], "new-agent");
  EXPECT_TRUE(items[1]["profile_id"].is_null());

  r = rpc({{"jsonrpc", "2.0"}, {"id", 4}, {"method", "tools/call"},
           {"params", {{"name", "quillmar.list_captures"}, {"arguments", json::object()}}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.json_body()["result"]["content"].is_array()) << r.body;
  r = rpc({{"jsonrpc", "2.0"}, {"id", 5}, {"method", "no/such"}});
  EXPECT_EQ(r.json_body()["error"]["code"], -32601);
}

class GpuAndFsApi : public qmtest::ServerTest {};

TEST_F(GpuAndFsApi, CudaStatusIsHonestAndDownloadIsRefused) {
  json st = get("/backend/cuda-status").json_body();
  EXPECT_EQ(st["available"], false);
  EXPECT_EQ(st["downloading"], false);
  auto r = post("/backend/download-cuda");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.json_body()["detail"].get<std::string>().find("No CUDA build"), std::string::npos) << r.body;
  EXPECT_EQ(del("/backend/cuda").status, 404);

  // A build placed where the shell looks for it counts as available and can be removed.
  fs::create_directories(data_dir() / "backends" / "cuda");
  { std::ofstream(data_dir() / "backends" / "cuda" / "quillmar-server-cuda") << "x"; }
  EXPECT_EQ(get("/backend/cuda-status").json_body()["available"], true);
  r = post("/backend/download-cuda");
  EXPECT_NE(r.body.find("already downloaded"), std::string::npos) << r.body;
  EXPECT_EQ(del("/backend/cuda").status, 200);
  EXPECT_FALSE(fs::exists(data_dir() / "backends" / "cuda"));
  EXPECT_EQ(get("/backend/cuda-status").json_body()["available"], false);
}

TEST_F(GpuAndFsApi, SimulatedCudaDownloadStreamsProgress) {
  server_.reset();
  qmtest::ServerProcess::Options o{data_.path()};
  o.env = {{"QUILLMAR_TEST_SIMULATE_CUDA_DOWNLOAD", "1"}};
  server_ = std::make_unique<qmtest::ServerProcess>(o);
  ASSERT_EQ(post("/backend/download-cuda").status, 200);
  EXPECT_EQ(get("/backend/cuda-status").json_body()["downloading"], true);
  EXPECT_EQ(post("/backend/download-cuda").status, 409);
  auto sse = qmtest::read_sse(server().port(), "/backend/cuda-progress", qmtest::terminal_progress);
  ASSERT_TRUE(sse.stopped);
  ASSERT_GE(sse.events.size(), 2u);
  EXPECT_EQ(sse.events.back()["status"], "complete");
  EXPECT_EQ(sse.events.back()["progress"], 100);
  EXPECT_EQ(get("/backend/cuda-status").json_body()["downloading"], false);
}

TEST_F(GpuAndFsApi, FilesystemHealthNamesTheDataFolders) {
  auto r = get("/health/filesystem");
  ASSERT_EQ(r.status, 200);
  json dirs = r.json_body()["directories"];
  auto find = [&](const std::string& part) -> json {
    for (const auto& d : dirs)
      if (d["path"].get<std::string>().find(part) != std::string::npos) return d;
    return nullptr;
  };
  for (const char* part : {"captures", "generations", "profiles"}) {
    json d = find(part);
    ASSERT_FALSE(d.is_null()) << part;
    EXPECT_EQ(d["path"], (data_dir() / part).string());
    EXPECT_EQ(d["exists"], true);
    EXPECT_EQ(d["writable"], true);
  }
  EXPECT_EQ(r.json_body()["healthy"], true);
}

}  // namespace
