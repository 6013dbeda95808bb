// The framework's dispatch with the shell's fixed commands and commands of the table's argument shapes: exact
// name matching, the argument texts the web interface receives, sync bodies on the calling thread, async bodies
// answered once from a task.
#include <gtest/gtest.h>

#include <thread>

#include "app/commands.h"
#include "app/invoke.h"
#include "fakes/app.h"
#include "fakes/invoke.h"
#include "shell/fixed_commands.h"

namespace quillmar {
namespace {

using app::CommandContext;
using app::CommandKind;
using app::Json;

// One table shared by every test in the suite, filled once in SetUpTestSuite; each invocation
// reaches the fixed commands and the probe commands through it.
app::CommandTable& table() {
  static app::CommandTable t;
  return t;
}

// Sends one invocation through the framework's router to the command table, as a page would, and waits for it.
std::shared_ptr<fakes::Answers> invoke(const std::shared_ptr<fakes::FakeApp>& app, const std::string& cmd, Json args,
                                       bool bytes = false) {
  // Each call builds its own router and gives it the shared table's commands, so no router state
  // carries over from one invocation to the next.
  app::Router router;
  router.commands = table();
  auto answer = fakes::send_invocation(app, router, {cmd, std::move(args), bytes});
  // Joining the app's blocking tasks first lets an async body finish before the wait, so the
  // five-second wait only bounds an answer that never comes.
  app->join_blocking();
  EXPECT_TRUE(answer->wait(std::chrono::seconds(5)));
  return answer;
}

// No test manages this type, so t_state always takes the missing-state path.
struct ProbeState {
  static constexpr const char* kDisplayName = "test::ProbeState";
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. Registering in SetUp would add the same names again to the
  // static table for every test.
  static void SetUpTestSuite() {
    shell::register_fixed_commands(table());
    // Commands with the argument shapes of the table, whose bodies echo what they decoded.
    table().add({"t_bool", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
                             // The error from arg is returned untouched, so the page gets the
                             // framework's own text, as ArgumentErrorsUseTheFrameworkTexts checks
                             // word for word.
                             auto v = c.arg<bool>("keepRunning");
                             if (!v) return v.error();
                             return Json(*v);
                           }});
    // Registered as Async so that integer decoding is also checked on the task path, not only on
    // the calling thread.
    table().add({"t_u32", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
                             auto v = c.arg<std::uint32_t>("maxDurationSecs");
                             if (!v) return v.error();
                             return Json(*v);
                           }});
    table().add({"t_u64", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
                             auto v = c.arg<std::uint64_t>("holdMs");
                             if (!v) return v.error();
                             return Json(*v);
                           }});
    table().add({"t_bytes", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
                             // audioData is decoded before deviceIds, so a bad audioData is
                             // reported first. A call with a good audioData and no deviceIds fails
                             // on deviceIds. Only the byte count is echoed back.
                             auto bytes = c.arg<std::vector<std::uint8_t>>("audioData");
                             if (!bytes) return bytes.error();
                             auto ids = c.arg<std::vector<std::string>>("deviceIds");
                             if (!ids) return ids.error();
                             return Json(bytes->size());
                           }});
    table().add({"t_optional", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
                             auto remote = c.arg<std::optional<bool>>("remote");
                             if (!remote) return remote.error();
                             auto dir = c.arg<std::optional<std::string>>("modelsDir");
                             if (!dir) return dir.error();
                             // An absent key and a JSON null both decode to an empty optional, and
                             // both come back as null. A present empty string stays a string:
                             // modelsDir "" echoes as "".
                             return Json{{"remote", remote->has_value() ? Json(**remote) : Json()},
                                         {"modelsDir", dir->has_value() ? Json(**dir) : Json()}};
                           }});
    table().add({"t_state", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
                             // The state lookup comes before the argument decode. A call that
                             // passes flag=true still fails with the state error.
                             auto s = c.state<ProbeState>();
                             if (!s) return s.error();
                             auto v = c.arg<bool>("flag");  // never reached when the state is missing
                             if (!v) return v.error();
                             return Json(nullptr);
                           }});
    table().add({"t_thread", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
                             // True only when the body runs on the main thread. The sync and async
                             // probes differ only in their kind.
                             return Json(c.app()->on_main_thread());
                           }});
    table().add({"t_thread_async", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
                             return Json(c.app()->on_main_thread());
                           }});
    // Throws rather than returning an error, to show that the framework turns an exception into
    // one rejection, "command t_throw failed: boom".
    table().add({"t_throw", CommandKind::Async, [](CommandContext&) -> Result<Json> {
                             throw std::runtime_error("boom");
                           }});
  }
  // Each test gets a fresh app, while the command table stays shared across the suite.
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
};

TEST_F(DispatcherTest, FixedCommandsAnswerTheirFixedValues) {
  struct Case {
    const char* cmd;
    bool ok;
    Json value;
  } cases[] = {
      {"is_system_audio_supported", true, Json(true)},
      {"check_accessibility_permission", true, Json(true)},
      {"check_input_monitoring_permission", true, Json(true)},
      {"open_accessibility_settings", false, Json("Accessibility settings pane is only implemented on macOS")},
      {"open_input_monitoring_settings", false, Json("Input Monitoring settings pane is only implemented on macOS")},
  };
  // The fixed commands read no arguments, so an empty object is enough. The settings-pane commands
  // reject with their fixed text.
  for (const auto& c : cases) {
    auto a = invoke(app, c.cmd, Json::object());
    ASSERT_EQ(a->count(), 1u) << c.cmd;
    EXPECT_EQ(a->answers[0].first, c.ok) << c.cmd;
    EXPECT_EQ(a->answers[0].second, c.value) << c.cmd;
  }
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  // Matching is exact: a case change or a trailing space misses. The name is put verbatim into the
  // error text, so "" gives "Command  not found" with two spaces.
  for (std::string name : {"Is_system_audio_supported", "is_system_audio_supported ", "IS_SYSTEM_AUDIO_SUPPORTED",
                           "", "no_such_command"}) {
    auto a = invoke(app, name, Json::object());
    ASSERT_EQ(a->count(), 1u);
    EXPECT_FALSE(a->answers[0].first);
    EXPECT_EQ(a->answers[0].second, Json("Command " + name + " not found"));
  }
}

// The bounds are the integer limits: 4294967296 is one past the u32 maximum and is refused, and
// 4294967295 passes. 2.0 is refused by its floating-point type even though its value is whole, and
// 18446744073709551615 is the u64 maximum.
TEST_F(DispatcherTest, ArgumentErrorsUseTheFrameworkTexts) {
  struct Case {
    const char* cmd;
    Json args;
    std::string error;  // empty: success expected
  } cases[] = {
      {"t_bool", Json::object(),
       "invalid args `keepRunning` for command `t_bool`: command t_bool missing required key keepRunning"},
      {"t_bool", {{"keepRunning", "yes"}},
       "invalid args `keepRunning` for command `t_bool`: invalid type: string \"yes\", expected a boolean"},
      {"t_bool", {{"keepRunning", nullptr}},
       "invalid args `keepRunning` for command `t_bool`: invalid type: null, expected a boolean"},
      {"t_bool", {{"keepRunning", 1}},
       "invalid args `keepRunning` for command `t_bool`: invalid type: integer `1`, expected a boolean"},
      {"t_bool", {{"keepRunning", true}}, ""},
      {"t_u32", {{"maxDurationSecs", -1}},
       "invalid args `maxDurationSecs` for command `t_u32`: invalid value: integer `-1`, expected u32"},
      {"t_u32", {{"maxDurationSecs", 4294967296ull}},
       "invalid args `maxDurationSecs` for command `t_u32`: invalid value: integer `4294967296`, expected u32"},
      {"t_u32", {{"maxDurationSecs", 1.5}},
       "invalid args `maxDurationSecs` for command `t_u32`: invalid type: floating point `1.5`, expected u32"},
      {"t_u32", {{"maxDurationSecs", 2.0}},
       "invalid args `maxDurationSecs` for command `t_u32`: invalid type: floating point `2.0`, expected u32"},
      {"t_u32", {{"maxDurationSecs", "10"}},
       "invalid args `maxDurationSecs` for command `t_u32`: invalid type: string \"10\", expected u32"},
      {"t_u32", {{"maxDurationSecs", 4294967295ull}}, ""},
      {"t_u64", {{"holdMs", 18446744073709551615ull}}, ""},
      {"t_u64", {{"holdMs", -5}}, "invalid args `holdMs` for command `t_u64`: invalid value: integer `-5`, expected u64"},
      {"t_bytes", {{"audioData", {1, 2, 256}}, {"deviceIds", Json::array()}},
       "invalid args `audioData` for command `t_bytes`: invalid value: integer `256`, expected u8"},
      {"t_bytes", {{"audioData", "AAEC"}, {"deviceIds", Json::array()}},
       "invalid args `audioData` for command `t_bytes`: invalid type: string \"AAEC\", expected a sequence"},
      {"t_bytes", {{"audioData", {1, 2}}, {"deviceIds", {1}}},
       "invalid args `deviceIds` for command `t_bytes`: invalid type: integer `1`, expected a string"},
      {"t_bytes", {{"audioData", {1, 2}}},
       "invalid args `deviceIds` for command `t_bytes`: command t_bytes missing required key deviceIds"},
      {"t_bytes", {{"audioData", {0, 255}}, {"deviceIds", {"device_a"}}}, ""},
      {"t_state", {{"flag", true}},
       "state not managed for field `state` on command `t_state`. You must call `.manage()` before using this command"},
  };
  for (const auto& c : cases) {
    auto a = invoke(app, c.cmd, c.args);
    ASSERT_EQ(a->count(), 1u) << c.cmd << " " << c.args;
    if (c.error.empty()) {
      EXPECT_TRUE(a->answers[0].first) << c.cmd << " " << c.args << ": " << a->answers[0].second;
    } else {
      EXPECT_FALSE(a->answers[0].first) << c.cmd << " " << c.args;
      EXPECT_EQ(a->answers[0].second, Json(c.error)) << c.cmd << " " << c.args;
    }
  }
}

TEST_F(DispatcherTest, BytesPayloadIsRefusedForKeyedArguments) {
  // A raw bytes payload carries no keys, so a command that reads keepRunning by key is refused
  // with a text naming that key.
  auto a = invoke(app, "t_bool", Json::object(), /*bytes=*/true);
  EXPECT_EQ(a->answers.at(0).second,
            Json("invalid args `keepRunning` for command `t_bool`: command t_bool expected a value for key keepRunning "
                 "but the IPC call used a bytes payload"));
}

TEST_F(DispatcherTest, OptionalArgumentsAbsentOrNullAreNone) {
  for (Json args : {Json::object(), Json{{"remote", nullptr}, {"modelsDir", nullptr}}}) {
    auto a = invoke(app, "t_optional", args);
    EXPECT_TRUE(a->answers.at(0).first);
    EXPECT_EQ(a->answers.at(0).second, (Json{{"remote", nullptr}, {"modelsDir", nullptr}}));
  }
  // Present values pass through as given. An empty string is not treated as none.
  auto a = invoke(app, "t_optional", {{"remote", true}, {"modelsDir", ""}});
  EXPECT_EQ(a->answers.at(0).second, (Json{{"remote", true}, {"modelsDir", ""}}));
}

TEST_F(DispatcherTest, SyncRunsOnTheMainThreadAsyncOnATask) {
  // A sync body answers true because it runs on the main thread; an async body answers false
  // because it runs on a task.
  EXPECT_EQ(invoke(app, "t_thread", Json::object())->answers.at(0).second, Json(true));
  EXPECT_EQ(invoke(app, "t_thread_async", Json::object())->answers.at(0).second, Json(false));
}

TEST_F(DispatcherTest, AFailingAsyncBodyStillAnswersOnce) {
  // The throwing body still produces exactly one answer, a rejection.
  auto a = invoke(app, "t_throw", Json::object());
  ASSERT_EQ(a->count(), 1u);
  EXPECT_FALSE(a->answers[0].first);
  EXPECT_EQ(a->answers[0].second, Json("command t_throw failed: boom"));
}

TEST(ReplyTest, AnswersOnceAndNeverLeavesThePageWaiting) {
  std::vector<std::pair<bool, Json>> got;
  {
    // The first resolve wins; the second resolve and the reject are dropped. The block ends the
    // Reply's life before the count is checked.
    app::Reply r([&](bool ok, const Json& v) { got.emplace_back(ok, v); });
    r.resolve(1);
    r.resolve(2);
    r.reject("late");
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, Json(1));
  got.clear();
  { app::Reply r([&](bool ok, const Json& v) { got.emplace_back(ok, v); }); }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  EXPECT_EQ(got[0].second, Json(app::kNoAnswerError));
}

}  // namespace
}  // namespace quillmar
