// A relay with a state folder: what a restart keeps, and what it refuses to
// start from.
#include <gtest/gtest.h>

#include <fstream>

#include "relay/database.h"
#include "relay/relay_keys.h"
#include "relay_fixture.h"
#include "wire/inbox_auth.h"

namespace tessarin::relay {
namespace {

using namespace testing;

// Content type sent with every POST and PUT body in these tests, so the relay receives the bodies
// as raw bytes.
constexpr const char* kBytes = "application/octet-stream";

// Fetches the relay's trust root over HTTP. If the request fails, body_of yields an empty Bytes,
// so the comparisons below fail rather than crash.
Bytes trust_root_of(const RunningRelay& relay) {
  auto http = relay.client();
  return body_of(http.Get("/trustroot"));
}

// Truncates and rewrites the file in binary mode, so that zero bytes inside the damaged contents
// reach the disk unchanged.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Reads the whole file as raw bytes. A missing file reads as an empty string, because the stream
// fails at once.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RelayStateFolder, TrustRootStaysTheSameAcrossRestarts) {
  TemporaryFolder folder;
  Bytes first;
  {
    // Each scope destroys its relay before the next one opens the same folder, so the second relay
    // can only know the root from what the first left on disk.
    RunningRelay relay(config_with(0, folder.path));
    first = trust_root_of(relay);
    ASSERT_EQ(first.size(), 33u);
  }
  EXPECT_TRUE(std::filesystem::exists(folder.path / kKeysFileName));
  auto permissions = std::filesystem::status(folder.path / kKeysFileName).permissions();
  // Only owner bits may be set: masking the permissions with every group and others bit must leave
  // none.
  EXPECT_EQ(permissions & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none)
      << "the keys file must be private";
  {
    RunningRelay relay(config_with(0, folder.path));
    EXPECT_EQ(trust_root_of(relay), first);
  }
  // Another folder, or none, is another relay.
  TemporaryFolder other;
  // A fresh folder, and likewise no folder at all, must produce a root different from the saved
  // one.
  RunningRelay elsewhere(config_with(0, other.path));
  EXPECT_NE(trust_root_of(elsewhere), first);
  RunningRelay in_memory(config_with(0));
  EXPECT_NE(trust_root_of(in_memory), first);
}

TEST(RelayStateFolder, CertificatesOfARestartedRelayOpenUnderThePinnedRoot) {
  TemporaryFolder folder;
  Account alice = new_account();
  Account bob = new_account();
  // Requests a certificate with no proof-of-work nonce, which the relay accepts at difficulty 0,
  // then pins it under the root of whichever relay issued it.
  auto certify = [](const RunningRelay& relay, Account& account) {
    auto http = relay.client();
    auto answer = http.Post(("/certificate/" + account.account_id()).c_str(),
                            as_string(certificate_body(account, std::nullopt)), kBytes);
    // A failing ASSERT here returns only from the lambda, not from the test.
    ASSERT_EQ(status_of(answer), 200);
    account.set_certificate(body_of(answer), trust_root_of(relay));
  };
  Bytes bundle;
  {
    RunningRelay relay(config_with(0, folder.path));
    certify(relay, alice);
    auto http = relay.client();
    publish(http, alice, 1);
  }
  // Alice was certified by the first run and Bob by this one. Bob's sealed message opens for Alice
  // only if both runs sign under the same root.
  RunningRelay restarted(config_with(0, folder.path));
  certify(restarted, bob);
  auto http = restarted.client();
  auto prekeys = wire::split_frames(body_of(http.Get(("/prekey/" + alice.account_id()).c_str())));
  ASSERT_TRUE(prekeys.has_value() && prekeys->size() == 2);
  // Bob's session is built from pre-keys that Alice published before the restart.
  ASSERT_TRUE(bob.start_session(alice.account_id(), (*prekeys)[0], (*prekeys)[1]).has_value());
  auto sealed = bob.seal(alice.account_id(), bytes_of("after restart"));
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  auto opened = alice.unseal(*sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->plaintext, bytes_of("after restart"));
}

TEST(RelayStateFolder, KeepsUsernamesPreKeysInboxesAndBlobs) {
  TemporaryFolder folder;
  Account alice = new_account();
  const std::string id = alice.account_id();
  const std::string blob_id = "0123456789abcdef0123456789abcdef";
  signal::PreKeys published;
  {
    RunningRelay relay(config_with(0, folder.path));
    auto http = relay.client();
    ASSERT_EQ(status_of(http.Put("/username/alice", as_string(username_body(alice, "alice", std::nullopt)), kBytes)), 200);
    published = publish(http, alice, 3);
    // The first fetch consumes one-time entry 0, so after the restart the relay must hand out
    // entry 1, not entry 0 again.
    ASSERT_EQ(status_of(http.Get(("/prekey/" + id).c_str())), 200);  // hands out entry 0
    ASSERT_EQ(status_of(http.Post(("/messages/" + id).c_str(), "first", kBytes)), 200);
    ASSERT_EQ(status_of(http.Post(("/messages/" + id).c_str(), "second", kBytes)), 200);
    // The blob is 3000 bytes; the same size and content are checked after the restart.
    ASSERT_EQ(status_of(http.Put(("/blob/" + blob_id).c_str(), std::string(3000, 'b'), kBytes)), 200);
  }
  RunningRelay relay(config_with(0, folder.path));
  auto http = relay.client();
  EXPECT_EQ(http.Get("/username/alice")->body, id);
  EXPECT_EQ(http.Get(("/whoami/" + id).c_str())->body, "alice");

  auto prekeys = wire::split_frames(body_of(http.Get(("/prekey/" + id).c_str())));
  ASSERT_TRUE(prekeys.has_value() && prekeys->size() == 2);
  EXPECT_EQ((*prekeys)[0], published.base_bundle);
  EXPECT_EQ((*prekeys)[1], published.one_time[1]) << "an entry handed out before the restart came back";

  auto inbox = http.Get(("/messages/" + id).c_str(), inbox_auth(alice));
  ASSERT_EQ(status_of(inbox), 200);
  EXPECT_EQ(wire::split_frames(body_of(inbox)), (std::vector<Bytes>{bytes_of("first"), bytes_of("second")}));

  EXPECT_EQ(http.Get(("/blob/" + blob_id).c_str())->body, std::string(3000, 'b'));
  // A blob id accepts only one upload: a second PUT with other content gets 409, even after a
  // restart.
  EXPECT_EQ(status_of(http.Put(("/blob/" + blob_id).c_str(), std::string(10, 'x'), kBytes)), 409);
}

TEST(RelayStateFolder, HandedOutStateStaysHandedOutAfterRestart) {
  TemporaryFolder folder;
  Account alice = new_account();
  const std::string id = alice.account_id();
  {
    RunningRelay relay(config_with(0, folder.path));
    auto http = relay.client();
    publish(http, alice, 1);
    ASSERT_EQ(status_of(http.Post(("/messages/" + id).c_str(), "once", kBytes)), 200);
    // The fetch uses the take form with no acknowledgment, and the relay does not return the
    // message again after the restart.
    ASSERT_EQ(status_of(http.Get(("/messages/" + id).c_str(), inbox_auth(alice))), 200);
    ASSERT_EQ(status_of(http.Get(("/prekey/" + id).c_str())), 200);
  }
  RunningRelay relay(config_with(0, folder.path));
  auto http = relay.client();
  auto inbox = http.Get(("/messages/" + id).c_str(), inbox_auth(alice));
  ASSERT_EQ(status_of(inbox), 200);
  EXPECT_TRUE(inbox->body.empty());
  auto prekeys = wire::split_frames(body_of(http.Get(("/prekey/" + id).c_str())));
  ASSERT_TRUE(prekeys.has_value() && prekeys->size() == 2);
  // The only one-time pre-key was handed out before the restart. The answer still has two frames,
  // but the one-time frame is empty.
  EXPECT_TRUE((*prekeys)[1].empty());
}

TEST(RelayStateFolder, InboxSequenceAndFetchHistorySurviveARestart) {
  TemporaryFolder folder;
  Account alice = new_account();
  const std::string path = "/messages/" + alice.account_id();
  const std::string first_header(wire::kInboxFirstHeader);
  httplib::Headers used;
  {
    RunningRelay relay(config_with(0, folder.path));
    auto http = relay.client();
    publish(http, alice, 1);
    for (const char* text : {"one", "two", "three"}) {
      ASSERT_EQ(status_of(http.Post(path.c_str(), text, kBytes)), 200);
    }
    // Keeps this exact signed header so it can be replayed after the restart.
    used = inbox_auth(alice, 0);
    ASSERT_EQ(status_of(http.Get(path.c_str(), used)), 200);
    // Acknowledging 2 leaves "three" as the first item, so the first-item header reads 3. Items
    // are numbered from 1 in posting order.
    auto acknowledged = http.Get(path.c_str(), inbox_auth(alice, 2));
    ASSERT_EQ(status_of(acknowledged), 200);
    ASSERT_EQ(acknowledged->get_header_value(first_header), "3");
  }
  RunningRelay relay(config_with(0, folder.path));
  auto http = relay.client();
  // The relay remembers which signed headers it has already seen, so the replay gets 403.
  EXPECT_EQ(status_of(http.Get(path.c_str(), used)), 403) << "a used header fetched again after a restart";
  // The take form without an acknowledgment now gets 409 for this inbox.
  EXPECT_EQ(status_of(http.Get(path.c_str(), inbox_auth(alice))), 409);
  // An acknowledgment of 4, when only three items were ever posted, gets 400.
  EXPECT_EQ(status_of(http.Get(path.c_str(), inbox_auth(alice, 4))), 400);
  ASSERT_EQ(status_of(http.Post(path.c_str(), "four", kBytes)), 200);
  auto answer = http.Get(path.c_str(), inbox_auth(alice, 2));
  ASSERT_EQ(status_of(answer), 200);
  // Numbering continues across the restart: "four" follows "three" rather than restarting from 1.
  EXPECT_EQ(answer->get_header_value(first_header), "3");
  EXPECT_EQ(wire::split_frames(body_of(answer)), (std::vector<Bytes>{bytes_of("three"), bytes_of("four")}));
}

// A database of the first layout (inbox timestamps had to rise) opens and
// keeps its queue; its last timestamp still bounds what may be replayed.
TEST(RelayStateFolder, OpensADatabaseOfTheFirstLayout) {
  TemporaryFolder folder;
  Account alice = new_account();
  const std::string path = "/messages/" + alice.account_id();
  // The stamp is one second in the past, so both it and the next millisecond lie before the
  // relay's current time.
  const std::uint64_t used_stamp = signal::now_millis() - 1000;
  {
    RunningRelay relay(config_with(0, folder.path));
    auto http = relay.client();
    publish(http, alice, 1);
    ASSERT_EQ(status_of(http.Post(path.c_str(), "kept", kBytes)), 200);
  }
  {
    // Back to how the first layout left it.
    auto database = Database::open(folder.path / "relay.db");
    // The database handle closes when this scope ends, before the relay opens the file again.
    ASSERT_TRUE(database.has_value());
    // Records the stamp as the inbox's last fetch, which is where the first layout kept it.
    Statement stamp = database->prepare("UPDATE inboxes SET last_fetch_ms = ? WHERE account = ?");
    ASSERT_TRUE(stamp.bind(used_stamp, alice.account_id()).run());
    // Removes the table and columns added after the first layout and sets user_version to 1, so
    // the relay sees a first-layout database.
    ASSERT_TRUE(database->exec("DROP TABLE inbox_stamps; ALTER TABLE used_upload_signatures DROP COLUMN used_ms; "
                               "ALTER TABLE retired_one_time DROP COLUMN retired_ms; PRAGMA user_version = 1;"));
  }
  RunningRelay relay(config_with(0, folder.path));
  auto http = relay.client();
  // Builds take-form headers with a chosen timestamp instead of rising_millis, so the test can
  // pick stamps on either side of the stored one.
  auto stamped = [&](std::uint64_t stamp) {
    return httplib::Headers{{std::string(wire::kInboxAuthHeader), inbox_auth_value(alice, stamp, {}, 0)}};
  };
  // A stamp equal to the migrated last fetch is refused with 403, and one millisecond later is
  // accepted.
  EXPECT_EQ(status_of(http.Get(path.c_str(), stamped(used_stamp))), 403);
  auto answer = http.Get(path.c_str(), stamped(used_stamp + 1));
  ASSERT_EQ(status_of(answer), 200);
  EXPECT_EQ(wire::split_frames(body_of(answer)), std::vector<Bytes>{bytes_of(std::string("kept"))});
}

TEST(RelayStateFolder, RefusesToStartFromDamagedFiles) {
  struct Case {
    const char* name;
    std::string file;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"keys file cut short", std::string(kKeysFileName), std::string("\0\0\0\x20short", 9)},
      {"keys file of two items", std::string(kKeysFileName), std::string("\0\0\0\0\0\0\0\0", 8)},
      {"database that is not one", "relay.db", std::string(4096, 'x')},
      {"database cut to its first bytes", "relay.db", "SQLite format 3"},
  };
  for (const Case& c : cases) {
    TemporaryFolder folder;
    Bytes trust_root;
    {
      // Each case starts from a folder that a working relay wrote, so only the one damaged file
      // differs.
      RunningRelay relay(config_with(0, folder.path));
      trust_root = trust_root_of(relay);
    }
    // Snapshot of the keys file, used to check that a refused start does not rewrite it.
    std::string keys_before = read_file(folder.path / kKeysFileName);
    std::error_code ignored;
    // Deletes SQLite's write-ahead log and shared-memory files, so the only database the relay
    // reads is the damaged file. Errors are ignored because these files may not exist.
    for (const char* log : {"relay.db-wal", "relay.db-shm"}) std::filesystem::remove(folder.path / log, ignored);
    write_file(folder.path / c.file, c.content);
    // Calls Relay::open directly, because RunningRelay would record a test failure when the open
    // fails.
    auto reopened = Relay::open(config_with(0, folder.path));
    EXPECT_FALSE(reopened.has_value()) << c.name;
    // A refused start must leave the damaged database exactly as written, not replace it with a
    // fresh one.
    if (c.file != kKeysFileName) {
      EXPECT_EQ(read_file(folder.path / c.file), c.content) << c.name << ": the damaged file was rebuilt";
    }
    // The keys file must not change: it keeps its earlier bytes, or in the keys cases the damaged
    // bytes.
    if (c.file != kKeysFileName) {
      EXPECT_EQ(read_file(folder.path / kKeysFileName), keys_before) << c.name << ": keys were replaced";
    } else {
      EXPECT_EQ(read_file(folder.path / kKeysFileName), c.content) << c.name << ": keys were replaced";
    }
  }
}

// A folder written by relays before the database: refused with a reason that
// says so, and left exactly as it was.
TEST(RelayStateFolder, RefusesAFolderOfTheOldFileFormat) {
  const std::string id(32, 'a');
  // Each layout is a single file of the old format, and any one of them on its own must cause a
  // refusal.
  const std::vector<std::vector<std::pair<std::string, std::string>>> layouts = {
      {{"usernames", std::string("\0\0\0\x05" "alice\0\0\0\x20", 12) + id}},
      {{"accounts/" + id + ".inbox", std::string("\0\0\0\x05" "hello", 9)}},
      {{"blobs/" + id, "blob bytes"}},
  };
  for (const auto& files : layouts) {
    TemporaryFolder folder;
    for (const auto& [name, content] : files) {
      // Creates parent folders for the nested accounts and blobs paths.
      std::filesystem::create_directories((folder.path / name).parent_path());
      write_file(folder.path / name, content);
    }
    auto opened = Relay::open(config_with(0, folder.path));
    ASSERT_FALSE(opened.has_value()) << files.front().first;
    EXPECT_NE(opened.error().find("old file format"), std::string::npos) << opened.error();
    // The refusal comes before anything is created: no database and no keys file appear.
    EXPECT_FALSE(std::filesystem::exists(folder.path / "relay.db")) << files.front().first;
    EXPECT_FALSE(std::filesystem::exists(folder.path / kKeysFileName)) << files.front().first;
    // Every file of the old layout is still there, byte for byte.
    for (const auto& [name, content] : files) EXPECT_EQ(read_file(folder.path / name), content) << name;
  }
}

}  // namespace
}  // namespace tessarin::relay
