// Random JSON against every argument decoder: no value may crash a decoder or throw, success must match the
// value's shape, and every refusal must be one of the decoder's two message forms.
#include <gtest/gtest.h>

#include <random>

#include "app/args.h"
#include "app/commands.h"

namespace quillmar::app {
namespace {

using nlohmann::json;

json random_value(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth > 2 ? 7 : 9)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<std::int64_t>(rng()) >> (rng() % 64);
    case 3: return rng() >> (rng() % 64);  // unsigned, up to 2^64-1
    case 4: return std::uniform_real_distribution<double>(-1e20, 1e20)(rng);
    case 5: {
      std::string s;
      for (size_t i = rng() % 8; i > 0; --i) s.push_back(static_cast<char>(rng() % 128));
      return s;
    }
    case 6: return static_cast<std::int64_t>(rng() % 300) - 20;  // around the byte range
    case 7: {
      json a = json::array();
      for (size_t i = rng() % 5; i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      for (size_t i = rng() % 4; i > 0; --i) o["k" + std::to_string(i)] = random_value(rng, depth + 1);
      return o;
    }
  }
}

bool is_decoder_message(const std::string& m) {
  return m.rfind("invalid type: ", 0) == 0 || m.rfind("invalid value: ", 0) == 0;
}

template <class T>
void check(const json& v, bool expect_ok) {
  Result<T> r = ArgDecoder<T>::decode(v);
  EXPECT_EQ(r.ok(), expect_ok) << v;
  if (!r.ok()) {
    EXPECT_TRUE(is_decoder_message(r.message())) << r.message();
  }
}

bool is_uint_in(const json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
  return false;
}

TEST(ArgsFuzzTest, RandomValuesAgainstEveryDecoder) {
  std::mt19937_64 rng(20261213);
  for (int i = 0; i < 20000; ++i) {
    json v = random_value(rng, 0);
    bool all_bytes = v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return is_uint_in(e, 255); });
    bool all_strings = v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
    check<bool>(v, v.is_boolean());
    check<std::string>(v, v.is_string());
    check<std::uint8_t>(v, is_uint_in(v, 255));
    check<std::uint32_t>(v, is_uint_in(v, 4294967295ull));
    check<std::uint64_t>(v, is_uint_in(v, ~0ull));
    check<std::optional<bool>>(v, v.is_null() || v.is_boolean());
    check<std::optional<std::string>>(v, v.is_null() || v.is_string());
    check<std::vector<std::uint8_t>>(v, all_bytes);
    check<std::vector<std::string>>(v, all_strings);
    // Through the command context, with the framework's wrapping.
    CommandContext ctx(nullptr, "cmd", json{{"key", v}}, false);
    auto r = ctx.arg<std::vector<std::uint8_t>>("key");
    if (!r.ok()) {
      EXPECT_EQ(r.message().rfind("invalid args `key` for command `cmd`: invalid ", 0), 0u) << r.message();
    }
  }
}

}  // namespace
}  // namespace quillmar::app
