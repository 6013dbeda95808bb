/*
 * Measures a speaker's median pitch and pace from recorded samples. Every public function runs the
 * same chain: prepare (mono, at most the first minute, resampled to 8 kHz), then analyse_frames (a
 * 40 ms window every 10 ms, giving a level for each frame and a YIN pitch for frames loud enough).
 * Pitch is the median of the voiced frames; speaking time spans the first to the last audible
 * frame, less long pauses. Pace divides the syllables counted in the reference text by that time.
 * Each result is withheld when too few voiced frames, too little speech or too short a text would
 * make it unreliable.
 */
#include "voice_traits.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "ascii_text.h"

namespace qm::voice {

namespace {

// Pitch and loudness are read at 8 kHz: plenty for 60–500 Hz and a quarter of the work at 16 kHz.
constexpr int kRate = 8000;
constexpr int kHop = 80;          // 10 ms
constexpr int kWindow = 320;      // 40 ms: two periods of the lowest pitch looked for
// Lags in samples: 8000/500 = 16 for the highest pitch and 8000/60 = 133 (truncated) for the
// lowest, so detected pitches fall roughly within 60–500 Hz.
constexpr int kTauMin = kRate / 500;
constexpr int kTauMax = kRate / 60;
// Bound on the cumulative-mean-normalised difference; a lower value accepts only clearer periods.
constexpr double kYinThreshold = 0.15;
// Long recordings say nothing more about a voice than their first minute does.
constexpr double kMaxSeconds = 60.0;

// One analysis frame: the mean power in dB, which starts at -120 until measured.
struct Frame {
  double db = -120.0;
  double f0 = 0.0;  // 0 when unvoiced
};

// Empty audio or a non-positive rate gives no samples, and hence no frames. The cut is made at the
// input rate before resampling, so 48 kHz audio keeps 2,880,000 samples.
std::vector<float> prepare(const AudioBuffer& audio) {
  if (audio.empty() || audio.sample_rate <= 0) return {};
  AudioBuffer mono = to_mono(audio);
  size_t keep = static_cast<size_t>(kMaxSeconds * mono.sample_rate);
  if (mono.samples.size() > keep) mono.samples.resize(keep);
  return resample(mono, kRate).samples;
}

// Nearest-rank percentile at the lower index, without interpolation: p = 0.95 over 101 values
// picks sorted index 95. The vector is taken by value, so the caller's order survives nth_element.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  size_t k = static_cast<size_t>(std::clamp(p, 0.0, 1.0) * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// YIN on one frame: the period whose cumulative-mean-normalised difference first dips under the threshold.
double yin_f0(const std::vector<float>& x, size_t start) {
  // Squared differences for lags 1 to kTauMax+1. The extra lag lets the parabola below read a
  // right neighbour when the dip is at kTauMax. Reads reach start+kWindow+kTauMax, which
  // analyse_frames keeps in bounds.
  std::vector<double> d(kTauMax + 2, 0.0);
  for (int tau = 1; tau <= kTauMax + 1; ++tau) {
    double sum = 0;
    for (int j = 0; j < kWindow; ++j) {
      double diff = x[start + static_cast<size_t>(j)] - x[start + static_cast<size_t>(j + tau)];
      sum += diff * diff;
    }
    d[static_cast<size_t>(tau)] = sum;
  }
  std::vector<double> cm(kTauMax + 2, 1.0);
  double running = 0;
  for (int tau = 1; tau <= kTauMax + 1; ++tau) {
    running += d[static_cast<size_t>(tau)];
    // A silent frame (running sum 0) gets 1, which never passes the threshold, so it stays
    // unvoiced.
    cm[static_cast<size_t>(tau)] = running > 0 ? d[static_cast<size_t>(tau)] * tau / running : 1.0;
  }
  for (int tau = kTauMin; tau <= kTauMax; ++tau) {
    if (cm[static_cast<size_t>(tau)] >= kYinThreshold) continue;
    while (tau + 1 <= kTauMax && cm[static_cast<size_t>(tau + 1)] < cm[static_cast<size_t>(tau)]) ++tau;
    double a = cm[static_cast<size_t>(tau - 1)], b = cm[static_cast<size_t>(tau)], c = cm[static_cast<size_t>(tau + 1)];
    double denom = a - 2 * b + c;
    // Parabolic refinement through the three neighbours, clamped to half a sample. A dip at lag 80
    // with no shift gives 8000/80 = 100 Hz.
    double shift = std::abs(denom) > 1e-12 ? std::clamp(0.5 * (a - c) / denom, -0.5, 0.5) : 0.0;
    return static_cast<double>(kRate) / (tau + shift);
  }
  // No lag dipped under the threshold: the frame is unvoiced.
  return 0.0;
}

std::vector<Frame> analyse_frames(const std::vector<float>& x) {
  std::vector<Frame> frames;
  // A frame needs 320 + 133 + 2 = 455 samples (about 57 ms); shorter input yields no frames at
  // all.
  if (x.size() < static_cast<size_t>(kWindow + kTauMax + 2)) return frames;
  size_t last = x.size() - static_cast<size_t>(kWindow + kTauMax + 2);
  for (size_t start = 0; start <= last; start += kHop) {
    double e = 0;
    for (int j = 0; j < kWindow; ++j) e += static_cast<double>(x[start + static_cast<size_t>(j)]) * x[start + static_cast<size_t>(j)];
    Frame f;
    // The 1e-12 keeps silence at -120 dB instead of minus infinity.
    f.db = 10.0 * std::log10(e / kWindow + 1e-12);
    frames.push_back(f);
  }
  std::vector<double> levels;
  for (auto& f : frames) levels.push_back(f.db);
  double loud = percentile(levels, 0.95);
  // Quiet frames are left unvoiced: background noise has no pitch worth matching.
  for (size_t i = 0; i < frames.size(); ++i) {
    // No pitch for frames more than 25 dB under the 95th-percentile level or under -60 dB; with a
    // loud level of -20 dB, frames under -45 dB are skipped.
    if (frames[i].db < loud - 25.0 || frames[i].db < -60.0) continue;
    frames[i].f0 = yin_f0(x, i * kHop);
  }
  return frames;
}

double audible_floor(const std::vector<Frame>& frames) {
  std::vector<double> levels;
  for (auto& f : frames) levels.push_back(f.db);
  // Audible means within 30 dB of the 95th-percentile level, and the floor never drops below -70
  // dB.
  return std::max(percentile(levels, 0.95) - 30.0, -70.0);
}

double frames_speaking_time(const std::vector<Frame>& frames) {
  if (frames.empty()) return 0.0;
  double floor = audible_floor(frames);
  long first = -1, last = -1;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].db >= floor) {
      if (first < 0) first = static_cast<long>(i);
      last = static_cast<long>(i);
    }
  if (first < 0) return 0.0;
  // The first and last frames are audible, so every quiet run counted lies inside the span. Only
  // runs of 25 frames (0.25 s) or more are subtracted; the extra step at last+1 only closes the
  // loop.
  long speaking = last - first + 1, quiet_run = 0;
  for (long i = first; i <= last + 1; ++i) {
    if (i <= last && frames[static_cast<size_t>(i)].db < floor) {
      ++quiet_run;
      continue;
    }
    if (quiet_run >= 25) speaking -= quiet_run;
    quiet_run = 0;
  }
  // Each frame is 80/8000 = 10 ms, so 150 frames give 1.5 s.
  return static_cast<double>(speaking) * kHop / kRate;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
  double m = v[mid];
  // For an even count, nth_element leaves the lower half before mid, and its maximum is the lower
  // middle value. {1,2,3,4} gives (3+2)/2 = 2.5.
  if (v.size() % 2 == 0) m = (m + *std::max_element(v.begin(), v.begin() + static_cast<long>(mid))) / 2;
  return m;
}

std::vector<double> voiced_f0s(const std::vector<Frame>& frames) {
  std::vector<double> out;
  for (auto& f : frames)
    if (f.f0 > 0) out.push_back(f.f0);
  return out;
}

// Fewer voiced frames than this (a quarter second) make no reliable median.
constexpr size_t kMinVoicedFrames = 25;
constexpr int kMinTextSyllables = 5;

}  // namespace

std::optional<double> median_f0(const AudioBuffer& audio) {
  auto f0s = voiced_f0s(analyse_frames(prepare(audio)));
  if (f0s.size() < kMinVoicedFrames) return std::nullopt;
  return median(f0s);
}

double speaking_time(const AudioBuffer& audio) { return frames_speaking_time(analyse_frames(prepare(audio))); }

// Words are runs of ASCII letters and apostrophes that begin with a letter. A syllable is a run of
// vowels including y: "voice" has two groups, less its silent final e, which gives 1.
int count_text_syllables(const std::string& text) {
  int total = 0;
  size_t i = 0;
  auto is_letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  while (i < text.size()) {
    while (i < text.size() && !is_letter(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && (is_letter(text[i]) || text[i] == '\'')) ++i;
    const std::string word = lower(std::string_view(text).substr(start, i - start));
    // The word can only be empty once the end of the text is reached, so this continue ends the
    // loop.
    if (word.empty()) continue;
    auto vowel = [](char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y'; };
    int groups = 0;
    for (size_t k = 0; k < word.size(); ++k)
      if (vowel(word[k]) && (k == 0 || !vowel(word[k - 1]))) ++groups;
    // A final silent e ("make", "voice") is no syllable of its own; "-le" ("table") is.
    if (groups > 1 && word.size() > 2 && word.back() == 'e' && word[word.size() - 2] != 'l' &&
        !vowel(word[word.size() - 2]))
      --groups;
    // A word with no vowel group, such as "hmm", still counts as one syllable.
    total += std::max(groups, 1);
  }
  return total;
}

std::optional<double> syllable_rate(const AudioBuffer& audio, const std::string& reference_text) {
  auto frames = analyse_frames(prepare(audio));
  double seconds = frames_speaking_time(frames);
  if (seconds < 0.5) return std::nullopt;
  int syllables = count_text_syllables(reference_text);
  if (syllables < kMinTextSyllables) return std::nullopt;
  return syllables / seconds;
}

// Every sample adds its voiced pitches to the pool. Only samples with 0.5 s of speech and five
// text syllables add to the pace, and each sample's frames are analysed once for both.
Traits analyse(const std::vector<Sample>& samples) {
  Traits t;
  std::vector<double> f0s;
  double seconds = 0;
  int syllables = 0;
  for (const auto& s : samples) {
    auto frames = analyse_frames(prepare(s.audio));
    auto v = voiced_f0s(frames);
    f0s.insert(f0s.end(), v.begin(), v.end());
    double secs = frames_speaking_time(frames);
    if (secs < 0.5) continue;
    int n = count_text_syllables(s.reference_text);
    if (n < kMinTextSyllables) continue;
    seconds += secs;
    syllables += n;
  }
  if (f0s.size() >= kMinVoicedFrames) t.f0_hz = median(f0s);
  // Samples of 2 s with 10 syllables and 3 s with 15 syllables give 25/5 = 5 syllables per second.
  if (seconds >= 0.5 && syllables >= kMinTextSyllables) t.syllables_per_sec = syllables / seconds;
  return t;
}

}  // namespace qm::voice
