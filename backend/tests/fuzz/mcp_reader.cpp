// libFuzzer target for the reader of the MCP endpoint: a POST body goes the way the endpoint takes it before any
// tool runs (bounds, parse, batch rules, sorting, params taken out), and what comes out is then handled the way
// tools and answers handle values (copied, compared, printed). That runs on a thread with a worker-sized stack
// made small, so a value the reader lets through too deep ends in a stack overflow here at a few kilobytes of
// input, where the server needed a few hundred.
//
// The first byte picks the protocol version (batches or none); the rest is the body.
#include <pthread.h>

#include <condition_variable>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_limits.h"
#include "mcp_protocol.h"

namespace {

using qm::mcp::json;

// The nesting of a value, walked without recursion.
int depth_of(const json& value) {
  int deepest = 0;
  std::vector<std::pair<const json*, int>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const auto& child : *v) stack.push_back({&child, depth + 1});
  }
  return deepest;
}

// The nesting of the params the reader hands on, as coverage of its own: the reader runs the same code at any
// depth, and the worker's stack depth is not the main thread's that libFuzzer watches, so without these an input one
// level deeper than all before it would look like nothing new and be dropped.
__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t g_params_depth_seen[512];

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void read_like_the_endpoint(std::string_view body, const std::string& version) {
  qm::mcp::ReadBody read = qm::mcp::read_body(body, version);
  if (read.refusal) {
    check(read.refusal->status == 400 || read.refusal->status == 413);
    check(read.messages.empty());
    (void)qm::mcp::error_message(nullptr, read.refusal->code, read.refusal->message).dump();
    return;
  }
  check(read.batch ? !read.messages.empty() && qm::mcp::allows_batches(version) : read.messages.size() == 1);
  json answers = json::array();
  for (auto& in : read.messages) {
    const qm::mcp::Classified& c = in.sorted;
    check(c.id.is_null() || c.id.is_string() || c.id.is_number_integer());
    // params sat inside a message inside the body, both within the bound.
    int params_depth = depth_of(in.params);
    g_params_depth_seen[std::min<size_t>(static_cast<size_t>(params_depth), sizeof g_params_depth_seen - 1)] = 1;
    check(params_depth <= qm::kMaxJsonDepth - 1);
    if (c.kind == qm::mcp::MessageKind::invalid) {
      check(in.params.is_null());
      answers.push_back(qm::mcp::error_message(c.id, qm::mcp::kInvalidRequest, "Invalid Request: " + c.problem));
      continue;
    }
    check(!c.method.empty() || c.kind == qm::mcp::MessageKind::response);
    check(in.params.is_null() || in.params.is_object() || in.params.is_array());
    // What tools do with their arguments: copy, compare, look into, print.
    json copy = in.params;
    check(copy == in.params);
    json arguments = copy.is_object() && copy.contains("arguments") ? std::move(copy["arguments"]) : json();
    answers.push_back(qm::mcp::result_message(c.id, {{"echo", std::move(arguments)}}));
  }
  std::string wire = answers.dump(-1, ' ', false, json::error_handler_t::replace);
  check(json::parse(wire, nullptr, false).size() == answers.size());
}

// One worker thread with a small stack, made once: a thread per input would cost more than the input itself.
class Worker {
 public:
  Worker() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    if (pthread_create(&thread_, &attr, loop, this) != 0) __builtin_trap();
    pthread_attr_destroy(&attr);
  }

  void run(std::string_view body, std::string version) {
    std::unique_lock lock(mutex_);
    body_ = body;
    version_ = std::move(version);
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !pending_; });
  }

 private:
  static void* loop(void* self) {
    auto* w = static_cast<Worker*>(self);
    std::unique_lock lock(w->mutex_);
    for (;;) {
      w->changed_.wait(lock, [&] { return w->pending_; });
      read_like_the_endpoint(w->body_, w->version_);
      w->pending_ = false;
      w->changed_.notify_all();
    }
    return nullptr;
  }

  pthread_t thread_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  std::string_view body_;
  std::string version_;
};

// Wraps one array or object of the body in up to 128 more arrays: still valid JSON wherever it was, and deeper. Byte
// mutations alone almost never deepen a value without breaking it.
size_t deepen(uint8_t* data, size_t size, size_t max_size, std::minstd_rand& random) {
  std::vector<std::pair<size_t, size_t>> pairs;  // opener, its closer
  std::vector<size_t> open;
  bool in_string = false, escaped = false;
  for (size_t i = 1; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      open.push_back(i);
    } else if ((c == ']' || c == '}') && !open.empty()) {
      pairs.emplace_back(open.back(), i);
      open.pop_back();
    }
  }
  size_t levels = 1 + random() % 128;
  if (pairs.empty() || size + 2 * levels > max_size) return 0;
  auto [from, to] = pairs[random() % pairs.size()];
  std::string out(reinterpret_cast<char*>(data), from);
  out.append(levels, '[');
  out.append(reinterpret_cast<char*>(data) + from, to + 1 - from);
  out.append(levels, ']');
  out.append(reinterpret_cast<char*>(data) + to + 1, size - to - 1);
  std::copy(out.begin(), out.end(), data);
  return out.size();
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand random(seed);
  if (random() % 8 == 0)
    if (size_t deeper = deepen(data, size, max_size, random)) return deeper;
  return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Worker* worker = new Worker();  // lives as long as the process; never joined
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  worker->run(body, (data[0] & 1) ? "2025-03-26" : "2025-06-18");
  return 0;
}
