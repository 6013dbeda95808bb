// Contract of the capture routes and plain transcription: real speech (espeak-ng's en-us voice) goes in, a
// transcript comes out; stored audio, refinement, re-transcription, paging, deletion and bad input.
#include <atomic>
#include <cmath>
#include <set>
#include <sstream>
#include <thread>

#include <sndfile.h>

#include "audio_io.h"
#include "http_edge.h"
#include "process_memory.h"
#include "raw_connection.h"
#include "speech_recognizer.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using qmtest::json;
namespace fs = std::filesystem;

constexpr const char* kSentence = "we are going to the park";

std::string speak_wav(const fs::path& dir, const std::string& text) {
  fs::path file = dir / "speech.wav";
  std::string cmd = "espeak-ng -v en-us -w '" + file.string() + "' '" + text + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  return qmtest::slurp(file);
}

// A tone advancing `step` radians a sample.
std::string tone_wav(double seconds, int rate = 44100, int channels = 2, double step = 0.05) {
  qm::AudioBuffer a;
  a.sample_rate = rate;
  a.channels = channels;
  for (long i = 0; i < std::lround(seconds * rate); ++i)
    for (int c = 0; c < channels; ++c) a.samples.push_back(0.3f * static_cast<float>(std::sin(static_cast<double>(i) * step)));
  return qm::encode_wav16(a);
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Re-encodes a WAV with libsndfile into another container and codec; empty when this libsndfile cannot.
std::string reencode(const std::string& wav, const fs::path& file, int format, int rate) {
  qm::AudioBuffer a = qm::to_mono(qm::decode_audio(wav));
  if (a.sample_rate != rate) a = qm::resample(a, rate);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = format;
  SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
  if (!out) return {};
  sf_writef_float(out, a.samples.data(), static_cast<sf_count_t>(a.samples.size()));
  sf_close(out);
  return qmtest::slurp(file);
}

class CapturesApi : public qmtest::ServerTest {
 protected:
  qmtest::Reply upload(const std::string& bytes, const std::string& name = "take.wav",
                       std::vector<std::pair<std::string, std::string>> fields = {{"source", "dictation"}}) {
    httplib::MultipartFormDataItems items = {{"file", bytes, name, "audio/wav"}};
    for (auto& [k, v] : fields) items.push_back({k, v, "", ""});
    return post_form("/captures", items);
  }
  // Takes both recognition places with five-minute transcriptions of `once` whose clients wait, and returns once
  // the server has been recognising for a few seconds.
  std::vector<std::unique_ptr<qmtest::RawConnection>> hold_recognition_places(const qm::AudioBuffer& once) {
    qm::AudioBuffer long_take = once;
    while (long_take.duration() < 300)
      long_take.samples.insert(long_take.samples.end(), once.samples.begin(), once.samples.end());
    const std::string long_wav = qm::encode_wav16(long_take);
    const pid_t pid = server().pid();
    const long cpu_before = qmtest::cpu_ms(pid);
    std::vector<std::unique_ptr<qmtest::RawConnection>> holders;
    for (int i = 0; i < 2; ++i) {
      holders.push_back(std::make_unique<qmtest::RawConnection>(server().port()));
      EXPECT_TRUE(holders.back()->send(qmtest::multipart_request("/transcribe", long_wav, {})));
    }
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (qmtest::cpu_ms(pid) - cpu_before < 3000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    return holders;
  }
  // kSentence spoken, when the server can recognise it; empty when the speech model or espeak-ng is missing.
  std::string recognisable_sentence() {
    if (!qm::acoustic_model_files(qm::system_speech_model_dir()).complete()) return {};
    return speak_wav(scratch_.path(), kSentence);
  }
  // Takes both places as above and every decoder kept for takes, with sessions opened together so that none is left
  // idle long enough to be dropped before the takes come: each dictated take sent then waits for a place.
  std::vector<std::unique_ptr<qmtest::RawConnection>> hold_every_decoder(const qm::AudioBuffer& once) {
    auto holders = hold_recognition_places(once);
    std::vector<qmtest::Reply> sessions(3);
    std::vector<std::thread> openers;
    for (auto& s : sessions) openers.emplace_back([&, at = &s] { *at = post("/transcribe/sessions"); });
    for (auto& t : openers) t.join();
    for (const auto& s : sessions) EXPECT_EQ(s.status, 200) << s.body;
    return holders;
  }
  qmtest::TempDir scratch_;
};

TEST_F(CapturesApi, SpokenSentenceIsTranscribedStoredRefinedAndDeleted) {
  std::string wav = speak_wav(scratch_.path(), kSentence);
  if (wav.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  auto r = upload(wav);
  ASSERT_EQ(r.status, 200) << r.body;
  json cap = r.json_body();
  std::string raw = cap["transcript_raw"];
  int found = 0;
  for (const auto& w : words(kSentence))
    if (raw.find(w) != std::string::npos) ++found;
  EXPECT_GE(found, 4) << "transcript: " << raw;
  EXPECT_EQ(cap["source"], "dictation");
  EXPECT_EQ(cap["language"], "en");
  EXPECT_EQ(cap["stt_model"], "turbo");
  EXPECT_TRUE(cap["transcript_refined"].is_null());
  EXPECT_TRUE(cap["llm_model"].is_null());
  EXPECT_EQ(cap["auto_refine"], true);
  EXPECT_EQ(cap["allow_auto_paste"], true);
  EXPECT_NEAR(cap["duration_ms"].get<double>(), 1466, 60);
  EXPECT_TRUE(cap["created_at"].is_string());
  std::string id = cap["id"];

  // The recogniser now holds the transcription model; unloading lets go of it.
  bool loaded = false;
  json models = get("/models/status").json_body();
  for (const auto& m : models["models"])
    if (m["model_name"] == "whisper-turbo") loaded = m["loaded"];
  EXPECT_TRUE(loaded);
  EXPECT_EQ(post("/models/whisper-turbo/unload").status, 200);
  EXPECT_EQ(post("/models/whisper-turbo/unload").status, 400);

  EXPECT_EQ(get("/captures/" + id).json_body(), cap);
  auto audio = get("/captures/" + id + "/audio");
  ASSERT_EQ(audio.status, 200);
  EXPECT_EQ(audio.header("Content-Type"), "audio/wav");
  qm::AudioBuffer stored = qm::decode_audio(audio.body);
  EXPECT_NEAR(stored.duration() * 1000, cap["duration_ms"].get<double>(), 2);

  r = post("/captures/" + id + "/refine", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  json refined = r.json_body();
  EXPECT_EQ(refined["transcript_raw"], raw);
  std::string expect = raw;
  expect[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(expect[0])));
  EXPECT_EQ(refined["transcript_refined"], expect + ".");
  EXPECT_EQ(refined["llm_model"], "0.6B");
  // Switches sent with the request win over the settings.
  r = post("/captures/" + id + "/refine", {{"smart_cleanup", false}});
  EXPECT_EQ(r.json_body()["transcript_refined"], raw);

  r = post("/captures/" + id + "/retranscribe", {{"stt_model", "base"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["stt_model"], "base");
  EXPECT_EQ(r.json_body()["transcript_raw"], raw) << "same audio, same recogniser";
  EXPECT_TRUE(r.json_body()["transcript_refined"].is_null()) << "a new raw transcript drops the stale refinement";

  auto t = post_form("/transcribe", {{"file", wav, "s.wav", "audio/wav"}});
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.json_body()["text"], raw);

  auto files_before = std::distance(fs::directory_iterator(data_dir() / "captures"), fs::directory_iterator{});
  ASSERT_EQ(del("/captures/" + id).status, 200);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir() / "captures"), fs::directory_iterator{}), files_before - 1);
  for (const char* suffix : {"", "/audio"}) EXPECT_EQ(get("/captures/" + id + suffix).status, 404) << suffix;
  EXPECT_EQ(get("/captures").json_body()["total"], 0);
}

TEST_F(CapturesApi, CompressedFormatsAreDecodedAndRecognised) {
  std::string wav = speak_wav(scratch_.path(), kSentence);
  if (wav.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  struct {
    const char* name;
    int format;
    int rate;
  } cases[] = {
      {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100},
      {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100},
      {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000},  // what browser recorders produce in an OGG container
      {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100},
  };
  for (const auto& c : cases) {
    std::string bytes = reencode(wav, scratch_.path() / (std::string("speech.") + c.name), c.format, c.rate);
    if (bytes.empty()) {
      ADD_FAILURE() << "libsndfile here cannot write " << c.name;
      continue;
    }
    auto r = post_form("/transcribe", {{"file", bytes, std::string("speech.") + c.name, "audio/" + std::string(c.name)}});
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    std::string text = r.json_body()["text"];
    int found = 0;
    for (const auto& w : words(kSentence))
      if (text.find(w) != std::string::npos) ++found;
    EXPECT_GE(found, 4) << c.name << " transcript: " << text;
  }
}

TEST_F(CapturesApi, ListPagesNewestFirstAndCreationFollowsSettings) {
  ASSERT_EQ(put("/settings/captures", {{"auto_refine", false}, {"allow_auto_paste", false}}).status, 200);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = upload(tone_wav(0.6), "t.wav", {});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body()["source"], "file") << "the default source";
    EXPECT_EQ(r.json_body()["auto_refine"], false);
    EXPECT_EQ(r.json_body()["allow_auto_paste"], false);
    ids.push_back(r.json_body()["id"]);
  }
  json all = get("/captures").json_body();
  EXPECT_EQ(all["total"], 3);
  ASSERT_EQ(all["items"].size(), 3u);
  EXPECT_EQ(all["items"][0]["id"], ids[2]);
  EXPECT_EQ(all["items"][2]["id"], ids[0]);
  json page = get("/captures?limit=1&offset=1").json_body();
  EXPECT_EQ(page["total"], 3);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["id"], ids[1]);
  EXPECT_EQ(get("/captures?limit=5&offset=3").json_body()["items"].size(), 0u);
}

TEST_F(CapturesApi, BadUploadsAreRefusedAndStoreNothing) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    const char* detail_part;
  } cases[] = {
      {"not audio", "this is plainly not a sound file", {}, 400, "Could not decode"},
      {"empty file", "", {}, 400, "empty or corrupt"},
      {"webm recording", std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01", 9) + std::string(64, '\0'), {}, 400, "WebM"},
      {"unknown source", tone_wav(0.5), {{"source", "microphone"}}, 422, "source"},
      {"unknown model", tone_wav(0.5), {{"stt_model", "huge"}}, 422, "huge"},
      {"language not installed", tone_wav(0.5), {{"language", "fr"}}, 400, "English"},
  };
  for (const auto& c : cases) {
    auto r = upload(c.bytes, "x.wav", c.fields);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.json_body().value("detail", "").find(c.detail_part), std::string::npos) << c.name << ": " << r.body;
  }
  auto r = post_form("/captures", {{"source", "file", "", ""}});
  EXPECT_EQ(r.status, 422) << "no file field: " << r.body;
  r = post_form("/transcribe", {{"language", "en", "", ""}});
  EXPECT_EQ(r.status, 422) << r.body;
  r = post_form("/transcribe", {{"file", "garbage", "g.bin", "application/octet-stream"}});
  EXPECT_EQ(r.status, 400) << r.body;

  EXPECT_EQ(get("/captures").json_body()["total"], 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir() / "captures"), fs::directory_iterator{}), 0);
}

// The user's own language setting without recognition: the take is kept with its audio and no words, says why,
// asks for no refinement, and a later transcription in a language that is heard clears the reason.
TEST_F(CapturesApi, ATakeInALanguageWithoutRecognitionIsKeptWithItsReason) {
  ASSERT_EQ(put("/settings/captures", {{"language", "ja"}}).status, 200);
  auto r = upload(tone_wav(0.8));
  ASSERT_EQ(r.status, 200) << r.body;
  json cap = r.json_body();
  EXPECT_EQ(cap["transcript_raw"], "");
  EXPECT_EQ(cap["language"], "ja");
  EXPECT_EQ(cap["auto_refine"], false);
  ASSERT_TRUE(cap["transcription_error"].is_object()) << cap.dump();
  EXPECT_EQ(cap["transcription_error"]["kind"], "language");
  EXPECT_NE(cap["transcription_error"]["detail"].get<std::string>().find("'ja'"), std::string::npos);
  EXPECT_NEAR(cap["duration_ms"].get<double>(), 800, 2);
  std::string id = cap["id"];
  auto audio = get("/captures/" + id + "/audio");
  ASSERT_EQ(audio.status, 200);
  EXPECT_NEAR(qm::decode_audio(audio.body).duration(), 0.8, 0.002);
  EXPECT_EQ(get("/captures").json_body()["items"][0], cap);

  ASSERT_EQ(put("/settings/captures", {{"language", "en"}}).status, 200);
  r = post("/captures/" + id + "/retranscribe", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json_body()["transcription_error"].is_null()) << r.body;
  EXPECT_EQ(r.json_body()["language"], "en");
  // A capture heard in full names no error either.
  EXPECT_TRUE(upload(tone_wav(0.5)).json_body()["transcription_error"].is_null());
}

// A recogniser that cannot open (its model files are missing) keeps every take with its audio and no words, a
// dictation as a recording; a file that is not audio is still refused.
TEST_F(CapturesApi, ATakeIsKeptWhenTheRecogniserCannotOpen) {
  qmtest::ServerProcess::Options o{data_dir()};
  o.env = {{"QUILLMAR_PS_MODEL_DIR", scratch_.path().string()}};
  server_.reset();
  server_ = std::make_unique<qmtest::ServerProcess>(o);
  for (const char* source : {"dictation", "recording"}) {
    auto r = upload(tone_wav(0.7), "take.wav", {{"source", source}});
    ASSERT_EQ(r.status, 200) << source << ": " << r.body;
    json cap = r.json_body();
    EXPECT_EQ(cap["source"], source);
    EXPECT_EQ(cap["transcript_raw"], "") << source;
    EXPECT_EQ(cap["auto_refine"], false) << source;
    ASSERT_TRUE(cap["transcription_error"].is_object()) << source << ": " << cap.dump();
    EXPECT_EQ(cap["transcription_error"]["kind"], "failed") << source;
    EXPECT_NE(cap["transcription_error"]["detail"].get<std::string>().find("Speech model files are missing"),
              std::string::npos)
        << source << ": " << cap.dump();
    EXPECT_NEAR(cap["duration_ms"].get<double>(), 700, 2) << source;
    auto audio = get("/captures/" + cap["id"].get<std::string>() + "/audio");
    ASSERT_EQ(audio.status, 200) << source;
    EXPECT_NEAR(qm::decode_audio(audio.body).duration(), 0.7, 0.002) << source;
  }
  auto refused = upload("this is plainly not a sound file");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.json_body().value("detail", "").find("Could not decode"), std::string::npos) << refused.body;
  EXPECT_EQ(get("/captures").json_body()["total"], 2);
}

// A take dated by its client is dated when it was spoken, however late it arrives, and a take sent again (its
// first answer lost) is stored once; only a whole number of milliseconds is taken as that time.
TEST_F(CapturesApi, ATakeIsDatedWhenSpokenAndStoredOnce) {
  const std::string spoken = "1767225600123";  // 2026-01-01T00:00:00.123Z
  auto first = upload(tone_wav(0.6), "take.wav", {{"source", "dictation"}, {"recorded_at", spoken}});
  ASSERT_EQ(first.status, 200) << first.body;
  json cap = first.json_body();
  EXPECT_EQ(cap["created_at"], "2026-01-01T00:00:00.123000Z");
  auto later = upload(tone_wav(0.5));
  ASSERT_EQ(later.status, 200) << later.body;
  json list = get("/captures").json_body();
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][1]["id"], cap["id"]) << "older than a take stored before it";

  auto again = upload(tone_wav(0.6), "take.wav", {{"source", "dictation"}, {"recorded_at", spoken}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json_body(), cap);
  // Two sends at once: one capture all the same.
  const std::string twice = "1767225700456";
  std::vector<std::thread> senders;
  std::vector<qmtest::Reply> replies(2);
  for (auto& reply : replies)
    senders.emplace_back(
        [&, at = &reply] { *at = upload(tone_wav(0.6), "take.wav", {{"source", "dictation"}, {"recorded_at", twice}}); });
  for (auto& t : senders) t.join();
  ASSERT_EQ(replies[0].status, 200) << replies[0].body;
  ASSERT_EQ(replies[1].status, 200) << replies[1].body;
  EXPECT_EQ(replies[0].json_body()["id"], replies[1].json_body()["id"]);
  // Another source at the same moment is another capture.
  auto other = upload(tone_wav(0.6), "take.wav", {{"source", "recording"}, {"recorded_at", spoken}});
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_NE(other.json_body()["id"], cap["id"]);
  EXPECT_EQ(get("/captures").json_body()["total"], 4);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir() / "captures"), fs::directory_iterator{}), 4);

  for (const char* bad : {"", "soon", "-1", "1.5", "1767225600123 ", "99999999999999999999", "253402300800000"}) {
    auto r = upload(tone_wav(0.5), "take.wav", {{"source", "dictation"}, {"recorded_at", bad}});
    EXPECT_EQ(r.status, 422) << "'" << bad << "': " << r.body;
    EXPECT_NE(r.json_body().value("detail", "").find("recorded_at"), std::string::npos) << r.body;
  }
  EXPECT_EQ(get("/captures").json_body()["total"], 4);
}

// A take id is a take: sent again with the same audio (source, size and bytes) it is answered with the capture
// stored under it; with other audio it is refused, and the capture stored under it keeps its row and its audio. A
// take only dated (an older client) is matched by its moment and its bytes. Another recording is never answered
// with another's capture.
TEST_F(CapturesApi, ATakeIdIsOneRecordingAndAnotherRecordingUnderItIsRefused) {
  const std::string at = "1767225600123";
  const std::string audio = tone_wav(0.6);
  auto first = upload(audio, "take.wav", {{"source", "dictation"}, {"recorded_at", at}, {"take_id", "t-1"}});
  ASSERT_EQ(first.status, 200) << first.body;
  const json cap = first.json_body();
  const std::string cap_id = cap["id"];
  const std::string stored_audio = get("/captures/" + cap_id + "/audio").body;
  ASSERT_FALSE(stored_audio.empty());

  enum Outcome { kSame, kRefused, kNew };
  struct Case {
    const char* what;
    std::string audio;
    std::vector<std::pair<std::string, std::string>> fields;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"the same take again", audio, {{"source", "dictation"}, {"recorded_at", at}, {"take_id", "t-1"}}, kSame},
      {"the same take, undated", audio, {{"source", "dictation"}, {"take_id", "t-1"}}, kSame},
      {"the same id, a longer recording", tone_wav(0.9), {{"source", "dictation"}, {"take_id", "t-1"}}, kRefused},
      {"the same id, other audio of the same size", tone_wav(0.6, 44100, 2, 0.07),
       {{"source", "dictation"}, {"recorded_at", at}, {"take_id", "t-1"}}, kRefused},
      {"the same id and audio from another source", audio, {{"source", "recording"}, {"take_id", "t-1"}}, kRefused},
      {"another id, the same audio", audio, {{"source", "dictation"}, {"recorded_at", at}, {"take_id", "t-2"}}, kNew},
      {"another take of the same moment", tone_wav(0.8), {{"source", "dictation"}, {"recorded_at", at}, {"take_id", "t-3"}},
       kNew},
      {"the same bytes and moment without an id", audio, {{"source", "dictation"}, {"recorded_at", at}}, kNew},
      {"another recording of that moment without an id", tone_wav(0.9), {{"source", "dictation"}, {"recorded_at", at}},
       kNew},
  };
  std::set<std::string> ids = {cap_id};
  for (const auto& c : cases) {
    auto r = upload(c.audio, "other-name.wav", c.fields);
    const json got = r.json_body();
    switch (c.outcome) {
      case kSame:
        EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
        EXPECT_EQ(got, cap) << c.what;
        break;
      case kRefused:
        EXPECT_EQ(r.status, 422) << c.what << ": " << r.body;
        EXPECT_NE(got.value("detail", "").find("already used for another recording"), std::string::npos)
            << c.what << ": " << r.body;
        break;
      case kNew:
        ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
        EXPECT_TRUE(ids.insert(got["id"]).second) << c.what << " was answered with another capture";
        // Its own audio, not another take's.
        EXPECT_EQ(got["duration_ms"], std::lround(qm::decode_audio(c.audio).duration() * 1000)) << c.what;
        break;
    }
    // Whatever came under its id, the first capture is as it was, and so is its audio.
    EXPECT_EQ(get("/captures/" + cap_id).json_body(), cap) << "after " << c.what;
    EXPECT_EQ(get("/captures/" + cap_id + "/audio").body, stored_audio) << "after " << c.what;
  }
  // Without an id, the same bytes of the same moment sent again are one take: the last two above are stored once
  // each.
  auto legacy = upload(tone_wav(0.9), "take.wav", {{"source", "dictation"}, {"recorded_at", at}});
  ASSERT_EQ(legacy.status, 200) << legacy.body;
  EXPECT_FALSE(ids.insert(legacy.json_body()["id"]).second) << "an older client's take sent again was stored twice";
  EXPECT_EQ(get("/captures").json_body()["total"], 5);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir() / "captures"), fs::directory_iterator{}), 5)
      << "a refused recording's audio stayed";

  // Two recordings sent at once under one new id: one is stored, the other refused, whichever comes first.
  const std::vector<std::string> rivals = {tone_wav(0.5), tone_wav(0.7)};
  std::vector<qmtest::Reply> replies(rivals.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < rivals.size(); ++i)
    senders.emplace_back([&, i] { replies[i] = upload(rivals[i], "take.wav", {{"source", "dictation"}, {"take_id", "t-9"}}); });
  for (auto& t : senders) t.join();
  std::multiset<int> statuses = {replies[0].status, replies[1].status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 422})) << replies[0].body << " / " << replies[1].body;
  const std::size_t kept = replies[0].status == 200 ? 0 : 1;
  const json winner = replies[kept].json_body();
  EXPECT_EQ(winner["duration_ms"], std::lround(qm::decode_audio(rivals[kept]).duration() * 1000));
  // The one stored is the one sent again.
  auto again = upload(rivals[kept], "take.wav", {{"source", "dictation"}, {"take_id", "t-9"}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json_body()["id"], winner["id"]);
  EXPECT_EQ(get("/captures").json_body()["total"], 6);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir() / "captures"), fs::directory_iterator{}), 6);

  for (const std::string bad : {std::string("a b"), std::string("t/1"), std::string("\xc3\xa9"), std::string(129, 'x')}) {
    auto r = upload(tone_wav(0.5), "take.wav", {{"source", "dictation"}, {"take_id", bad}});
    EXPECT_EQ(r.status, 422) << "'" << bad << "': " << r.body;
    EXPECT_NE(r.json_body().value("detail", "").find("take_id"), std::string::npos) << r.body;
  }
  EXPECT_EQ(get("/captures").json_body()["total"], 6);
}

// What a client that left was waiting for stops, whether it waits for a place or is being recognised; a take whose
// client left is kept all the same, and gets its words when it is sent again.
TEST_F(CapturesApi, RecognitionForAClientThatLeftStopsAndItsTakeIsKept) {
  if (!qm::acoustic_model_files(qm::system_speech_model_dir()).complete())
    GTEST_SKIP() << "the English speech model is not installed";
  const std::string sentence = speak_wav(scratch_.path(), kSentence);
  if (sentence.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  const qm::AudioBuffer once = qm::decode_audio(sentence);
  const pid_t pid = server().pid();

  // Both recognition places taken by five-minute transcriptions whose clients wait.
  auto waiting = hold_recognition_places(once);

  // A recording that waits for a place, and whose client leaves.
  {
    qmtest::RawConnection left(server().port());
    ASSERT_TRUE(left.send(qmtest::multipart_request(
        "/captures", sentence, {{"source", "recording"}, {"take_id", "gone-1"}, {"recorded_at", "1767225600123"}})));
    std::this_thread::sleep_for(1s);
  }
  json stored;
  qmtest::Reply listed;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    listed = get("/captures");
    const json list = listed.json_body();
    // The page and the total are read one after the other: a capture stored between them is in one only.
    if (list.is_object() && list.value("total", 0) == 1 && list["items"].size() == 1) {
      stored = list["items"][0];
      break;
    }
  }
  ASSERT_TRUE(stored.is_object()) << "the take of a client that left was not stored: " << listed.status << " "
                                  << listed.body << "\n" << server().errors();
  EXPECT_EQ(stored["transcription_error"]["kind"], "interrupted") << stored;
  EXPECT_EQ(stored["duration_ms"], std::lround(once.duration() * 1000));

  // The two transcriptions' clients leave: the server goes quiet, long before five minutes were recognised.
  waiting.clear();
  double busy = 100;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until && busy > 25;) {
    const long before = qmtest::cpu_ms(pid);
    std::this_thread::sleep_for(500ms);
    busy = static_cast<double>(qmtest::cpu_ms(pid) - before) / 5.0;
  }
  EXPECT_LE(busy, 25) << "% of a core still used after the clients left";

  // Sent again, the take is the one stored, now with its words.
  auto again = upload(sentence, "take.wav", {{"source", "recording"}, {"take_id", "gone-1"}, {"recorded_at", "1767225600123"}});
  ASSERT_EQ(again.status, 200) << again.body;
  const json heard = again.json_body();
  EXPECT_EQ(heard["id"], stored["id"]);
  EXPECT_TRUE(heard["transcription_error"].is_null()) << heard;
  EXPECT_NE(heard["transcript_raw"].get<std::string>().find("park"), std::string::npos) << heard;
  EXPECT_EQ(get("/captures").json_body()["total"], 1);
}

// A client that ends its side of the connection once its whole request is sent (shutdown(SHUT_WR): a body read to
// the end of the stream can only end so) is still there: it gets its words, not a stop for a client that left. An
// interim answer may come first. (A client that closes its socket still stops the work: see above.)
TEST_F(CapturesApi, AClientThatEndsItsSideAfterItsRequestGetsItsWords) {
  if (!qm::acoustic_model_files(qm::system_speech_model_dir()).complete())
    GTEST_SKIP() << "the English speech model is not installed";
  const std::string sentence = speak_wav(scratch_.path(), kSentence);
  if (sentence.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  struct Case {
    const char* path;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* words_field;
    bool http10;  // no interim answer may go to it
  };
  const std::vector<Case> cases = {
      {"/transcribe", {}, "text", false},
      {"/captures", {{"source", "dictation"}, {"take_id", "half-closed"}}, "transcript_raw", false},
      {"/transcribe", {}, "text", true},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.path) + (c.http10 ? " (HTTP/1.0)" : "");
    qmtest::RawConnection conn(server().port(), 120);
    std::string request = qmtest::multipart_request(c.path, sentence, c.fields);
    if (c.http10) request.replace(request.find(" HTTP/1.1\r\n"), 11, " HTTP/1.0\r\n");
    ASSERT_TRUE(conn.send(request)) << what;
    ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
    qmtest::RawReply reply = conn.read_reply();
    if (c.http10) EXPECT_NE(reply.status, 100) << "an interim answer to an HTTP/1.0 client";
    while (reply.status >= 100 && reply.status < 200) reply = conn.read_reply();
    EXPECT_EQ(reply.status, 200) << what << ": " << reply.headers << reply.body;
    const json answer = json::parse(reply.body, nullptr, false);
    if (!answer.is_object()) continue;
    EXPECT_NE(answer.value(c.words_field, "").find("park"), std::string::npos) << what << ": " << reply.body;
    if (std::string(c.path) == "/captures") {
      EXPECT_TRUE(answer["transcription_error"].is_null()) << reply.body;
      // Stored with its words, not kept "interrupted" to be heard again.
      EXPECT_EQ(get("/captures/" + answer.value("id", "")).json_body(), answer);
    }
    EXPECT_TRUE(conn.ended_by_server()) << what << ": the server keeps a connection whose client sent its end";
  }
  EXPECT_EQ(get("/captures").json_body()["total"], 1);
}

// Dictated takes are not refused as busy while few wait: with both recognition places held by long transcriptions
// and every decoder kept for takes held by a session, more takes than the queue holds are sent at once; each waits
// its turn and is answered with its words once the places come free.
TEST_F(CapturesApi, DictatedTakesBeyondTheQueueWaitTheirTurn) {
  const std::string sentence = recognisable_sentence();
  if (sentence.empty()) GTEST_SKIP() << "the English speech model or espeak-ng is not installed";
  auto holders = hold_every_decoder(qm::decode_audio(sentence));
  ASSERT_FALSE(HasFailure());

  constexpr int kTakes = 8;  // the queue holds six
  std::vector<qmtest::Reply> replies(kTakes);
  std::vector<std::thread> senders;
  for (int i = 0; i < kTakes; ++i)
    senders.emplace_back([&, i] {
      replies[static_cast<std::size_t>(i)] =
          upload(sentence, "take.wav", {{"source", "dictation"}, {"take_id", "queued-" + std::to_string(i)}});
    });
  // Each take's audio is stored before it looks for a place: once all are, all wait (or were turned away).
  auto stored = [&] {
    return std::distance(fs::directory_iterator(data_dir() / "captures"), fs::directory_iterator{});
  };
  for (auto until = std::chrono::steady_clock::now() + 60s; stored() < kTakes && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);
  holders.clear();  // the long transcriptions' clients leave: their places come free
  for (auto& t : senders) t.join();
  for (int i = 0; i < kTakes; ++i) {
    const auto& r = replies[static_cast<std::size_t>(i)];
    ASSERT_EQ(r.status, 200) << "take " << i << ": " << r.body;
    const json capture = r.json_body();
    EXPECT_TRUE(capture["transcription_error"].is_null()) << "take " << i << ": " << capture;
    EXPECT_NE(capture["transcript_raw"].get<std::string>().find("park"), std::string::npos) << "take " << i << ": " << capture;
  }
  EXPECT_EQ(get("/captures").json_body()["total"], kTakes);
}

// A burst of dictated takes, more than the server has workers, holds no more workers than may wait: /health is
// answered throughout; the takes beyond the bound are refused with 503 and Retry-After and stored nowhere (their
// client sends them again); a take whose client left while it waited is kept without being decoded.
TEST_F(CapturesApi, ABurstOfDictatedTakesLeavesWorkersForHealthAndDecodesNoDepartedTake) {
  const std::string sentence = recognisable_sentence();
  if (sentence.empty()) GTEST_SKIP() << "the English speech model or espeak-ng is not installed";
  auto holders = hold_every_decoder(qm::decode_audio(sentence));
  ASSERT_FALSE(HasFailure());

  constexpr int kLeaving = 8, kTakes = 72;  // the server has 64 workers
  const std::string take = tone_wav(0.5, 16000, 1);
  auto send_take = [&](const std::string& id) {
    auto conn = std::make_unique<qmtest::RawConnection>(server().port(), 60);
    EXPECT_TRUE(conn->send(qmtest::multipart_request("/captures", take, {{"source", "dictation"}, {"take_id", id}})));
    return conn;
  };
  // Those whose clients leave come first, so that they are among the takes that wait (each take's audio is stored
  // before it looks for a place).
  std::vector<std::unique_ptr<qmtest::RawConnection>> leaving, staying;
  for (int i = 0; i < kLeaving; ++i) leaving.push_back(send_take("left-" + std::to_string(i)));
  auto files = [&] { return std::distance(fs::directory_iterator(data_dir() / "captures"), fs::directory_iterator{}); };
  for (auto until = std::chrono::steady_clock::now() + 30s; files() < kLeaving && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  for (int i = kLeaving; i < kTakes; ++i) staying.push_back(send_take("stay-" + std::to_string(i)));

  for (int i = 0; i < 10; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    auto health = server().client(5s).Get("/health");
    ASSERT_TRUE(health && health->status == 200) << "/health unanswered during the burst";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    std::this_thread::sleep_for(100ms);
  }

  // The leaving clients go while both places are still held: their takes are kept, never decoded.
  leaving.clear();
  std::set<std::string> interrupted;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       interrupted.size() < kLeaving && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    const json list = get("/captures?limit=1000").json_body();
    interrupted.clear();
    for (const auto& c : list.value("items", json::array()))
      if (c["transcription_error"].is_object() && c["transcription_error"]["kind"] == "interrupted")
        interrupted.insert(c.value("id", ""));
  }
  EXPECT_EQ(interrupted.size(), static_cast<std::size_t>(kLeaving)) << "takes of clients that left, not decoded";

  holders.clear();
  int heard = 0, refused = 0;
  for (auto& conn : staying) {
    const qmtest::RawReply reply = conn->read_reply();
    if (reply.status == 200) {
      ++heard;
      EXPECT_TRUE(json::parse(reply.body)["transcription_error"].is_null()) << reply.body;
    } else {
      ++refused;
      EXPECT_EQ(reply.status, 503) << reply.headers << reply.body;
      EXPECT_NE(reply.headers.find("Retry-After:"), std::string::npos) << reply.headers;
    }
  }
  EXPECT_GE(heard, 6) << "the takes that fit in the queue, at the least, wait their turn";
  EXPECT_GT(refused, 0) << "more takes than workers all waited";
  EXPECT_EQ(get("/captures").json_body()["total"], kLeaving + heard) << "a refused take was stored";
  EXPECT_EQ(files(), kLeaving + heard);
}

// A dictated take whose client left is kept without words; sent again while the bound is reached (long
// recognitions, every event stream, takes waiting), it is refused as its first send would be, 503 with Retry-After,
// and nothing is changed: never answered 200 without words, which the app takes as stored and drops its copy of.
// Sent once the server has room, it gets its words.
TEST_F(CapturesApi, ATakeSentAgainWhenEveryWorkerThatMayWaitIsHeldIsRefusedAsAtFirst) {
  const std::string sentence = recognisable_sentence();
  if (sentence.empty()) GTEST_SKIP() << "the English speech model or espeak-ng is not installed";
  auto holders = hold_recognition_places(qm::decode_audio(sentence));
  // Every decoder kept for takes held by a session, fed now and then so that none is dropped meanwhile.
  std::vector<std::string> sessions;
  for (int i = 0; i < 3; ++i) {
    const qmtest::Reply opened = post("/transcribe/sessions");
    ASSERT_EQ(opened.status, 200) << opened.body;
    sessions.push_back(opened.json_body()["id"]);
  }
  // Stopped and joined however the test ends.
  struct Feeder {
    std::atomic<bool> done{false};
    std::thread thread;
    ~Feeder() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } feeder;
  std::atomic<bool>& done = feeder.done;
  feeder.thread = std::thread([&] {
    std::vector<long long> sent(sessions.size(), 0);
    while (!done) {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        post_form("/transcribe/sessions/" + sessions[i] + "/audio",
                  {{"audio", std::string(3200, '\0'), "a.pcm", "application/octet-stream"},
                   {"offset", std::to_string(sent[i]), "", ""}});
        sent[i] += 1600;
      }
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  auto files = [&] { return std::distance(fs::directory_iterator(data_dir() / "captures"), fs::directory_iterator{}); };
  auto wait_for_files = [&](long n) {
    for (auto until = std::chrono::steady_clock::now() + 60s; files() < n && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    return files() >= n;
  };
  const std::vector<std::pair<std::string, std::string>> again = {{"source", "dictation"}, {"take_id", "sent-again"}};
  {
    qmtest::RawConnection left(server().port());
    ASSERT_TRUE(left.send(qmtest::multipart_request("/captures", sentence, again)));
    ASSERT_TRUE(wait_for_files(1));
  }
  json first;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    const json list = get("/captures").json_body();
    if (list.value("total", 0) == 1) {
      first = list["items"][0];
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(first.is_object() && first["transcription_error"].is_object()) << first;
  ASSERT_EQ(first["transcription_error"]["kind"], "interrupted") << first;

  // The rest of the workers that may wait: every event stream, and dictated takes waiting after the two
  // recognitions, until one more is refused.
  std::vector<std::unique_ptr<qmtest::RawConnection>> streams, waiting;
  for (int i = 0; i < qm::kMaxEventStreams; ++i) {
    streams.push_back(std::make_unique<qmtest::RawConnection>(server().port(), 30));
    ASSERT_TRUE(streams.back()->send("GET /events/changes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_NE(streams.back()->read_until("\r\n\r\n").find(" 200 "), std::string::npos);
  }
  const std::string tone = tone_wav(0.5, 16000, 1);
  const int kWaiting = qm::kWorkerThreads - qm::kWorkersKeptFree - qm::kMaxEventStreams - qm::kRunningRecognitions;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<qmtest::RawConnection>(server().port(), 600));
    ASSERT_TRUE(waiting.back()->send(
        qmtest::multipart_request("/captures", tone, {{"source", "dictation"}, {"take_id", "wait-" + std::to_string(i)}})));
  }
  ASSERT_TRUE(wait_for_files(1 + kWaiting));
  std::this_thread::sleep_for(500ms);
  const qmtest::Reply beyond =
      qmtest::to_reply(server().client(30s).Post("/captures", {{"file", tone, "take.wav", "audio/wav"},
                                                               {"source", "dictation", "", ""},
                                                               {"take_id", "beyond", "", ""}}));
  ASSERT_EQ(beyond.status, 503) << "the bound is not reached yet: " << beyond.body;

  const qmtest::Reply refused = qmtest::to_reply(server().client(30s).Post(
      "/captures", {{"file", sentence, "take.wav", "audio/wav"}, {"source", "dictation", "", ""},
                    {"take_id", "sent-again", "", ""}}));
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.header("Retry-After"), qm::kHeldWorkersRetryAfterSeconds);
  const json still = get("/captures/" + first["id"].get<std::string>()).json_body();
  EXPECT_EQ(still["transcription_error"], first["transcription_error"]) << still;

  done = true;
  feeder.thread.join();
  streams.clear();
  holders.clear();
  for (auto& w : waiting) EXPECT_EQ(w->read_reply().status, 200);
  const qmtest::Reply heard = qmtest::to_reply(server().client(600s).Post(
      "/captures", {{"file", sentence, "take.wav", "audio/wav"}, {"source", "dictation", "", ""},
                    {"take_id", "sent-again", "", ""}}));
  ASSERT_EQ(heard.status, 200) << heard.body;
  EXPECT_EQ(heard.json_body()["id"], first["id"]);
  EXPECT_TRUE(heard.json_body()["transcription_error"].is_null()) << heard.body;
  EXPECT_NE(heard.json_body()["transcript_raw"].get<std::string>().find("park"), std::string::npos) << heard.body;
}

TEST_F(CapturesApi, UnknownIdsAre404AndMalformedRequests422) {
  auto made = upload(tone_wav(0.5));
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = made.json_body()["id"];
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"GET", "/captures/nope", "", 404},
      {"GET", "/captures/nope/audio", "", 404},
      {"DELETE", "/captures/nope", "", 404},
      {"POST", "/captures/nope/refine", "{}", 404},
      {"POST", "/captures/nope/retranscribe", "{}", 404},
      // An id is matched whole, never as a prefix.
      {"GET", "/captures/" + id.substr(0, 8), "", 404},
      {"GET", "/captures?limit=abc", "", 422},
      {"GET", "/captures?limit=0", "", 422},
      {"GET", "/captures?offset=-1", "", 422},
      {"POST", "/captures/" + id + "/refine", "{\"smart_cleanup\": ", 422},
      {"POST", "/captures/" + id + "/refine", R"({"smart_cleanup": "yes"})", 422},
      {"POST", "/captures/" + id + "/refine", R"({"llm_model": "70B"})", 422},
      {"POST", "/captures/" + id + "/retranscribe", R"({"stt_model": "huge"})", 422},
      {"POST", "/captures/" + id + "/retranscribe", R"({"language": 5})", 422},
  };
  for (const auto& c : cases) {
    auto cl = server().client();
    httplib::Result res = c.method == "POST"     ? cl.Post(c.path, c.body, "application/json")
                          : c.method == "DELETE" ? cl.Delete(c.path)
                                                 : cl.Get(c.path);
    auto r = qmtest::to_reply(res);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " → " << r.body;
    EXPECT_TRUE(r.json_body().contains("detail")) << r.body;
  }
  EXPECT_EQ(get("/captures/" + id).status, 200);
}

TEST_F(CapturesApi, ReadinessFollowsTheChosenModels) {
  auto r = get("/capture/readiness");
  ASSERT_EQ(r.status, 200);
  json ready = r.json_body();
  EXPECT_EQ(ready["stt"]["model_name"], "whisper-turbo");
  EXPECT_EQ(ready["stt"]["display_name"], "Whisper Turbo");
  EXPECT_EQ(ready["stt"]["ready"], false);
  EXPECT_TRUE(ready["stt"]["size_mb"].is_number());
  EXPECT_EQ(ready["llm"]["model_name"], "qwen3-0.6b");
  EXPECT_EQ(ready["llm"]["ready"], false);
  ASSERT_EQ(put("/settings/captures", {{"llm_model", "4B"}, {"stt_model", "small"}}).status, 200);
  ready = get("/capture/readiness").json_body();
  EXPECT_EQ(ready["stt"]["model_name"], "whisper-small");
  EXPECT_EQ(ready["llm"]["model_name"], "qwen3-4b");
  EXPECT_EQ(ready["llm"]["display_name"], "Qwen3 4B");
}

}  // namespace

namespace {

// 16 kHz mono 16-bit samples of a WAV, as the app's shell records them, and as raw little-endian bytes.
std::vector<std::int16_t> pcm16k(const std::string& wav) {
  qm::AudioBuffer a = qm::resample(qm::to_mono(qm::decode_audio(wav)), qm::kRecognizerSampleRate);
  std::vector<std::int16_t> out;
  for (float s : a.samples) out.push_back(qm::recognizer_sample(s));
  return out;
}

std::string pcm_bytes(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

std::string wav16k(const std::vector<std::int16_t>& samples) {
  // Written sample for sample, as the app's page writes a take.
  auto u32 = [](std::uint32_t v) { return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  return "RIFF" + u32(36 + data) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16000) + u32(32000) + u16(2) + u16(16) +
         "data" + u32(data) + pcm_bytes(samples, 0, samples.size());
}

}  // namespace

TEST_F(CapturesApi, TheSameAudioGivesTheSameTextWhateverCameBefore) {
  std::string wav = speak_wav(scratch_.path(), kSentence);
  if (wav.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  std::string other = speak_wav(scratch_.path(), "please send the report before lunch tomorrow");
  auto first = post_form("/transcribe", {{"file", wav, "s.wav", "audio/wav"}});
  ASSERT_EQ(first.status, 200) << first.body;
  // Other audio in between (speech, and a long loud tone) must leave nothing behind in the recogniser.
  ASSERT_EQ(post_form("/transcribe", {{"file", other, "o.wav", "audio/wav"}}).status, 200);
  ASSERT_EQ(post_form("/transcribe", {{"file", tone_wav(6.0), "t.wav", "audio/wav"}}).status, 200);
  for (int i = 0; i < 2; ++i) {
    auto again = post_form("/transcribe", {{"file", wav, "s.wav", "audio/wav"}});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json_body()["text"], first.json_body()["text"]);
  }
}

// A quiet microphone (or a loud one) is heard as well as one at the usual level, wherever the speech begins in the
// take: the recogniser's mean follows the take's own speech from its first frames.
TEST_F(CapturesApi, AQuietTakeIsHeardAsWellAsALoudOne) {
  std::string spoken = speak_wav(scratch_.path(), kSentence);
  if (spoken.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  const std::vector<std::int16_t> sentence = pcm16k(spoken);
  for (double level : {1.0, 0.25, 0.125}) {
    for (std::size_t silence : {0u, 1777u, 5555u}) {
      std::vector<std::int16_t> take(silence, 0);
      for (std::int16_t s : sentence) take.push_back(static_cast<std::int16_t>(std::lround(s * level)));
      take.resize(take.size() + 8000, 0);
      auto r = post_form("/transcribe", {{"file", wav16k(take), "s.wav", "audio/wav"}});
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json_body()["text"], kSentence) << "at " << level << " of the level, after " << silence << " samples of silence";
    }
  }
}

TEST_F(CapturesApi, ATakeTranscribedWhileRecordedGivesTheTextOfItsFile) {
  std::string spoken = speak_wav(scratch_.path(), kSentence);
  if (spoken.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  const std::vector<std::int16_t> take = pcm16k(spoken);
  const std::string wav = wav16k(take);
  auto whole = post_form("/transcribe", {{"file", wav, "s.wav", "audio/wav"}});
  ASSERT_EQ(whole.status, 200) << whole.body;
  const std::string expected = whole.json_body()["text"];

  auto append = [&](const std::string& id, std::size_t offset, const std::string& bytes) {
    return post_form("/transcribe/sessions/" + id + "/audio",
                     {{"audio", bytes, "a.pcm", "application/octet-stream"}, {"offset", std::to_string(offset), "", ""}});
  };
  // Pieces of uneven sizes, as the page reads them, up to a little before the end: the file brings the rest.
  auto opened = post("/transcribe/sessions");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.json_body()["sample_rate"], 16000);
  std::string id = opened.json_body()["id"];
  const std::size_t cut = take.size() - 1500;
  std::size_t at = 0;
  for (std::size_t piece : {1000u, 3333u, 1600u, 77u}) {
    auto r = append(id, at, pcm_bytes(take, at, at + piece));
    ASSERT_EQ(r.status, 200) << r.body;
    at += piece;
    EXPECT_EQ(r.json_body()["samples"], at);
  }
  auto r = append(id, at, pcm_bytes(take, at, cut));
  ASSERT_EQ(r.status, 200) << r.body;
  // Out of order, or half a sample: refused, and the session goes on unharmed.
  EXPECT_EQ(append(id, 5, pcm_bytes(take, 0, 10)).status, 409);
  EXPECT_EQ(append(id, cut, "x").status, 400);
  EXPECT_EQ(append(id, cut, "").status, 200);
  auto made = upload(wav, "take.wav", {{"source", "dictation"}, {"transcription", id}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json_body()["transcript_raw"], expected);
  EXPECT_EQ(append(id, cut, pcm_bytes(take, cut, cut + 10)).status, 404) << "the capture ended the session";

  // A session that heard other audio is no head start: the file is transcribed as it is.
  opened = post("/transcribe/sessions");
  id = opened.json_body()["id"];
  std::vector<std::int16_t> other(take.begin(), take.begin() + 4000);
  for (auto& s : other) s = static_cast<std::int16_t>(s / 2);
  ASSERT_EQ(append(id, 0, pcm_bytes(other, 0, other.size())).status, 200);
  made = upload(wav, "take.wav", {{"source", "dictation"}, {"transcription", id}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json_body()["transcript_raw"], expected);
  // An unknown or dropped session changes nothing either.
  made = upload(wav, "take.wav", {{"source", "dictation"}, {"transcription", "gone"}});
  EXPECT_EQ(made.json_body()["transcript_raw"], expected);
  opened = post("/transcribe/sessions");
  id = opened.json_body()["id"];
  EXPECT_EQ(del("/transcribe/sessions/" + id).status, 200);
  EXPECT_EQ(del("/transcribe/sessions/" + id).status, 404);
}
