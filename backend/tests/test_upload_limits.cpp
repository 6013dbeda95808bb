// Uploads that cost far more than their size: audio that claims a rate of a few hertz (converting it to a model's
// rate multiplies it thousands of times) or hours of length, and archives whose entries inflate to hundreds of
// megabytes. Each is refused from what it declares, before the work and without the memory.
#include <cstring>
#include <fstream>

#include "archive.h"
#include "core_fixture.h"
#include "process_memory.h"
#include "server.h"
#include "wav_bytes.h"

namespace qmtest {
namespace {

// A 16-bit mono PCM WAV whose header says `rate` and which carries `data_bytes` of a quiet ramp.
std::string wav_with_rate(uint32_t rate, uint32_t data_bytes) {
  std::string out = wav_header(rate, data_bytes, 36 + data_bytes);
  for (uint32_t i = 0; i < data_bytes / 2; ++i) put_le(out, (i * 37) & 0x0FFF, 2);
  return out;
}

// Rewrites the uncompressed size of every entry, in the local headers and the central directory alike.
std::string with_declared_size(std::string zip, uint32_t size) {
  for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4)) {
    std::string le;
    put_le(le, size, 4);
    zip.replace(at + 22, 4, le);
  }
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    std::string le;
    put_le(le, size, 4);
    zip.replace(at + 24, 4, le);
  }
  return zip;
}

class UploadLimits : public CoreApiTest {
 protected:
  // Sends the upload and checks it is refused with 400 and a text naming `expected`, with the server's resident
  // memory where it was (give or take `slack_kib`: a large upload is itself held while it is parsed).
  void expect_refused(const std::string& name, const std::string& path, const httplib::MultipartFormDataItems& form,
                      const std::string& expected, long slack_kib = 8 * 1024) {
    SCOPED_TRACE(name);
    long before = rss_kib(server().pid());
    auto r = post_form(path, form);
    long after = rss_kib(server().pid());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.json_body().value("detail", "").find(expected), std::string::npos) << r.body;
    EXPECT_LT(after - before, slack_kib) << "RSS grew from " << before << " to " << after << " KiB";
  }
};

TEST_F(UploadLimits, AudioWithATinyRateIsRefusedEverywhereItCanEnter) {
  std::string pid = create_profile()["id"];
  const std::string one_hz = wav_with_rate(1, 4000);  // 2000 "seconds" at 1 Hz
  const std::string rate_text = "Unsupported sample rate: 1 Hz; audio needs at least 8000 Hz";
  httplib::MultipartFormDataItems file{{"file", one_hz, "tiny.wav", "audio/wav"}};
  expect_refused("transcribe", "/transcribe", file, rate_text);
  expect_refused("capture", "/captures", file, rate_text);
  expect_refused("generation import", "/generate/import", file, rate_text);
  expect_refused("sample", "/profiles/" + pid + "/samples",
                 {{"file", one_hz, "tiny.wav", "audio/wav"}, {"reference_text", "x", "", ""}}, rate_text);

  json manifest = {{"format", "quillmar-profile"},
                   {"version", 1},
                   {"profile", {{"name", "Tiny"}, {"language", "en"}}},
                   {"samples", json::array({{{"file", "samples/a.wav"}, {"reference_text", "x"}}})},
                   {"avatar", nullptr}};
  expect_refused("profile archive", "/profiles/import",
                 {{"file", qm::write_zip({{"profile.json", manifest.dump()}, {"samples/a.wav", one_hz}}), "x.zip",
                   "application/zip"}},
                 rate_text);

  // 7999 Hz is still refused, 8000 Hz taken.
  expect_refused("just below", "/generate/import", {{"file", wav_with_rate(7999, 16000), "low.wav", "audio/wav"}},
                 "7999 Hz");
  EXPECT_EQ(post_form("/generate/import", {{"file", wav_with_rate(8000, 16000), "ok.wav", "audio/wav"}}).status, 200);

  EXPECT_EQ(get("/profiles/" + pid + "/samples").json_body(), json::array());
  EXPECT_EQ(get("/captures").json_body()["total"], 0);
  EXPECT_EQ(get("/profiles").json_body().size(), 1u);
}

TEST_F(UploadLimits, AudioClaimingAnAbsurdRateIsRefusedFromItsHeader) {
  std::string pid = create_profile()["id"];
  // 64 KiB that claim 2^31-1 Hz: a blink of "audio" that the resampler would chew on for a long time.
  const std::string absurd = wav_with_rate(2147483647u, 64 * 1024);
  const std::string rate_text = "Unsupported sample rate: 2147483647 Hz; audio may have at most 384000 Hz";
  httplib::MultipartFormDataItems file{{"file", absurd, "fast.wav", "audio/wav"}};
  expect_refused("transcribe", "/transcribe", file, rate_text);
  expect_refused("capture", "/captures", file, rate_text);
  expect_refused("generation import", "/generate/import", file, rate_text);
  expect_refused("sample", "/profiles/" + pid + "/samples",
                 {{"file", absurd, "fast.wav", "audio/wav"}, {"reference_text", "x", "", ""}}, rate_text);

  // Through the MCP tool, from a file on this machine.
  TempDir scratch;
  std::ofstream(scratch.path() / "fast.wav", std::ios::binary) << absurd;
  json call = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "tools/call"},
               {"params", {{"name", "quillmar.transcribe"}, {"arguments", {{"path", (scratch.path() / "fast.wav").string()}}}}}};
  auto r = post("/mcp", call);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["result"]["isError"], true) << r.body;
  EXPECT_NE(r.json_body()["result"]["content"][0]["text"].get<std::string>().find(rate_text), std::string::npos) << r.body;

  // 384 kHz is still audio; one hertz more is not.
  expect_refused("just above", "/generate/import", {{"file", wav_with_rate(384001, 16000), "high.wav", "audio/wav"}},
                 "384001 Hz");
  EXPECT_EQ(post_form("/generate/import", {{"file", wav_with_rate(384000, 16000), "ok.wav", "audio/wav"}}).status, 200);
  EXPECT_EQ(get("/captures").json_body()["total"], 0);
  EXPECT_EQ(get("/profiles/" + pid + "/samples").json_body(), json::array());
}

TEST_F(UploadLimits, OverLongAudioIsRefusedFromItsHeader) {
  std::string pid = create_profile()["id"];
  // 11 minutes at 8 kHz: refused from the header's length before a sample is decoded.
  std::string long_claim = wav_with_rate(8000, 4000);
  std::string declared;
  put_le(declared, 8000u * 2 * 660, 4);
  long_claim.replace(40, 4, declared);
  expect_refused("sample of 11 minutes", "/profiles/" + pid + "/samples",
                 {{"file", long_claim + std::string(8000u * 2 * 660 - 4000, '\0'), "long.wav", "audio/wav"},
                  {"reference_text", "x", "", ""}},
                 "Audio is too long: 660 s; at most 600 s is accepted here", 64 * 1024);
  // The same length is fine where longer audio belongs.
  EXPECT_EQ(post_form("/generate/import",
                      {{"file", long_claim + std::string(8000u * 2 * 660 - 4000, '\0'), "long.wav", "audio/wav"}})
                .status,
            200);
}

TEST_F(UploadLimits, ArchivesAreRefusedBeforeTheyInflate) {
  json manifest = {{"format", "quillmar-profile"},
                   {"version", 1},
                   {"profile", {{"name", "Bomb"}, {"language", "en"}}},
                   {"samples", json::array({{{"file", "samples/a.wav"}, {"reference_text", "x"}}})},
                   {"avatar", nullptr}};
  std::string zeros(32u << 20, '\0');
  std::string bomb = qm::write_zip({{"profile.json", manifest.dump()}, {"samples/a.wav", zeros}});
  zeros.clear();
  zeros.shrink_to_fit();
  ASSERT_LT(bomb.size(), 200u * 1024);  // 32 MiB of zeros deflate to a few tens of KiB

  std::string declares_900_mib = with_declared_size(qm::write_zip({{"samples/a.wav", "tiny"}}), 900u << 20);
  ASSERT_LT(declares_900_mib.size(), 1024u);
  // Declares a size the ratio allows but inflates to far more: caught as the bytes arrive.
  std::string understated = with_declared_size(bomb, 64 * 1024);

  for (const auto& [name, bytes, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"declared 900 MiB", declares_900_mib, "unpacks to more than this import accepts"},
           {"deflate bomb", bomb, "unpacks to more than this import accepts"},
           {"understated size", understated, "Invalid archive"},
       }) {
    expect_refused(name + " as a profile", "/profiles/import", {{"file", bytes, "x.quillmar.zip", "application/zip"}},
                   text);
    expect_refused(name + " as a generation", "/history/import", {{"file", bytes, "x.quillmar.zip", "application/zip"}},
                   text);
  }
  EXPECT_EQ(get("/profiles").json_body(), json::array());
  EXPECT_TRUE(fs::is_empty(data_dir() / "profiles"));
}

TEST(ZipLimitsUnit, SizesAndRatiosAreCheckedPerEntryAndInTotal) {
  std::string text(600 * 1024, 'a');  // compresses very well but stays under the size where ratios count
  std::string noise;
  for (uint32_t x = 1; noise.size() < 300 * 1024;) {
    x = x * 1664525u + 1013904223u;
    noise += static_cast<char>(x >> 24);
  }
  auto zip = qm::write_zip({{"manifest.json", text}, {"a.bin", noise}, {"b.bin", noise}});
  EXPECT_EQ(qm::read_zip(zip).size(), 3u);

  qm::ZipLimits small;
  small.max_entry = 400 * 1024;
  EXPECT_THROW(qm::read_zip(zip, small), qm::HttpError);  // the text entry alone
  small.max_entry = 1 << 20;
  small.max_total = 1000 * 1024;
  EXPECT_THROW(qm::read_zip(zip, small), qm::HttpError);  // 1.2 MiB together
  small.max_total = 2 << 20;
  EXPECT_EQ(qm::read_zip(zip, small).size(), 3u);
  small.ratio_exempt_below = 512 * 1024;
  EXPECT_THROW(qm::read_zip(zip, small), qm::HttpError);  // the text entry's ratio now counts
}

}  // namespace
}  // namespace qmtest
