/*
 * Matches chords against the set of held keys. ChordState tracks held keys and the active chord;
 * ChordMatcher keeps one in a mutex-guarded shared block that the listener's key callback feeds,
 * and sends every resulting event into a channel that closes when the listener ends or the matcher
 * is destroyed.
 */
#include "dictation/chord_matcher.h"

namespace quillmar::dictation {

std::vector<ChordSpec> chord_list(const ChordBindings& bindings) {
  std::vector<ChordSpec> list;
  for (auto kind : {ChordKind::PushToTalk, ChordKind::ToggleToTalk}) {
    auto it = bindings.chords.find(kind);
    // A kind missing from the bindings or bound to no keys is left out, so the list may be empty.
    if (it == bindings.chords.end() || it->second.empty()) continue;
    list.push_back(ChordSpec{it->second, kind, kind == ChordKind::ToggleToTalk});
  }
  return list;
}

bool ChordState::held(std::size_t i) const {
  for (Key k : chords_[i].keys)
    if (!down_.count(k)) return false;
  return true;
}

std::vector<ChordEvent> ChordState::feed(Key key, bool down, KeyStamp stamp) {
  if (key == 0) return {};  // a key without a virtual-key number is in no chord
  if (down) {
    // A down for a key already held, or an up for a key not held, changes nothing and emits
    // nothing.
    if (!down_.insert(key).second) return {};  // auto-repeat
  } else if (!down_.erase(key)) {
    return {};
  }
  std::vector<ChordEvent> out;
  if (active_ && chords_[*active_].latching) {
    // A latched chord ignores everything else until all its keys are down again after one went up.
    if (!held(*active_)) {
      latch_saw_up_ = true;
    } else if (latch_saw_up_) {
      out.push_back({ChordEventKind::Released, chords_[*active_].kind, stamp});
      active_.reset();
    }
    return out;
  }
  std::optional<std::size_t> best;
  // The held chord with the most keys wins, ties going to the earlier one: holding Ctrl and Shift
  // with chords {Ctrl} and {Ctrl, Shift} activates the second.
  for (std::size_t i = 0; i < chords_.size(); ++i) {
    if (!held(i)) continue;
    if (!best || chords_[i].keys.size() > chords_[*best].keys.size()) best = i;
  }
  if (best == active_) return out;
  // Moving from one chord to another emits Released, then Pressed, both with this event's stamp.
  if (active_) out.push_back({ChordEventKind::Released, chords_[*active_].kind, stamp});
  active_ = best;
  if (best) {
    out.push_back({ChordEventKind::Pressed, chords_[*best].kind, stamp});
    latch_saw_up_ = false;
  }
  return out;
}

ChordMatcher::~ChordMatcher() {
  // The listener is stopped before the channel closes, so its callback has finished sending by
  // then.
  listener_.reset();  // joins the listener thread
  if (events_) events_->close();
}

Result<std::unique_ptr<ChordMatcher>> ChordMatcher::build(std::vector<ChordSpec> chords,
                                                          const platform::KeyListenerFactory& factory) {
  std::unique_ptr<ChordMatcher> m(new ChordMatcher());
  m->shared_ = std::make_shared<Shared>();
  m->shared_->state.emplace(std::move(chords));
  m->events_ = std::make_shared<Channel<ChordEvent>>();
  platform::KeyListenerCallbacks cb;
  cb.on_key = [shared = m->shared_, events = m->events_](const platform::KeyEvent& ev) {
    std::vector<ChordEvent> out;
    {
      std::lock_guard lock(shared->mu);
      // The state is fed under the mutex, but the events are sent after it is released.
      out = shared->state->feed(ev.key, ev.down, ev.stamp);
    }
    for (auto& e : out) events->send(e);
  };
  cb.on_end = [events = m->events_] { events->close(); };
  auto listener = factory(std::move(cb));
  if (!listener) return listener.error();
  m->listener_ = std::move(listener).value();
  return m;
}

}  // namespace quillmar::dictation
