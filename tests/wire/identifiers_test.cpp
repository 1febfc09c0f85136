// Account ids from keys, and the text rules for account ids, blob ids and
// usernames that client and relay both apply.
#include "wire/identifiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarin::wire {
namespace {

TEST(AccountIdOf, IsTheHexOfTheFirst16BytesOfTheDigestOfTheSerializedKey) {
  // Expected values: SHA-256 over 0x05 and the 32 key bytes, computed outside this code.
  struct Case {
    std::uint8_t last_byte;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, "96a01e6b435b11ab3359c9bb87ce0223"},
      {1, "9036ce88667c4de31b6693b6cc71f5a1"},
      {32, "039c5d94709c5e64d53322b8b47ad08c"},  // first digest byte below 0x10 keeps its zero
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> key{};
    key[31] = c.last_byte;
    EXPECT_EQ(account_id_of(key), c.expected) << int(c.last_byte);
    // What account_id_of writes, the relay takes as an account id.
    EXPECT_TRUE(is_account_id(account_id_of(key))) << int(c.last_byte);
  }
}

TEST(IdentifierRules, AccountIdsAndBlobIds) {
  struct Case {
    std::string text;
    bool account_id;  // is_account_id and is_blob_id
    bool typed_id;    // reads_as_account_id
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {id, true, true},
      {"0123456789ABCDEF0123456789abcdef", false, true},  // upper case is typed, never canonical
      {id.substr(1), false, false},
      {id + "0", false, false},
      {"", false, false},
      {"0123456789abcdef0123456789abcdeg", false, false},
      {"../messages/0123456789abcdef01234", false, false},
      {std::string("0123456789abcdef0123456789abcde\0", 32), false, false},
      {"0123456789abcdef 0123456789abcde", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_account_id(c.text), c.account_id) << c.text;
    EXPECT_EQ(is_blob_id(c.text), c.account_id) << c.text;
    EXPECT_EQ(reads_as_account_id(c.text), c.typed_id) << c.text;
  }
}

TEST(IdentifierRules, Usernames) {
  struct Case {
    std::string text;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"a_b.9", true},
      {"abc", true},
      {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},
      {"ab", false},
      {"", false},
      {"Alice", false},  // the client lower-cases first; the relay takes only lower case
      {"al ice", false},
      {"al-ice", false},
      {"al/ice", false},
      {"caf\xc3\xa9", false},  // a non-ASCII letter
      {std::string("ab\0c", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_username(c.text), c.allowed) << c.text;
}

}  // namespace
}  // namespace tessarin::wire
