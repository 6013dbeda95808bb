/*
 * Tests version parsing and ordering, the minisign key and signature formats, and the updater's
 * check, download, install, roll_back and finish calls against a fake HTTPS fetcher. Each Flow
 * test starts from a fresh temporary folder with version 0.5.0 installed and a fresh key pair, and
 * it serves releases signed with that key at fixed addresses. The failure cases compare snapshots
 * from before and after, so every refused download or install must leave the install folder and
 * its parent exactly as they were. One test forks a child that gives up root, so that the
 * write-permission check really runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "support.h"
#include "support/helper_process.h"
#include "updater/version.h"

namespace quillmar::updater {
namespace {
using namespace testing;
namespace fs = std::filesystem;

// Owns a unique folder made by mkdtemp and deletes it, with everything inside, when destroyed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qm-updater-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so the pattern needs writable storage rather
    // than a string literal.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Adding owner read, write and search permission to each entry first lets remove_all enter and
    // delete folders whose permissions were narrowed, and the error_code overloads keep failures
    // here from throwing.
    for (auto& e : fs::recursive_directory_iterator(path_, ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(Version, ComparesLikeReleaseNumbers) {
  // The cases show that parts compare as numbers (0.10.0 beats 0.9.9), a leading v is ignored, a
  // pre-release ranks below its release, numeric identifiers compare as numbers (beta.10 beats
  // beta.2), a shorter identifier list ranks lower when its prefix is equal, build metadata after
  // + is ignored, and a numeric identifier ranks below an alphanumeric one.
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"0.5.1", "0.5.0", 1},        {"0.5.0", "0.5.0", 0},       {"0.4.9", "0.5.0", -1},
      {"0.10.0", "0.9.9", 1},       {"v1.0.0", "1.0.0", 0},      {"1.0.0-beta.2", "1.0.0", -1},
      {"1.0.0-beta.10", "1.0.0-beta.2", 1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0+build7", "1.0.0", 0},
      {"1.0.0-1", "1.0.0-alpha", -1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = compare_versions(*a, *b);
    // Only the sign counts: (got > 0) - (got < 0) maps any result to -1, 0 or 1, so a got of 7
    // becomes 1 - 0 = 1.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
  }
  // Refused are two or four parts, a leading zero, a non-numeric part, an empty pre-release, an
  // empty identifier and a bare word.
  for (const char* bad : {"", "1.0", "1.0.0.0", "01.0.0", "1.x.0", "1.0.0-", "1.0.0-a..b", "latest"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(Minisign, KeysAndSignaturesRoundTripInTheFileFormats) {
  auto keys = minisign::generate_key_pair();
  // Formatting each key and parsing it back must give the same key bytes and the same key id.
  auto pub = minisign::parse_public_key(minisign::format_public_key(keys.public_key));
  ASSERT_TRUE(pub) << pub.message();
  EXPECT_EQ(pub->key, keys.public_key.key);
  EXPECT_EQ(pub->key_id, keys.public_key.key_id);
  auto sec = minisign::parse_secret_key(minisign::format_secret_key(keys.secret_key));
  ASSERT_TRUE(sec) << sec.message();
  EXPECT_EQ(sec->key, keys.secret_key.key);

  // verify returns the trusted comment given to sign, and the later tests use this to carry the
  // release version inside the signature.
  auto sig = minisign::sign(*sec, "payload", "version:1.2.3");
  auto ok = minisign::verify(*pub, "payload", sig);
  ASSERT_TRUE(ok) << ok.message();
  EXPECT_EQ(ok->trusted_comment, "version:1.2.3");
  // The context carries the public key file as Base64.
  auto from_context = minisign::parse_public_key_base64(minisign::base64(minisign::format_public_key(*pub)));
  ASSERT_TRUE(from_context);
  EXPECT_EQ(from_context->key, pub->key);
}

TEST(Minisign, SecretKeyWithABadChecksumOrEncryptionIsRefused) {
  auto keys = minisign::generate_key_pair();
  std::string text = minisign::format_secret_key(keys.secret_key);
  // The key's blob is the file's second line: substr starts just after the first newline and
  // leaves out the final newline character.
  auto raw = minisign::unbase64(text.substr(text.find('\n') + 1, text.size() - text.find('\n') - 2)).value();
  auto damaged = raw;
  // Flipping the lowest bit of the last byte must be caught by the key's checksum.
  damaged[damaged.size() - 1] ^= 1;
  EXPECT_FALSE(minisign::parse_secret_key("untrusted comment: x\n" + minisign::base64(damaged) + "\n"));
  auto encrypted = raw;
  // Overwriting bytes 2 and 3 makes the parser refuse the key with a message that mentions
  // encryption.
  encrypted[2] = 'S';
  encrypted[3] = 'c';
  auto r = minisign::parse_secret_key("untrusted comment: x\n" + minisign::base64(encrypted) + "\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.message().find("encrypted"), std::string::npos);
}

// A signature made by the minisign program itself (key made by the project's key tool; only its public half is here).
TEST(Minisign, AcceptsASignatureMadeByMinisign) {
  auto pub = minisign::parse_public_key("untrusted comment: minisign public key\nRWSU//VU231tBjMmXw2O0cHvuYdrJaGm7SxkAdeUaATfKFL1PXbF8lPo\n");
  ASSERT_TRUE(pub) << pub.message();
  auto sig = minisign::unbase64("dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVTVS8vVlUyMzF0Qml2YWFmN2xtbWg4MzA2UkVrQ3IzaHNWT1pKdGk1R296c0ZidUpIMDB2eFVBRVhoVHdTQ0hUSkJHZ3JYK0lvQjlEcE5wSE5paGhPOVhjYUxOUUZ0dlEwPQp0cnVzdGVkIGNvbW1lbnQ6IHZlcnNpb246OS45LjkKcmtObGdORnhhL3hvK1p3QmtBdUZxaG4yRGU4ZCtsTGwralBIOGxEZ0hjUkdTRmtRb005bEJaQWpqT3dQTEFnOVM2b0VvVUZTaXNQSGdFd01hYlI1Qnc9PQo=").value();
  auto ok = minisign::verify(*pub, "other data\n", sig);
  ASSERT_TRUE(ok) << ok.message();
  EXPECT_EQ(ok->trusted_comment, "version:9.9.9");
  // Changing only the final character of the data must make verification fail.
  EXPECT_FALSE(minisign::verify(*pub, "other data!", sig));
}

// Members are built in declaration order, so tmp and the key pair already exist when SetUp runs.
struct Flow : ::testing::Test {
  TempDir tmp;
  minisign::KeyPair keys = minisign::generate_key_pair();
  FakeFetcher fetcher;
  Settings settings;
  fs::path install_dir;
  std::string endpoint = "https://updates.test/latest.json";

  void SetUp() override {
    // The install folder sits one level below root, so tests can list its parent and see whether a
    // sibling such as quillmar.old was left behind.
    install_dir = tmp.path() / "root" / "quillmar";
    make_install(install_dir, "0.5.0");
    settings.endpoint = endpoint;
    settings.key = keys.public_key;
    settings.current_version = "0.5.0";
    settings.install_dir = install_dir;
  }

  // Calling this again replaces both answers, because the endpoint and the default package address
  // never change between releases.
  void serve_manifest(const Release& r) {
    nlohmann::json m = {{"version", r.update.version},
                        {"notes", "Faster start"},
                        {"pub_date", "2026-12-13T10:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", r.update.url}, {"signature", r.update.signature}}}}}};
    fetcher.answers[endpoint] = {200, m.dump()};
    fetcher.answers[r.update.url] = {200, r.package};
  }
};

TEST_F(Flow, CheckFindsANewerReleaseAndAnswersNothingOtherwise) {
  auto r = make_release(tmp.path(), keys.secret_key, "0.5.1");
  serve_manifest(r);
  auto found = check(fetcher, settings);
  ASSERT_TRUE(found) << found.message();
  ASSERT_TRUE(found->update);
  EXPECT_EQ(found->update->version, "0.5.1");
  EXPECT_EQ(found->update->notes, "Faster start");
  // to_json takes the current version as an argument and reports it under currentVersion.
  EXPECT_EQ(found->update->to_json("0.5.0")["currentVersion"], "0.5.0");

  // An equal or older release is a successful check with no update and a note, not an error.
  for (const char* v : {"0.5.0", "0.4.2"}) {
    serve_manifest(make_release(tmp.path(), keys.secret_key, v));
    auto none = check(fetcher, settings);
    ASSERT_TRUE(none) << none.message();
    EXPECT_FALSE(none->update) << v;
    EXPECT_NE(none->note.find("not newer"), std::string::npos);
  }
}

// Only a 404 for the manifest is a successful no-update; a 500, broken JSON, a missing platform
// entry, a bad version string and a lookup failure are each an error whose message contains the
// listed phrase.
TEST_F(Flow, OnlyAMissingManifestCountsAsNoUpdate) {
  fetcher.answers[endpoint] = {404, ""};
  auto none = check(fetcher, settings);
  ASSERT_TRUE(none) << none.message();
  EXPECT_FALSE(none->update);
  EXPECT_NE(none->note.find("404"), std::string::npos);

  struct Case {
    std::optional<https::Fetched> answer;
    const char* says;
  } cases[] = {
      {https::Fetched{500, ""}, "answered 500"},
      {https::Fetched{200, "<html>"}, "not valid JSON"},
      {https::Fetched{200, R"({"version":"0.6.0","platforms":{}})"}, "no package for linux-x86_64"},
      {https::Fetched{200, R"({"version":"soon","platforms":{"linux-x86_64":{"url":"https://x/y"}}})"}, "not a version"},
      {std::nullopt, "Could not resolve host"},
  };
  for (const auto& c : cases) {
    if (c.answer) fetcher.answers[endpoint] = *c.answer;
    else fetcher.answers.erase(endpoint);
    auto r = check(fetcher, settings);
    ASSERT_FALSE(r) << c.says;
    EXPECT_NE(r.message().find(c.says), std::string::npos) << r.message();
  }

  // The endpoint's scheme is checked before anything is fetched, and an http address is refused.
  settings.endpoint = "http://updates.test/latest.json";
  auto plain = check(fetcher, settings);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.message().find("not HTTPS"), std::string::npos);
}

TEST_F(Flow, DownloadReportsProgressAndInstallSwapsTheFolder) {
  auto r = make_release(tmp.path(), keys.secret_key, "0.5.1");
  serve_manifest(r);
  auto found = check(fetcher, settings).value().update.value();
  std::vector<DownloadEvent> events;
  auto pkg = download(fetcher, settings, found, [&](const DownloadEvent& e) { events.push_back(e); });
  ASSERT_TRUE(pkg) << pkg.message();
  // At least three events: Started, one or more Progress events (the fake sends 1000-byte chunks)
  // and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, DownloadEventKind::Started);
  EXPECT_EQ(events.front().content_length, r.package.size());
  EXPECT_EQ(events.back().kind, DownloadEventKind::Finished);
  std::uint64_t sum = 0;
  for (auto& e : events)
    if (e.kind == DownloadEventKind::Progress) sum += e.chunk_length;
  // The Progress chunk lengths must add up to the full package size, the same length that Started
  // announced.
  EXPECT_EQ(sum, r.package.size());
  EXPECT_EQ(events.front().to_json()["data"]["contentLength"], r.package.size());

  auto before = snapshot(install_dir);
  // After install, the previous folder survives unchanged at old_dir, and the parent holds only
  // the new folder and quillmar.old.
  auto done = install(settings, *pkg);
  ASSERT_TRUE(done) << done.message();
  EXPECT_EQ(read_file(install_dir / "share" / "notes.txt"), "notes of 0.5.1");
  // Executable bits must survive unpacking, or the new program could not be started.
  EXPECT_EQ(fs::status(install_dir / "quillmar").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(snapshot(done->old_dir), before);
  EXPECT_EQ(names_in(install_dir.parent_path()), (std::vector<std::string>{"quillmar", "quillmar.old"}));

  // A new program that does not start goes back to the old folder, byte for byte.
  ASSERT_TRUE(roll_back(*done));
  EXPECT_EQ(snapshot(install_dir), before);
  EXPECT_EQ(names_in(install_dir.parent_path()), (std::vector<std::string>{"quillmar"}));

  // One that starts lets the old folder go.
  auto again = install(settings, *pkg);
  ASSERT_TRUE(again) << again.message();
  // finish deletes the kept old folder, so only the new install remains.
  finish(*again);
  EXPECT_EQ(names_in(install_dir.parent_path()), (std::vector<std::string>{"quillmar"}));
  EXPECT_EQ(read_file(install_dir / "quillmar-server"), "server 0.5.1");
}

// Each refusal is a download failure before anything is unpacked: no "Finished", no package, and the install
// folder and its parent exactly as they were.
TEST_F(Flow, RefusedPackagesLeaveTheInstallFolderUnchanged) {
  auto other = minisign::generate_key_pair();
  struct Case {
    const char* name;
    std::function<void(Release&)> spoil;
    const char* says;
  };
  std::vector<Case> cases = {
      {"same version", [&](Release& r) { r = make_release(tmp.path(), keys.secret_key, "0.5.0"); }, "not newer"},
      {"older version", [&](Release& r) { r = make_release(tmp.path(), keys.secret_key, "0.4.0"); }, "not newer"},
      {"http address",
       [&](Release& r) { r = make_release(tmp.path(), keys.secret_key, "0.5.1", "http://updates.test/q.tar.gz"); },
       "not HTTPS"},
      {"missing signature", [](Release& r) { r.update.signature.clear(); }, "has no signature"},
      {"garbage signature", [](Release& r) { r.update.signature = minisign::base64("hello\nworld\n"); },
       "not a minisign signature"},
      {"another key",
       [&](Release& r) {
         // A signature from a different key carries that key's id, so the refusal names another
         // key.
         r.update.signature = minisign::base64(minisign::sign(other.secret_key, r.package, trusted_comment("0.5.1")));
       },
       "signed with another key"},
      {"same id, another key",
       [&](Release& r) {
         auto forged = other.secret_key;
         // Copying the expected key id onto another secret key gets past the id comparison, so the
         // mismatch shows up only when the signature itself is checked.
         forged.key_id = keys.secret_key.key_id;
         r.update.signature = minisign::base64(minisign::sign(forged, r.package, trusted_comment("0.5.1")));
       },
       "does not match the package"},
      {"tampered trusted comment",
       [](Release& r) {
         auto text = minisign::unbase64(r.update.signature).value();
         auto at = text.find("version:0.5.1");
         // 13 is the length of "version:0.5.1", and an equal-length replacement keeps the
         // signature well formed while the signature over the trusted comment no longer matches;
         // the offered version is raised too, so the version check does not fail first.
         text.replace(at, 13, "version:0.5.2");
         r.update.signature = minisign::base64(text);
         r.update.version = "0.5.2";
       },
       "trusted comment has been altered"},
      {"truncated package", [](Release& r) { r.package.resize(r.package.size() / 2); }, "does not match the package"},
      {"altered package", [](Release& r) { r.package[r.package.size() / 2] ^= 0x20; }, "does not match the package"},
      {"signed for another version",
       [&](Release& r) {
         // The package is untouched and properly signed, but the trusted comment names 0.5.2 while
         // the offer says 0.5.1, and the two must agree.
         r.update.signature = minisign::base64(minisign::sign(keys.secret_key, r.package, trusted_comment("0.5.2")));
       },
       "signed as version 0.5.2"},
      {"package gone", [&](Release& r) { r.update.url = "https://updates.test/gone.tar.gz"; }, "Could not download"},
  };
  auto before = snapshot(install_dir);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = make_release(tmp.path(), keys.secret_key, "0.5.1");
    c.spoil(r);
    // Only the package address is served in each case, so no answer remains from an earlier case.
    fetcher.answers.clear();
    fetcher.answers[r.update.url] = {200, r.package};
    // For this case only, the package address answers 404.
    if (std::string(c.name) == "package gone") fetcher.answers[r.update.url] = {404, ""};
    bool finished = false;
    auto pkg = download(fetcher, settings, r.update, [&](const DownloadEvent& e) {
      finished = finished || e.kind == DownloadEventKind::Finished;
    });
    ASSERT_FALSE(pkg);
    EXPECT_NE(pkg.message().find(c.says), std::string::npos) << pkg.message();
    // No Finished event means each refusal happened before download reported completion.
    EXPECT_FALSE(finished);
    EXPECT_EQ(snapshot(install_dir), before);
    EXPECT_EQ(names_in(install_dir.parent_path()), (std::vector<std::string>{"quillmar"}));
  }
  // Refusals that need no download do not fetch at all.
  auto r = make_release(tmp.path(), keys.secret_key, "0.5.1", "http://updates.test/q.tar.gz");
  fetcher.asked.clear();
  EXPECT_FALSE(download(fetcher, settings, r.update, {}));
  EXPECT_TRUE(fetcher.asked.empty());
}

// A signed package can still be unusable; installing it must not touch the install folder either.
TEST_F(Flow, UnusablePackagesAreNotInstalled) {
  // Install checks the archive itself: it needs a file named quillmar, and it refuses entries that
  // climb out or are absolute, links and special files, and input that is not gzip tar.
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"no executable", raw_package({{"quillmar-server", AE_IFREG, "x"}}), "no executable quillmar"},
      {"climbs out", raw_package({{"quillmar", AE_IFREG, "x"}, {"../escape", AE_IFREG, "x"}}), "outside its folder"},
      {"absolute", raw_package({{"/tmp/qm-absolute", AE_IFREG, "x"}}), "outside its folder"},
      {"symlink", raw_package({{"quillmar", AE_IFLNK, "/bin/sh"}}), "link or special file"},
      {"not an archive", std::string("plain text, not a package"), "not a gzip-compressed tar archive"},
  };
  auto before = snapshot(install_dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The VerifiedPackage is built directly, skipping download, so these archive checks run
    // without any signature.
    auto r = install(settings, VerifiedPackage{"0.5.1", c.bytes});
    ASSERT_FALSE(r);
    EXPECT_NE(r.message().find(c.says), std::string::npos) << r.message();
    EXPECT_EQ(snapshot(install_dir), before);
    EXPECT_EQ(names_in(install_dir.parent_path()), (std::vector<std::string>{"quillmar"}));
  }
  // Neither the climbing entry nor the absolute one may have been written anywhere, not just
  // inside the install folder.
  EXPECT_FALSE(fs::exists(tmp.path() / "escape"));
  EXPECT_FALSE(fs::exists("/tmp/qm-absolute"));
}

TEST_F(Flow, AnInstallFolderTheUserCannotWriteIsNamedInTheError) {
  auto r = make_release(tmp.path(), keys.secret_key, "0.5.1");
  serve_manifest(r);
  // The download runs in the test process, so only install runs as the lowered user.
  auto pkg = download(fetcher, settings, check(fetcher, settings).value().update.value(), {}).value();
  // 0755 lets another user read and enter the temporary folder but not write to it.
  fs::permissions(tmp.path(), fs::perms(0755));
  auto before = snapshot(install_dir);
  // Root may write anywhere: ask as an ordinary user in a child process.
  auto child = test_support::HelperProcess::fork_running([&] {
    // A process running as root gives up root first, and exit code 3 reports that the switch
    // failed.
    if (geteuid() == 0 && setuid(65534) != 0) return 3;
    auto res = install(settings, pkg);
    // The exit codes tell the parent what happened: 1 if install succeeded, 2 if the message did
    // not name the folder, 0 if it named the folder as not writable.
    if (res) return 1;
    const std::string named = "install folder " + install_dir.string() + " is not writable";
    return res.message().find(named) != std::string::npos ? 0 : 2;
  });
  ASSERT_TRUE(child.started()) << child.error();
  EXPECT_EQ(child.wait(), 0);
  // The refused install must leave the folder exactly as it was.
  EXPECT_EQ(snapshot(install_dir), before);
}

}  // namespace
}  // namespace quillmar::updater
