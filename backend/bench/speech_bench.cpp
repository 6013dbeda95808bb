// Prints figures for the speech paths: how well the recogniser understands each engine's English voice (flite)
// next to the espeak-ng voice the engine used before, with the synthesis real-time factor; recogniser load time
// and real-time factor; refinement throughput; the model installer's copy rate. Figures only; nothing here
// passes or fails.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "audio_io.h"
#include "model_store.h"
#include "speech_recognizer.h"
#include "text_refine.h"
#include "tts.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Elapsed milliseconds on the steady clock, as a double so sub-millisecond timings survive; each
// timing here starts from a Clock::now() taken just before the measured call.
static double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

namespace {

// Ten everyday sentences, each said once by every voice and transcribed back.
const char* kSentences[] = {
    "please send the report to my manager tomorrow and we are going to the park",
    "the meeting has been moved to thursday afternoon",
    "can you call me back when you get home tonight",
    "we need to buy milk bread and eggs before the store closes",
    "the train to the city leaves in ten minutes",
    "i would like a cup of coffee with a little sugar",
    "she opened the window because the room was too warm",
    "our team finished the project two days early",
    "turn left at the next light and park behind the building",
    "thank you for your help with the new computer",
};

// Splits text into lowercase tokens of letters, digits and apostrophes; any other character ends a
// token. Appending a space flushes the last token without a check after the loop. Example: "Don't
// stop, now" gives don't, stop, now.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

// Reference words the recogniser got right, by the word alignment of least edits.
size_t words_right(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  // cost[i][j] holds the fewest edits aligning the first i reference words with the first j heard
  // words; hits[i][j] holds the matches along the alignment chosen for that cell.
  std::vector<std::vector<int>> cost(ref.size() + 1, std::vector<int>(hyp.size() + 1));
  std::vector<std::vector<int>> hits(ref.size() + 1, std::vector<int>(hyp.size() + 1));
  // Aligning against no words costs one edit per word and has no hits, since hits starts
  // value-initialised to zero.
  for (size_t i = 0; i <= ref.size(); ++i) cost[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= hyp.size(); ++j) cost[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= ref.size(); ++i)
    for (size_t j = 1; j <= hyp.size(); ++j) {
      bool same = ref[i - 1] == hyp[j - 1];
      int diag = cost[i - 1][j - 1] + (same ? 0 : 1), up = cost[i - 1][j] + 1, left = cost[i][j - 1] + 1;
      // Ties go to the diagonal, then to up, so among equal-cost alignments this order decides,
      // not the hit count. Example: ref "a b", hyp "a c": at (2,2) diag is 1, up and left are 2,
      // so diag wins and hits is 1.
      if (diag <= up && diag <= left) {
        cost[i][j] = diag;
        hits[i][j] = hits[i - 1][j - 1] + (same ? 1 : 0);
      } else if (up <= left) {
        cost[i][j] = up;
        hits[i][j] = hits[i - 1][j];
      } else {
        cost[i][j] = left;
        hits[i][j] = hits[i][j - 1];
      }
    }
  // An empty reference or an empty hypothesis gives 0.
  return static_cast<size_t>(hits[ref.size()][hyp.size()]);
}

struct Score {
  double recognised = 0;  // share of the reference words recognised
  double rtf = 0;         // synthesis time / audio time
};

// Totals the reference words and the right words over all ten sentences before dividing, so longer
// sentences weigh more: 9 of 12 and 8 of 8 give 17/20 = 85 %, not the mean of 75 % and 100 %.
Score score_voice(qm::SpeechRecognizer& rec, const qm::tts::VoiceChoice& voice) {
  size_t total = 0, right = 0;
  double synth_s = 0, audio_s = 0;
  for (const char* sentence : kSentences) {
    qm::tts::Request req;
    req.text = sentence;
    req.voice = voice;
    auto t0 = Clock::now();
    // Only this call counts as synthesis time; the resample and transcription that follow are
    // outside it.
    qm::AudioBuffer audio = qm::tts::synthesize(req);
    synth_s += ms_since(t0) / 1000.0;
    audio_s += audio.duration();
    // The recogniser is fed audio at kRecognizerSampleRate, so the synthesised audio is converted
    // first.
    qm::AudioBuffer input = qm::resample(audio, qm::kRecognizerSampleRate);
    std::string heard = rec.transcribe("bench", qm::system_speech_model_dir(), input.samples);
    auto ref = words(sentence);
    total += ref.size();
    right += words_right(ref, words(heard));
  }
  // With no reference words the share is 0; with no audio the real-time factor is 0 rather than a
  // division by zero.
  return {total ? static_cast<double>(right) / total : 0.0, audio_s > 0 ? synth_s / audio_s : 0.0};
}

void recognition_table() {
  qm::tts::warm_up();
  qm::SpeechRecognizer rec;
  std::printf("word recognition over %zu sentences (pocketsphinx en-us), English voice of each engine:\n",
              std::size(kSentences));
  std::printf("| engine | flite voice (pitch, pace) | recognised | real-time factor | espeak-ng voice | recognised | "
              "real-time factor |\n|---|---|---|---|---|---|---|\n");
  // Each engine's English voice is scored as chosen, then on a copy with flite_voice cleared; the
  // copy keeps its voice field, printed in the espeak-ng column.
  for (const auto& engine : qm::tts::engines()) {
    auto flite_voice = qm::tts::choose_voice(engine, "en", nullptr, "");
    auto espeak_voice = flite_voice;
    espeak_voice.flite_voice.clear();
    Score f = score_voice(rec, flite_voice);
    Score e = score_voice(rec, espeak_voice);
    std::printf("| %s | %s (%.2f, %.2f) | %.0f %% | %.3f | %s | %.0f %% | %.3f |\n", engine.c_str(),
                flite_voice.flite_voice.c_str(), flite_voice.flite_pitch, flite_voice.flite_pace, f.recognised * 100,
                f.rtf, espeak_voice.voice.c_str(), e.recognised * 100, e.rtf);
  }
  std::printf("\nthe stock voices unchanged:\n| flite voice | recognised | real-time factor |\n|---|---|---|\n");
  // A default VoiceChoice with only the flite voice name set, so no engine's choice of pitch or
  // pace applies.
  for (std::string name : {"slt", "rms", "awb", "kal16", "kal"}) {
    qm::tts::VoiceChoice v;
    v.flite_voice = name;
    Score s = score_voice(rec, v);
    std::printf("| %s | %.0f %% | %.3f |\n", name.c_str(), s.recognised * 100, s.rtf);
  }
  std::printf("\n");
}

}  // namespace

int main() {
  recognition_table();

  // The random suffix keeps concurrent runs apart; remove_all at the end deletes everything made
  // under it.
  fs::path tmp = fs::temp_directory_path() / ("qm-speech-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(tmp);

  // Recognition.
  fs::path wav = tmp / "speech.wav";
  // The WAV comes from running espeak-ng through the shell with the path single-quoted; any
  // nonzero status, a missing program included, skips the recognition figures.
  std::string cmd = "espeak-ng -v en-us -w '" + wav.string() +
                    "' 'please send the report to my manager tomorrow and we are going to the park' 2>/dev/null";
  if (std::system(cmd.c_str()) == 0) {
    qm::AudioBuffer audio = qm::to_mono(qm::decode_audio_file(wav));
    auto t0 = Clock::now();
    qm::AudioBuffer input = qm::resample(audio, qm::kRecognizerSampleRate);
    double resample_ms = ms_since(t0);
    qm::SpeechRecognizer rec;
    t0 = Clock::now();
    // The first call is timed alone because it includes the model load; the five calls after it
    // are averaged as the warm cost.
    std::string text = rec.transcribe("bench", qm::system_speech_model_dir(), input.samples);
    double first_ms = ms_since(t0);
    const int runs = 5;
    t0 = Clock::now();
    for (int i = 0; i < runs; ++i) rec.transcribe("bench", qm::system_speech_model_dir(), input.samples);
    double per_run = ms_since(t0) / runs;
    std::printf("recognition: %.2f s of speech, resample to 16 kHz %.1f ms, first call (with model load) %.0f ms, "
                "warm call %.0f ms, real-time factor %.3f\n",
                audio.duration(), resample_ms, first_ms, per_run, per_run / 1000.0 / audio.duration());
    std::printf("recognition: transcript \"%s\"\n", text.c_str());
  } else {
    std::printf("recognition: skipped (espeak-ng not installed)\n");
  }

  // Refinement.
  std::string sentence = "um so i think we should uh ship the the release on friday no wait monday and update app.tsx ";
  std::string long_text;
  // Each copy ends with a space, so the copies stay separate words; 200 copies make one long
  // input.
  for (int i = 0; i < 200; ++i) long_text += sentence;
  auto t0 = Clock::now();
  const int reps = 20;
  size_t out_len = 0;
  // Summing the output sizes uses each result; the sum is divided by reps when printed.
  for (int i = 0; i < reps; ++i) out_len += qm::refine_transcript(long_text, {}).size();
  double refine_ms = ms_since(t0) / reps;
  std::printf("refinement: %zu characters in %.2f ms (%.1f MB/s), output %zu characters\n", long_text.size(),
              refine_ms, long_text.size() / 1e3 / refine_ms, out_len / reps);

  // Model installation (a copy of the machine's speech model data).
  {
    // The store lives under tmp, so the installed copy goes with it at the end.
    qm::ModelStore store(tmp / "models");
    const qm::ModelSpec* spec = qm::find_model("whisper-base");
    t0 = Clock::now();
    store.start_download(*spec);
    std::uint64_t seq = 0;
    int events = 0;
    std::string status;
    // Waits up to 200 ms per round and 60 s in all; an empty wait just loops. seq keeps the last
    // sequence seen, so each event is counted once, and a terminal status ends the wait.
    while (ms_since(t0) < 60000) {
      auto ev = store.progress(spec->name).wait_newer(seq, std::chrono::milliseconds(200));
      if (!ev) continue;
      seq = ev->second;
      ++events;
      status = ev->first.status;
      if (ev->first.terminal()) break;
    }
    // Covers start_download up to the terminal event or the 60 s cutoff; after a cutoff the last
    // status seen is printed with the figures.
    double copy_ms = ms_since(t0);
    // Size and rate are taken from what is installed after the wait, in decimal MB.
    double mb = static_cast<double>(store.installed_size(spec->name)) / 1e6;
    std::printf("model install: %s, %.1f MB in %.0f ms (%.0f MB/s), %d progress events\n", status.c_str(), mb, copy_ms,
                mb / (copy_ms / 1000.0), events);
  }

  fs::remove_all(tmp);
  return 0;
}
