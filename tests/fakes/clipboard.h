#pragma once
// In-memory clipboard with a change counter, a log of operations, injectable failures and a hook that runs
// when the text of a write is fetched.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/clipboard.h"

namespace quillmar::fakes {

class FakeClipboard : public platform::ClipboardSystem {
 public:
  std::int64_t change_count() override {
    std::lock_guard lock(mu);
    return counter;
  }
  Result<std::vector<platform::ClipboardData>> read_all() override {
    Result<std::vector<platform::ClipboardData>> out = [&]() -> Result<std::vector<platform::ClipboardData>> {
      std::lock_guard lock(mu);
      ops.push_back("read");
      if (read_error) return Error{*read_error};
      return contents;
    }();
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      hook = on_read;
    }
    if (hook) hook();
    return out;
  }
  Result<std::int64_t> write(std::vector<platform::ClipboardData> c) override {
    std::lock_guard lock(mu);
    ops.push_back("write");
    if (fail_writes > 0) {
      --fail_writes;
      contents.clear();  // a failed take leaves the clipboard without the old owner
      ++counter;
      return Error{"XSetSelectionOwner(CLIPBOARD) failed: another client kept the clipboard"};
    }
    contents = std::move(c);
    ++counter;
    served = false;
    return counter;
  }
  bool wait_until_served(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu);
    ops.push_back("wait_served");
    return cv.wait_for(lock, limit, [&] { return served; });
  }

  // Someone fetches the current contents (a paste landing in the target).
  void serve() {
    std::lock_guard lock(mu);
    served = true;
    cv.notify_all();
  }
  // Another program takes the clipboard.
  void replace_by_other(std::vector<platform::ClipboardData> c) {
    std::lock_guard lock(mu);
    contents = std::move(c);
    ++counter;
  }
  std::string text() {
    std::lock_guard lock(mu);
    for (auto& d : contents)
      if (d.target == "UTF8_STRING") return std::string(d.bytes.begin(), d.bytes.end());
    return {};
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::ClipboardData> contents;
  std::int64_t counter = 7;
  bool served = false;
  int fail_writes = 0;
  std::optional<std::string> read_error;
  std::vector<std::string> ops;
  // Runs at the end of every read, before it answers (another program copying while a slow owner's answer is on
  // its way).
  std::function<void()> on_read;
};

}  // namespace quillmar::fakes
