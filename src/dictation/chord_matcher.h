#pragma once
// Turns the global key stream into chord events: which chord is active, with one time stamp for everything that a
// single key event causes. The matcher owns the keyboard listener; releasing it ends chord detection and closes
// the event channel.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/channel.h"
#include "dictation/chords.h"
#include "platform/key_listener.h"

namespace quillmar::dictation {

using platform::KeyStamp;

enum class ChordEventKind : std::uint8_t { Pressed = 0, Released = 1 };

struct ChordEvent {
  ChordEventKind kind = ChordEventKind::Pressed;
  ChordKind chord = ChordKind::PushToTalk;
  KeyStamp stamp;
};

struct ChordSpec {
  KeySet keys;
  ChordKind kind;
  bool latching;
};

// The chord list handed to the matcher: push-to-talk (not latching), then toggle-to-talk (latching), each only
// when it has a key.
std::vector<ChordSpec> chord_list(const ChordBindings& bindings);

// The chord rule on its own, fed one key event at a time.
class ChordState {
 public:
  explicit ChordState(std::vector<ChordSpec> chords) : chords_(std::move(chords)) {}
  std::vector<ChordEvent> feed(Key key, bool down, KeyStamp stamp);
  std::optional<std::size_t> active() const { return active_; }

 private:
  bool held(std::size_t i) const;

  std::vector<ChordSpec> chords_;
  KeySet down_;
  std::optional<std::size_t> active_;
  bool latch_saw_up_ = false;
};

class ChordMatcher {
 public:
  ~ChordMatcher();
  Channel<ChordEvent>& events() { return *events_; }

  // Starts a listener from `factory` and feeds its keys through the chord rule.
  static Result<std::unique_ptr<ChordMatcher>> build(std::vector<ChordSpec> chords,
                                                     const platform::KeyListenerFactory& factory);

 private:
  ChordMatcher() = default;
  struct Shared {
    std::mutex mu;
    std::optional<ChordState> state;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Channel<ChordEvent>> events_;
  std::unique_ptr<platform::KeyListener> listener_;
};

}  // namespace quillmar::dictation
