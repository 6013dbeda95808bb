// Contract of the MCP bindings and endpoint, the GPU backend routes and the filesystem health answer.
#include <atomic>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "sse_client.h"
#include "test_server.h"

namespace {

using qmtest::json;
namespace fs = std::filesystem;

class McpApi : public qmtest::ServerTest {
 protected:
  // Adds the client id header only when `client` is non-empty, so the default sends an anonymous
  // call.
  qmtest::Reply rpc(const json& msg, const std::string& client = "") {
    auto c = server().client();
    httplib::Headers h;
    if (!client.empty()) h.emplace("X-Quillmar-Client-Id", client);
    return qmtest::to_reply(c.Post("/mcp", h, msg.dump(), "application/json"));
  }
};

TEST_F(McpApi, BindingsAreUpsertedByClientIdAndDeletedByEncodedId) {
  EXPECT_EQ(get("/mcp/bindings").json_body(), json({{"items", json::array()}}));
  // Surrounding spaces are trimmed from both client_id and label before they are stored and
  // echoed.
  auto r = put("/mcp/bindings", {{"client_id", "  claude-code "}, {"label", " Claude "}, {"profile_id", nullptr}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["client_id"], "claude-code");
  EXPECT_EQ(r.json_body()["label"], "Claude");
  // This id holds a slash and a space, so it can only be deleted through its percent-encoded form
  // below.
  ASSERT_EQ(put("/mcp/bindings", {{"client_id", "team/agent one"}, {"label", nullptr}, {"profile_id", nullptr}}).status, 200);
  // Upsert replaces label and voice of the same client id.
  ASSERT_EQ(put("/mcp/bindings", {{"client_id", "claude-code"}, {"label", nullptr}, {"profile_id", nullptr}}).status, 200);
  // After the upsert the first binding stays first, so the list follows creation order, not update
  // order. last_seen_at is null because that client has not called the endpoint yet.
  json items = get("/mcp/bindings").json_body()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["client_id"], "claude-code");
  EXPECT_TRUE(items[0]["label"].is_null());
  EXPECT_TRUE(items[0]["last_seen_at"].is_null());
  EXPECT_EQ(items[1]["client_id"], "team/agent one");

  // %2F and %20 decode to the slash and space of the stored id; deleting it a second time is 404.
  EXPECT_EQ(del("/mcp/bindings/team%2Fagent%20one").status, 200);
  EXPECT_EQ(del("/mcp/bindings/team%2Fagent%20one").status, 404);
  EXPECT_EQ(del("/mcp/bindings/nobody").status, 404);
  items = get("/mcp/bindings").json_body()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["client_id"], "claude-code");
}

TEST_F(McpApi, MalformedBindingsAre422) {
  // Covers a missing id, one that is blank once trimmed, wrong types for id, label and profile_id,
  // and truncated JSON. All are 422 and none is stored.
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
  // The first call on the endpoint sets last_seen_at and leaves the user's label as it was.
  json first = get("/mcp/bindings").json_body()["items"][0];
  ASSERT_TRUE(first["last_seen_at"].is_string());
  EXPECT_EQ(first["label"], "Cursor") << "being seen keeps the user's label";

  // The pause makes the second timestamp differ. The check below compares the timestamps as
  // strings, so it needs their text order to follow time order.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r = rpc({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, "cursor");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.json_body()["result"]["tools"].empty());
  json second = get("/mcp/bindings").json_body()["items"][0];
  EXPECT_GT(second["last_seen_at"].get<std::string>(), first["last_seen_at"].get<std::string>());

  // A client never bound before appears in the list on first contact.
  rpc({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}}, "new-agent");
  // The unknown client id from the ping is now listed after the binding, with no profile.
  json items = get("/mcp/bindings").json_body()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["client_id"], "new-agent");
  EXPECT_TRUE(items[1]["profile_id"].is_null());

  // This call sends no client id header, and it still gets an answer.
  r = rpc({{"jsonrpc", "2.0"}, {"id", 4}, {"method", "tools/call"},
           {"params", {{"name", "quillmar.list_captures"}, {"arguments", json::object()}}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.json_body()["result"]["content"].is_array()) << r.body;
  r = rpc({{"jsonrpc", "2.0"}, {"id", 5}, {"method", "no/such"}});
  EXPECT_EQ(r.json_body()["error"]["code"], -32601);
}

TEST_F(McpApi, ClientIdsSeenOnlyOnCallsAreNotStoredAndTheirListStaysSmall) {
  ASSERT_EQ(put("/mcp/bindings", {{"client_id", "cursor"}, {"label", "Cursor"}, {"profile_id", nullptr}}).status, 200);
  // Any caller can send any id: thousands of them must not become thousands of bindings.
  {
    auto c = server().client();
    json ping = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
    // 2000 distinct client ids go through one connection, each of them seen only on a call.
    for (int i = 0; i < 2000; ++i) {
      auto r = c.Post("/mcp", {{"X-Quillmar-Client-Id", "fresh-" + std::to_string(i)}}, ping.dump(), "application/json");
      ASSERT_TRUE(r && r->status == 200) << i;
    }
  }
  rpc({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}}, "cursor");
  auto r = get("/mcp/bindings");
  json items = r.json_body()["items"];
  // The list stays bounded, at no more than 33 items and under 16 KiB, however many ids have
  // called.
  ASSERT_LE(items.size(), 33u);
  EXPECT_LT(r.body.size(), 16u * 1024);
  EXPECT_EQ(items[0]["client_id"], "cursor");
  EXPECT_EQ(items[0]["label"], "Cursor");
  EXPECT_TRUE(items[0]["last_seen_at"].is_string()) << "a bound client keeps its last-seen time";
  // The newest unbound caller is the last one listed.
  EXPECT_EQ(items.back()["client_id"], "fresh-1999") << "the latest unbound clients are the ones listed";
  EXPECT_TRUE(items.back()["last_seen_at"].is_string());

  // Binding a client seen lately keeps when it was seen; removing an unbound one drops it from the list.
  std::string seen_at = items.back()["last_seen_at"];
  auto bound = put("/mcp/bindings", {{"client_id", "fresh-1999"}, {"label", "Late"}, {"profile_id", nullptr}});
  ASSERT_EQ(bound.status, 200) << bound.body;
  // Binding a recently seen id keeps the time it was last seen.
  EXPECT_EQ(bound.json_body()["last_seen_at"], seen_at);
  EXPECT_EQ(del("/mcp/bindings/fresh-1998").status, 200);
  EXPECT_EQ(del("/mcp/bindings/fresh-1998").status, 404);
  items = get("/mcp/bindings").json_body()["items"];
  // Once bound, fresh-1999 comes right after the first binding, so bindings lead the list in the
  // order they were made.
  EXPECT_EQ(items[1]["client_id"], "fresh-1999") << "bindings come first, in the order they were made";
  for (const auto& item : items) EXPECT_NE(item["client_id"], "fresh-1998");

  // Only the user's bindings survive a restart.
  server_.reset();
  server_ = std::make_unique<qmtest::ServerProcess>(qmtest::ServerProcess::Options{data_.path()});
  items = get("/mcp/bindings").json_body()["items"];
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["client_id"], "cursor");
  EXPECT_EQ(items[1]["client_id"], "fresh-1999");
}

// The Streamable HTTP transport as an MCP client meets it: sessions, the version header, batches, answer formats
// and the refusals the transport names.
class McpTransport : public qmtest::ServerTest {
 protected:
  // A null `id` leaves the id out, which makes the message a notification; null `params` are left
  // out too.
  static json msg(const json& id, const std::string& method, const json& params = nullptr) {
    json m = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!id.is_null()) m["id"] = id;
    if (!params.is_null()) m["params"] = params;
    return m;
  }
  // Unless the caller gives its own Accept header, this one accepts both answer formats; `h` is a
  // copy, so the caller's headers are left as they were.
  qmtest::Reply send(const std::string& body, httplib::Headers h = {}) {
    auto c = server().client();
    if (h.find("Accept") == h.end()) h.emplace("Accept", "application/json, text/event-stream");
    return qmtest::to_reply(c.Post("/mcp", h, body, "application/json"));
  }
  // Initializes with the given version and the optional client id, and returns the Mcp-Session-Id
  // header. It uses EXPECT because a function that returns a value cannot use ASSERT.
  std::string open_session(const std::string& version = "2025-06-18", const std::string& client = "") {
    httplib::Headers h;
    if (!client.empty()) h.emplace("X-Quillmar-Client-Id", client);
    auto r = send(msg(1, "initialize", {{"protocolVersion", version}, {"capabilities", json::object()},
                                        {"clientInfo", {{"name", "test"}, {"version", "1"}}}})
                      .dump(),
                  h);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body()["result"]["protocolVersion"], version);
    return r.header("Mcp-Session-Id");
  }
  // Restarts the server with speak calls waiting at most `wait_ms` for their speech, adds a preset voice, and
  // returns a text long enough that its speech takes a while.
  std::string speak_ready_with_long_text(const std::string& wait_ms) {
    // Restarts the server with QUILLMAR_MCP_SPEAK_WAIT_MS set, creates one preset profile, and
    // repeats one sentence until the text reaches at least 20000 characters.
    server_.reset();
    qmtest::ServerProcess::Options o{data_.path()};
    o.env = {{"QUILLMAR_MCP_SPEAK_WAIT_MS", wait_ms}};
    server_ = std::make_unique<qmtest::ServerProcess>(o);
    EXPECT_EQ(post("/profiles", {{"name", "Amber"}, {"language", "en"}, {"voice_type", "preset"},
                                 {"preset_engine", "kokoro"}, {"preset_voice_id", "amber"}})
                  .status,
              200);
    std::string text;
    while (text.size() < 20000) text += "The build has finished and every test passed without a single warning. ";
    return text;
  }
};

TEST_F(McpTransport, InitializeOpensASessionThatLaterRequestsUseUntilItIsDeleted) {
  // A version the server does not know is answered with the newest one it offers.
  auto r = send(msg(1, "initialize", {{"protocolVersion", "1999-01-01"}, {"capabilities", json::object()}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["result"]["protocolVersion"], "2025-11-25") << "an unknown version is answered with the newest";
  EXPECT_EQ(r.json_body()["result"]["capabilities"]["tools"], json({{"listChanged", false}}));

  std::string sid = open_session();
  ASSERT_EQ(sid.size(), 32u);
  httplib::Headers in_session{{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2025-06-18"}};
  // A notification within the session is accepted with 202 and an empty body.
  r = send(msg(nullptr, "notifications/initialized").dump(), in_session);
  EXPECT_EQ(r.status, 202);
  EXPECT_TRUE(r.body.empty());
  r = send(msg(2, "ping").dump(), in_session);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}));
  // A header that contradicts the session's agreed version, or names none this server knows, is refused.
  r = send(msg(3, "ping").dump(), {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2025-03-26"}});
  EXPECT_EQ(r.status, 400) << r.body;
  r = send(msg(3, "ping").dump(), {{"MCP-Protocol-Version", "2031-01-01"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body()["error"]["code"], -32600);
  EXPECT_NE(r.body.find("Unsupported protocol version"), std::string::npos) << r.body;
  // A second initialize inside an open session is an Invalid Request.
  r = send(msg(3, "initialize", {{"protocolVersion", "2025-06-18"}}).dump(), in_session);
  EXPECT_EQ(r.json_body()["error"]["code"], -32600) << "a session is initialized once";

  auto c = server().client();
  // DELETE ends the session with 204. Afterwards its id gives 404 with -32001 and a null id, a
  // repeated DELETE gives 404, and a DELETE with no session header gives 400.
  auto deleted = qmtest::to_reply(c.Delete("/mcp", httplib::Headers{{"Mcp-Session-Id", sid}}));
  EXPECT_EQ(deleted.status, 204);
  r = send(msg(4, "ping").dump(), in_session);
  EXPECT_EQ(r.status, 404) << "an ended session is unknown";
  EXPECT_EQ(r.json_body()["error"]["code"], -32001);
  EXPECT_TRUE(r.json_body()["id"].is_null());
  EXPECT_EQ(qmtest::to_reply(c.Delete("/mcp", httplib::Headers{{"Mcp-Session-Id", sid}})).status, 404);
  EXPECT_EQ(qmtest::to_reply(c.Delete("/mcp")).status, 400);

  // No stream of its own to offer: GET is not allowed, and says which methods are.
  r = get("/mcp", {{"Accept", "text/event-stream"}});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "POST, DELETE");
}

TEST_F(McpTransport, MalformedInputIsRefusedWithTheProtocolsErrors) {
  struct Case {
    const char* name;
    std::string body;
    httplib::Headers headers;
    int status;
    // When `code` is 0 the answer must have an empty body, as for the client's own answer, which
    // is taken with 202.
    int code;  // 0: no JSON-RPC error expected
  };
  const Case cases[] = {
      {"not JSON", "{\"jsonrpc\":", {}, 400, -32700},
      {"no jsonrpc member", R"({"id":1,"method":"ping"})", {}, 400, -32600},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", {}, 400, -32600},
      {"unknown method", msg(1, "resources/list").dump(), {}, 200, -32601},
      {"tools/call without a name", msg(1, "tools/call", {{"arguments", json::object()}}).dump(), {}, 200, -32602},
      {"unknown tool", msg(1, "tools/call", {{"name", "quillmar.fly"}}).dump(), {}, 200, -32602},
      {"a client's answer", R"({"jsonrpc":"2.0","id":9,"result":{}})", {}, 202, 0},
      {"batch under a version without batches", "[" + msg(1, "ping").dump() + "]",
       {{"MCP-Protocol-Version", "2025-06-18"}}, 400, -32600},
      {"empty batch", "[]", {{"MCP-Protocol-Version", "2025-03-26"}}, 400, -32600},
      {"neither JSON nor an event stream accepted", msg(1, "ping").dump(), {{"Accept", "text/html"}}, 406, -32000},
  };
  for (const auto& c : cases) {
    auto r = send(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.code) EXPECT_EQ(r.json_body()["error"]["code"], c.code) << c.name << ": " << r.body;
    else EXPECT_TRUE(r.body.empty()) << c.name;
  }
  // The unknown tool is named in the error message, and the request's id is echoed.
  auto r = send(msg(1, "tools/call", {{"name", "quillmar.fly"}}).dump());
  EXPECT_EQ(r.json_body()["error"]["message"], "Unknown tool: quillmar.fly");
  EXPECT_EQ(r.json_body()["id"], 1);
}

TEST_F(McpTransport, BatchesUnderTheOlderVersionAnswerEachRequestInOneArray) {
  // The batch holds four members: a ping, a notification, tools/list with the string id "b", and a
  // member with an id but no method. The notification gets no answer, so three come back in order,
  // the last with -32600.
  std::string batch = json::array({msg(1, "ping"), msg(nullptr, "notifications/initialized"), msg("b", "tools/list"),
                                   json{{"jsonrpc", "2.0"}, {"id", 3}}})
                          .dump();
  auto r = send(batch, {{"MCP-Protocol-Version", "2025-03-26"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json answers = r.json_body();
  ASSERT_EQ(answers.size(), 3u) << r.body;
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[1]["id"], "b");
  EXPECT_EQ(answers[1]["result"]["tools"].size(), 4u);
  EXPECT_EQ(answers[2]["error"]["code"], -32600);
  // initialize is refused when it comes inside a batch, and no session is opened.
  r = send(json::array({msg(1, "initialize", {{"protocolVersion", "2025-03-26"}})}).dump(),
           {{"MCP-Protocol-Version", "2025-03-26"}});
  EXPECT_EQ(r.json_body()[0]["error"]["code"], -32600) << "initialize must come alone";
  EXPECT_FALSE(r.headers.count("Mcp-Session-Id"));
}

TEST_F(McpTransport, AClientThatAcceptsOnlyAnEventStreamGetsTheAnswerAsAMessageEvent) {
  auto r = send(msg(5, "tools/list").dump(), {{"Accept", "text/event-stream"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  // The answer comes as exactly one event named message, which carries the whole JSON-RPC
  // response.
  auto events = qmtest::sse_events(r.body);
  ASSERT_EQ(events.size(), 1u) << r.body;
  EXPECT_EQ(events[0].first, "message");
  EXPECT_EQ(events[0].second["id"], 5);
  EXPECT_EQ(events[0].second["result"]["tools"].size(), 4u);
}

TEST_F(McpTransport, APageOfAnotherOriginCannotDriveTheEndpoint) {
  // Each origin is refused with 403 and no CORS header, including an origin that only begins with
  // localhost's name and the literal "null".
  for (const char* origin : {"https://evil.example", "http://localhost.evil.example", "null"}) {
    auto r = send(msg(1, "tools/call", {{"name", "quillmar.list_profiles"}}).dump(), {{"Origin", origin}});
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << origin;
  }
}

TEST_F(McpTransport, ToolsAnswerWhatTheRestApiAnswersAndRefuseBadArgumentsAsToolErrors) {
  json amber = post("/profiles", {{"name", "Amber"}, {"language", "en"}, {"voice_type", "preset"},
                                  {"preset_engine", "kokoro"}, {"preset_voice_id", "amber"}})
                   .json_body();
  json call = msg(1, "tools/call", {{"name", "quillmar.list_profiles"}, {"arguments", json::object()}});
  json result = send(call.dump()).json_body()["result"];
  EXPECT_EQ(result["isError"], false);
  // The tool's text content is the JSON of the same value that the REST route returns, and
  // structuredContent holds it under items.
  EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()), get("/profiles").json_body());
  EXPECT_EQ(result["structuredContent"]["items"], get("/profiles").json_body());
  result = send(msg(2, "tools/call", {{"name", "quillmar.list_captures"}, {"arguments", {{"limit", 5}}}}).dump())
               .json_body()["result"];
  EXPECT_EQ(result["structuredContent"], get("/captures?limit=5").json_body());

  struct Bad {
    const char* tool;
    json args;
    const char* says;
  };
  // Bad arguments come back as tool results with isError set, not as JSON-RPC errors, and each
  // text names its cause.
  const Bad bad[] = {
      {"quillmar.speak", {{"text", ""}}, "'text' must not be empty"},
      {"quillmar.speak", {{"text", "hi"}, {"profile", "Nobody"}}, "Profile 'Nobody' not found"},
      {"quillmar.speak", json::array({"hi"}), "must be an object"},
      {"quillmar.transcribe", json::object(), "either 'path' or 'audio_base64'"},
      {"quillmar.transcribe", {{"path", "relative.wav"}}, "absolute path"},
      {"quillmar.transcribe", {{"path", "/no/such/file.wav"}}, "No file at /no/such/file.wav"},
      {"quillmar.transcribe", {{"audio_base64", "***"}}, "not valid Base64"},
      {"quillmar.transcribe", {{"audio_base64", "aGVsbG8gd29ybGQ="}}, "Could not decode audio"},
      {"quillmar.list_captures", {{"limit", "ten"}}, "'limit' must be an integer"},
      // Read as a signed 64-bit integer it would wrap to a negative offset: the first page.
      {"quillmar.list_captures", {{"offset", 9223372036854775808ULL}}, "'offset' is out of range"},
      {"quillmar.list_captures", {{"offset", 1e19}}, "'offset' is out of range"},
  };
  for (const auto& b : bad) {
    auto r = send(msg(3, "tools/call", {{"name", b.tool}, {"arguments", b.args}}).dump());
    ASSERT_EQ(r.status, 200) << b.tool << " " << b.args.dump();
    json res = r.json_body()["result"];
    EXPECT_EQ(res["isError"], true) << b.tool << " " << b.args.dump() << ": " << r.body;
    EXPECT_NE(res["content"][0]["text"].get<std::string>().find(b.says), std::string::npos) << r.body;
  }
  // None of the refused calls left a generation in the history.
  EXPECT_EQ(get("/history").json_body()["total"], 0) << "no refused call made a generation";
  (void)amber;
}

TEST_F(McpTransport, TranscribeOpensOnlyRegularFilesAndNeverWaitsOnOne) {
  qmtest::TempDir scratch;
  fs::path fifo = scratch.path() / "pipe.wav";
  // Opening a FIFO for reading blocks until a writer appears, so the test would hang if the server
  // opened it before checking the file's type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path empty = scratch.path() / "empty.wav";
  std::ofstream(empty).close();
  // A FIFO, a directory and a character device fail the regular-file check, and an empty file is
  // named as empty. /proc/self/mem is expected to get as far as decoding.
  const std::pair<std::string, std::string> refused[] = {
      {fifo.string(), "is not a regular file"},
      {scratch.path().string(), "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {empty.string(), "empty"},
      {"/proc/self/mem", "Could not decode audio"},
  };
  for (const auto& [path, says] : refused) {
    auto r = send(msg(1, "tools/call", {{"name", "quillmar.transcribe"}, {"arguments", {{"path", path}}}}).dump());
    ASSERT_EQ(r.status, 200) << path;
    json result = r.json_body()["result"];
    EXPECT_EQ(result["isError"], true) << path << ": " << r.body;
    EXPECT_NE(result["content"][0]["text"].get<std::string>().find(says), std::string::npos) << path << ": " << r.body;
  }
}

TEST_F(McpTransport, SpeakCallsBeyondTheWaitingCapAreRefusedAsBusyAndHealthStillAnswers) {
  // Waiting calls come back after a few seconds with "still being made", so the test does not wait for the speech.
  // Long enough that the first generation is still running when every waiting place is taken.
  const std::string text = speak_ready_with_long_text("8000");
  // The test expects 8 waiting places. The 8000 ms wait means each call returns well before its
  // long text is spoken.
  const int cap = 8;
  std::vector<std::future<qmtest::Reply>> waiting;
  for (int i = 0; i < cap; ++i)
    waiting.push_back(std::async(std::launch::async, [&, i] {
      return send(msg(i, "tools/call", {{"name", "quillmar.speak"}, {"arguments", {{"text", text}}}}).dump());
    }));
  // Every waiting call has queued its generation once the history holds them all.
  for (int i = 0; i < 500 && get("/history").json_body()["total"] != cap; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // All 8 calls have queued their generations before the ninth call is tried.
  ASSERT_EQ(get("/history").json_body()["total"], cap);

  // The ninth call finds every place taken and is refused as busy, queues nothing, and /health
  // still answers.
  auto r = send(msg(99, "tools/call", {{"name", "quillmar.speak"}, {"arguments", {{"text", "One more."}}}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json result = r.json_body()["result"];
  EXPECT_EQ(result["isError"], true) << r.body;
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find("busy"), std::string::npos) << r.body;
  EXPECT_EQ(get("/history").json_body()["total"], cap) << "a refused call queues nothing";
  EXPECT_EQ(get("/health").status, 200);

  for (auto& w : waiting) {
    auto answer = w.get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    // A missing isError counts as true here, so an answer without the field fails.
    EXPECT_EQ(answer.json_body()["result"].value("isError", true), false) << answer.body;
  }
}

// A batch is answered by one worker: its speak calls each take a waiting place, kept until the batch is answered,
// so that one request cannot queue more speech than the cap allows; and a batch is bounded in size.
TEST_F(McpTransport, EachSpeakCallOfABatchCountsAgainstTheCapAndBatchesAreBounded) {
  const std::string text = speak_ready_with_long_text("300");
  // 11 calls in one batch against 8 places means 8 are queued and 3 are refused as busy.
  const int cap = 8, calls = 11;
  json batch = json::array();
  for (int i = 0; i < calls; ++i)
    batch.push_back(msg(i, "tools/call", {{"name", "quillmar.speak"}, {"arguments", {{"text", text}}}}));
  httplib::Headers older{{"MCP-Protocol-Version", "2025-03-26"}};
  auto r = send(batch.dump(), older);
  ASSERT_EQ(r.status, 200) << r.body;
  json answers = r.json_body();
  ASSERT_TRUE(answers.is_array()) << r.body;
  ASSERT_EQ(answers.size(), static_cast<size_t>(calls));
  int busy = 0;
  for (const auto& a : answers) {
    const json& result = a["result"];
    if (result.value("isError", false)) {
      EXPECT_NE(result["content"][0]["text"].get<std::string>().find("busy"), std::string::npos) << a.dump();
      ++busy;
    }
  }
  EXPECT_EQ(busy, calls - cap) << r.body;
  EXPECT_EQ(get("/history").json_body()["total"], cap) << "one request queued more speech than the cap";

  json pings = json::array();
  // The 33 pings, with ids 0 to 32, are refused as a whole; with one removed, 32 are answered, so
  // a batch holds at most 32 members.
  for (size_t i = 0; i <= 32; ++i) pings.push_back(msg(static_cast<int>(i), "ping"));
  r = send(pings.dump(), older);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json_body()["error"]["code"], -32600) << r.body;
  pings.erase(pings.begin());
  r = send(pings.dump(), older);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body().size(), 32u);
}

// The path an agent names is used as given, or refused: a NUL byte inside it would cut it short, and a file swapped
// while it is being checked and opened is reported as what happened, never as a file too large.
TEST_F(McpTransport, TranscribeRefusesAPathWithANulByteAndNamesASwappedFileTruly) {
  qmtest::TempDir scratch;
  fs::path wav = scratch.path() / "speech.wav";
  {
    // "RIFF" followed by 44 zero bytes gives a small non-empty file at that path.
    std::string bytes(44, '\0');
    std::ofstream(wav, std::ios::binary) << "RIFF" << bytes;
  }
  auto transcribe = [&](const std::string& path) {
    auto r = send(msg(1, "tools/call", {{"name", "quillmar.transcribe"}, {"arguments", {{"path", path}}}}).dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body()["result"];
  };
  // The NUL byte sits before ".txt". The call must be refused by naming the NUL byte, not run on
  // the shortened path.
  json result = transcribe(wav.string() + std::string(1, '\0') + ".txt");
  EXPECT_EQ(result["isError"], true);
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find("NUL"), std::string::npos) << result.dump();

  // A file and a folder trade places as fast as they can while the server checks and opens the path.
  fs::path swapped = scratch.path() / "swapped.wav", folder = scratch.path() / "folder";
  fs::copy_file(wav, swapped);
  fs::create_directory(folder);
  std::atomic<bool> done{false};
  // RENAME_EXCHANGE swaps the two names in one step, so the path keeps switching between a file
  // and a folder.
  std::thread swapper([&] {
    while (!done) ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE);
  });
  std::set<std::string> said;
  // Only the distinct messages of the 150 calls are kept; what matters is that none of them claims
  // a size limit.
  for (int i = 0; i < 150; ++i) said.insert(transcribe(swapped.string())["content"][0]["text"].get<std::string>());
  done = true;
  swapper.join();
  for (const auto& text : said) EXPECT_EQ(text.find("larger than 1 GiB"), std::string::npos) << text;
}

TEST_F(McpTransport, SpeakUsesTheClientsBoundVoiceAndIsAnnouncedOnTheSpeakStream) {
  auto make = [&](const char* name, const char* voice) {
    return post("/profiles", {{"name", name}, {"language", "en"}, {"voice_type", "preset"},
                              {"preset_engine", "kokoro"}, {"preset_voice_id", voice}})
        .json_body()["id"]
        .get<std::string>();
  };
  // The first profile made is the one used by a client without a binding.
  std::string first = make("Amber", "amber");
  std::string bound = make("Miles", "miles");
  ASSERT_EQ(put("/mcp/bindings", {{"client_id", "agent-b"}, {"label", nullptr}, {"profile_id", bound}}).status, 200);
  std::string sid = open_session("2025-11-25", "agent-b");

  std::atomic<bool> connected{false};
  // The stream is read until a piece holds speak-end; the first piece received sets `connected`.
  auto stream = std::async(std::launch::async, [&] {
    return qmtest::read_sse(server(), "/events/speak", [&](const std::string& text) {
      connected = true;
      return text.find("speak-end") != std::string::npos;
    });
  });
  // The call waits up to 2 seconds for the stream, since a speak-start sent before it connected
  // would be missed.
  for (int i = 0; i < 200 && !connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(connected);

  // The session remembers its client, so the header need not come again.
  auto r = send(msg(7, "tools/call", {{"name", "quillmar.speak"}, {"arguments", {{"text", "Build finished."}}}}).dump(),
                {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2025-11-25"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json result = r.json_body()["result"];
  ASSERT_EQ(result["isError"], false) << r.body;
  EXPECT_EQ(result["structuredContent"]["status"], "completed");
  EXPECT_EQ(result["structuredContent"]["profile_id"], bound);
  EXPECT_GT(result["structuredContent"]["duration"].get<double>(), 0.3);
  std::string id = result["structuredContent"]["generation_id"];

  // The stream carries exactly one speak-start and one speak-end, both for this generation.
  auto events = qmtest::sse_events(stream.get());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "speak-start");
  EXPECT_EQ(events[0].second["generation_id"], id);
  EXPECT_EQ(events[1].first, "speak-end");
  EXPECT_EQ(events[1].second["status"], "completed");
  json generation = get("/history/" + id).json_body();
  EXPECT_EQ(generation["source"], "mcp");
  EXPECT_EQ(generation["profile_id"], bound);

  // A client without a binding speaks with the first voice; a named profile wins over the binding.
  r = send(msg(8, "tools/call", {{"name", "quillmar.speak"}, {"arguments", {{"text", "Hi."}}}}).dump());
  // With no binding and no profile named, the first profile is used.
  EXPECT_EQ(r.json_body()["result"]["structuredContent"]["profile_id"], first) << r.body;
  r = send(msg(9, "tools/call", {{"name", "quillmar.speak"}, {"arguments", {{"text", "Hi."}, {"profile", "amber"}}}}).dump(),
           {{"X-Quillmar-Client-Id", "agent-b"}});
  // Although agent-b is bound to the second profile, the profile named in the arguments wins.
  EXPECT_EQ(r.json_body()["result"]["structuredContent"]["profile_id"], first) << r.body;
  EXPECT_TRUE(get("/mcp/bindings").json_body()["items"][0]["last_seen_at"].is_string());
}

class GpuAndFsApi : public qmtest::ServerTest {};

TEST_F(GpuAndFsApi, CudaStatusIsHonestAndDownloadIsRefused) {
  // With no build present, nothing is available or downloading, the download is refused with 400,
  // and deleting is 404.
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
  // A file at backends/cuda/quillmar-server-cuda under the data folder counts as an installed
  // build. Deleting it removes the whole cuda folder.
  EXPECT_EQ(get("/backend/cuda-status").json_body()["available"], true);
  r = post("/backend/download-cuda");
  EXPECT_NE(r.body.find("already downloaded"), std::string::npos) << r.body;
  EXPECT_EQ(del("/backend/cuda").status, 200);
  EXPECT_FALSE(fs::exists(data_dir() / "backends" / "cuda"));
  EXPECT_EQ(get("/backend/cuda-status").json_body()["available"], false);
}

TEST_F(GpuAndFsApi, SimulatedCudaDownloadStreamsProgress) {
  // The server is restarted with the simulated download switched on, so progress can be streamed
  // without fetching anything.
  server_.reset();
  qmtest::ServerProcess::Options o{data_.path()};
  o.env = {{"QUILLMAR_TEST_SIMULATE_CUDA_DOWNLOAD", "1"}};
  server_ = std::make_unique<qmtest::ServerProcess>(o);
  ASSERT_EQ(post("/backend/download-cuda").status, 200);
  EXPECT_EQ(get("/backend/cuda-status").json_body()["downloading"], true);
  // While a download runs, a second request is refused with 409.
  EXPECT_EQ(post("/backend/download-cuda").status, 409);
  // Progress is read until terminal_progress stops it; the last event must be complete at 100.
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
  // Returns the first folder whose path contains `part`, or null if none does.
  auto find = [&](const std::string& part) -> json {
    for (const auto& d : dirs)
      if (d["path"].get<std::string>().find(part) != std::string::npos) return d;
    return nullptr;
  };
  for (const char* part : {"captures", "generations", "profiles"}) {
    json d = find(part);
    ASSERT_FALSE(d.is_null()) << part;
    // Each folder is named by its full path under the data folder, and must exist and be writable.
    EXPECT_EQ(d["path"], (data_dir() / part).string());
    EXPECT_EQ(d["exists"], true);
    EXPECT_EQ(d["writable"], true);
  }
  EXPECT_EQ(r.json_body()["healthy"], true);
}

}  // namespace
