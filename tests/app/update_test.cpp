/*
 * Checks the release-verification helpers one by one, then runs update_task against a local
 * httplib server on a free loopback port that serves a manifest, a package, a 404 page and a route
 * that holds back its answer. Each fixture test gets a per-process temp folder holding a fake
 * "tessarin" whose text is "old program", so an unchanged file shows nothing was installed.
 * Signatures come from a fresh SigningKey made in the test. update_task reports through two
 * callbacks: one collects JSON progress events, the other only records that a restart was asked
 * for. The last fixture test forks a real copy of update_probe that updates itself into a shell
 * script and restarts into it.
 */
#include "app/update.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/minisign.h"

namespace tessarin::app {
namespace {

// Standard-alphabet Base64 with padding. sodium_base64_ENCODED_LEN counts the terminating NUL that
// sodium_bin2base64 writes, so the string is sized one larger and then trimmed: 3 input bytes take
// 5 slots and come back as 4 characters.
std::string b64(const Bytes& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A release-signing key pair and the minisign files it writes.
struct SigningKey {
  // These eight id bytes go into the public key and into every signature blob. Every SigningKey
  // starts with the same bytes, so a signature from another instance carries a matching id and can
  // only fail on the signature itself.
  std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

  // A new random Ed25519 pair for each instance, so keys made in different tests never verify each
  // other's files.
  SigningKey() { crypto_sign_keypair(pk.data(), sk.data()); }

  // Key file in minisign form: an untrusted comment line, then Base64 of "Ed", the key id and the
  // 32-byte public key. That is 42 bytes in all, which encode to 56 characters.
  std::string public_file() const {
    Bytes blob{'E', 'd'};
    blob.insert(blob.end(), id.begin(), id.end());
    blob.insert(blob.end(), pk.begin(), pk.end());
    return "untrusted comment: test release key\n" + b64(blob) + "\n";
  }
  // The form the update configuration and update_probe take: the whole key file, both lines and
  // their newlines included, Base64-encoded once more.
  std::string public_setting() const {
    const std::string file = public_file();
    return b64(Bytes(file.begin(), file.end()));
  }
  // With prehashed set, the detached signature covers the 64-byte BLAKE2b hash of the message and
  // the blob is tagged "ED"; otherwise it covers the message itself and is tagged "Ed". A second,
  // global signature covers the first signature's 64 bytes followed by the trusted comment text.
  // This ties the comment to the file: editing the comment leaves the first signature valid but
  // breaks the second.
  std::string sign(const Bytes& message, bool prehashed, const std::string& comment = "timestamp:1") const {
    Bytes to_sign = message;
    if (prehashed) {
      to_sign.assign(crypto_generichash_BYTES_MAX, 0);
      crypto_generichash(to_sign.data(), to_sign.size(), message.data(), message.size(), nullptr, 0);
    }
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, to_sign.data(), to_sign.size(), sk.data());
    Bytes blob{'E', prehashed ? std::uint8_t('D') : std::uint8_t('d')};
    blob.insert(blob.end(), id.begin(), id.end());
    blob.insert(blob.end(), sig.begin(), sig.end());
    Bytes global_input(sig.begin(), sig.end());
    global_input.insert(global_input.end(), comment.begin(), comment.end());
    Bytes global(crypto_sign_BYTES);
    crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), sk.data());
    return "untrusted comment: signature\n" + b64(blob) + "\ntrusted comment: " + comment + "\n" +
           b64(global) + "\n";
  }
};

// verify hands back the trusted comment on success, so the exact tab-separated text is compared.
// The setting form is parsed here, while the next test parses the plain key file.
TEST(Minisign, VerifiesPlainAndPrehashedSignatures) {
  ASSERT_GE(sodium_init(), 0);
  const SigningKey key;
  const auto parsed = minisign::parse_public_key_setting(key.public_setting());
  ASSERT_TRUE(parsed) << parsed.error();
  const Bytes message{'n', 'e', 'w', ' ', 'b', 'u', 'i', 'l', 'd'};
  EXPECT_EQ(minisign::verify(*parsed, message, key.sign(message, false, "timestamp:1\tversion:1.0")),
            "timestamp:1\tversion:1.0");
  EXPECT_TRUE(minisign::verify(*parsed, message, key.sign(message, true)));
}

TEST(Minisign, RefusesTamperedInputs) {
  ASSERT_GE(sodium_init(), 0);
  const SigningKey key, other;
  const auto parsed = minisign::parse_public_key(key.public_file());
  ASSERT_TRUE(parsed);
  const Bytes message{'a', 'b', 'c'};
  Bytes changed = message;
  changed[0] ^= 1;
  std::string forged_comment = key.sign(message, false, "timestamp:1");
  // find lands on the trusted comment, since the untrusted comment reads "signature". The 11
  // characters are swapped in place, so only the global signature stops matching.
  forged_comment.replace(forged_comment.find("timestamp:1"), 11, "timestamp:2");
  struct Case { const char* name; Bytes message; std::string signature; };
  // Each case differs from a good signature in one way. The truncated file keeps 60 characters:
  // the 29-character first line plus 31 characters of the Base64 signature line, so it ends
  // mid-line with no trusted comment.
  const Case cases[] = {
      {"changed message", changed, key.sign(message, false)},
      {"other key", message, other.sign(message, false)},
      {"changed trusted comment", message, forged_comment},
      {"truncated file", message, key.sign(message, false).substr(0, 60)},
      {"empty file", message, ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(minisign::verify(*parsed, c.message, c.signature)) << c.name;
}

// Only the Base64 alphabet decodes: the decoder underneath takes bytes from
// 0x80 up as digits, so such text must be refused before it gets there.
TEST(Minisign, Base64AcceptsOnlyTheAlphabet) {
  ASSERT_GE(sodium_init(), 0);
  struct Case { std::string text; std::optional<Bytes> decoded; };
  // Surrounding spaces are tolerated and an empty text decodes to nothing. URL-safe characters,
  // padding followed by data, and three padding characters are refused. "+/+/" is 62, 63, 62, 63,
  // which is bits 111110 111111 111110 111111, regrouped as FB FF BF.
  const Case cases[] = {
      {"AAEC", Bytes{0, 1, 2}},
      {"AAE=", Bytes{0, 1}},
      {" AA== ", Bytes{0}},
      {"", Bytes{}},
      {"+/+/", Bytes{0xFB, 0xFF, 0xBF}},
      {"AAE\x80", std::nullopt},
      {"\xC3\xA9\xC3\xA9", std::nullopt},
      {"AA\xFF=", std::nullopt},
      {"AA-_", std::nullopt},
      {"AA=E", std::nullopt},
      {"A===", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = minisign::base64_decode(c.text);
    EXPECT_EQ(decoded.has_value(), c.decoded.has_value()) << c.text;
    if (decoded && c.decoded) {
      EXPECT_EQ(*decoded, *c.decoded) << c.text;
    }
  }
  // A key whose Base64 line carries a byte outside the alphabet is no key.
  const SigningKey key;
  std::string file = key.public_file();
  const auto second_line = file.find('\n') + 1;
  // Two high bytes go in four characters into the Base64 line, and the two characters they pushed
  // along are then erased. The line keeps its length and padding, so only the alphabet check can
  // refuse it.
  file.insert(second_line + 4, "\xC3\xA9");
  file.erase(second_line + 6, 2);
  EXPECT_FALSE(minisign::parse_public_key(file));
}

// Versions compare part by part as numbers, so 0.9.9 is below 0.11.1 and 1.0 is above it. A
// "-beta" suffix ranks under the same release but still above older releases. Text with no numeric
// parts, or with an empty part, comes back false rather than as an order.
TEST(UpdateVersions, ComparesReleases) {
  struct Case { const char* a; const char* b; int order; };
  for (const Case c : {Case{"0.11.2", "0.11.1", 1}, Case{"0.11.1", "0.11.1", 0}, Case{"0.9.9", "0.11.1", -1},
                       Case{"1.0", "0.11.1", 1}, Case{"0.12.0-beta", "0.12.0", -1}, Case{"0.12.0-beta", "0.11.1", 1}}) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
  EXPECT_FALSE(compare_versions("latest", "0.11.1"));
  EXPECT_FALSE(compare_versions("1..2", "0.11.1"));
}

// Only a field whose key is exactly "version" counts, whether fields are split by tabs or spaces;
// "myversion" does not match. A comment with no version field, or with two of them, yields none.
TEST(UpdateVersions, ReadsTheSignedVersionFromTheTrustedComment) {
  struct Case { const char* comment; std::optional<std::string> version; };
  for (const Case& c : {Case{"version:0.12.0", "0.12.0"},
                        Case{"timestamp:1700000000\tfile:tessarin\tversion:0.12.0", "0.12.0"},
                        Case{"timestamp:1 version:1.0 hashed", "1.0"}, Case{"timestamp:1700000000", std::nullopt},
                        Case{"", std::nullopt}, Case{"myversion:0.12.0", std::nullopt},
                        Case{"version:0.12.0 version:0.10.0", std::nullopt}}) {
    EXPECT_EQ(signed_version(c.comment), c.version) << c.comment;
  }
}

// The percentage is the downloaded share of the announced size in whole numbers: 400 of 1000 gives
// 40.
TEST(UpdateVersions, DownloadPercent) {
  EXPECT_EQ(download_percent(400, 1000), 40u);
  EXPECT_EQ(download_percent(800, 1000), 80u);
  EXPECT_EQ(download_percent(1000, 1000), 100u);
  EXPECT_EQ(download_percent(1500, 1000), 100u);  // more than announced stays at 100
  EXPECT_EQ(download_percent(500, 0), 0u);        // nothing announced
}

// A local update server with one manifest and one package.
class UpdateTaskTest : public ::testing::Test {
 protected:
  // The folder name carries the process id so concurrent runs of this binary get separate folders.
  // sodium_init runs here before any signing.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    folder_ = std::filesystem::temp_directory_path() / ("tessarin-update-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    executable_ = folder_ / "tessarin";
    std::ofstream(executable_) << "old program";
    package_.assign(200000, 0);
    // Byte i is i*7 cut to 8 bits, giving a 200000-byte package of varied bytes rather than zeros.
    for (std::size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<std::uint8_t>(i * 7);
    server_.Get("/get/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Setting manifest_status_ to 204 makes the endpoint answer with no content, the case where
      // nothing is published.
      if (manifest_status_ == 204) { res.status = 204; return; }
      res.set_content(manifest_, "application/json");
    });
    // served_ is what goes out, kept apart from package_, the signed bytes, so a test can serve
    // something else. Every request is counted for the restart test.
    server_.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      ++package_downloads_;
      res.set_content(std::string(served_.begin(), served_.end()), "application/octet-stream");
    });
    // A failure status with a large body: a client that counted this body as package data would
    // emit progress events, which AFailedDownloadReportsNoProgress forbids.
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(std::string(50000, 'e'), "text/html");
    });
    // Answers nothing until the test ends, or a minute has passed: a client
    // that got this answer did not give up on the stall.
    server_.Get("/stalled", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(stall_mutex_);
      // released_ is set by release_stalled under the same mutex; the predicate form also covers
      // spurious wakeups.
      if (!stall_released_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; })) {
        stall_answered_ = true;
      }
      res.status = 204;
    });
    // bind_to_any_port picks a free loopback port and returns it; listen_after_bind then serves on
    // its own thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the listener runs would leave it listening forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // served_ defaults to the signed package; tests that change it do so after SetUp.
    served_ = package_;
  }
  void TearDown() override {
    // Held /stalled handlers are released first; otherwise stop and join would wait out their
    // 60-second timers.
    release_stalled();
    server_.stop();
    thread_.join();
    std::filesystem::remove_all(folder_);
  }
  void release_stalled() {
    {
      std::lock_guard lock(stall_mutex_);
      released_ = true;
    }
    stall_released_.notify_all();
  }
  // The manifest has one platform entry keyed as in config(). Its signature field is the whole
  // minisign file Base64-encoded, and the package URL points at this server, at /pkg unless a test
  // picks another path.
  void publish(const std::string& version, const std::string& signature_file, const std::string& path = "/pkg") {
    manifest_ = nlohmann::json{{"version", version}, {"notes", "test"},
                               {"platforms", {{"linux-x86_64", {{"url", base() + path},
                                 {"signature", b64(Bytes(signature_file.begin(), signature_file.end()))}}}}}}
                    .dump();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Runs as version 0.11.1 on "linux-x86_64", verifying with key_ and updating the executable in
  // the temp folder. The size limits and the stall timeout keep their defaults unless a test sets
  // them.
  UpdateConfig config() const {
    return {base() + "/get/latest.json", key_.public_setting(), "0.11.1", "linux-x86_64", executable_};
  }
  // Reads the executable back whole in binary mode; "old program" here means nothing was
  // installed.
  std::string installed() const {
    std::ifstream in(executable_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Events are collected in order. The restart callback only sets a flag, so no process is
  // replaced.
  void run() {
    update_task(config(), {[this](const nlohmann::json& event) { events_.push_back(event); },
                           [this] { restarted_ = true; }});
  }

  SigningKey key_;
  std::filesystem::path folder_, executable_;
  Bytes package_, served_;
  std::string manifest_;
  int manifest_status_ = 200;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::vector<nlohmann::json> events_;
  bool restarted_ = false;
  std::atomic<int> package_downloads_{0};
  std::mutex stall_mutex_;
  std::condition_variable stall_released_;
  bool released_ = false;
  std::atomic<bool> stall_answered_{false};
};

// Signed in the prehashed form. The expected sequence is "available" first and "installing" last,
// and every event between is "downloading" with a pct that never drops and reaches 100.
TEST_F(UpdateTaskTest, InstallsVerifiedNewerReleaseWithProgressInOrder) {
  publish("0.12.0", key_.sign(package_, true, "timestamp:1\tversion:0.12.0"));
  run();
  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front(), (nlohmann::json{{"state", "available"}, {"version", "0.12.0"}}));
  EXPECT_EQ(events_.back(), (nlohmann::json{{"state", "installing"}, {"version", "0.12.0"}}));
  unsigned last = 0;
  for (std::size_t i = 1; i + 1 < events_.size(); ++i) {
    EXPECT_EQ(events_[i]["state"], "downloading");
    const unsigned pct = events_[i]["pct"];
    EXPECT_GE(pct, last);
    last = pct;
  }
  EXPECT_EQ(last, 100u);
  EXPECT_TRUE(restarted_);
  EXPECT_EQ(installed(), std::string(package_.begin(), package_.end()));
  // The installed file must also carry the owner execute bit.
  EXPECT_EQ(std::filesystem::status(executable_).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
}

TEST_F(UpdateTaskTest, BadSignatureChangesNothing) {
  Bytes other = package_;
  // A copy with one byte flipped is signed while the server keeps sending the original, so the
  // downloaded bytes don't match the signature.
  other[100] ^= 1;
  publish("0.12.0", key_.sign(other, false));
  run();
  EXPECT_FALSE(restarted_);
  EXPECT_EQ(installed(), "old program");
  ASSERT_FALSE(events_.empty());
  // The run ends after downloading, with no "installing" event, and no "tessarin.update" file is
  // left next to the executable.
  EXPECT_EQ(events_.back()["state"], "downloading");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "tessarin.update"));
}

TEST_F(UpdateTaskTest, RefusesAPackageSignedForAnotherVersion) {
  // A validly signed older package listed under a newer version.
  for (const char* comment : {"timestamp:1\tversion:0.10.0", "timestamp:1", "version:0.12.0 version:0.10.0",
                              "version:0.12"}) {
    events_.clear();
    publish("0.12.0", key_.sign(package_, false, comment));
    run();
    EXPECT_FALSE(restarted_) << comment;
    EXPECT_EQ(installed(), "old program") << comment;
  }
  // Signed for the version it is listed under, but that is not newer.
  publish("0.11.1", key_.sign(package_, false, "version:0.11.1"));
  // The signed version matches the listing but equals the running 0.11.1, so nothing is installed.
  run();
  EXPECT_EQ(installed(), "old program");
}

// A manifest or package over its limit ends the task, however well signed;
// one of exactly the limit is taken.
TEST_F(UpdateTaskTest, AnswersOverTheirLimitsChangeNothing) {
  publish("0.12.0", key_.sign(package_, false, "version:0.12.0"));
  struct Case {
    const char* name;
    std::uint64_t manifest_limit;
    std::uint64_t package_limit;
    bool installed;
  };
  // The limits come from the sizes of the actual manifest text and package. One byte below either
  // size is refused; a limit equal to the size is taken.
  const std::uint64_t manifest_size = manifest_.size();
  const std::uint64_t package_size = package_.size();
  for (const Case& c : {Case{"manifest one byte over", manifest_size - 1, package_size, false},
                        Case{"package one byte over", manifest_size, package_size - 1, false},
                        Case{"both exactly at their limits", manifest_size, package_size, true}}) {
    // The executable is rewritten and the flag reset each round, because a successful case
    // replaces the file.
    std::ofstream(executable_) << "old program";
    restarted_ = false;
    UpdateConfig limited = config();
    limited.manifest_limit = c.manifest_limit;
    limited.package_limit = c.package_limit;
    update_task(limited, {[](const nlohmann::json&) {}, [this] { restarted_ = true; }});
    EXPECT_EQ(restarted_, c.installed) << c.name;
    EXPECT_EQ(installed() != "old program", c.installed) << c.name;
  }
}

TEST_F(UpdateTaskTest, AFailedDownloadReportsNoProgress) {
  // The package link points at the 404 route. The only event is "available", so the 50000-byte
  // error body counts toward no progress.
  publish("0.12.0", key_.sign(package_, false, "version:0.12.0"), "/missing");
  run();
  EXPECT_EQ(events_, (std::vector<nlohmann::json>{{{"state", "available"}, {"version", "0.12.0"}}}));
  EXPECT_FALSE(restarted_);
}

TEST_F(UpdateTaskTest, AStalledServerEndsTheTask) {
  for (const char* path : {"/get/latest.json", "/pkg"}) {
    UpdateConfig stalled = config();
    // A one-second stall timeout. The first round points the manifest endpoint at /stalled; the
    // second publishes a manifest whose package is at /stalled. Each update_task must return while
    // the handler is still waiting, so stall_answered_ stays false. The held handlers are freed in
    // TearDown.
    stalled.stall_timeout = std::chrono::seconds(1);
    if (std::string(path) == "/pkg") publish("0.12.0", key_.sign(package_, false, "version:0.12.0"), "/stalled");
    else stalled.endpoint = base() + "/stalled";
    update_task(stalled, {[](const nlohmann::json&) {}, [] {}});
    EXPECT_FALSE(stall_answered_) << path << ": the task waited for the stalled server to answer";
  }
}

TEST_F(UpdateTaskTest, TruncatedPackageChangesNothing) {
  publish("0.12.0", key_.sign(package_, false));
  // Half the package, 100000 of 200000 bytes, is served against a signature over the whole.
  served_.resize(package_.size() / 2);
  run();
  EXPECT_FALSE(restarted_);
  EXPECT_EQ(installed(), "old program");
}

TEST_F(UpdateTaskTest, NoNewerReleaseIsSilent) {
  // Equal, older and unparsable versions each give no event at all. After the loop, a 204 from the
  // manifest endpoint does the same.
  for (const char* version : {"0.11.1", "0.10.0", "not-a-version"}) {
    events_.clear();
    publish(version, key_.sign(package_, false));
    run();
    EXPECT_TRUE(events_.empty()) << version;
  }
  manifest_status_ = 204;
  run();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(installed(), "old program");
}

// The real restart: a copy of the probe program installed as "tessarin"
// updates itself to a package that reports its version, then that runs.
TEST_F(UpdateTaskTest, RestartRunsTheInstalledNewVersion) {
  // The directory of the built update_probe, supplied by the environment.
  const char* bin_dir = std::getenv("TESSARIN_BIN_DIR");
  ASSERT_NE(bin_dir, nullptr);
  // The probe is copied over "tessarin", so it updates the very file it runs from.
  std::filesystem::copy_file(std::filesystem::path(bin_dir) / "update_probe", executable_,
                             std::filesystem::copy_options::overwrite_existing);
  // The new package is a script that appends 0.12.0 to the file named by its first argument.
  const std::string script = "#!/bin/sh\necho 0.12.0 >> \"$1\"\n";
  package_.assign(script.begin(), script.end());
  served_ = package_;
  publish("0.12.0", key_.sign(package_, false, "timestamp:1\tversion:0.12.0"));
  const auto report = folder_ / "report";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child runs the copy with argv[0] "tessarin" and the report path, manifest URL and key
  // setting. Exit status 127 means exec failed.
  if (child == 0) {
    ::execl(executable_.c_str(), "tessarin", report.c_str(), config().endpoint.c_str(), key_.public_setting().c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the new version has run and ended; an old program restarting
  // itself over and over never gets there.
  int status = 0;
  // The child is polled every 20 ms for at most 30 seconds. On timeout it is killed and reaped, so
  // no process outlives the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_EQ(ended, child) << "the program kept restarting (" << package_downloads_ << " downloads)";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(report);
  // The probe wrote 0.11.1, then restart_process re-ran the installed path with the same
  // arguments, so the script got the report path as $1 and added 0.12.0. One download and exactly
  // two files in the folder show there was no second update and no leftover copy.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0.11.1\n0.12.0\n");
  EXPECT_EQ(package_downloads_, 1);
  EXPECT_EQ(installed(), script);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"report", "tessarin"})) << "no stray copy beside the program";
}

TEST_F(UpdateTaskTest, UnreachableEndpointIsSilent) {
  UpdateConfig unreachable = config();
  // Nothing is expected to listen on loopback port 1, so the manifest fetch fails. The task then
  // stays silent and asks for no restart.
  unreachable.endpoint = "http://127.0.0.1:1/get/latest.json";
  update_task(unreachable, {[this](const nlohmann::json& e) { events_.push_back(e); }, [this] { restarted_ = true; }});
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(restarted_);
}

}  // namespace
}  // namespace tessarin::app
