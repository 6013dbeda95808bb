// Prints figures for the dictation path: recogniser load time and real-time factor on espeak-ng speech,
// refinement throughput, and the model installer's copy rate. Figures only; nothing here passes or fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "audio_io.h"
#include "model_store.h"
#include "speech_recognizer.h"
#include "text_refine.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int main() {
  fs::path tmp = fs::temp_directory_path() / ("qm-speech-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(tmp);

  // Recognition.
  fs::path wav = tmp / "speech.wav";
  std::string cmd = "espeak-ng -v en-us -w '" + wav.string() +
                    "' 'please send the report to my manager tomorrow and we are going to the park' 2>/dev/null";
  if (std::system(cmd.c_str()) == 0) {
    qm::AudioBuffer audio = qm::to_mono(qm::decode_audio_file(wav));
    auto t0 = Clock::now();
    qm::AudioBuffer input = qm::resample(audio, qm::kRecognizerSampleRate);
    double resample_ms = ms_since(t0);
    qm::SpeechRecognizer rec;
    t0 = Clock::now();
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
  for (int i = 0; i < 200; ++i) long_text += sentence;
  auto t0 = Clock::now();
  const int reps = 20;
  size_t out_len = 0;
  for (int i = 0; i < reps; ++i) out_len += qm::refine_transcript(long_text, {}).size();
  double refine_ms = ms_since(t0) / reps;
  std::printf("refinement: %zu characters in %.2f ms (%.1f MB/s), output %zu characters\n", long_text.size(),
              refine_ms, long_text.size() / 1e3 / refine_ms, out_len / reps);

  // Model installation (a copy of the machine's speech model data).
  {
    qm::ModelStore store(tmp / "models");
    const qm::ModelSpec* spec = qm::find_model("whisper-base");
    t0 = Clock::now();
    store.start_download(*spec);
    std::uint64_t seq = 0;
    int events = 0;
    std::string status;
    while (ms_since(t0) < 60000) {
      auto ev = store.progress(spec->name).wait_newer(seq, std::chrono::milliseconds(200));
      if (!ev) continue;
      seq = ev->second;
      ++events;
      status = ev->first.status;
      if (ev->first.terminal()) break;
    }
    double copy_ms = ms_since(t0);
    double mb = static_cast<double>(store.installed_size(spec->name)) / 1e6;
    std::printf("model install: %s, %.1f MB in %.0f ms (%.0f MB/s), %d progress events\n", status.c_str(), mb, copy_ms,
                mb / (copy_ms / 1000.0), events);
  }

  fs::remove_all(tmp);
  return 0;
}
