// Account-level relay operations against the real local relay: trust root,
// certificates with proof of work, usernames, pre-keys, sync and saving.
#include <gtest/gtest.h>

#include "accounts.h"
#include "client/pow.h"
#include "client/text.h"
#include "client/transport.h"
#include "local_server.h"
#include "signal/vault.h"

namespace tessarin::client {
namespace {

using testing::message_of;
using testing::new_account;
using testing::text_of;
using testing::read_file;
using testing::RelayProcess;
using testing::TestAccount;

constexpr unsigned kDifficulty = 8;

class RelayAccountTest : public ::testing::Test {
 protected:
  RelayProcess relay_{kDifficulty};
  const std::string& server() const { return relay_.base_url(); }
};

TEST_F(RelayAccountTest, ClaimPinsRootTakesCertificateAndWritesVaultAndProfile) {
  TestAccount alice = new_account("alice", server());
  ASSERT_FALSE(std::filesystem::exists(alice.vault()));
  auto claimed = claim_username(*alice, "  Alice ");
  ASSERT_TRUE(claimed) << claimed.error().display();

  EXPECT_EQ(alice->username, "alice");
  EXPECT_EQ(as_text(read_file(profile_path(alice.vault()))), "alice");
  ASSERT_TRUE(alice->account.certificate());
  auto root = http_get_bytes(server() + "/trustroot");
  ASSERT_TRUE(root);
  EXPECT_EQ(alice->account.trust_root(), *root);
  EXPECT_EQ(read_file(alice->pow_cache_path()).size(), kPowNonceSize);

  // The vault opens under the account number and holds the same account.
  auto blob = signal::open_vault(to_bytes(alice->vault.passphrase()), read_file(alice.vault()));
  ASSERT_TRUE(blob);
  auto reopened = signal::Account::from_blob(*blob);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->account_id(), alice->account_id());
  EXPECT_EQ(reopened->certificate(), alice->account.certificate());
  EXPECT_EQ(reopened->otp_next(), alice->account.otp_next());

  auto found = lookup_username(Relay(server()), " ALICE\t");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, alice->account_id());
}

TEST_F(RelayAccountTest, CachedCertificateNonceIsReusedWhileItPasses) {
  TestAccount alice = new_account("alice", server());
  const Bytes challenge = build_pow_challenge(kPowPurposeCertificate, alice->account_id(), {});
  // Not the first passing nonce, so a new search could not produce it.
  const auto first = solve_pow_nonce(challenge, kDifficulty);
  ASSERT_TRUE(first);
  std::uint64_t second = *first + 1;
  while (!check_pow_nonce(challenge, second, kDifficulty)) ++second;
  ASSERT_TRUE(signal::write_file_atomically(alice->pow_cache_path(), nonce_bytes(second)));

  auto refreshed = refresh_certificate(*alice);
  ASSERT_TRUE(refreshed) << refreshed.error().display();
  EXPECT_TRUE(alice->account.certificate());
  EXPECT_EQ(read_file(alice->pow_cache_path()), nonce_bytes(second));

  // A cached nonce that fails is replaced by the first passing one.
  std::uint64_t failing = 0;
  while (check_pow_nonce(challenge, failing, kDifficulty)) ++failing;
  ASSERT_TRUE(signal::write_file_atomically(alice->pow_cache_path(), nonce_bytes(failing)));
  ASSERT_TRUE(refresh_certificate(*alice));
  EXPECT_EQ(read_file(alice->pow_cache_path()), nonce_bytes(*first));
}

TEST_F(RelayAccountTest, RefusesChangedTrustRoot) {
  TestAccount alice = new_account("alice", server());
  ASSERT_TRUE(refresh_certificate(*alice));
  const auto certificate = alice->account.certificate();
  const auto root = alice->account.trust_root();

  RelayProcess other(kDifficulty);
  alice->relay = Relay(other.base_url());
  auto refused = refresh_certificate(*alice);
  alice->relay = Relay(server());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RelayError::Kind::Other);
  EXPECT_EQ(refused.error().display(), "relay trust root changed since first use \xE2\x80\x94 possible MITM; refusing");
  EXPECT_EQ(alice->account.certificate(), certificate);
  EXPECT_EQ(alice->account.trust_root(), root);

  // The first relay is still accepted.
  EXPECT_TRUE(refresh_certificate(*alice));
}

TEST_F(RelayAccountTest, TakenNameIsRefusedAndNothingIsWritten) {
  TestAccount alice = new_account("alice", server());
  ASSERT_TRUE(claim_username(*alice, "carol"));
  TestAccount bob = new_account("bob", server());
  const auto otp_before = bob->account.otp_next();
  auto taken = claim_username(*bob, "Carol");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "username 'carol' is taken");
  EXPECT_FALSE(bob->username);
  EXPECT_FALSE(std::filesystem::exists(bob.vault()));
  EXPECT_FALSE(std::filesystem::exists(profile_path(bob.vault())));
  EXPECT_EQ(bob->account.otp_next(), otp_before);  // no pre-keys published
}

TEST_F(RelayAccountTest, LookupOfUnknownOrInvalidNames) {
  auto unknown = lookup_username(Relay(server()), " Nobody ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, RelayError::Kind::Other);
  EXPECT_EQ(unknown.error().display(), "no such user 'nobody'");

  auto invalid = lookup_username(Relay(server()), "a b");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "username must be 3\xE2\x80\x93" "32 characters: letters, digits, _ or .");
}

TEST_F(RelayAccountTest, SyncPublishesPreKeysLearnsUsernameAndSaves) {
  TestAccount alice = new_account("alice", server());
  ASSERT_TRUE(claim_username(*alice, "alice"));
  const auto otp = alice->account.otp_next();

  // The same account without a known username, as after a lost ".profile".
  std::filesystem::remove(profile_path(alice.vault()));
  alice->username.reset();
  const Bytes vault_before = read_file(alice.vault());
  auto synced = sync_with_relay(*alice);
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(alice->username, "alice");
  EXPECT_EQ(as_text(read_file(profile_path(alice.vault()))), "alice");
  EXPECT_EQ(alice->account.otp_next(), otp + 32);
  EXPECT_NE(read_file(alice.vault()), vault_before);  // sealed anew

  ASSERT_TRUE(sync_with_relay(*alice));
  EXPECT_EQ(alice->account.otp_next(), otp + 64);
  auto blob = signal::open_vault(to_bytes(alice->vault.passphrase()), read_file(alice.vault()));
  ASSERT_TRUE(blob);
  EXPECT_EQ(signal::Account::from_blob(*blob)->otp_next(), otp + 64);

  // Peers can fetch a bundle that names alice.
  auto bundle = fetch_prekey_bundle(Relay(server()), alice->account_id());
  ASSERT_TRUE(bundle) << bundle.error().display();
  EXPECT_EQ(signal::bundle_account_id(bundle->base), alice->account_id());
  EXPECT_FALSE(bundle->one_time.empty());
}

// The relay keeps the newest 200 one-time keys and hands out its oldest; a
// key it handed out stays here through ten more syncs, then goes.
TEST_F(RelayAccountTest, OneTimeKeysStayBoundedYetKeepAKeyHandedOutTenSyncsAgo) {
  TestAccount alice = new_account("alice", server());
  ASSERT_TRUE(claim_username(*alice, "alice"));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(sync_with_relay(*alice));  // the relay now holds 200
  const std::uint32_t oldest_on_relay = alice->account.otp_next() - 200;

  TestAccount bob = new_account("bob", server());
  ASSERT_TRUE(claim_username(*bob, "bob"));
  ASSERT_TRUE(ensure_session(*bob, alice->account_id()));  // takes the relay's oldest key
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sync_with_relay(*alice));
  const auto& kept = alice->account.key_store().pre_keys().records();
  EXPECT_EQ(kept.size(), 520u);
  EXPECT_TRUE(kept.contains(oldest_on_relay));
  EXPECT_TRUE(kept.contains(alice->account.otp_next() - 1));

  // The message set up from that key opens, and the vault holds only the kept keys.
  auto sent = send_message(*bob, alice->account_id(), "set up ten syncs ago", {});
  ASSERT_TRUE(sent) << sent.error().display();
  auto events = alice->fetch_inbox();
  ASSERT_TRUE(events) << events.error().display();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(text_of((*events)[0]), "set up ten syncs ago");
  auto blob = signal::open_vault(to_bytes(alice->vault.passphrase()), read_file(alice.vault()));
  ASSERT_TRUE(blob);
  EXPECT_EQ(signal::Account::from_blob(*blob)->key_store().pre_keys().records().size(), 519u);  // one used

  // One more sync and the oldest key of that time has gone.
  const std::uint32_t next_oldest = oldest_on_relay + 1;
  ASSERT_TRUE(sync_with_relay(*alice));
  EXPECT_FALSE(alice->account.key_store().pre_keys().records().contains(next_oldest));
  EXPECT_LE(alice->account.key_store().pre_keys().records().size(), 520u);
}

TEST_F(RelayAccountTest, FailureMidOperationLeavesVaultAsItWas) {
  TestAccount alice = new_account("alice", server());
  ASSERT_TRUE(claim_username(*alice, "alice"));
  TestAccount bob = new_account("bob", server());
  ASSERT_TRUE(claim_username(*bob, "bob"));
  const Bytes vault = read_file(alice.vault());
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port());

  struct Case {
    const char* what;
    std::function<RelayResult<void>()> run;
  };
  const Case cases[] = {
      {"sync with the relay gone",
       [&] {
         alice->relay = Relay(closed);
         auto synced = sync_with_relay(*alice);
         alice->relay = Relay(server());
         return synced;
       }},
      {"claim of a taken name", [&] { return claim_username(*alice, "bob"); }},
      {"claim whose profile cannot be written",
       [&] {
         std::filesystem::remove(profile_path(alice.vault()));
         std::filesystem::create_directory(profile_path(alice.vault()));
         return claim_username(*alice, "alice2");
       }},
      {"message to an account without a bundle",
       [&] { return send_message(*alice, "0123456789abcdef0123456789abcdef", "hi", {}); }},
      // A message whose post fails is saved first, as every sealed message is
      // (MessagingTest.SendWhoseSaveFailsPostsNothing).
  };
  for (const auto& c : cases) {
    auto result = c.run();
    EXPECT_FALSE(result) << c.what;
    EXPECT_EQ(read_file(alice.vault()), vault) << c.what;
  }
  EXPECT_EQ(alice->username, "alice2");  // the claim got through the relay before the profile write failed
}

TEST_F(RelayAccountTest, SaveIntoAnUnwritablePlaceIsAStorageError) {
  TestAccount alice = new_account("alice", server());
  alice->vault = VaultFile(alice.folder->path() / "missing-folder" / "identity.key", alice->vault.passphrase());
  auto saved = alice->save_account();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, RelayError::Kind::Storage);
}

}  // namespace
}  // namespace tessarin::client
