// Voices made from samples follow them: generated speech takes the sample speaker's register, the analysis is
// stored with the profile and redone when the samples change, and a database from before keeps working.
#include "core_fixture.h"
#include "db.h"
#include "voice_traits.h"

namespace qmtest {
namespace {

// A synthetic "speaker": a harmonic-rich voice at `f0` whose loudness rises and falls like syllables.
std::string speaker_wav(double f0, double seconds = 3.0) {
  qm::AudioBuffer a;
  a.sample_rate = 22050;
  a.channels = 1;
  for (int i = 0; i < static_cast<int>(seconds * a.sample_rate); ++i) {
    double t = static_cast<double>(i) / a.sample_rate;
    double x = 0;
    // A slow drift of pitch, as in an intonation contour.
    double f = f0 * (1.0 + 0.05 * std::sin(2 * M_PI * 0.5 * t));
    for (int h = 1; h < 25; ++h) x += std::sin(2 * M_PI * f * h * t) / h;
    a.samples.push_back(static_cast<float>(0.2 * x * std::max(0.0, std::sin(2 * M_PI * 3 * t))));
  }
  return qm::encode_wav16(a);
}

const char* kText = "Good morning. I hope you had a pleasant weekend, and that the journey home was easy.";
const char* kReference = "this is what the speaker said in the sample, at an easy pace";

class VoiceMatchingTest : public CoreApiTest {
 protected:
  std::string add_sample(const std::string& profile, double f0) {
    auto r = post_form("/profiles/" + profile + "/samples",
                       {{"file", speaker_wav(f0), "s.wav", "audio/wav"}, {"reference_text", kReference, "", ""}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body().value("id", "");
  }
  // Median pitch of what the profile says.
  double spoken_f0(const std::string& profile, json extra = json::object()) {
    std::string id;
    auto events = generate_and_wait(profile, kText, extra, &id);
    EXPECT_FALSE(events.empty());
    if (events.empty() || events.back()["status"] != "completed") {
      ADD_FAILURE() << (events.empty() ? "no events" : events.back().dump());
      return 0;
    }
    auto f0 = qm::voice::median_f0(fetch_audio("/audio/" + id));
    EXPECT_TRUE(f0);
    return f0.value_or(0);
  }
  std::optional<qm::DbRow> stored_traits(const std::string& profile) {
    qm::Database db;
    db.open(data_dir() / "quillmar.db");
    return db.query_one("SELECT * FROM profile_voice_traits WHERE profile_id = ?", {profile});
  }
};

TEST_F(VoiceMatchingTest, LowAndHighSamplesGiveLowAndHighSpeech) {
  std::string low = create_profile("Low")["id"];
  std::string high = create_profile("High")["id"];
  add_sample(low, 90);
  add_sample(high, 230);
  for (std::string engine : {"qwen", "chatterbox"}) {
    double low_f0 = spoken_f0(low, {{"engine", engine}});
    double high_f0 = spoken_f0(high, {{"engine", engine}});
    EXPECT_GT(high_f0, low_f0 * 1.8) << engine << ": " << low_f0 << " Hz vs " << high_f0 << " Hz";
    EXPECT_NEAR(low_f0, 90, 90 * 0.15) << engine;
    EXPECT_NEAR(high_f0, 230, 230 * 0.15) << engine;
  }
  // In a language flite has no voice for, espeak-ng follows the samples too.
  EXPECT_GT(spoken_f0(high, {{"language", "de"}}), spoken_f0(low, {{"language", "de"}}) * 1.4);
}

TEST_F(VoiceMatchingTest, AnalysedOnceAndAgainWhenTheSamplesChange) {
  std::string p = create_profile()["id"];
  double before = spoken_f0(p);  // no samples: the engine's own voice
  EXPECT_FALSE(stored_traits(p));

  std::string sample = add_sample(p, 230);
  double matched = spoken_f0(p);
  auto first = stored_traits(p);
  ASSERT_TRUE(first);
  EXPECT_NEAR((*first)["f0_hz"].get<double>(), 230, 8);
  EXPECT_TRUE((*first)["syllables_per_sec"].is_number());
  EXPECT_GT(matched, before * 1.5) << before << " Hz before, " << matched << " Hz after";

  spoken_f0(p);
  EXPECT_EQ((*stored_traits(p))["analysed_at"], (*first)["analysed_at"]) << "the same samples are not analysed again";

  // A different sample set is analysed afresh.
  ASSERT_EQ(del("/profiles/samples/" + sample).status, 200);
  add_sample(p, 95);
  double lowered = spoken_f0(p);
  EXPECT_NEAR((*stored_traits(p))["f0_hz"].get<double>(), 95, 5);
  EXPECT_LT(lowered, matched / 1.8);
}

TEST_F(VoiceMatchingTest, ADatabaseFromBeforeIsMigrated) {
  std::string p = create_profile()["id"];
  add_sample(p, 230);
  server_.reset();
  {
    // As the database was before samples were analysed: no table for it, no record of that schema.
    qm::Database db;
    db.open(data_dir() / "quillmar.db");
    db.exec("DROP TABLE IF EXISTS profile_voice_traits");
    db.exec("DELETE FROM schema_versions WHERE area = 'profile_voices'");
  }
  server_ = std::make_unique<ServerProcess>(ServerProcess::Options{data_dir()});
  double f0 = spoken_f0(p);
  EXPECT_NEAR(f0, 230, 230 * 0.15);
  auto traits = stored_traits(p);
  ASSERT_TRUE(traits);
  EXPECT_NEAR((*traits)["f0_hz"].get<double>(), 230, 8);
}

TEST_F(VoiceMatchingTest, BuiltInVoicesIgnoreSamplesAndUnreadableSamplesAreSkipped) {
  std::string preset = post("/profiles", {{"name", "Amber"}, {"language", "en"}, {"voice_type", "preset"},
                                          {"preset_engine", "kokoro"}, {"preset_voice_id", "amber"}})
                           .json_body()["id"];
  double own = spoken_f0(preset, {{"engine", "kokoro"}});
  add_sample(preset, 90);
  EXPECT_NEAR(spoken_f0(preset, {{"engine", "kokoro"}}), own, own * 0.03);

  // A sample whose file went missing leaves the voice as if it were not there.
  std::string p = create_profile()["id"];
  double plain = spoken_f0(p);
  std::string sample = add_sample(p, 230);
  fs::remove(data_dir() / "profiles" / p / "samples" / (sample + ".wav"));
  EXPECT_NEAR(spoken_f0(p), plain, plain * 0.03);
}

}  // namespace
}  // namespace qmtest
