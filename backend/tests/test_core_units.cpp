// Pure helpers of the core: text splitting, tag stripping, voice choice, archive entry names, audio helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <set>
#include <thread>

#include "archive.h"
#include "audio_io.h"
#include "flite_speech.h"
#include "server.h"
#include "speech_recognizer.h"
#include "speech_services.h"
#include "tts.h"
#include "voice_traits.h"

namespace qm {
namespace {

// opt_int must return the largest signed 64-bit value exactly, and must reject one past it and the
// unsigned 64-bit maximum with an HttpError of status 422 instead of returning a wrapped negative
// number.
TEST(BodyFields, IntegersBeyondTheSignedRangeAreRefusedNotWrapped) {
  EXPECT_EQ(*opt_int(json::parse(R"({"n": 9223372036854775807})"), "n"), 9223372036854775807LL);
  for (const char* text : {R"({"n": 9223372036854775808})", R"({"n": 18446744073709551615})"}) {
    try {
      opt_int(json::parse(text), "n");
      // Reached only if opt_int returns without throwing; any exception other than HttpError
      // escapes the loop and fails the test as an error.
      ADD_FAILURE() << text << " was accepted";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, 422) << text;
    }
  }
}

TEST(SplitText, PiecesRespectTheLimitAndKeepEveryWord) {
  // Each case gives a text, the piece limit in bytes and the number of pieces expected.
  struct Case {
    std::string text;
    size_t max;
    size_t expected_pieces;
  };
  std::string long_word(30, 'x');
  // Worked cases: "One. Two. Three." with a limit of 6 breaks at each sentence end into three
  // pieces. The 30-byte word has no break point, so it must be cut into at least ceil(30/8) = 4
  // pieces. Input that is all blanks yields no pieces.
  for (const auto& c : std::vector<Case>{
           {"One. Two. Three.", 800, 1},
           {"One. Two. Three.", 6, 3},
           {"First sentence here. Second one.", 21, 2},
           {"one two three four five six seven eight", 10, 5},
           {"a, b, c, d, e, f", 6, 3},
           {long_word, 8, 4},
           {"   ", 10, 0},
           {"Line one\nLine two\n", 9, 2},
       }) {
    auto pieces = tts::split_text(c.text, c.max);
    EXPECT_EQ(pieces.size(), c.expected_pieces) << c.text << " / " << c.max;
    // Comparing both texts with every blank removed checks that no visible character is lost,
    // doubled or reordered, while still letting the splitter trim or drop blanks at piece
    // boundaries.
    std::string joined, original;
    for (auto& p : pieces) {
      // The limit is measured in bytes (std::string::size), not in characters.
      EXPECT_LE(p.size(), c.max) << p;
      for (char ch : p)
        if (!std::isspace(static_cast<unsigned char>(ch))) joined += ch;
    }
    for (char ch : c.text)
      if (!std::isspace(static_cast<unsigned char>(ch))) original += ch;
    EXPECT_EQ(joined, original) << c.text;
  }
}

TEST(SplitText, NeverCutsInsideAUtf8Character) {
  std::string text;
  // Each character is two bytes in UTF-8, so a 7-byte limit fits at most three whole characters (6
  // bytes). A blind cut at byte 7 would land inside a character.
  for (int i = 0; i < 40; ++i) text += "é";  // 80 bytes, no blanks
  for (auto& p : tts::split_text(text, 7)) {
    EXPECT_LE(p.size(), 7u);
    // A byte whose top two bits are 10 (masked with 0xC0 it gives 0x80) is a UTF-8 continuation
    // byte. A piece starting with one means the previous cut split a character.
    EXPECT_NE(static_cast<unsigned char>(p.front()) & 0xC0, 0x80u) << "piece starts mid-character";
  }
}

TEST(StripTags, RemovesBracketTagsOnly) {
  // Only the bracketed spans go; the spaces on either side of each tag stay, which leaves double
  // spaces.
  EXPECT_EQ(tts::strip_tags("Well [laugh] that is [sigh] funny"), "Well  that is  funny");
  // An opening bracket with no closing one is kept as plain text.
  EXPECT_EQ(tts::strip_tags("a [ b"), "a [ b");
  // Only the span from the '[' nearest the ']' is removed, so the outer unmatched bracket
  // survives.
  EXPECT_EQ(tts::strip_tags("[[nested]"), "[");
}

TEST(ChooseVoice, LanguageAndVariant) {
  // Short language codes map to espeak-ng language names, and an unknown code falls back to en-us.
  EXPECT_EQ(tts::espeak_language("en"), "en-us");
  EXPECT_EQ(tts::espeak_language("zh"), "cmn");
  EXPECT_EQ(tts::espeak_language("no"), "nb");
  EXPECT_EQ(tts::espeak_language("klingon"), "en-us");
  auto preset = tts::find_preset("kokoro", "amber");
  ASSERT_NE(preset, nullptr);
  // With a preset, the espeak voice is the mapped language joined to the preset's variant by "+",
  // and the flite voice is copied from the preset.
  EXPECT_EQ(tts::choose_voice("kokoro", "en", preset, "").voice, "en-us+" + preset->variant);
  EXPECT_EQ(tts::choose_voice("kokoro", "en", preset, "").flite_voice, preset->flite_voice);
  // Profiles differ from one another but each stays the same.
  auto a = tts::choose_voice("chatterbox", "en", nullptr, "profile-a");
  EXPECT_EQ(a.flite_pitch, tts::choose_voice("chatterbox", "en", nullptr, "profile-a").flite_pitch);
  // Sets keep distinct values only, so more than three entries among ten profile ids shows that
  // the ids actually spread the pitch.
  std::set<int> pitches;
  std::set<double> flite_pitches;
  for (int i = 0; i < 10; ++i) {
    pitches.insert(tts::choose_voice("qwen", "de", nullptr, "profile-" + std::to_string(i)).pitch);
    flite_pitches.insert(tts::choose_voice("chatterbox", "en", nullptr, "profile-" + std::to_string(i)).flite_pitch);
  }
  EXPECT_GT(pitches.size(), 3u);
  EXPECT_GT(flite_pitches.size(), 3u);
  // English speaks through flite, every other language through espeak-ng.
  for (auto& e : tts::engines()) {
    EXPECT_FALSE(tts::choose_voice(e, "en", nullptr, "").flite_voice.empty()) << e;
    auto de = tts::choose_voice(e, "de", nullptr, "");
    // The German espeak voice is built the same way as the en-us one above, even with an empty
    // profile id.
    EXPECT_NE(de.voice.find("de+"), std::string::npos);
    EXPECT_TRUE(de.flite_voice.empty()) << e;
  }
}

TEST(ChooseVoice, EnginesAndPresetsSoundDistinct) {
  // Pitch and pace are rounded to hundredths, so choices that differ only by floating-point noise
  // count as the same sound.
  auto key = [](const tts::VoiceChoice& v) {
    return v.flite_voice + "/" + std::to_string(std::lround(v.flite_pitch * 100)) + "/" +
           std::to_string(std::lround(v.flite_pace * 100));
  };
  std::set<std::string> engines;
  for (auto& e : tts::engines()) engines.insert(key(tts::choose_voice(e, "en", nullptr, "")));
  // Each engine's default English voice must differ from every other engine's in flite voice,
  // pitch or pace.
  EXPECT_EQ(engines.size(), tts::engines().size());
  for (std::string engine : {"kokoro", "qwen_custom_voice"}) {
    std::set<std::string> presets;
    for (auto& p : tts::preset_voices(engine)) {
      presets.insert(key(tts::choose_voice(engine, "en", &p, "")));
      const auto* voice = flite::find_voice(p.flite_voice);
      ASSERT_NE(voice, nullptr) << p.voice_id;
      // Each preset's flite voice must exist in flite's table, and the gender recorded there must
      // match the preset's.
      EXPECT_EQ(voice->gender, p.gender) << p.voice_id;
    }
    EXPECT_EQ(presets.size(), tts::preset_voices(engine).size()) << engine;
  }
}

TEST(ChooseVoice, ASampleSetsRegisterPitchAndPace) {
  struct Case {
    double f0, rate;
    std::string voice;
  };
  // Each case pairs a sample's fundamental frequency in Hz and its rate in syllables per second
  // with the stock flite voice expected to be bent to it; 180 Hz and 220 Hz both land on slt.
  for (const auto& c : std::vector<Case>{{85, 5.0, "kal16"}, {128, 5.1, "awb"}, {180, 4.0, "slt"}, {220, 6.0, "slt"}}) {
    voice::Traits t{c.f0, c.rate};
    auto v = tts::choose_voice("qwen", "en", nullptr, "profile", t);
    ASSERT_EQ(v.flite_voice, c.voice) << c.f0;
    const auto* info = flite::find_voice(v.flite_voice);
    // The pitch factor scales the stock voice's own f0 to within 1% of the sample's, so it is
    // about the sample f0 divided by the voice's f0.
    EXPECT_NEAR(info->f0_hz * v.flite_pitch, c.f0, c.f0 * 0.01) << c.f0;
    // The pace factor does the same for speaking rate, to within 0.05 syllables per second.
    EXPECT_NEAR(info->syllables_per_sec * v.flite_pace, c.rate, 0.05) << c.f0;
  }
  // Beyond what a stock voice can be bent to, the shift stops; a sample without a text keeps the engine's pace.
  auto deep = tts::choose_voice("qwen", "en", nullptr, "p", voice::Traits{40.0, std::nullopt});
  // 40 Hz lies far below any stock voice, so the factor stops at its floor of 0.75 instead of
  // following the ratio down.
  EXPECT_DOUBLE_EQ(deep.flite_pitch, 0.75);
  EXPECT_DOUBLE_EQ(deep.flite_pace, tts::choose_voice("qwen", "en", nullptr, "p").flite_pace);
  // espeak-ng follows too: a high voice speaks higher than a low one.
  auto low = tts::choose_voice("qwen", "de", nullptr, "p", voice::Traits{95.0, 4.0});
  auto high = tts::choose_voice("qwen", "de", nullptr, "p", voice::Traits{220.0, 6.0});
  // German has no flite voice, so the traits act on espeak-ng's own pitch and rate values.
  EXPECT_TRUE(low.flite_voice.empty());
  EXPECT_LT(low.pitch, high.pitch);
  EXPECT_LT(low.rate, high.rate);
}

TEST(ArchiveNames, UnsafeNamesAreRefused) {
  struct Case {
    std::string name;
    bool safe;
  };
  // A trailing slash (a directory entry) is accepted. Rejected forms: parent steps anywhere,
  // absolute paths, drive letters, backslash separators, "." segments, empty segments and the
  // empty name.
  for (const auto& c : std::vector<Case>{{"profile.json", true},
                                         {"samples/a.wav", true},
                                         {"samples/", true},
                                         {"../x", false},
                                         {"a/../../x", false},
                                         {"/etc/passwd", false},
                                         {"C:/x", false},
                                         {"a\\..\\x", false},
                                         {"./a", false},
                                         {"a//b", false},
                                         {"", false}})
    EXPECT_EQ(is_safe_entry_name(c.name), c.safe) << c.name;
}

TEST(ArchiveRoundTrip, WhatIsWrittenIsRead) {
  // The binary entry is built with an explicit length because it starts with a NUL, which would
  // end a C-string literal. The round trip must keep such bytes.
  auto zip = write_zip({{"a.txt", "alpha"}, {"dir/b.bin", std::string("\0\1\2", 3)}});
  auto entries = read_zip(zip);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(find_entry(entries, "a.txt")->data, "alpha");
  EXPECT_EQ(find_entry(entries, "dir/b.bin")->data, std::string("\0\1\2", 3));
}

// Builds a tone of amplitude 0.5 with interleaved channels: each frame pushes the same value once
// per channel, so samples.size() is frames times channels. The frame count is truncated; for
// example, 22050 Hz for 0.5 s gives 11025 frames.
AudioBuffer sine(int rate, double seconds, double freq, int channels = 1) {
  AudioBuffer a;
  a.sample_rate = rate;
  a.channels = channels;
  size_t n = static_cast<size_t>(rate * seconds);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c) a.samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * freq * i / rate)));
  return a;
}

TEST(AudioIo, WavRoundTripKeepsFormatAndLevel) {
  auto a = sine(22050, 0.5, 300, 2);
  // The 16-bit encoding quantises the samples, so the level is compared within 0.01 rather than
  // exactly.
  auto b = decode_audio(encode_wav16(a));
  EXPECT_EQ(b.sample_rate, 22050);
  EXPECT_EQ(b.channels, 2);
  EXPECT_EQ(b.frames(), a.frames());
  EXPECT_NEAR(peak_level(b), 0.5, 0.01);
  // Input that is not audio, and empty input, both throw AudioError rather than returning an empty
  // buffer.
  EXPECT_THROW(decode_audio("definitely not audio"), AudioError);
  EXPECT_THROW(decode_audio(""), AudioError);
}

// decode_mono_at must match the three-step path (decode, mix to mono, resample) to within 1e-6 per
// sample. Both paths start from the same WAV bytes, so quantisation is identical on each side.
TEST(AudioIo, DecodingStraightToMonoAtARateGivesWhatConvertingTheWholeRecordingGives) {
  struct Case {
    int rate, channels;
    double seconds;
  } cases[] = {
      {44100, 2, 3.1},   // downsampling, blocks dropped from the front as it goes
      {8000, 1, 2.3},    // upsampling
      {16000, 1, 1.2},   // already at the rate: handed over
      {48000, 6, 0.4},   // more channels than blocks
      {384000, 1, 0.2},  // the highest rate: a wide window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels));
    AudioBuffer source = sine(c.rate, c.seconds, 310, c.channels);
    // With a stride of 7 and 2 or 6 channels, the altered samples fall on each channel in turn, so
    // a mix that read only one channel would not match.
    for (size_t i = 0; i < source.samples.size(); i += 7) source.samples[i] *= -0.5f;  // not the same on every channel
    std::string wav = encode_wav16(source);
    AudioBuffer whole = resample(to_mono(decode_audio(wav)), 16000);
    AudioBuffer streamed = decode_mono_at(wav, 16000);
    EXPECT_EQ(streamed.sample_rate, 16000);
    EXPECT_EQ(streamed.channels, 1);
    // ASSERT ends the case here, so the loop below never indexes past the end of a shorter buffer.
    ASSERT_EQ(streamed.samples.size(), whole.samples.size());
    float worst = 0;
    for (size_t i = 0; i < whole.samples.size(); ++i)
      worst = std::max(worst, std::abs(streamed.samples[i] - whole.samples[i]));
    EXPECT_LT(worst, 1e-6f);
  }
  EXPECT_THROW(decode_mono_at("definitely not audio", 16000), AudioError);
}

// Read from any frame on, a block at a time, a file gives exactly what decoding it whole and converting it whole
// gives (the export's bytes depend on it), with silence past its end.
TEST(AudioIo, AFileReadInBlocksFromAnyFrameIsTheWholeConversion) {
  struct Case {
    int rate, channels, to;
    double seconds;
  } cases[] = {
      {16000, 1, 16000, 1.3},   // no conversion
      {8000, 1, 44100, 0.7},    // upsampling
      {44100, 2, 16000, 2.1},   // downsampling, stereo, input dropped from the front as it goes
      {22050, 2, 48000, 0.5},
      {384000, 1, 16000, 0.1},  // the widest window
  };
  // The process id in the name keeps simultaneous test runs from sharing one file.
  const fs::path dir = fs::temp_directory_path() / ("qm-reader-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels) + " to " + std::to_string(c.to));
    AudioBuffer source = sine(c.rate, c.seconds, 310, c.channels);
    for (size_t i = 0; i < source.samples.size(); i += 7) source.samples[i] *= -0.5f;
    const fs::path file = dir / "take.wav";
    write_wav_file(file, source);
    const AudioBuffer decoded = decode_audio_file(file);
    // When no rate change is asked for, the decoded buffer itself is the reference.
    const AudioBuffer whole = c.to == c.rate ? decoded : resample(decoded, c.to);
    AudioFileReader reader(file);
    EXPECT_EQ(reader.sample_rate(), c.rate);
    EXPECT_EQ(reader.channels(), c.channels);
    // The frame count after conversion must agree between resampled_frames and what resample
    // produced for the whole file.
    const size_t frames = resampled_frames(reader.frames(), c.rate, c.to);
    ASSERT_EQ(frames, whole.frames());
    const auto ch = static_cast<size_t>(c.channels);
    // The start points cover the first frame, an odd offset, the middle and five frames before the
    // end. The 70000-frame block is larger than any request, so the whole read happens in one
    // call.
    for (size_t from : {size_t{0}, size_t{1}, size_t{777}, frames / 2, frames - 5}) {
      for (size_t block : {size_t{1}, size_t{333}, size_t{70000}}) {
        SCOPED_TRACE("from " + std::to_string(from) + " in blocks of " + std::to_string(block));
        reader.seek(c.to, from);
        std::vector<float> got;
        // Each pass asks for at most 5000 frames. Near the end it asks for three frames past it;
        // for example, starting at frames - 5 it asks for 8 frames, the last 3 beyond the end.
        const size_t want = std::min<size_t>(frames - from + 3, 5000);  // a few frames past the end
        std::vector<float> piece;
        for (size_t done = 0; done < want; done += block) {
          const size_t n = std::min(block, want - done);
          // Prefilling with 1.0 makes any frame the reader leaves unwritten show up as a
          // difference, including the frames past the end, which must come back as zero.
          piece.assign(n * ch, 1.0f);
          reader.read(piece.data(), n);
          got.insert(got.end(), piece.begin(), piece.end());
        }
        size_t differ = 0;
        for (size_t i = 0; i < got.size(); ++i) {
          // Samples are interleaved, so frame `from` begins at sample index from times channels.
          const size_t at = from * ch + i;
          const float expected = at < whole.samples.size() ? whole.samples[at] : 0.0f;
          // The comparison is exact, with no tolerance: block reads must reproduce the whole
          // conversion bit for bit.
          differ += got[i] != expected;
        }
        EXPECT_EQ(differ, 0u);
      }
    }
  }
  fs::remove_all(dir);
  // The directory is gone by now, so opening a file inside it throws std::system_error.
  EXPECT_THROW(AudioFileReader(dir / "missing.wav"), std::system_error);
}

TEST(AudioIo, ResampleKeepsDurationAndDoesNotAlias) {
  auto a = sine(44100, 1.0, 440);
  auto b = resample(a, 16000);
  EXPECT_EQ(b.sample_rate, 16000);
  // A 440 Hz tone lies well below the 8 kHz Nyquist frequency of the new rate, so its duration and
  // level pass through almost unchanged.
  EXPECT_NEAR(b.duration(), 1.0, 0.001);
  EXPECT_NEAR(rms_level(b), rms_level(a), 0.02);
  // A tone above the new Nyquist frequency must vanish, not fold back.
  auto high = resample(sine(44100, 1.0, 12000), 16000);
  // 12 kHz lies above 8 kHz, half of 16000. Without a low-pass filter it would fold back to 4 kHz
  // (16000 − 12000) at nearly full level.
  EXPECT_LT(rms_level(high), 0.05);
  auto mono = to_mono(sine(8000, 0.1, 200, 2));
  EXPECT_EQ(mono.channels, 1);
}

TEST(AudioIo, CrossfadeShortensByTheFadeAndNormalizeReachesThePeak) {
  auto a = sine(10000, 1.0, 100), b = sine(10000, 1.0, 100);
  // A 50 ms fade at 10 kHz overlaps 500 frames, so two 10000-frame pieces join into 19500 frames.
  append_crossfade(a, b, 50);
  EXPECT_EQ(a.frames(), 20000u - 500u);
  auto c = sine(10000, 0.01, 100), d = sine(10000, 1.0, 100);
  append_crossfade(c, d, 1000);  // fade longer than the first piece: shortened to it
  // The first piece is 100 frames, so the 1000 ms fade is cut to 100 frames, giving 100 + 10000 −
  // 100 = 10000 frames.
  EXPECT_EQ(c.frames(), 10000u);
  normalize_peak(a, 0.9f);
  EXPECT_NEAR(peak_level(a), 0.9, 1e-4);
  AudioBuffer silent;
  silent.sample_rate = 100;
  silent.samples.assign(100, 0.0f);
  // An all-silent buffer must keep its zero peak rather than be scaled by a gain computed from a
  // zero peak.
  normalize_peak(silent);
  EXPECT_EQ(peak_level(silent), 0.0f);
}

TEST(Synthesis, RealSpeechThatGrowsWithTheTextAndCanBeCancelled) {
  // Every engine in English (flite) and one language flite has no voice for (espeak-ng).
  std::vector<std::pair<std::string, std::string>> cases;
  for (auto& e : tts::engines()) cases.push_back({e, "en"});
  cases.push_back({"qwen", "de"});
  for (const auto& [engine, language] : cases) {
    SCOPED_TRACE(engine + " " + language);
    tts::Request r;
    r.voice = tts::choose_voice(engine, language, nullptr, "x");
    // An empty flite voice is what routes a language to espeak-ng; here that must hold exactly for
    // the non-English case.
    EXPECT_EQ(r.voice.flite_voice.empty(), language != "en");
    r.text = "Hello.";
    auto a = tts::synthesize(r);
    r.text = "Hello. This is a much longer piece of text that takes longer to say.";
    auto b = tts::synthesize(r);
    EXPECT_GT(a.duration(), 0.2);
    // The longer text must more than double the duration; the output is normalised to a peak of
    // about 0.95.
    EXPECT_GT(b.duration(), a.duration() * 2);
    EXPECT_GT(rms_level(b), 0.02f);
    EXPECT_NEAR(peak_level(b), 0.95, 0.01);
    // A cancel check that is true at once throws Cancelled, and no audio is returned.
    EXPECT_THROW(tts::synthesize(r, [] { return true; }), tts::Cancelled);
    // Cancelled while speaking a long piece, not only between pieces.
    int polls = 0;
    r.text.clear();
    for (int i = 0; i < 20; ++i) r.text += "A sentence that goes on for some time. ";
    // Twenty sentences of 39 characters make 780 characters. A limit of 20000 keeps them as one
    // piece, so the cancel on the third poll must come from checks made while that piece is
    // spoken.
    r.max_chunk_chars = 20000;
    EXPECT_THROW(tts::synthesize(r, [&] { return ++polls > 2; }), tts::Cancelled);
    r.text = " ";
    // A text of blanks only leaves nothing to speak and throws SynthesisError.
    EXPECT_THROW(tts::synthesize(r), tts::SynthesisError);
  }
}

TEST(Synthesis, PitchFollowsTheSampleInEveryLanguage) {
  for (std::string language : {"en", "de"}) {
    tts::Request r;
    r.text = "The quick brown fox jumps over the lazy dog, and then it runs away into the woods.";
    // Only f0 is given here. Since 220/95 is about 2.3, a ratio above 1.6 shows the pitch followed
    // the sample. For English, which uses flite, each median must also land within 12% of its
    // target.
    r.voice = tts::choose_voice("qwen", language, nullptr, "p", voice::Traits{95.0, std::nullopt});
    auto low = voice::median_f0(tts::synthesize(r));
    r.voice = tts::choose_voice("qwen", language, nullptr, "p", voice::Traits{220.0, std::nullopt});
    auto high = voice::median_f0(tts::synthesize(r));
    // median_f0 returns an optional, which is empty when no pitch could be measured.
    ASSERT_TRUE(low && high) << language;
    EXPECT_GT(*high, *low * 1.6) << language << ": " << *low << " Hz vs " << *high << " Hz";
    if (language == "en") {
      EXPECT_NEAR(*low, 95.0, 95.0 * 0.12);
      EXPECT_NEAR(*high, 220.0, 220.0 * 0.12);
    }
  }
}

}  // namespace

// Listed words are removed whole and regardless of case, together with a bracketed suffix such as
// "(2)". Blanks between the remaining words collapse to single spaces, and both ends are trimmed.
TEST(WithheldWords, LeavesOutWholeListedWordsOnly) {
  struct {
    const char* heard;
    const char* given;
  } cases[] = {
      {"but we probably got stomped absolutely retarded", "but we probably got stomped absolutely"},
      {"retard the lazy dog", "the lazy dog"},
      {"RETARDED Retards", ""},
      {"retarded(2) dog", "dog"},
      // Words that only contain a listed one, and words of the list's neighbourhood, stay.
      {"fire retardant retardation japan japanese spice spicy fagus", "fire retardant retardation japan japanese spice spicy fagus"},
      {"", ""},
      {"  the  quick ", "the quick"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_withheld_words(c.heard), c.given) << c.heard;
}

TEST(RecognitionQueue, RunsAFewAtOnceQueuesSomeAndRefusesTheRestAsBusy) {
  // With (1, 1), the first caller takes the only running place, the second blocks as the one
  // waiter, and a third is refused at once with 503.
  RecognitionQueue queue(1, 1);
  // enter returns a handle, and the place is held for as long as that handle lives.
  auto first = queue.enter();
  std::atomic<bool> second_in{false};
  auto second = std::async(std::launch::async, [&] {
    auto place = queue.enter();
    second_in = true;
  });
  // Polls for up to about a second until the background caller is counted as waiting.
  for (int i = 0; i < 500 && queue.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(queue.waiting(), 1);
  EXPECT_FALSE(second_in);
  try {
    queue.enter();
    ADD_FAILURE() << "a third caller found a place";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 503);
  }
  // Dropping the first handle frees the place. The waiter then enters, and its handle is released
  // when its lambda ends, so second.get() returns only after both places are free again.
  first.reset();
  second.get();
  EXPECT_TRUE(second_in) << "the queued caller runs once a place frees";
  EXPECT_EQ(queue.waiting(), 0);
  auto again = queue.enter();  // both places were given back
  EXPECT_NE(again, nullptr);
}

}  // namespace qm
