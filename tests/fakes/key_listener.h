#pragma once
// A keyboard listener driven by the test: press and release keys by hand; the factory can be made to fail.
#include <memory>
#include <mutex>
#include <optional>

#include "platform/key_listener.h"

namespace quillmar::fakes {

struct FakeKeyboard {
  std::mutex mu;
  platform::KeyListenerCallbacks callbacks;
  bool listening = false;
  int starts = 0;
  std::optional<std::string> fail;

  void key(std::uint16_t vk, bool down, platform::KeyStamp stamp = platform::monotonic_stamp()) {
    std::function<void(const platform::KeyEvent&)> on_key;
    {
      std::lock_guard lock(mu);
      if (!listening) return;
      on_key = callbacks.on_key;
    }
    on_key(platform::KeyEvent{vk, down, stamp});
  }
  // The listener's thread dies on its own.
  void end() {
    std::function<void()> on_end;
    {
      std::lock_guard lock(mu);
      listening = false;
      on_end = callbacks.on_end;
    }
    if (on_end) on_end();
  }

  platform::KeyListenerFactory factory() {
    return [this](platform::KeyListenerCallbacks cb) -> Result<std::unique_ptr<platform::KeyListener>> {
      std::lock_guard lock(mu);
      ++starts;
      if (fail) return Error{*fail};
      callbacks = std::move(cb);
      listening = true;
      return std::unique_ptr<platform::KeyListener>(new Listener(this));
    };
  }

 private:
  struct Listener : platform::KeyListener {
    explicit Listener(FakeKeyboard* k) : kb(k) {}
    ~Listener() override {
      std::lock_guard lock(kb->mu);
      kb->listening = false;
    }
    FakeKeyboard* kb;
  };
};

}  // namespace quillmar::fakes
