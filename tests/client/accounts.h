// Test accounts: a fresh account with its own data folder, as a RelayClient.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>

#include "client/certificates.h"
#include "client/prekeys.h"
#include "client/relay_client.h"
#include "client/sending.h"
#include "client/usernames.h"
#include "relay_process.h"

namespace tessarin::client::testing {

struct TestAccount {
  std::unique_ptr<TempFolder> folder;
  std::unique_ptr<RelayClient> client;

  RelayClient& operator*() { return *client; }
  RelayClient* operator->() { return client.get(); }
  std::filesystem::path vault() const { return client->vault.path(); }
};

// The account talks to the relay at `server`.
inline TestAccount new_account(const std::string& tag, const std::string& server) {
  auto created = signal::Account::create();
  if (!created) throw std::runtime_error("account creation failed: " + created.error());
  auto folder = std::make_unique<TempFolder>(tag);
  auto client = std::make_unique<RelayClient>(Relay(server), std::move(created->account),
                                              VaultFile(folder->path() / "identity.key", created->account_number),
                                              std::nullopt);
  return TestAccount{std::move(folder), std::move(client)};
}

// The message of a message event; throws for the other kinds.
inline const ReceivedMessage& message_of(const InboxEvent& event) { return std::get<ReceivedMessage>(event.payload); }
// The text of a message event; empty for the other kinds.
inline std::string text_of(const InboxEvent& event) {
  const auto* message = std::get_if<ReceivedMessage>(&event.payload);
  return message ? message->text : std::string();
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tessarin::client::testing
