// The account commands through the real dispatcher and backend thread against
// the local relay: creation, logout, login, the remembered account across a
// restart, and the data folder's files along the way.
#include "app/account_commands.h"

#include <gtest/gtest.h>

#include <regex>

#include "backend_fixture.h"
#include "client/sending.h"
#include "signal/identifiers.h"

namespace tessarin::app::testing {
namespace {

namespace fs = std::filesystem;

class AccountCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new RelayProcess(1); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  // A back end on `home` pointed at the local relay.
  std::unique_ptr<RunningBackend> start(const Home& home) {
    auto backend = std::make_unique<RunningBackend>(home.data());
    backend->ok("set_server", {{"url", relay_->base_url()}});
    return backend;
  }

  // A fresh username for each call: the relay lives for the whole suite.
  static std::string fresh_name(const std::string& stem) {
    static int counter = 0;
    return stem + "_" + std::to_string(::getpid() % 100000) + "_" + std::to_string(++counter);
  }

  static std::vector<std::string> previous_vaults(const fs::path& data) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("identity.key.previous-") && !name.ends_with(".profile")) names.push_back(name);
    }
    return names;
  }

  static RelayProcess* relay_;
};
RelayProcess* AccountCommands::relay_ = nullptr;

// Lower case, no dashes, white space around: the same number in another form.
std::string other_form(const std::string& number) {
  std::string out = " \t";
  for (char c : number) {
    if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out + "\n";
}

TEST_F(AccountCommands, CreatesLocksAndLogsInAgainWithTheNumberInAnotherForm) {
  Home home("create");
  auto backend = start(home);
  const std::string name = fresh_name("Alice");

  const auto created = backend->ok("create_profile", {{"username", "  " + name + " \n"}, {"remember", true}});
  const std::string number = created.value("accountNumber", "");
  EXPECT_TRUE(std::regex_match(number, std::regex("([0-9A-Z]{4}-){5}[0-9A-Z]{4}"))) << number;
  const std::string id = created.value("id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(created, (Json{{"accountNumber", number},
                           {"id", id},
                           {"loggedIn", true},
                           {"oneTime", 32},
                           {"server", relay_->base_url()},
                           {"username", [&] {
                              std::string lower = name;
                              for (auto& c : lower) c = static_cast<char>(std::tolower(c));
                              return lower;
                            }()}}));
  EXPECT_EQ(created.dump().rfind("{\"accountNumber\":", 0), 0u) << created.dump();

  // "remember" holds the number, never in clear text.
  const std::string remembered = read_text(home.data() / "remember");
  ASSERT_FALSE(remembered.empty());
  EXPECT_EQ(remembered.find(number), std::string::npos);
  EXPECT_EQ(remembered.find(signal::normalize_account_number(number)), std::string::npos);

  // Remembered across a restart: open before the first answer, without the relay.
  backend.reset();
  backend = std::make_unique<RunningBackend>(home.data());
  auto status = backend->ok("app_info");
  EXPECT_EQ(status["loggedIn"], true);
  EXPECT_EQ(status["id"], id);
  EXPECT_EQ(status["username"], created["username"]);
  backend->ok("set_server", {{"url", relay_->base_url()}});

  // Lock: logged out, "remember" gone, and the next start stays logged out.
  status = backend->ok("logout");
  EXPECT_EQ(status, (Json{{"hasIdentity", true}, {"loggedIn", false}, {"server", relay_->base_url()}}));
  EXPECT_EQ(status.dump(), "{\"hasIdentity\":true,\"loggedIn\":false,\"server\":\"" + relay_->base_url() + "\"}");
  EXPECT_FALSE(fs::exists(home.data() / "remember"));
  backend.reset();
  backend = start(home);
  EXPECT_EQ(backend->ok("app_info")["loggedIn"], false);

  // Another written form of the number opens the same vault (nothing rebuilt, nothing moved aside).
  status = backend->ok("login", {{"accountNumber", other_form(number)}, {"remember", false}});
  EXPECT_EQ(status["id"], id);
  EXPECT_EQ(status["username"], created["username"]);
  EXPECT_TRUE(previous_vaults(home.data()).empty());
  EXPECT_FALSE(fs::exists(home.data() / "remember"));
}

TEST_F(AccountCommands, LoginWithoutVaultRebuildsTheAccountFromItsNumber) {
  Home first("first");
  std::string number, id;
  {
    auto backend = start(first);
    const auto created = backend->ok("create_profile", {{"username", fresh_name("bob")}, {"remember", false}});
    number = created["accountNumber"];
    id = created["id"];
  }
  Home second("second");
  auto backend = std::make_unique<RunningBackend>(second.data());
  EXPECT_EQ(backend->ok("app_info")["hasIdentity"], false);
  // No relay at all: the login works locally.
  backend->ok("set_server", {{"url", "http://127.0.0.1:1"}});
  auto status = backend->ok("login", {{"accountNumber", number}, {"remember", true}});
  EXPECT_EQ(status["id"], id);
  EXPECT_EQ(status["username"], nullptr);
  EXPECT_TRUE(fs::exists(second.data() / "identity.key"));
  EXPECT_EQ(backend->ok("logout")["hasIdentity"], true);

  // The rebuilt vault opens at the next login, under either written form.
  status = backend->ok("login", {{"accountNumber", other_form(number)}, {"remember", false}});
  EXPECT_EQ(status["id"], id);
  EXPECT_TRUE(previous_vaults(second.data()).empty());
}

TEST_F(AccountCommands, AWrongNumberKeepsTheOpenAccount) {
  Home home("wrong");
  auto backend = start(home);
  const auto created = backend->ok("create_profile", {{"username", fresh_name("carol")}, {"remember", true}});
  const std::string vault = read_text(home.data() / "identity.key");
  struct Case {
    const char* number;
    const char* error;
  };
  const Case cases[] = {
      {"ABCD-EFGH", "crypto error: account number should be 24 letters/digits"},
      {"ABCD-EFGH-JKMN-PQRS-TVWX-YZ012", "crypto error: account number should be 24 letters/digits"},
      {"", "crypto error: account number should be 24 letters/digits"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend->error("login", {{"accountNumber", c.number}, {"remember", true}}), c.error) << c.number;
  }
  // A valid number of another account (a typo): the stored account stays, and
  // nothing is built or published for the other one until the user chooses.
  auto typo = std::string(created["accountNumber"].get<std::string>());
  typo[0] = typo[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(backend->error("login", {{"accountNumber", typo}, {"remember", true}}), kOtherAccountStored);
  EXPECT_TRUE(previous_vaults(home.data()).empty());
  auto other = signal::Account::from_account_number(typo);
  ASSERT_TRUE(other);
  EXPECT_FALSE(client::fetch_prekey_bundle(client::Relay(relay_->base_url()), other->account_id()))
      << "the typo was published";

  const auto status = backend->ok("app_info");
  EXPECT_EQ(status["id"], created["id"]);
  EXPECT_TRUE(read_text(home.data() / "identity.key") == vault) << "the vault changed";
  backend.reset();
  EXPECT_EQ(RunningBackend(home.data()).ok("app_info")["id"], created["id"]) << "remember was changed";
}

TEST_F(AccountCommands, AnotherAccountNeverDestroysAVault) {
  Home home("switch");
  auto backend = start(home);
  const auto first = backend->ok("create_profile", {{"username", fresh_name("dave")}, {"remember", false}});
  const std::string first_vault = read_text(home.data() / "identity.key");

  // A new profile keeps the previous vault and its name beside it.
  const auto second = backend->ok("create_profile", {{"username", fresh_name("erin")}, {"remember", false}});
  ASSERT_EQ(previous_vaults(home.data()), std::vector<std::string>{"identity.key.previous-1"});
  EXPECT_TRUE(read_text(home.data() / "identity.key.previous-1") == first_vault);
  EXPECT_EQ(read_text(home.data() / "identity.key.previous-1.profile"), first["username"].get<std::string>());

  // The first account's number brings its own vault back (with its name from
  // the side file), and the second account's vault moves aside in turn.
  backend->ok("set_server", {{"url", "http://127.0.0.1:1"}});  // the name must come from the file
  EXPECT_EQ(backend->error("login", {{"accountNumber", first["accountNumber"]}, {"remember", false}}),
            kOtherAccountStored)
      << "only on purpose";
  ASSERT_EQ(previous_vaults(home.data()).size(), 1u);
  auto status = backend->ok(
      "login", {{"accountNumber", first["accountNumber"]}, {"remember", false}, {"replaceStored", true}});
  EXPECT_EQ(status["id"], first["id"]);
  EXPECT_EQ(status["username"], first["username"]);
  auto vaults = previous_vaults(home.data());
  ASSERT_EQ(vaults.size(), 1u);
  EXPECT_EQ(read_text(home.data() / (vaults[0] + ".profile")), second["username"].get<std::string>());

  status = backend->ok("login",
                       {{"accountNumber", second["accountNumber"]}, {"remember", false}, {"replaceStored", true}});
  EXPECT_EQ(status["id"], second["id"]);
  EXPECT_EQ(status["username"], second["username"]);
}

TEST_F(AccountCommands, AFailedClaimLeavesThePreviousAccountAsItWas) {
  Home home("taken");
  auto backend = start(home);
  const std::string name = fresh_name("frank");
  const auto first = backend->ok("create_profile", {{"username", name}, {"remember", true}});
  const std::string vault = read_text(home.data() / "identity.key");
  const std::string profile = read_text(home.data() / "identity.key.profile");
  const std::string remembered = read_text(home.data() / "remember");

  EXPECT_EQ(backend->error("create_profile", {{"username", " " + name + " "}, {"remember", false}}),
            "username '" + name + "' is taken");
  EXPECT_EQ(backend->error("create_profile", {{"username", "x"}, {"remember", false}}),
            "username must be 3\u201332 characters: letters, digits, _ or .");
  EXPECT_EQ(backend->ok("app_info")["id"], first["id"]);
  EXPECT_TRUE(read_text(home.data() / "identity.key") == vault) << "the vault changed";
  EXPECT_EQ(read_text(home.data() / "identity.key.profile"), profile);
  EXPECT_EQ(read_text(home.data() / "remember"), remembered);
  EXPECT_TRUE(previous_vaults(home.data()).empty());
}

TEST_F(AccountCommands, CreateProfileClaimsNothingWhenTheVaultCannotBeWritten) {
  Home home("unwritable");
  fs::remove_all(home.data());  // the data folder could not be created at start
  auto backend = start(home);
  const std::string name = fresh_name("gina");
  const auto failure = backend->error("create_profile", {{"username", name}, {"remember", false}});
  EXPECT_EQ(failure.rfind("storage error: ", 0), 0u) << failure;
  EXPECT_EQ(backend->ok("app_info")["loggedIn"], false);
  // The name is still free on the relay.
  Home other("unwritable-other");
  fs::create_directories(other.data());
  EXPECT_EQ(start(other)->ok("create_profile", {{"username", name}, {"remember", false}})["username"], name);
}

TEST_F(AccountCommands, LogoutFailsWhenTheRememberedNumberCannotBeForgotten) {
  Home home("stuck");
  auto backend = start(home);
  const auto created = backend->ok("create_profile", {{"username", fresh_name("hank")}, {"remember", false}});
  // Neither deleted nor emptied: a folder that is not empty.
  fs::create_directories(home.data() / "remember" / "inside");
  const auto failure = backend->error("logout");
  EXPECT_NE(failure.find("remember"), std::string::npos) << failure;
  EXPECT_NE(failure.find("not empty"), std::string::npos) << failure;
  EXPECT_EQ(backend->ok("app_info")["id"], created["id"]);
}

TEST(ForgetFile, EmptiesTheFileWhenTheDeleteFails) {
  TempFolder folder("forget");
  const auto file = folder.path() / "remember";
  write_text(file, "NUMBER");
  const RemoveFile refuse = [](const fs::path&, std::error_code& error) {
    error = std::make_error_code(std::errc::permission_denied);
    return false;
  };
  ASSERT_TRUE(forget_file(file, refuse));
  EXPECT_EQ(read_text(file), "");
  EXPECT_EQ(read_remember(Backend{"", folder.path(), std::nullopt}), std::nullopt);

  const RemoveFile remove = [](const fs::path& path, std::error_code& error) { return fs::remove(path, error); };
  EXPECT_TRUE(forget_file(folder.path() / "missing", remove));
  ASSERT_TRUE(forget_file(file, remove));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AccountCommands, APlainRememberFileOfEarlierVersionsIsAcceptedAndProtected) {
  Home home("plain");
  std::string number, id;
  {
    auto backend = start(home);
    const auto created = backend->ok("create_profile", {{"username", fresh_name("ivy")}, {"remember", false}});
    number = created["accountNumber"];
    id = created["id"];
  }
  for (const std::string& plain : {number + "\n", number, "  " + number + "\r\n"}) {
    write_text(home.data() / "remember", plain);
    RunningBackend backend(home.data());
    EXPECT_EQ(backend.ok("app_info")["id"], id) << plain;
    const auto rewritten = read_text(home.data() / "remember");
    EXPECT_EQ(rewritten.find(number), std::string::npos) << "still in clear text";
  }
  for (const std::string& unusable : {std::string(" \n"), std::string("\xff\xfe junk")}) {
    write_text(home.data() / "remember", unusable);
    EXPECT_EQ(RunningBackend(home.data()).ok("app_info")["loggedIn"], false);
  }
}

TEST_F(AccountCommands, RememberedNumberWithoutVaultIsRebuiltBeforeTheFirstAnswer) {
  Home home("rebuild");
  std::string number, id;
  {
    auto backend = start(home);
    const auto created = backend->ok("create_profile", {{"username", fresh_name("jack")}, {"remember", true}});
    number = created["accountNumber"];
    id = created["id"];
  }
  fs::remove(home.data() / "identity.key");
  fs::remove(home.data() / "identity.key.profile");
  RunningBackend backend(home.data());
  const auto status = backend.ok("app_info");
  EXPECT_EQ(status["id"], id);
  EXPECT_EQ(status["username"], nullptr);
  EXPECT_TRUE(fs::exists(home.data() / "identity.key"));
}

TEST_F(AccountCommands, RememberedAccountIsNotSealedAgainByAnEmptyPoll) {
  Home home("idle");
  {
    auto backend = start(home);
    backend->ok("create_profile", {{"username", fresh_name("kim")}, {"remember", true}});
  }
  const auto before = read_text(home.data() / "identity.key");
  auto backend = start(home);
  EXPECT_EQ(backend->ok("poll"), (Json{{"messages", Json::array()}}));
  EXPECT_EQ(read_text(home.data() / "identity.key"), before);
  backend->ok("refresh");  // new one-time keys: saved
  EXPECT_NE(read_text(home.data() / "identity.key"), before);
}

TEST_F(AccountCommands, SetServerTrimsAndDropsEveryTrailingSlash) {
  Home home("server");
  RunningBackend backend(home.data());
  struct Case {
    const char* url;
    const char* stored;
  };
  const Case cases[] = {
      {"  https://relay.example/tessarin/// ", "https://relay.example/tessarin"},
      {"///", ""},
      {"\u3000http://x y\t", "http://x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(backend.ok("set_server", {{"url", c.url}})["server"], c.stored) << c.url;
  // Logged out, refresh asks nothing of the (unusable) relay and still answers.
  EXPECT_EQ(backend.ok("refresh"), (Json{{"hasIdentity", false}, {"loggedIn", false}, {"server", "http://x y"}}));
}

// Every command that needs an account answers "not logged in" while none is
// open, before any relay request (the relay given here does not exist).
TEST(LoggedOut, EveryAccountCommandAnswersNotLoggedIn) {
  Home home("loggedout");
  RunningBackend backend(home.data());
  backend.ok("set_server", {{"url", "http://127.0.0.1:1"}});
  const std::string hex_id(32, 'a');
  struct Case {
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"send_text", {{"peer", "someone"}, {"text", "hi"}}},
      {"send_text", {{"peer", hex_id}, {"text", "hi"}}},
      {"send_file",
       {{"peer", hex_id}, {"filename", "a"}, {"mime", "text/plain"}, {"dataB64", "QQ=="}, {"caption", ""}}},
      {"send_file", {{"peer", "someone"}, {"filename", "a"}, {"mime", "text/plain"}, {"dataB64", ""}, {"caption", ""}}},
      {"resolve_peer", {{"peer", "someone"}}},
      {"safety_number", {{"peer", hex_id}}},
      {"safety_number", {{"peer", "someone"}}},
      {"send_friend_request", {{"peer", hex_id}}},
      {"send_friend_accept", {{"peer", "xy"}}},
      {"send_disappearing", {{"peer", hex_id}, {"seconds", 0}}},
      {"poll", Json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(backend.error(c.command, c.args), "not logged in") << c.command << c.args;
  // An account id needs no account to resolve; its letter case is kept.
  const std::string mixed = "ABCDEF0123456789abcdef0123456789";
  EXPECT_EQ(backend.ok("resolve_peer", {{"peer", mixed}}), (Json{{"id", mixed}}));
  // send_file decodes first, and only canonical standard Base64: a letter
  // outside the alphabet, "é" here, is refused like missing padding.
  for (const char* data : {"QQ", "QU\u00e9"}) {
    const Json args{{"peer", hex_id}, {"filename", "a"}, {"mime", "m"}, {"dataB64", data}, {"caption", ""}};
    EXPECT_TRUE(backend.error("send_file", args).starts_with("invalid base64")) << data;
  }
}

}  // namespace
}  // namespace tessarin::app::testing
