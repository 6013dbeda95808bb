// The bounds on JSON from outside: nesting that would overflow a worker's stack when a value is copied or printed,
// and bodies far larger than any route needs. Each is refused with the route's usual error before a value is built,
// and the server keeps serving.
#include "json_limits.h"
#include "raw_connection.h"
#include "test_server.h"

namespace {

using qmtest::json;
using qmtest::RawConnection;
using qmtest::RawReply;

// Builds `levels` opening brackets, the optional inner text, then as many closers, so the nesting
// is exactly `levels` plus whatever `inner` adds. For example, 3 levels with no inner text give
// "[[[]]]", which is depth 3.
std::string nested_arrays(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Wraps `inner` in `levels` objects that each hold one member "a". For example, 2 levels give
// {"a":{"a":1}}, which is depth 2; the default inner value 1 keeps every level a complete object.
std::string nested_objects(size_t levels, const std::string& inner = "1") {
  std::string out;
  // Each level costs five bytes of opener plus one closing brace, so one allocation covers even
  // the 200,000-level bodies built below.
  out.reserve(levels * 6 + inner.size());
  for (size_t i = 0; i < levels; ++i) out += "{\"a\":";
  out += inner;
  out.append(levels, '}');
  return out;
}

// json_nesting_depth counts the deepest run of open brackets and braces, skipping everything
// inside string literals. The cases pin its edges: siblings report their deepest branch rather
// than a sum, an escaped quote leaves its string open, an escaped backslash lets the next quote
// close it, and leading closers do not spoil the count of a later opener.
TEST(JsonLimits, NestingIsCountedOutsideStringsOnly) {
  struct Case {
    const char* name;
    std::string text;
    int depth;
  } cases[] = {
      {"scalar", "42", 0},
      {"empty object", "{}", 1},
      {"siblings do not add up", R"([[1],[2],{"a":[3]}])", 3},
      {"brackets in strings", R"(["[[[{{{", "]]]"])", 1},
      {"escaped quote keeps the string open", R"(["\"[[[[", 1])", 1},
      {"escaped backslash closes it", R"(["\\", [[2]]])", 3},
      {"at the bound", nested_arrays(qm::kMaxJsonDepth), qm::kMaxJsonDepth},
      {"beyond it", nested_arrays(qm::kMaxJsonDepth + 1), qm::kMaxJsonDepth + 1},
      {"a million levels stop at the bound", std::string(1'000'000, '['), qm::kMaxJsonDepth + 1},
      {"unbalanced closers", "]]]][", 1},
  };
  // The million-bracket case expects kMaxJsonDepth + 1 rather than a million, so the count gives
  // up once it passes the bound.
  for (const auto& c : cases) EXPECT_EQ(qm::json_nesting_depth(c.text), c.depth) << c.name;

  // The bound is inclusive: exactly kMaxJsonDepth levels parse, and one more is too_deep.
  EXPECT_EQ(qm::parse_bounded_json(nested_objects(qm::kMaxJsonDepth)).status, qm::JsonRead::ok);
  EXPECT_EQ(qm::parse_bounded_json(nested_objects(qm::kMaxJsonDepth + 1)).status, qm::JsonRead::too_deep);
  EXPECT_EQ(qm::parse_bounded_json("{\"a\":").status, qm::JsonRead::malformed);
  // A body of nothing but spaces, one byte over the limit, is reported as too_large rather than
  // malformed, so the size is judged before the content.
  EXPECT_EQ(qm::parse_bounded_json(std::string(qm::kMaxJsonBodyBytes + 1, ' ')).status, qm::JsonRead::too_large);
  // With a limit of 2 given as the second argument, the 3-byte text "[1]" is too_large.
  EXPECT_EQ(qm::parse_bounded_json("[1]", 2).status, qm::JsonRead::too_large);
}

class JsonBodies : public qmtest::ServerTest {
 protected:
  // The version header defaults to 2025-06-18; callers that send batches pass 2025-03-26, because
  // the transport tests show batches refused under the newer version.
  qmtest::Reply mcp(const std::string& body, const std::string& version = "2025-06-18") {
    auto c = server().client();
    return qmtest::to_reply(c.Post("/mcp", httplib::Headers{{"MCP-Protocol-Version", version}}, body, "application/json"));
  }
  // Splices `params` in as raw text, so that the test never builds the deep value itself. For
  // example, message("[]") gives {"jsonrpc":"2.0","id":1,"method":"ping","params":[]}.
  static std::string message(const std::string& params, int id = 1) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":)" + params + "}";
  }
};

// A few hundred thousand levels ended the process while the parsed value was copied; now the body is refused before
// it is parsed, as an Invalid Request whose id cannot be known.
TEST_F(JsonBodies, DeeplyNestedMcpMessagesAreInvalidRequestsAndTheServerLives) {
  // The message object is itself one level, so kMaxJsonDepth levels of params make kMaxJsonDepth +
  // 1 in all, which is one beyond the bound.
  struct Case {
    const char* name;
    std::string body;
    std::string version;
  } cases[] = {
      {"objects in params", message(nested_objects(100'000)), "2025-06-18"},
      {"arrays in params", message(nested_arrays(400'000)), "2025-06-18"},
      {"arrays in a batch", "[" + message("[]") + "," + nested_arrays(400'000) + "]", "2025-03-26"},
      {"params of a message in a batch", "[" + message(nested_objects(100'000)) + "]", "2025-03-26"},
      {"one level beyond the bound", message(nested_arrays(qm::kMaxJsonDepth)), "2025-06-18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = mcp(c.body, c.version);
    ASSERT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json_body()["error"]["code"], -32600);
    // The body is refused before it is parsed, so its id is unknown and the error carries a null
    // id.
    EXPECT_TRUE(r.json_body()["id"].is_null());
    // The expected text hard-codes 64, so a change to kMaxJsonDepth also means changing these
    // strings.
    EXPECT_NE(r.body.find("nested deeper than 64 levels"), std::string::npos) << r.body;
    ASSERT_TRUE(server().running());
  }
  // At the bound (the message itself is the first level) the message is served.
  auto r = mcp(message(nested_arrays(qm::kMaxJsonDepth - 1)));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["result"], json::object());
  // Here the batch array is level 1, the message is level 2, and its params add kMaxJsonDepth - 2
  // more, which is exactly the bound; both members are answered.
  r = mcp("[" + message(nested_arrays(qm::kMaxJsonDepth - 2)) + "," + message("{}", 2) + "]", "2025-03-26");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body().size(), 2u);
}

TEST_F(JsonBodies, DeeplyNestedRestBodiesAre400WithTheUsualDetail) {
  const std::string deep = nested_objects(200'000);
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"POST", "/profiles", R"({"name":"x","language":"en","description":)" + deep + "}"},
      {"PUT", "/settings/captures", R"({"language":)" + deep + "}"},
      {"PUT", "/mcp/bindings", R"({"client_id":"a","label":)" + nested_arrays(qm::kMaxJsonDepth) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto client = server().client();
    auto r = qmtest::to_reply(c.method == "POST" ? client.Post(c.path, c.body, "application/json")
                                                 : client.Put(c.path, c.body, "application/json"));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json_body()["detail"], "Request body refused: JSON nested deeper than 64 levels");
    ASSERT_TRUE(server().running());
  }
  // The refused bodies created nothing, and a normal body is still accepted afterwards.
  EXPECT_EQ(get("/profiles").json_body().size(), 0u) << "nothing was created";
  EXPECT_EQ(post("/profiles", {{"name", "Anna"}, {"language", "en"}}).status, 200);
}

// A body sent in chunks has no length to be refused by before it is read; it is refused before it is parsed.
TEST_F(JsonBodies, ChunkedJsonOverTheLimitIs413) {
  // kMaxJsonBodyBytes spaces plus the two brackets make the body two bytes over the limit.
  const std::string big = "[" + std::string(qm::kMaxJsonBodyBytes, ' ') + "]";
  struct Case {
    std::string path;
    bool json_rpc;
  } cases[] = {{"/models/download/cancel", false}, {"/mcp", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = server().client();
    size_t sent = 0;
    // With a content provider and no length, the client sends the body in chunked coding, so the
    // server cannot refuse it by a Content-Length header.
    auto r = qmtest::to_reply(client.Post(
        c.path,
        [&](size_t, httplib::DataSink& sink) {
          // Sends 64 KiB at a time, and the smaller remainder last; done() is called only once
          // every byte is written.
          size_t n = std::min<size_t>(64 * 1024, big.size() - sent);
          sink.write(big.data() + sent, n);
          sent += n;
          if (sent == big.size()) sink.done();
          return true;
        },
        "application/json"));
    ASSERT_EQ(r.status, 413) << r.body.substr(0, 300);
    // The JSON-RPC route reports the refusal as an error object with -32600, while the REST route
    // reports it in its usual detail field.
    if (c.json_rpc) {
      EXPECT_EQ(r.json_body()["error"]["code"], -32600);
      EXPECT_EQ(r.json_body()["error"]["message"], "Invalid Request: JSON body larger than 4 MiB");
    } else {
      EXPECT_EQ(r.json_body()["detail"], "Request body too large: JSON body larger than 4 MiB");
    }
  }
  // A normal message still gets an answer after the oversized bodies.
  EXPECT_EQ(mcp(message("{}")).status, 200);
}

}  // namespace
