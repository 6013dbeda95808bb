// The MCP wire rules on their own: version agreement, message sorting, Accept headers, sessions, the tools'
// argument checks and Base64.
#include <gtest/gtest.h>

#include "mcp_protocol.h"
#include "mcp_tools.h"

namespace {

using nlohmann::json;
namespace mcp = qm::mcp;

// Only known version strings are echoed back; an unknown string, a JSON null or a number all get
// latest_version(), so negotiation never fails outright.
TEST(McpProtocol, VersionAgreementKeepsAKnownVersionAndOtherwiseOffersTheNewest) {
  EXPECT_EQ(mcp::negotiate_version("2025-06-18"), "2025-06-18");
  EXPECT_EQ(mcp::negotiate_version("2025-03-26"), "2025-03-26");
  EXPECT_EQ(mcp::negotiate_version("2024-11-05"), "2024-11-05");
  EXPECT_EQ(mcp::negotiate_version("2099-01-01"), mcp::latest_version());
  EXPECT_EQ(mcp::negotiate_version(json()), mcp::latest_version());
  // A number is not read as a version even when its digits match a known one.
  EXPECT_EQ(mcp::negotiate_version(20250618), mcp::latest_version());
  EXPECT_TRUE(mcp::is_supported_version(mcp::kFallbackVersion));
  EXPECT_FALSE(mcp::is_supported_version(""));
  // Batches went away with the version after 2025-03-26.
  EXPECT_TRUE(mcp::allows_batches("2025-03-26"));
  // Whether a JSON array of messages is allowed depends on the negotiated version, not on the
  // message alone.
  EXPECT_FALSE(mcp::allows_batches("2025-06-18"));
  EXPECT_FALSE(mcp::allows_batches(mcp::latest_version()));
}

TEST(McpProtocol, MessagesAreSortedAndBadOnesSayWhy) {
  struct Case {
    const char* text;
    mcp::MessageKind kind;
    json id;
  };
  using K = mcp::MessageKind;
  // Each row gives raw text, the expected kind and the id that should be read back; nullptr means
  // no id. Only integers and strings count as ids, so 1.5, true and null all give an invalid
  // message with no id, while a bad method or params keeps the id (2) for the error reply.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", K::request, 1},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{}})", K::request, "a"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", K::notification, nullptr},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", K::response, 7},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"x"}})", K::response, 7},
      // Invalid: the id is read back where it can be, so the error answer names it.
      {R"({"id":1,"method":"ping"})", K::invalid, 1},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", K::invalid, 1},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", K::invalid, nullptr},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", K::invalid, nullptr},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", K::invalid, nullptr},
      {R"({"jsonrpc":"2.0","id":2,"method":""})", K::invalid, 2},
      {R"({"jsonrpc":"2.0","id":2,"method":5})", K::invalid, 2},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":"x"})", K::invalid, 2},
      {R"({"jsonrpc":"2.0","id":3})", K::invalid, 3},
      {R"({"jsonrpc":"2.0","id":3,"result":{},"error":{}})", K::invalid, 3},
      {R"([1])", K::invalid, nullptr},
      {R"("ping")", K::invalid, nullptr},
  };
  for (const auto& c : cases) {
    auto got = mcp::classify(json::parse(c.text));
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.id, c.id) << c.text;
    // A problem text is present exactly when the message is invalid, so a valid message never
    // carries one and an invalid one always says why.
    EXPECT_EQ(got.problem.empty(), c.kind != K::invalid) << c.text << ": " << got.problem;
  }
}

TEST(McpProtocol, AcceptHeaderDecidesBetweenJsonAndEventStream) {
  struct Case {
    const char* header;
    bool json_ok, sse_ok;
  };
  const Case cases[] = {
      {"application/json, text/event-stream", true, true},
      {"text/event-stream", false, true},
      {"Application/JSON", true, false},
      {"", true, false},
      {"*/*", true, true},
      {"application/*;q=0.5", true, false},
      {"text/html", false, false},
      {"application/json;q=0, text/event-stream", false, true},
      {"text/event-stream; q=0.0", false, false},
  };
  for (const auto& c : cases) {
    auto got = mcp::parse_accept(c.header);
    EXPECT_EQ(got.json, c.json_ok) << c.header;
    EXPECT_EQ(got.event_stream, c.sse_ok) << c.header;
  }
}

TEST(McpProtocol, SessionsAreRandomVisibleAsciiAndBounded) {
  // Two ids in a row must differ; each has 32 characters, all between '!' and '~'.
  std::string a = mcp::new_session_id(), b = mcp::new_session_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE(c >= 0x21 && c <= 0x7E);

  // Capacity 2: opening a third session evicts the one unused the longest, and touch counts as
  // use. Trace: first and second open, touching first leaves second the oldest, so opening third
  // drops second.
  mcp::SessionTable table(2);
  std::string first = table.open("2025-06-18", "agent");
  std::string second = table.open("2025-03-26", "");
  ASSERT_TRUE(table.touch(first));  // first is now the more recently used
  // touch returns a falsy value for unknown ids and otherwise gives access to the client id stored
  // at open.
  EXPECT_EQ(table.touch(first)->client_id, "agent");
  std::string third = table.open("2025-11-25", "");
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.touch(second)) << "the session unused the longest makes room";
  EXPECT_TRUE(table.touch(first));
  EXPECT_TRUE(table.close(third));
  // close reports whether it removed anything, so closing the same id twice gives true then false.
  EXPECT_FALSE(table.close(third));
  EXPECT_FALSE(table.touch(third));
}

TEST(McpTools, ArgumentsAreCheckedAgainstEachToolsOwnSchema) {
  // The schema comes from the advertised tool list, so the checks exercise what clients are
  // actually shown; an unknown name yields a null schema.
  auto schema_of = [](const std::string& name) {
    for (const auto& t : qm::mcp_tool_list())
      if (t["name"] == name) return t["inputSchema"];
    return json();
  };
  struct Case {
    const char* tool;
    json args;
    const char* problem;  // a part of the expected text, or "" for none
  };
  // Messages name the argument and the JSON type found ("integer", "array", "number"). limit 10.0
  // passes because its value is whole, 2.5 does not; a text of 50001 characters is one over the
  // 50000 limit.
  const Case cases[] = {
      {"quillmar.speak", {{"text", "hi"}}, ""},
      {"quillmar.speak", {{"text", "hi"}, {"profile", "Amber"}, {"language", "en"}}, ""},
      {"quillmar.speak", json::object(), "'text' is required"},
      {"quillmar.speak", {{"text", ""}}, "'text' must not be empty"},
      {"quillmar.speak", {{"text", 5}}, "'text' must be a string, not integer"},
      {"quillmar.speak", {{"text", "hi"}, {"voice", "x"}}, "unknown argument 'voice'"},
      {"quillmar.speak", json::array(), "the arguments must be an object, not array"},
      {"quillmar.speak", {{"text", std::string(50001, 'a')}}, "at most 50000 characters"},
      {"quillmar.list_captures", {{"limit", 10}, {"offset", 0}}, ""},
      {"quillmar.list_captures", {{"limit", 10.0}}, ""},
      {"quillmar.list_captures", {{"limit", 0}}, "'limit' must be at least 1"},
      {"quillmar.list_captures", {{"limit", 1001}}, "'limit' must be at most 1000"},
      {"quillmar.list_captures", {{"limit", 2.5}}, "'limit' must be an integer, not number"},
      {"quillmar.list_captures", {{"offset", -1}}, "'offset' must be at least 0"},
      {"quillmar.list_profiles", json::object(), ""},
      {"quillmar.list_profiles", {{"all", true}}, "unknown argument 'all'"},
      {"quillmar.transcribe", {{"path", "/a.wav"}}, ""},
      {"quillmar.transcribe", {{"audio_base64", 3}}, "'audio_base64' must be a string"},
  };
  for (const auto& c : cases) {
    auto problem = qm::schema_problem(schema_of(c.tool), c.args);
    // An empty expected text means no problem; otherwise the message only has to contain the
    // fragment.
    if (*c.problem == '\0') {
      EXPECT_FALSE(problem) << c.tool << " " << c.args.dump() << ": " << problem.value_or("");
    } else {
      // ASSERT stops here when no problem came back, since the next line dereferences it.
      ASSERT_TRUE(problem) << c.tool << " " << c.args.dump();
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

TEST(McpTools, EveryToolIsNamedDescribedAndHasAnObjectSchema) {
  std::vector<std::string> names;
  for (const auto& t : qm::mcp_tool_list()) {
    names.push_back(t["name"]);
    EXPECT_FALSE(t["description"].get<std::string>().empty());
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_TRUE(qm::is_mcp_tool(t["name"]));
  }
  // The list order is fixed, and is_mcp_tool agrees with the list and rejects any other name.
  EXPECT_EQ(names, (std::vector<std::string>{"quillmar.speak", "quillmar.transcribe", "quillmar.list_captures",
                                             "quillmar.list_profiles"}));
  EXPECT_FALSE(qm::is_mcp_tool("quillmar.unknown"));
}

TEST(McpTools, Base64IsDecodedStrictly) {
  EXPECT_EQ(qm::decode_base64("aGVsbG8="), "hello");
  // Trailing padding may be left off, line breaks inside are skipped, empty input gives an empty
  // string, and a zero byte survives.
  EXPECT_EQ(qm::decode_base64("aGVsbG8"), "hello");
  EXPECT_EQ(qm::decode_base64("aGVs\nbG8h"), "hello!");
  EXPECT_EQ(qm::decode_base64(""), "");
  EXPECT_EQ(qm::decode_base64("AA=="), std::string(1, '\0'));
  // Rejected: a character outside the alphabet, one leftover character, data after padding, too
  // much padding, padding in the wrong place, and '-' or '_'.
  for (const char* bad : {"aGVsbG8*", "a", "aGVsbG8=x", "aGVsbG8===", "aGVsbA=", "-_-_"})
    EXPECT_FALSE(qm::decode_base64(bad)) << bad;
}

}  // namespace
