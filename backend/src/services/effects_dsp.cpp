/*
 * Runs effect steps on interleaved float audio. apply_effect_step splits the samples into one
 * vector per channel, hands them to the processor named by the step's type, which works in place,
 * and interleaves the result back. Every processor builds fresh, zeroed state on each call, so a
 * step sees the whole buffer at once and nothing carries over between calls. apply_effect_chain
 * runs the enabled steps in order and checks the stop callback before each one. It clamps the
 * samples to kEffectHeadroom, and sets non-finite ones to zero, before the first step and after
 * every step.
 */
#include "effects_dsp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace qm {

namespace {

using Channels = std::vector<std::vector<float>>;

// The frame count rounds down, so a trailing partial frame is dropped. The caller guarantees
// channels > 0.
Channels deinterleave(const std::vector<float>& in, int channels) {
  const size_t frames = in.size() / static_cast<size_t>(channels);
  Channels out(static_cast<size_t>(channels), std::vector<float>(frames));
  const size_t count = out.size();
  for (size_t f = 0; f < frames; ++f)
    for (size_t c = 0; c < count; ++c) out[c][f] = in[f * count + c];
  return out;
}

// `out` is resized to whole frames, so a partial frame dropped by deinterleave does not come back.
void interleave(const Channels& in, std::vector<float>& out) {
  const size_t channels = in.size();
  const size_t frames = channels ? in[0].size() : 0;
  out.assign(frames * channels, 0.0f);
  for (size_t f = 0; f < frames; ++f)
    for (size_t c = 0; c < channels; ++c) out[f * channels + c] = in[c][f];
}

// For example, +6 dB gives about 1.995 and -40 dB gives 0.01.
double db_to_gain(double db) { return std::pow(10.0, db / 20.0); }

void gain(Channels& ch, const EffectStep& s) {
  const float g = static_cast<float>(db_to_gain(s.param("gain_db")));
  for (auto& c : ch)
    for (auto& x : c) x *= g;
}

// Second-order Butterworth sections after the well-known audio-EQ cookbook formulas.
struct Biquad {
  // The defaults pass samples through unchanged.
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  // Direct Form I. The history starts at zero on every call, so each channel is filtered from rest
  // and on its own.
  void run(std::vector<float>& x) const {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (auto& v : x) {
      const double in = v;
      const double y = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = in;
      y2 = y1;
      y1 = y;
      v = static_cast<float>(y);
    }
  }
};

Biquad make_filter(bool highpass, double cutoff, int rate) {
  // Above the Nyquist frequency the formulas fold over; keep the cutoff just under it.
  cutoff = std::clamp(cutoff, 1.0, 0.49 * rate);
  const double w0 = 2.0 * std::numbers::pi * cutoff / rate;
  const double cosw = std::cos(w0);
  // This is sin(w0)/(2Q) with Q = √2/2, which gives the Butterworth response. At 44100 Hz a cutoff
  // of 20000 stays as it is, while 22000 would be clamped to 21609.
  const double alpha = std::sin(w0) / (2.0 * std::numbers::sqrt2 / 2.0);
  const double a0 = 1.0 + alpha;
  Biquad q;
  if (highpass) {
    q.b0 = (1.0 + cosw) / 2.0 / a0;
    q.b1 = -(1.0 + cosw) / a0;
  } else {
    q.b0 = (1.0 - cosw) / 2.0 / a0;
    q.b1 = (1.0 - cosw) / a0;
  }
  // For both the low-pass and the high-pass, b2 equals b0.
  q.b2 = q.b0;
  q.a1 = -2.0 * cosw / a0;
  q.a2 = (1.0 - alpha) / a0;
  return q;
}

void filter(Channels& ch, const EffectStep& s, int rate, bool highpass) {
  const Biquad q = make_filter(highpass, s.param("cutoff_frequency_hz"), rate);
  for (auto& c : ch) q.run(c);
}

// The delay is rounded to whole samples and is at least 1; 0.3 s at 48000 Hz is 14400 samples. The
// line stores the input plus the fed-back echo, so with feedback below 1 each repeat is quieter.
// The output blends the dry input with the sample from d samples before.
void delay(Channels& ch, const EffectStep& s, int rate) {
  const size_t d = std::max<size_t>(1, static_cast<size_t>(std::lround(s.param("delay_seconds") * rate)));
  const float fb = static_cast<float>(s.param("feedback"));
  const float mix = static_cast<float>(s.param("mix"));
  for (auto& c : ch) {
    std::vector<float> line(d, 0.0f);
    size_t pos = 0;
    for (auto& x : c) {
      const float delayed = line[pos];
      line[pos] = x + delayed * fb;
      pos = (pos + 1) % d;
      x = x * (1.0f - mix) + delayed * mix;
    }
  }
}

void chorus(Channels& ch, const EffectStep& s, int rate) {
  const double rate_hz = s.param("rate_hz");
  const double depth = s.param("depth");
  const float fb = static_cast<float>(s.param("feedback"));
  const float mix = static_cast<float>(s.param("mix"));
  // The centre delay is given in samples; 7 ms at 48000 Hz is 336. The line holds the longest
  // sweep, centre × (1 + depth), plus four samples of margin: 420 + 4 = 424 at depth 0.25.
  const double centre = s.param("centre_delay_ms") * rate / 1000.0;
  const size_t size = static_cast<size_t>(std::ceil(centre * (1.0 + depth))) + 4;
  for (size_t ci = 0; ci < ch.size(); ++ci) {
    auto& c = ch[ci];
    std::vector<float> line(size, 0.0f);
    size_t write = 0;
    // A quarter-turn between channels widens stereo material, as a chorus usually does.
    const double phase0 = static_cast<double>(ci) * std::numbers::pi / 2.0;
    for (size_t n = 0; n < c.size(); ++n) {
      const double lfo = std::sin(2.0 * std::numbers::pi * rate_hz * static_cast<double>(n) / rate + phase0);
      // A delay of at least one sample keeps the interpolation from giving weight to the slot that
      // is written this sample.
      const double dly = std::max(1.0, centre * (1.0 + depth * lfo));
      double read = static_cast<double>(write) - dly;
      while (read < 0) read += static_cast<double>(size);
      const size_t i0 = static_cast<size_t>(read) % size;
      const size_t i1 = (i0 + 1) % size;
      const float frac = static_cast<float>(read - std::floor(read));
      const float delayed = line[i0] * (1.0f - frac) + line[i1] * frac;
      line[write] = c[n] + delayed * fb;
      write = (write + 1) % size;
      // Feedback may be negative (down to -0.95), which flips the sign of each recirculated copy.
      c[n] = c[n] * (1.0f - mix) + delayed * mix;
    }
  }
}

// A feed-forward, hard-knee compressor with no make-up gain. With a threshold of -20 dB, a ratio
// of 4 and the envelope at -8 dB, the level is 12 dB over, and the gain drops 12 × (1 - 1/4) = 9
// dB. A ratio of 1 leaves the signal unchanged.
void compressor(Channels& ch, const EffectStep& s, int rate) {
  if (ch.empty()) return;
  const double threshold = s.param("threshold_db");
  const double ratio = s.param("ratio");
  // The one-pole coefficient is exp(-1 / time in samples). An attack of 1 ms at 48000 Hz spans 48
  // samples, which gives about 0.979. The attack coefficient applies while the peak rises above
  // the envelope, the release coefficient otherwise.
  const double attack = std::exp(-1.0 / (s.param("attack_ms") / 1000.0 * rate));
  const double release = std::exp(-1.0 / (s.param("release_ms") / 1000.0 * rate));
  double env = 0.0;  // peak envelope, linked across channels so the stereo image stays put
  for (size_t n = 0; n < ch[0].size(); ++n) {
    double peak = 0.0;
    for (const auto& c : ch) peak = std::max(peak, static_cast<double>(std::fabs(c[n])));
    const double coef = peak > env ? attack : release;
    env = coef * env + (1.0 - coef) * peak;
    const double env_db = 20.0 * std::log10(std::max(env, 1e-9));
    const double over = env_db - threshold;
    if (over <= 0) continue;
    const float g = static_cast<float>(db_to_gain(-over * (1.0 - 1.0 / ratio)));
    for (auto& c : ch) c[n] *= g;
  }
}

// A Schroeder-Moorer reverberator: eight damped feedback combs in parallel, then four all-passes in series,
// with the right channel's delays spread a little from the left's.
class Reverb {
 public:
  // The tunings are delay lengths at 44.1 kHz and are scaled to `rate`. `spread` is added before
  // scaling, and every length is at least one sample.
  Reverb(int rate, double room_size, double damping, int spread) {
    const double scale = rate / 44100.0;
    static constexpr std::array<int, 8> comb_tuning{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    static constexpr std::array<int, 4> allpass_tuning{556, 441, 341, 225};
    for (size_t i = 0; i < combs_.size(); ++i)
      combs_[i].buffer.assign(static_cast<size_t>(std::max(1L, std::lround((comb_tuning[i] + spread) * scale))), 0.0f);
    for (size_t i = 0; i < allpasses_.size(); ++i)
      allpasses_[i].buffer.assign(static_cast<size_t>(std::max(1L, std::lround((allpass_tuning[i] + spread) * scale))),
                                  0.0f);
    // A room size of 0..1 maps the comb feedback to 0.7..0.98, and a damping of 0..1 maps damp1 to
    // 0..0.4.
    feedback_ = static_cast<float>(room_size * 0.28 + 0.7);
    damp1_ = static_cast<float>(damping * 0.4);
    damp2_ = 1.0f - damp1_;
  }

  float tick(float input) {
    float out = 0.0f;
    for (auto& c : combs_) {
      const float y = c.buffer[c.pos];
      // A one-pole low-pass in each comb's feedback path. A higher damp1 darkens the tail faster.
      c.store = y * damp2_ + c.store * damp1_;
      c.buffer[c.pos] = input + c.store * feedback_;
      c.pos = (c.pos + 1) % c.buffer.size();
      out += y;
    }
    for (auto& a : allpasses_) {
      const float buffered = a.buffer[a.pos];
      // An all-pass with coefficient 0.5: it smears the echoes without changing the overall level
      // across frequencies.
      a.buffer[a.pos] = out + buffered * 0.5f;
      a.pos = (a.pos + 1) % a.buffer.size();
      out = buffered - out;
    }
    return out;
  }

 private:
  struct Comb {
    std::vector<float> buffer;
    size_t pos = 0;
    float store = 0.0f;
  };
  struct Allpass {
    std::vector<float> buffer;
    size_t pos = 0;
  };
  std::array<Comb, 8> combs_;
  std::array<Allpass, 4> allpasses_;
  float feedback_;
  float damp1_;
  float damp2_;
};

void reverb(Channels& ch, const EffectStep& s, int rate) {
  if (ch.empty()) return;
  const double room = s.param("room_size"), damping = s.param("damping"), width = s.param("width");
  // Wet is scaled by 3 and dry by 2, so the defaults of 0.33 and 0.4 become 0.99 and 0.8.
  const float wet = static_cast<float>(s.param("wet_level") * 3.0);
  const float dry = static_cast<float>(s.param("dry_level") * 2.0);
  // Width splits the wet signal between a channel's own reverb and the other channel's. At width
  // 1, wet2 is 0; at width 0, both get half the wet signal, which makes the reverb mono.
  const float wet1 = static_cast<float>(wet * (width / 2.0 + 0.5));
  const float wet2 = static_cast<float>(wet * ((1.0 - width) / 2.0));
  constexpr float input_gain = 0.015f;
  const size_t frames = ch[0].size();
  if (ch.size() == 1) {
    Reverb r(rate, room, damping, 0);
    for (auto& x : ch[0]) x = r.tick(x * input_gain) * wet + x * dry;
    return;
  }
  // Stereo (or more): the first two channels get the wide stereo reverb; any others are treated as mono.
  Reverb left(rate, room, damping, 0), right(rate, room, damping, 23);
  for (size_t n = 0; n < frames; ++n) {
    // Both sides get the same mono sum. The stereo comes from the right reverb's delays, which are
    // 23 samples longer before scaling.
    const float in = (ch[0][n] + ch[1][n]) * input_gain;
    const float l = left.tick(in), r = right.tick(in);
    ch[0][n] = l * wet1 + r * wet2 + ch[0][n] * dry;
    ch[1][n] = r * wet1 + l * wet2 + ch[1][n] * dry;
  }
  for (size_t c = 2; c < ch.size(); ++c) {
    // Each extra channel gets its own reverb, with its delays spread by 11 samples per channel
    // index so that they differ.
    Reverb r(rate, room, damping, static_cast<int>(c) * 11);
    for (auto& x : ch[c]) x = r.tick(x * input_gain) * wet + x * dry;
  }
}

// Pitch shift that keeps the length: two read heads sweep through a short window of the input at the new speed,
// each faded in and out with a squared sine so that their sum stays constant while one of them jumps back.
// The heads read around the current sample rather than behind it, so the shifted voice is not delayed.
void pitch_shift(Channels& ch, const EffectStep& s, int rate) {
  const double semitones = s.param("semitones");
  // A shift of zero leaves the audio untouched.
  if (semitones == 0.0) return;
  const double ratio = std::pow(2.0, semitones / 12.0);
  // The window is 50 ms, and never less than 16 samples.
  const double window = std::max(16.0, 0.05 * rate);
  // The heads read at speed 1 - step × window = ratio. For +12 semitones the ratio is 2, so at
  // 48000 Hz the phase falls by 1/2400 per sample and each head reads two input samples per output
  // sample.
  const double step = (1.0 - ratio) / window;
  for (auto& c : ch) {
    // A copy is needed because the heads read ahead of `n` while `c` is being overwritten.
    const std::vector<float> in = c;
    const auto at = [&](double pos) -> float {
      // Positions before the start read silence. The last sample is returned without
      // interpolation, and anything past it is silent.
      if (pos < 0) return 0.0f;
      const size_t i = static_cast<size_t>(pos);
      if (i + 1 >= in.size()) return i < in.size() ? in[i] : 0.0f;
      const float frac = static_cast<float>(pos - static_cast<double>(i));
      return in[i] * (1.0f - frac) + in[i + 1] * frac;
    };
    double phase = 0.0;
    for (size_t n = 0; n < c.size(); ++n) {
      float out = 0.0f;
      for (int head = 0; head < 2; ++head) {
        // The heads are half a cycle apart, so their weights are sin² and cos² of the same angle
        // and always add up to 1.
        double p = phase + 0.5 * head;
        p -= std::floor(p);
        const double w = std::sin(std::numbers::pi * p);
        // At p = 0.5 a head reads sample n itself, at full weight. The reads range from half a
        // window ahead to half a window behind.
        out += static_cast<float>(w * w) * at(static_cast<double>(n) + window / 2.0 - p * window);
      }
      c[n] = out;
      phase += step;
      phase -= std::floor(phase);
    }
  }
}

}  // namespace

void apply_effect_step(std::vector<float>& interleaved, int sample_rate, int channels, const EffectStep& step) {
  // Empty audio, or a non-positive rate or channel count, leaves the buffer untouched. An unknown
  // type below also returns before re-interleaving, so the buffer keeps its samples.
  if (channels <= 0 || sample_rate <= 0 || interleaved.empty()) return;
  Channels ch = deinterleave(interleaved, channels);
  const std::string& t = step.type;
  if (t == "gain")
    gain(ch, step);
  else if (t == "lowpass")
    filter(ch, step, sample_rate, false);
  else if (t == "highpass")
    filter(ch, step, sample_rate, true);
  else if (t == "delay")
    delay(ch, step, sample_rate);
  else if (t == "chorus")
    chorus(ch, step, sample_rate);
  else if (t == "compressor")
    compressor(ch, step, sample_rate);
  else if (t == "reverb")
    reverb(ch, step, sample_rate);
  else if (t == "pitch_shift")
    pitch_shift(ch, step, sample_rate);
  else
    return;  // chains are validated before they get here
  interleave(ch, interleaved);
}

namespace {

// Non-finite samples become 0 and the rest are clamped, so runaway feedback in one step cannot
// feed NaN or huge values to the next.
void hold_within_headroom(std::vector<float>& samples) {
  for (auto& x : samples) x = std::isfinite(x) ? std::clamp(x, -kEffectHeadroom, kEffectHeadroom) : 0.0f;
}

}  // namespace

// Returns false, without running further steps, when `stop` says so. The check happens only
// between steps, so one long step is never interrupted, and the buffer keeps the output of the
// steps already run. A chain with no enabled step leaves the buffer exactly as given, unclamped,
// and returns true.
bool apply_effect_chain(std::vector<float>& interleaved, int sample_rate, int channels, const EffectChain& chain,
                        const std::function<bool()>& stop) {
  bool sanitized = false;
  for (const auto& step : chain) {
    if (!step.enabled) continue;
    if (stop && stop()) return false;
    // The source too: a take read from a float file may hold values no step should be given.
    if (!sanitized) hold_within_headroom(interleaved);
    apply_effect_step(interleaved, sample_rate, channels, step);
    hold_within_headroom(interleaved);
    sanitized = true;
  }
  return true;
}

}  // namespace qm
