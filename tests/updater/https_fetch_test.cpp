// The real fetcher against a loopback HTTPS server whose certificate comes from a CA the test makes.
#include <httplib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/https_fetch.h"
#include "platform/linux/platform.h"
#include "support/helper_process.h"

namespace quillmar::https {
namespace {
namespace fs = std::filesystem;

// Makes a CA and a server certificate signed by it in a fresh temporary folder with one shell
// script; ok is true only when every openssl step exited with 0, since the steps are chained with
// &&.
struct TestCa {
  fs::path dir;
  TestCa() {
    std::string pattern = (fs::temp_directory_path() / "qm-ca-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the pattern in place, hence the writable buffer.
    dir = ::mkdtemp(pattern.data());
    std::string d = dir.string();
    std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=qm-test-ca "
        "-addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    ok = test_support::run_helper({"sh", "-c", script}) == 0;
  }
  ~TestCa() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
  bool ok = false;
};

// Each test gets its own CA, built when the fixture is constructed, before SetUp runs.
class HttpsFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca.ok) << "openssl could not make the test certificates";
    server = std::make_unique<httplib::SSLServer>((ca.dir / "server.pem").c_str(), (ca.dir / "server.key").c_str());
    server->Get("/pkg", [](const httplib::Request&, httplib::Response& res) {
      // 300000 bytes: above the 1000-byte limit of one request, below the 1 << 20 (1048576) of the
      // others.
      res.set_content(std::string(300000, 'q'), "application/gzip");
    });
    server->Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      // A redirect to plain http, on port 1, that the fetcher must refuse to follow.
      res.set_redirect("http://127.0.0.1:1/pkg");
    });
    // Any free port on loopback; url() builds addresses with it.
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    // stop makes listen_after_bind return, without which the join below would wait forever.
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
  std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port) + path; }

  TestCa ca;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
};

TEST_F(HttpsFetch, ReportsLengthAndChunksWithTheTestCa) {
  auto fetcher = make_https_fetcher((ca.dir / "ca.pem").string());
  std::optional<std::uint64_t> announced;
  std::size_t received = 0;
  int starts = 0;
  // The first callback is told the announced length once per answer, the second the size of each
  // chunk as it arrives.
  FetchCallbacks cb{[&](std::optional<std::uint64_t> n) {
                      announced = n;
                      ++starts;
                    },
                    [&](std::size_t n) { received += n; }};
  auto got = fetcher->get(url("/pkg"), 1 << 20, cb);
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.size(), 300000u);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(announced, 300000u);
  EXPECT_EQ(received, 300000u);

  auto missing = fetcher->get(url("/nothing"), 1 << 20, cb);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // Still 1: the 404 answer is returned, but the start callback was not called for it.
  EXPECT_EQ(starts, 1);  // no progress for an error answer

  // The 300000-byte body is over the 1000-byte limit, so the call fails with a message saying so.
  auto small = fetcher->get(url("/pkg"), 1000, {});
  ASSERT_FALSE(small);
  EXPECT_NE(small.message().find("larger than"), std::string::npos);
}

TEST_F(HttpsFetch, RefusesUnknownCertificatesAndPlainHttp) {
  // Without the test CA the server's certificate is not trusted.
  auto system_ca = make_https_fetcher("");
  auto r = system_ca->get(url("/pkg"), 1 << 20, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.message().find("certificate"), std::string::npos) << r.message();

  auto fetcher = make_https_fetcher((ca.dir / "ca.pem").string());
  // A plain http address is refused by its scheme, with a message that says only HTTPS is allowed.
  auto plain = fetcher->get("http://127.0.0.1:" + std::to_string(port) + "/pkg", 1 << 20, {});
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.message().find("only HTTPS"), std::string::npos) << plain.message();
  auto redirected = fetcher->get(url("/moved"), 1 << 20, {});
  // Only the failure is checked here, not the message.
  ASSERT_FALSE(redirected);
}

}  // namespace
}  // namespace quillmar::https
