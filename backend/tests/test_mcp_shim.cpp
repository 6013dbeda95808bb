// The stdio shim as an agent meets it: lines in, answers out. A line it cannot forward (nested too deep, too long,
// malformed) is answered with a JSON-RPC error and the next line is served; calls beyond what its workers and queue
// hold are answered at once as busy; at the end of its input it exits within its drain time, also when the
// backend never answers.
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>

#include "json_limits.h"
#include "test_server.h"

namespace {

using qmtest::json;
using namespace std::chrono_literals;

std::string shim_binary() {
  if (const char* env = std::getenv("QUILLMAR_SHIM_BIN"); env && *env) return env;
#ifdef QUILLMAR_DEFAULT_SHIM_BIN
  return QUILLMAR_DEFAULT_SHIM_BIN;
#else
  return "quillmar-mcp";
#endif
}

// The shim as a child process with its standard input and output on pipes; stdout is collected line by line.
class ShimProcess {
 public:
  explicit ShimProcess(const std::string& url) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {shim_binary(), "--url", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { read_output(); });
  }
  ~ShimProcess() {
    close_input();
    if (!wait_exit(10s)) {
      ::kill(pid_, SIGKILL);
      wait_exit(5s);
    }
    reader_.join();
    ::close(stdout_);
  }

  pid_t pid() const { return pid_; }

  bool send(const std::string& line) {
    std::string bytes = line + "\n";
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::write(stdin_, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Waits until at least `count` answers have come (or the time-out) and returns all so far.
  std::vector<json> answers(size_t count, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
    std::vector<json> out;
    for (const auto& l : lines_) out.push_back(json::parse(l, nullptr, false));
    return out;
  }

  bool wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exit_status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool running() { return !wait_exit(0ms); }
  int exit_status() const { return exit_status_; }

  // Threads of the process, from /proc.
  int threads() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  }

 private:
  void read_output() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t at;
      std::lock_guard lock(mutex_);
      while ((at = buffer.find('\n')) != std::string::npos) {
        lines_.push_back(buffer.substr(0, at));
        buffer.erase(0, at + 1);
      }
      changed_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  bool exited_ = false;
  int exit_status_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::string ping(const json& id) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump(); }

class McpShim : public qmtest::ServerTest {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // a shim that died must fail a write, not end the test run
    qmtest::ServerTest::SetUp();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
};

// Lines the shim must refuse itself: a recursive print of a million levels ended it before it forwarded anything.
TEST_F(McpShim, LinesNestedTooDeepAreAnsweredWithAnErrorAndTheShimGoesOn) {
  ShimProcess shim(url());
  auto objects = [](size_t levels) {
    std::string out;
    for (size_t i = 0; i < levels; ++i) out += "{\"a\":";
    return out + "1" + std::string(levels, '}');
  };
  struct Case {
    const char* name;
    std::string line;
    int code;
  } cases[] = {
      {"a million nested arrays", std::string(1'000'000, '[') + std::string(1'000'000, ']'), -32600},
      {"objects in params", R"({"jsonrpc":"2.0","id":7,"method":"ping","params":)" + objects(200'000) + "}", -32600},
      {"arrays in a batch", "[" + ping(1) + "," + std::string(500'000, '[') + std::string(500'000, ']') + "]", -32600},
      {"a line longer than any body the backend takes", std::string(qm::kMaxJsonBodyBytes + 10, ' ') + "{}", -32600},
      {"malformed", R"({"jsonrpc":"2.0","id":)", -32700},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(shim.send(c.line));
    ASSERT_TRUE(shim.send(ping(c.name)));
    expected += 2;
    auto answers = shim.answers(expected);
    ASSERT_EQ(answers.size(), expected) << "the shim ended: " << !shim.running();
    // The refusal is written at once, before the ping behind it has been forwarded.
    const json& refusal = answers[expected - 2];
    EXPECT_EQ(refusal["error"]["code"], c.code) << refusal.dump();
    EXPECT_TRUE(refusal["id"].is_null());
    EXPECT_EQ(answers[expected - 1]["id"], c.name);
    EXPECT_EQ(answers[expected - 1]["result"], json::object());
  }
  shim.close_input();
  ASSERT_TRUE(shim.wait_exit(20s));
  EXPECT_TRUE(WIFEXITED(shim.exit_status()) && WEXITSTATUS(shim.exit_status()) == 0);
}

// Every line written before the input ends is answered before the shim exits.
TEST_F(McpShim, AnswersEveryCallWrittenBeforeTheInputEnds) {
  ShimProcess shim(url());
  ASSERT_TRUE(shim.send(json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                             {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                         {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
                            .dump()));
  ASSERT_EQ(shim.answers(1).size(), 1u);
  const int calls = 60;
  for (int i = 1; i <= calls; ++i) ASSERT_TRUE(shim.send(ping(i)));
  shim.close_input();
  ASSERT_TRUE(shim.wait_exit(30s));
  auto answers = shim.answers(calls + 1, 1s);
  ASSERT_EQ(answers.size(), static_cast<size_t>(calls + 1));
  EXPECT_EQ(answers[0]["result"]["serverInfo"]["name"], "quillmar");
  std::set<int> ids;
  for (size_t i = 1; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i]["result"], json::object()) << answers[i].dump();
    ids.insert(answers[i]["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(calls));
}

// A backend that takes calls and never answers (paused, or stuck): the shim's threads stay few, the calls it cannot
// hold are refused at once, and the end of its input ends it without waiting out the calls' read time-out.
TEST(McpShimFlood, ABackendThatNeverAnswersHoldsAFewWorkersAndTheRestAreRefusedAsBusy) {
  std::signal(SIGPIPE, SIG_IGN);
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0, most_held = 0;
  bool release = false;
  httplib::Server backend;
  backend.new_task_queue = [] { return new httplib::ThreadPool(64); };
  backend.Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    most_held = std::max(most_held, ++held);
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    --held;
    res.status = 202;
  });
  int port = backend.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { backend.listen_after_bind(); });

  {
    ShimProcess shim("http://127.0.0.1:" + std::to_string(port));
    const int lines = 300;
    for (int i = 0; i < lines; ++i) ASSERT_TRUE(shim.send(ping(i)));
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, 30s, [&] { return held >= 16; });
    }
    // Whatever the workers and the queue do not hold is answered now, as busy, with its id.
    auto answers = shim.answers(lines - 16 - 64, 30s);
    ASSERT_GE(answers.size(), static_cast<size_t>(lines - 16 - 64));
    for (const auto& a : answers) {
      EXPECT_EQ(a["error"]["code"], -32000) << a.dump();
      EXPECT_TRUE(a["id"].is_number_integer()) << a.dump();
      EXPECT_EQ(a["error"]["message"].get<std::string>().rfind("Busy:", 0), 0u) << a.dump();
    }
    EXPECT_LE(shim.threads(), 16 + 4) << "one worker per call in flight, not one thread per line";

    auto closed = std::chrono::steady_clock::now();
    shim.close_input();
    // The drain time (10 s) and a loaded machine's margin; the calls' own read time-out is ten minutes.
    ASSERT_TRUE(shim.wait_exit(40s)) << "the shim waits for calls the backend never answers";
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
    EXPECT_TRUE(WIFEXITED(shim.exit_status()) && WEXITSTATUS(shim.exit_status()) == 0);
    std::cout << "shim exit after the end of its input: " << took.count() << " ms" << std::endl;
  }
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
    EXPECT_LE(most_held, 16);
  }
  backend.stop();
  serving.join();
}

// Whatever the backend answers, every id the agent wrote is answered exactly once: a body that cannot be read, an
// answer that never names the id, one that names it twice, a refusal of a whole batch, a batch answered in part.
TEST(McpShimAnswers, EveryIdIsAnsweredExactlyOnceWhateverTheBackendAnswers) {
  std::signal(SIGPIPE, SIG_IGN);
  auto result_for = [](const json& id) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object()}}; };
  struct Case {
    std::string name;
    bool batch;
    int status;
    std::string type;
    std::function<std::string(const json& ids)> body;
  };
  const std::vector<Case> cases = {
      {"unreadable JSON", false, 200, "application/json", [](const json&) { return std::string("{\"jsonrpc\": \"2.0\", \"id"); }},
      {"unreadable event", false, 200, "text/event-stream", [](const json&) { return std::string("event: message\ndata: {oops\n\n"); }},
      {"nothing at all", false, 202, "application/json", [](const json&) { return std::string(); }},
      {"someone else's id", false, 200, "application/json", [&](const json&) { return result_for("nobody").dump(); }},
      {"the same id twice", false, 200, "text/event-stream",
       [&](const json& ids) {
         std::string one = "event: message\ndata: " + result_for(ids[0]).dump() + "\n\n";
         return one + one;
       }},
      {"a batch refused whole", true, 400, "application/json",
       [](const json&) { return json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", "no"}}}}.dump(); }},
      {"a batch answered in part", true, 200, "application/json",
       [&](const json& ids) { return json::array({result_for(ids[1])}).dump(); }},
  };
  httplib::Server backend;
  backend.Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    json in = json::parse(req.body);
    json ids = json::array();
    for (const auto& m : in.is_array() ? in : json::array({in})) ids.push_back(m["id"]);
    std::string name = ids[0].get<std::string>();
    name = name.substr(0, name.find('#'));
    for (const auto& c : cases)
      if (c.name == name) {
        res.status = c.status;
        res.set_content(c.body(ids), c.type);
      }
  });
  int port = backend.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { backend.listen_after_bind(); });
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{backend, serving};

  std::map<std::string, int> expected;  // id → answers seen
  {
    ShimProcess shim("http://127.0.0.1:" + std::to_string(port));
    size_t lines = 0;
    for (const auto& c : cases) {
      json line = c.batch ? json::array({json::parse(ping(c.name + "#1")), json::parse(ping(c.name + "#2"))})
                          : json::parse(ping(c.name + "#1"));
      for (const auto& m : line.is_array() ? line : json::array({line})) expected[m["id"]] = 0;
      ASSERT_TRUE(shim.send(line.dump()));
      ++lines;
    }
    shim.close_input();
    ASSERT_TRUE(shim.wait_exit(30s)) << "the shim still waits for an answer it will never get";
    for (const auto& answer : shim.answers(lines, 1s)) {
      ASSERT_FALSE(answer.is_discarded());
      for (const auto& a : answer.is_array() ? answer : json::array({answer})) {
        ASSERT_TRUE(a["id"].is_string()) << a.dump();
        std::string id = a["id"];
        ASSERT_TRUE(expected.count(id)) << "an answer to an id never asked: " << a.dump();
        ++expected[id];
        if (id.rfind("unreadable", 0) == 0 || id.rfind("nothing", 0) == 0 || id.rfind("someone", 0) == 0) {
          EXPECT_TRUE(a.contains("error")) << a.dump();
        }
      }
      std::string first = (answer.is_array() ? answer[0] : answer)["id"];
      bool batch_case = first.rfind("a batch", 0) == 0;
      EXPECT_EQ(answer.is_array(), batch_case) << "a batch is answered with one array: " << answer.dump();
    }
  }
  for (const auto& [id, seen] : expected) EXPECT_EQ(seen, 1) << id;
}

}  // namespace
