// Takes transcribed while they are recorded: sessions with decoders of their own, dropped by a timer when left
// alone, refused as busy rather than waited for, side by side with each other and with batch transcriptions.
// The session table is driven directly with real decoders (sweeps and evictions racing the requests that feed
// sessions are what the sanitizer build is there to catch), and through the server's routes.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <sstream>
#include <thread>

#include "audio_io.h"
#include "http_wire.h"
#include "raw_connection.h"
#include "speech_recognizer.h"
#include "speech_services.h"
#include "test_server.h"
#include "transcription_sessions.h"
#include "wav_bytes.h"

namespace {

using namespace std::chrono_literals;
using qmtest::json;
namespace fs = std::filesystem;

const std::string kModel = "whisper-base";

std::string le_bytes(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) qmtest::put_le(out, static_cast<std::uint16_t>(samples[i]), 2);
  return out;
}

std::string wav16k(const std::vector<std::int16_t>& samples) {
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  return qmtest::wav_header(16000, data, data + 36) + le_bytes(samples, 0, samples.size());
}

// A warbling tone with a little noise: enough for the decoder to search through, quick to make.
std::vector<std::int16_t> warble(double seconds, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-300, 300);
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000;
    const double v = 6000 * std::sin(2 * M_PI * (200 + 80 * std::sin(2 * M_PI * 2 * t)) * t);
    out[i] = static_cast<std::int16_t>(std::lrint(v) + noise(rng));
  }
  return out;
}

// A sentence said by espeak-ng at 16 kHz (at `speed` words a minute, espeak-ng's own 175 by default); empty when
// it is not installed.
std::vector<std::int16_t> spoken(const fs::path& dir, const std::string& text, int speed = 175) {
  const fs::path file = dir / "speech.wav";
  const std::string cmd = "espeak-ng -v en-us -s " + std::to_string(speed) + " -w '" + file.string() + "' '" + text +
                          "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  qm::AudioBuffer a = qm::resample(qm::to_mono(qm::decode_audio(qmtest::slurp(file))), qm::kRecognizerSampleRate);
  std::vector<std::int16_t> out;
  for (float s : a.samples) out.push_back(qm::recognizer_sample(s));
  return out;
}

bool have_model() { return qm::acoustic_model_files(qm::system_speech_model_dir()).complete(); }

// The session table over a recogniser of its own, as the server sets them up.
struct Table {
  explicit Table(int decoders, qm::TranscriptionSessionLimits limits) : recognizer(decoders), sessions(limits) {}
  qm::TranscriptionSessions::DecoderSource source() {
    return [this](const std::string& model, std::chrono::milliseconds wait) {
      return recognizer.try_open(model, qm::system_speech_model_dir(), wait);
    };
  }
  std::string open() { return sessions.open(kModel, source()); }
  int status_of_append(const std::string& id, long long offset, const std::string& bytes) {
    try {
      sessions.append(id, offset, bytes);
      return 200;
    } catch (const qm::HttpError& e) {
      return e.status;
    }
  }
  qm::SpeechRecognizer recognizer;
  qm::TranscriptionSessions sessions;
};

class TranscriptionSessionTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_model()) GTEST_SKIP() << "the English speech model is not installed";
  }
};

TEST_F(TranscriptionSessionTable, AnAbandonedSessionGivesItsDecoderBackWithoutAnotherCall) {
  Table t(1, {.idle_limit = 200ms});
  const std::string id = t.open();
  const auto audio = warble(0.5);
  ASSERT_EQ(t.status_of_append(id, 0, le_bytes(audio, 0, audio.size())), 200);
  // Nothing touches the table from here on: only its timer can hand the one decoder back.
  auto decoder = t.recognizer.try_open(kModel, qm::system_speech_model_dir(), 20s);
  EXPECT_NE(decoder, nullptr) << "the abandoned session kept its decoder";
  EXPECT_EQ(t.sessions.size(), 0u);
  EXPECT_EQ(t.status_of_append(id, static_cast<long long>(audio.size()), le_bytes(audio, 0, 10)), 404);
}

TEST_F(TranscriptionSessionTable, OpeningIsRefusedAsBusyRatherThanWaitedFor) {
  Table t(2, {.max_sessions = 2, .idle_limit = 1h, .evict_after = 1h, .decoder_wait = 0ms});
  const std::string a = t.open(), b = t.open();
  // Every place is held by a take still going.
  EXPECT_THROW(t.open(), qm::SessionsBusy);
  EXPECT_EQ(t.status_of_append(a, 0, le_bytes(warble(0.1), 0, 1600)), 200) << "the refusal harmed a take";
  EXPECT_TRUE(t.sessions.close(b));
  // A place is free but no decoder is: a session being ended elsewhere still holds it.
  auto held = t.recognizer.try_open(kModel, qm::system_speech_model_dir(), 5s);
  ASSERT_NE(held, nullptr);
  EXPECT_THROW(t.open(), qm::SessionsBusy);
  held.reset();
  EXPECT_NO_THROW(t.open()) << "a refused open kept its place";
}

TEST_F(TranscriptionSessionTable, AFullTableGivesThePlaceOfTheQuietestSessionToANewOne) {
  Table t(3, {.max_sessions = 2, .idle_limit = 1h, .evict_after = 0ms});
  const std::string a = t.open(), b = t.open();
  ASSERT_EQ(t.status_of_append(a, 0, le_bytes(warble(0.1), 0, 1600)), 200);
  const std::string c = t.open();
  EXPECT_EQ(t.status_of_append(b, 0, le_bytes(warble(0.1), 0, 1600)), 404) << "b was left alone longest";
  EXPECT_EQ(t.status_of_append(a, 1600, le_bytes(warble(0.1), 0, 1600)), 200);
  EXPECT_EQ(t.status_of_append(c, 0, le_bytes(warble(0.1), 0, 1600)), 200);
}

TEST_F(TranscriptionSessionTable, ATakeSentInOneLargePieceGivesTheTextOfItsFile) {
  qmtest::TempDir dir;
  auto take = spoken(dir.path(), "please send the report before lunch tomorrow");
  if (take.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  // Several seconds of quiet ahead make the piece many decoding slices long.
  std::vector<std::int16_t> pcm = warble(6.0);
  for (auto& s : pcm) s = static_cast<std::int16_t>(s / 40);
  pcm.insert(pcm.end(), take.begin(), take.end());
  Table t(2, {});
  auto whole = t.recognizer.open(kModel, qm::system_speech_model_dir());
  whole->feed(pcm.data(), pcm.size());
  const std::string expected = whole->finish();
  whole.reset();

  const std::string id = t.open();
  const std::size_t cut = pcm.size() - 1500;
  ASSERT_EQ(t.status_of_append(id, 0, le_bytes(pcm, 0, cut)), 200);
  auto session = t.sessions.take(id);
  ASSERT_NE(session, nullptr);
  // Finishing straight away waits for the decoder to catch up with the piece, then decodes the file's end.
  EXPECT_EQ(session->finish(pcm), expected);
  EXPECT_EQ(session->finish(pcm), std::nullopt) << "a session ends once";
}

// Requests feed sessions, captures end them, users close them, new takes evict them and the timer sweeps them,
// all at once; the sanitizer build checks that nothing is used after it is freed.
TEST_F(TranscriptionSessionTable, SweepsAndEvictionsRaceTheRequestsThatFeedSessions) {
  Table t(3, {.max_sessions = 2, .idle_limit = 40ms, .evict_after = 0ms, .decoder_wait = 200ms});
  {
    // Decoders loaded beforehand: the race is about the table, not about loading the model.
    std::vector<std::unique_ptr<qm::RecognitionStream>> warm;
    for (int i = 0; i < 3; ++i) warm.push_back(t.recognizer.open(kModel, qm::system_speech_model_dir()));
  }
  const auto audio = warble(0.2);
  const std::string piece = le_bytes(audio, 0, 400);
  std::atomic<bool> stop{false};
  std::atomic<int> appended{0}, refused{0}, unexpected{0}, finished{0}, busy{0};
  auto feeder = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop) {
      std::string id;
      try {
        id = t.open();
      } catch (const qm::SessionsBusy&) {
        ++busy;
        continue;
      }
      long long sent = 0;
      const int pieces = static_cast<int>(rng() % 12);
      for (int i = 0; i < pieces; ++i) {
        const int status = t.status_of_append(id, sent, piece);
        if (status == 200) {
          sent += 400;
          ++appended;
        } else if (status == 404) {
          ++refused;
        } else {
          ++unexpected;
        }
        // Sometimes quiet long enough for the timer or a new take to take the session away.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3 == 0 ? 50 : 1));
      }
      switch (rng() % 3) {
        case 0:
          if (auto s = t.sessions.take(id)) {
            std::vector<std::int16_t> whole(static_cast<std::size_t>(sent), 0);
            for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = audio[i % 400];
            if (s->finish(whole)) ++finished;
          }
          break;
        case 1:
          t.sessions.close(id);
          break;
        default:
          break;  // abandoned
      }
    }
  };
  std::vector<std::thread> feeders;
  for (unsigned i = 0; i < 4; ++i) feeders.emplace_back(feeder, i + 1);
  std::this_thread::sleep_for(5s);
  stop = true;
  for (auto& f : feeders) f.join();
  EXPECT_GT(appended, 0);
  EXPECT_GT(refused, 0) << "no session was taken away while being fed";
  EXPECT_GT(finished, 0);
  EXPECT_EQ(unexpected, 0) << "an append was refused for another reason than its session being gone";
  // Every decoder comes back: three can be had at once again once the timer has swept the last sessions.
  std::vector<std::unique_ptr<qm::RecognitionStream>> all;
  for (int i = 0; i < 3; ++i) all.push_back(t.recognizer.try_open(kModel, qm::system_speech_model_dir(), 20s));
  for (auto& d : all) EXPECT_NE(d, nullptr);
  EXPECT_EQ(t.sessions.size(), 0u);
}

// A recognition asked to stop (its client left) ends at the next slice however long its audio, and its decoder,
// given back with the utterance ended, starts the next one.
TEST_F(TranscriptionSessionTable, AStoppedRecognitionEndsAtOnceAndItsDecoderServesTheNext) {
  qm::SpeechRecognizer recognizer(1);
  auto stream = recognizer.open(kModel, qm::system_speech_model_dir());
  std::stop_source stop;
  stream->stop_on(stop.get_token());
  const auto pcm = warble(10 * 60);
  std::atomic<bool> stopped{false};
  std::thread feeder([&] {
    try {
      stream->feed(pcm.data(), pcm.size());
    } catch (const qm::RecognitionStopped&) {
      stopped = true;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (stream->decoded() < 5 * 16000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  stop.request_stop();
  const std::size_t at_stop = stream->decoded();
  feeder.join();
  EXPECT_TRUE(stopped);
  EXPECT_LE(stream->decoded(), at_stop + 2048) << "decoding went on after the stop";
  EXPECT_LT(stream->decoded(), pcm.size() / 2);
  EXPECT_THROW(stream->finish(), qm::RecognizerError) << "a stopped stream takes nothing more";
  stream.reset();
  auto next = recognizer.try_open(kModel, qm::system_speech_model_dir(), 0ms);
  ASSERT_NE(next, nullptr) << "the one decoder did not come back";
  const auto more = warble(1.0);
  next->feed(more.data(), more.size());
  EXPECT_NO_THROW(next->finish());
}

// Decoders that a burst loaded go once they have sat idle for the rule's time, all but the kept ones (the last
// given back), which stay however long they sit; whoever hands freed memory back is told. The recogniser frees
// them by itself as they come due.
TEST_F(TranscriptionSessionTable, IdleDecodersBeyondTheKeptOnesGoOnceIdleLongEnough) {
  const auto dir = qm::system_speech_model_dir();
  qm::SpeechRecognizer recognizer(3, qm::IdleDecoders{.kept = 1, .after = 1h});
  std::atomic<int> told{0};
  recognizer.on_freed([&] { ++told; });
  {
    std::vector<std::unique_ptr<qm::RecognitionStream>> burst;
    for (int i = 0; i < 3; ++i) burst.push_back(recognizer.open(kModel, dir));
  }
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_EQ(recognizer.idle(), 3);
  EXPECT_EQ(recognizer.free_idle_decoders(returned + 59min), 0) << "freed before their time";
  EXPECT_EQ(recognizer.idle(), 3);
  EXPECT_EQ(recognizer.free_idle_decoders(returned + 1h + 1s), 2);
  EXPECT_EQ(recognizer.idle(), 1);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(recognizer.free_idle_decoders(returned + 1000h), 0) << "the kept decoder went too";
  auto next = recognizer.try_open(kModel, dir, 0ms);
  ASSERT_NE(next, nullptr) << "the kept decoder does not serve the next take at once";
  const auto pcm = warble(1.0);
  next->feed(pcm.data(), pcm.size());
  EXPECT_NO_THROW(next->finish());

  qm::SpeechRecognizer batch(2, qm::IdleDecoders{.kept = 0, .after = 50ms});
  { auto a = batch.open(kModel, dir), b = batch.open(kModel, dir); }
  for (auto end = std::chrono::steady_clock::now() + 60s; batch.idle() > 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(batch.idle(), 0) << "idle decoders were not freed by themselves";
  EXPECT_EQ(batch.loaded(), std::nullopt);
  EXPECT_NE(batch.open(kModel, dir), nullptr) << "a decoder is loaded again when needed";
}

// Wherever a recognition is stopped (before any of its slices, in the slices decoded once its audio has ended, or
// after the last one, just before its utterance ends), its decoder serves the next one: on a recogniser of one
// decoder, the recognition after every stop gives the words again.
TEST_F(TranscriptionSessionTable, AStopAtAnySliceLeavesTheDecoderToTheNextRecognition) {
  qmtest::TempDir dir;
  const auto take = spoken(dir.path(), "we are going to the park");
  if (take.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  qm::SpeechRecognizer recognizer(1);
  // The stream is asked whether to stop at each of its looks; `stop_from` is the first look answered yes.
  auto recognise = [&](std::size_t stop_from, std::size_t& looks) {
    auto stream = recognizer.open(kModel, qm::system_speech_model_dir());
    stream->stop_when([&looks, stop_from] { return looks++ >= stop_from; });
    stream->feed(take.data(), take.size());
    return stream->finish();
  };
  constexpr std::size_t kNever = SIZE_MAX;
  std::size_t looks = 0;
  const std::string words = recognise(kNever, looks);
  ASSERT_NE(words.find("park"), std::string::npos) << words;
  ASSERT_GT(looks, 3u) << "the take should be decoded in several slices";
  const std::size_t all_looks = looks;
  for (std::size_t stop_at = 0; stop_at < all_looks; ++stop_at) {
    std::size_t seen = 0;
    EXPECT_THROW(recognise(stop_at, seen), qm::RecognitionStopped) << "stopped at look " << stop_at;
    EXPECT_EQ(seen, stop_at + 1) << "the stream went on after its stop";
    std::string again;
    try {
      again = recognise(kNever, seen);
    } catch (const qm::RecognizerError& e) {
      again = std::string("failed: ") + e.what();
    }
    EXPECT_EQ(again, words) << "after a stop at look " << stop_at << " of " << all_looks;
  }
}

// Waits until `queue` has `n` callers waiting.
bool waiting_for(const qm::RecognitionQueue& queue, int n) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (queue.waiting() != n)
    if (std::chrono::steady_clock::now() > deadline) return false;
    else std::this_thread::sleep_for(1ms);
  return true;
}

// Who got a place of the queue, in turn, or how they were refused.
struct QueueCallers {
  qm::RecognitionQueue& queue;
  std::mutex mu;
  std::vector<std::string> served;
  std::vector<std::thread> threads;
  void call(std::string name, qm::RecognitionQueue::Ticket ticket, std::stop_token stop = {}) {
    threads.emplace_back([this, name, ticket, stop] {
      auto note = [this](const std::string& outcome) {
        std::lock_guard lock(mu);
        served.push_back(outcome);
      };
      try {
        // Noted while the place is held, so that the order noted is the order served.
        auto place = queue.enter(ticket, stop);
        note(name);
      } catch (const qm::HttpError& e) {
        note(name + " " + std::to_string(e.status));
      } catch (const qm::RecognitionStopped&) {
        note(name + " stopped");
      }
    });
  }
  // Waits until `n` callers are done (served or refused).
  bool done(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (served.size() >= n) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<std::string> join() {
    for (auto& t : threads) t.join();
    return served;
  }
};

TEST(RecognitionQueue, APlaceGoesToTheDictatedTakeThenToTheShortestRecording) {
  qm::RecognitionQueue queue(1, 3);
  QueueCallers callers{queue};
  auto running = queue.enter({.bytes = 1 << 20});
  callers.call("long", {.bytes = 500u << 20});
  ASSERT_TRUE(waiting_for(queue, 1));
  callers.call("short", {.bytes = 200u << 10});
  ASSERT_TRUE(waiting_for(queue, 2));
  callers.call("take", {.dictation = true, .bytes = 1u << 20});
  ASSERT_TRUE(waiting_for(queue, 3));
  running.reset();
  EXPECT_EQ(callers.join(), (std::vector<std::string>{"take", "short", "long"}));
}

TEST(RecognitionQueue, AFullQueueRefusesRecordingsButNeverADictatedTake) {
  qm::RecognitionQueue queue(1, 2);
  QueueCallers callers{queue};
  auto running = queue.enter({.bytes = 1 << 20});
  callers.call("long", {.bytes = 500u << 20});
  callers.call("longer", {.bytes = 900u << 20});
  ASSERT_TRUE(waiting_for(queue, 2));
  EXPECT_THROW(queue.enter({.bytes = 10}), qm::HttpError) << "a recording beyond the queue waits";
  // The longest recording waiting gives up its place to the take.
  callers.call("take", {.dictation = true, .bytes = 1u << 20});
  ASSERT_TRUE(callers.done(1));
  // And the next take the place of the recording left.
  callers.call("take 2", {.dictation = true, .bytes = 1u << 20});
  ASSERT_TRUE(callers.done(2));
  EXPECT_EQ(queue.waiting(), 2);
  // A queue full of takes: the next takes wait after them, the smaller first as ever; a recording is still refused.
  callers.call("take 3", {.dictation = true, .bytes = 2u << 20});
  ASSERT_TRUE(waiting_for(queue, 3));
  callers.call("take 4", {.dictation = true, .bytes = 1u << 10});
  ASSERT_TRUE(waiting_for(queue, 4));
  EXPECT_THROW(queue.enter({.bytes = 10}), qm::HttpError);
  EXPECT_EQ(queue.waiting(), 4);
  running.reset();
  EXPECT_EQ(callers.join(),
            (std::vector<std::string>{"longer 503", "long 503", "take 4", "take", "take 2", "take 3"}));
}

TEST(RecognitionQueue, ACallerStoppedWhileWaitingLeavesItsPlaceInTheQueue) {
  qm::HeldWorkers holds;
  qm::RecognitionQueue queue(1, 1, &holds);
  QueueCallers callers{queue};
  auto running = queue.enter();
  std::stop_source gone;
  callers.call("departed", {.bytes = 10}, gone.get_token());
  ASSERT_TRUE(waiting_for(queue, 1));
  gone.request_stop();
  ASSERT_TRUE(waiting_for(queue, 0));
  callers.call("next", {.bytes = 10});
  ASSERT_TRUE(waiting_for(queue, 1));
  running.reset();
  EXPECT_EQ(callers.join(), (std::vector<std::string>{"departed stopped", "next"}));
  EXPECT_EQ(holds.held(), 0) << "a worker held by a caller that stopped or left";
}

// Every caller of the queue, waiting or running, holds one of the workers that may wait, which other kinds of
// waits hold too: once they are all held, a dictated take takes that of the longest recording waiting, and with none
// waiting it is refused as busy (to be sent again) rather than hold one more worker. Each gives its hold back.
TEST(RecognitionQueue, EveryCallerHoldsAWorkerThatMayWaitAndATakeBeyondThemIsRefused) {
  qm::HeldWorkers holds(4);
  std::atomic<int> streams{0};
  auto stream = holds.try_hold(streams, 10);
  qm::RecognitionQueue queue(1, 2, &holds);
  QueueCallers callers{queue};
  auto running = queue.enter({.bytes = 1 << 20});
  callers.call("recording", {.bytes = 10});
  ASSERT_TRUE(waiting_for(queue, 1));
  callers.call("take", {.dictation = true, .bytes = 10});
  ASSERT_TRUE(waiting_for(queue, 2));
  EXPECT_EQ(holds.held(), 4);
  callers.call("take 2", {.dictation = true, .bytes = 10});
  ASSERT_TRUE(callers.done(1)) << "the recording waiting gives its worker to the take";
  ASSERT_TRUE(waiting_for(queue, 2));
  for (const bool dictation : {true, false}) {
    try {
      queue.enter({.dictation = dictation, .bytes = 10});
      ADD_FAILURE() << (dictation ? "a take" : "a recording") << " held a worker beyond the bound";
    } catch (const qm::HttpError& e) {
      EXPECT_EQ(e.status, 503);
      EXPECT_FALSE(e.retry_after.empty()) << "a busy refusal says when to try again";
    }
  }
  EXPECT_EQ(holds.try_hold(streams, 10), nullptr) << "another kind finds none left either";
  EXPECT_EQ(holds.held(), 4);
  running.reset();
  EXPECT_EQ(callers.join(), (std::vector<std::string>{"recording 503", "take", "take 2"}));
  EXPECT_EQ(holds.held(), 1);
  stream.reset();
  EXPECT_EQ(holds.held(), 0);
}

// A take decoded on a decoder of its own (its session's, one kept for takes) needs no place among the
// recognitions but holds its worker as long: it counts in the same bound, takes the hold of the largest recording
// waiting when the bound is reached, and is refused as busy when none waits; its hold goes back with it.
TEST(RecognitionQueue, ATakeOnADecoderOfItsOwnHoldsAWorkerInTheSameBound) {
  qm::HeldWorkers holds(3);
  qm::RecognitionQueue queue(1, 2, &holds);
  QueueCallers callers{queue};
  auto running = queue.enter({.bytes = 1 << 20});
  callers.call("recording", {.bytes = 10});
  ASSERT_TRUE(waiting_for(queue, 1));
  auto first = queue.hold_worker({.dictation = true, .bytes = 10});
  EXPECT_EQ(holds.held(), 3);
  auto second = queue.hold_worker({.dictation = true, .bytes = 10});
  ASSERT_TRUE(callers.done(1)) << "the recording waiting gives its worker to the take";
  EXPECT_EQ(queue.waiting(), 0);
  for (const bool dictation : {true, false}) {
    try {
      auto third = queue.hold_worker({.dictation = dictation, .bytes = 10});
      ADD_FAILURE() << (dictation ? "a take" : "a recording") << " held a worker beyond the bound";
    } catch (const qm::HttpError& e) {
      EXPECT_EQ(e.status, 503);
      EXPECT_EQ(e.retry_after, qm::kHeldWorkersRetryAfterSeconds);
    }
  }
  EXPECT_EQ(holds.held(), 3);
  first.reset();
  second.reset();
  running.reset();
  EXPECT_EQ(callers.join(), (std::vector<std::string>{"recording 503"}));
  EXPECT_EQ(holds.held(), 0);
}

class SessionsApi : public qmtest::ServerTest {
 protected:
  void SetUp() override {
    if (!have_model()) GTEST_SKIP() << "the English speech model is not installed";
    qmtest::ServerTest::SetUp();
  }
  qmtest::Reply append(const std::string& id, std::size_t offset, const std::string& bytes) {
    return post_form("/transcribe/sessions/" + id + "/audio",
                     {{"audio", bytes, "a.pcm", "application/octet-stream"}, {"offset", std::to_string(offset), "", ""}});
  }
};

TEST_F(SessionsApi, TakesRunSideBySideAndOneMoreIsToldTheServerIsBusy) {
  const auto audio = warble(0.5);
  // Three takes together load a decoder each; closed, they leave them loaded for the next ones.
  std::vector<qmtest::Reply> opened(3);
  auto open_all = [&] {
    std::vector<std::thread> openers;
    for (auto& o : opened) openers.emplace_back([&] { o = post("/transcribe/sessions"); });
    for (auto& t : openers) t.join();
  };
  open_all();
  for (const auto& o : opened) ASSERT_EQ(del("/transcribe/sessions/" + o.json_body().value("id", "")).status, 200);
  open_all();
  std::vector<std::string> ids;
  for (const auto& o : opened) {
    ASSERT_EQ(o.status, 200) << o.body;
    ids.push_back(o.json_body()["id"]);
  }
  for (const auto& id : ids) ASSERT_EQ(append(id, 0, le_bytes(audio, 0, 4000)).status, 200);
  // A fourth take while the three go on: refused at once, with when to ask again.
  auto busy = post("/transcribe/sessions");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Retry-After"), "2");
  ASSERT_TRUE(busy.json_body()["detail"].is_string()) << busy.body;
  EXPECT_NE(busy.json_body()["detail"].get<std::string>().find("busy"), std::string::npos);
  // None of the three lost its session to the others.
  for (const auto& id : ids) EXPECT_EQ(append(id, 4000, le_bytes(audio, 4000, 8000)).status, 200);
  EXPECT_EQ(del("/transcribe/sessions/" + ids[0]).status, 200);
  EXPECT_EQ(post("/transcribe/sessions").status, 200);
}

TEST_F(SessionsApi, ATakeIsTranscribedWhileAgentsHoldEveryBatchDecoder) {
  qmtest::TempDir dir;
  auto take = spoken(dir.path(), "we are going to the park");
  if (take.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  const std::string expected = post_form("/transcribe", {{"file", wav16k(take), "t.wav", "audio/wav"}}).json_body()["text"];
  // Two long files keep both batch decoders busy for a good while. Once the takes are checked the server is
  // stopped, so the test does not wait for them (minutes under the sanitizers).
  const std::string long_file = wav16k(warble(45.0));
  std::atomic<int> batch_done{0};
  std::vector<std::thread> agents;
  for (int i = 0; i < 2; ++i)
    agents.emplace_back([&] {
      auto c = server().client(600s);
      auto r = qmtest::to_reply(c.Post("/transcribe", {{"file", long_file, "long.wav", "audio/wav"}}));
      if (r.status > 0) ++batch_done;
    });
  std::this_thread::sleep_for(1500ms);
  auto opened = post("/transcribe/sessions");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string id = opened.json_body()["id"];
  ASSERT_EQ(append(id, 0, le_bytes(take, 0, take.size() - 1000)).status, 200);
  auto made = post_form("/captures", {{"file", wav16k(take), "take.wav", "audio/wav"},
                                      {"source", "dictation", "", ""},
                                      {"transcription", id, "", ""}});
  const int done_before_the_take = batch_done;
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json_body()["transcript_raw"], expected);
  // A take without a session goes on a decoder kept for takes as well.
  auto plain = post_form("/captures", {{"file", wav16k(take), "take.wav", "audio/wav"}, {"source", "dictation", "", ""}});
  EXPECT_EQ(plain.json_body()["transcript_raw"], expected);
  const int done_before_the_plain_take = batch_done;
  server().stop();
  for (auto& a : agents) a.join();
  EXPECT_EQ(done_before_the_take, 0) << "the take waited for the batch transcriptions";
  EXPECT_EQ(done_before_the_plain_take, 0) << "the take without a session waited for the batch transcriptions";
}

// A take whose session fell far behind (half a minute of audio given at once), sent by a client that leaves a moment
// later: nothing more of it is decoded, neither the session's backlog nor the rest of its file, and it is kept as
// any take whose client left is, without words and marked interrupted; sent again, it gets its words.
TEST_F(SessionsApi, ATakeWhoseClientLeftIsNotDecodedToTheEndAndIsKept) {
  qmtest::TempDir dir;
  const auto said = spoken(dir.path(), "we are going to the park");
  if (said.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  std::vector<std::int16_t> take;
  while (take.size() < std::size_t{qm::kRecognizerSampleRate} * 30) take.insert(take.end(), said.begin(), said.end());
  const std::string wav = wav16k(take);
  auto opened = post("/transcribe/sessions");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string id = opened.json_body()["id"];
  ASSERT_EQ(append(id, 0, le_bytes(take, 0, take.size())).status, 200);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"source", "dictation"}, {"take_id", "left-its-session"}, {"transcription", id}};
  {
    qmtest::RawConnection client(server().port());
    ASSERT_TRUE(client.send(qmtest::multipart_request("/captures", wav, fields)));
    std::this_thread::sleep_for(1s);
  }
  const auto left = std::chrono::steady_clock::now();
  json kept;
  for (auto until = left + 300s; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    const json list = get("/captures").json_body();
    if (list.value("total", 0) > 0) {
      kept = list["items"][0];
      break;
    }
  }
  ASSERT_TRUE(kept.is_object()) << "the take was not kept";
  std::cout << "[ left     ] stored "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left).count()
            << " ms after its client left" << std::endl;
  ASSERT_TRUE(kept["transcription_error"].is_object()) << "decoded to the end for nobody: " << kept;
  EXPECT_EQ(kept["transcription_error"]["kind"], "interrupted") << kept;
  EXPECT_EQ(kept["transcript_raw"], "") << kept;

  qmtest::RawConnection again(server().port(), 600);
  ASSERT_TRUE(again.send(qmtest::multipart_request("/captures", wav, {{"source", "dictation"}, {"take_id", "left-its-session"}})));
  const qmtest::RawReply reply = again.read_reply();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json heard = json::parse(reply.body);
  EXPECT_EQ(heard["id"], kept["id"]);
  EXPECT_TRUE(heard["transcription_error"].is_null()) << reply.body;
  EXPECT_NE(heard["transcript_raw"].get<std::string>().find("park"), std::string::npos) << reply.body;
}

// A wrong guess is expected of this recogniser; a slur in the user's document is not. At these speeds this
// sentence came back ending in one, through every road a take goes: a plain transcription, a take without a
// session, and a take heard by its session while it was spoken.
TEST_F(SessionsApi, NoRoadGivesAWithheldWord) {
  qmtest::TempDir dir;
  const std::vector<std::string> withheld = {"retard", "retarded", "retards"};
  auto holds_withheld = [&](const std::string& text) {
    std::istringstream in(text);
    for (std::string w; in >> w;)
      if (std::find(withheld.begin(), withheld.end(), w) != withheld.end()) return true;
    return false;
  };
  for (int speed : {120, 150, 160, 170, 175}) {
    const auto take = spoken(dir.path(), "the quick brown fox jumps over the lazy dog", speed);
    if (take.empty()) GTEST_SKIP() << "espeak-ng is not installed";
    SCOPED_TRACE("speed " + std::to_string(speed));
    const auto plain = post_form("/transcribe", {{"file", wav16k(take), "t.wav", "audio/wav"}});
    ASSERT_EQ(plain.status, 200) << plain.body;
    const std::string text = plain.json_body()["text"];
    EXPECT_FALSE(holds_withheld(text)) << text;
    EXPECT_FALSE(text.empty()) << "the rest of the guess is kept";

    auto made = post_form("/captures", {{"file", wav16k(take), "take.wav", "audio/wav"}, {"source", "dictation", "", ""}});
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.json_body()["transcript_raw"], text);

    auto opened = post("/transcribe/sessions");
    ASSERT_EQ(opened.status, 200) << opened.body;
    const std::string id = opened.json_body()["id"];
    ASSERT_EQ(append(id, 0, le_bytes(take, 0, take.size())).status, 200);
    made = post_form("/captures", {{"file", wav16k(take), "take.wav", "audio/wav"},
                                   {"source", "dictation", "", ""},
                                   {"transcription", id, "", ""}});
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.json_body()["transcript_raw"], text);
  }
}

}  // namespace
