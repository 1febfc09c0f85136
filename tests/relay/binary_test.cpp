// The tessarin-relay command: its arguments, and the first line that
// scripts and tests read the port from.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "relay/config.h"
#include "relay_fixture.h"

namespace tessarin::relay {
namespace {

using testing::TemporaryFolder;

// Each flag is given once, some as "--flag value" and some as "--flag=value". The gif media URL
// loses its trailing slashes, so ".../gifs//" becomes ".../gifs". The MB flags are scaled by 1 <<
// 20, so 3 becomes 3145728 bytes.
TEST(RelayArguments, ReadsEveryFlagInBothForms) {
  std::vector<std::string_view> arguments = {"--port",      "8080", "--state=/tmp/relay", "--pow-difficulty", "0",
                                             "--gif-media", "http://127.0.0.1:5000/gifs//", "--cert-days=7",
                                             "--min-free-disk-mb=3", "--disk-reserve-mb", "0"};
  auto config = parse_arguments(arguments);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->port, 8080);
  EXPECT_EQ(config->state_dir, std::filesystem::path("/tmp/relay"));
  EXPECT_EQ(config->pow_difficulty, 0u);
  EXPECT_EQ(config->gif_media, "http://127.0.0.1:5000/gifs");
  EXPECT_EQ(config->certificate_days, 7u);
  EXPECT_EQ(config->limits.min_free_disk_bytes, 3u << 20);
  EXPECT_EQ(config->limits.disk_reserve_bytes, 0u);

  // With no arguments, the port is 0, no state folder is set, the difficulty is the library
  // default and certificates last 30 days.
  auto defaults = parse_arguments({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->port, 0);
  EXPECT_FALSE(defaults->state_dir.has_value());
  EXPECT_EQ(defaults->pow_difficulty, kDefaultPowDifficulty);
  EXPECT_EQ(defaults->certificate_days, 30u);
}

TEST(RelayArguments, RefusesBadValues) {
  // Each case must fail on its own: a port out of range or with trailing text, a flag with no
  // value, a signed number, a value past its bound, a non-http media URL, an empty state path, an
  // unknown flag and a flag without dashes.
  const std::vector<std::vector<std::string_view>> cases = {
      {"--port", "65536"},         {"--port", "-1"},          {"--port"},
      {"--port", "80x"},           {"--pow-difficulty", "65"}, {"--pow-difficulty", "+3"},
      {"--cert-days", "0"},        {"--cert-days", "3651"},    {"--gif-media", "ftp://host"},
      {"--state="},                {"--verbose", "1"},         {"port", "1"},
      {"--min-free-disk-mb", "-1"}, {"--disk-reserve-mb", "1048577"},
  };
  for (const auto& arguments : cases) {
    auto config = parse_arguments(arguments);
    // Only the first case word is certain to exist, so the second is printed only when there is
    // one, as {"--port"} has none.
    EXPECT_FALSE(config.has_value()) << arguments[0] << " " << (arguments.size() > 1 ? arguments[1] : "");
  }
}

// The binary is taken from TESSARIN_BIN_DIR when that is set, and from the working folder
// otherwise.
std::filesystem::path relay_binary() {
  const char* bin_dir = std::getenv("TESSARIN_BIN_DIR");
  return std::filesystem::path(bin_dir ? bin_dir : ".") / "tessarin-relay";
}

// The relay binary as a child process with its standard output and error on pipes.
struct RelayProcess {
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  explicit RelayProcess(const std::vector<std::string>& arguments) {
    int out_pipe[2];
    int err_pipe[2];
    // When a pipe cannot be made, pid stays -1, and the tests stop on their pid check.
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return;
    std::string program = relay_binary().string();
    std::vector<char*> argv{program.data()};
    // argv points into program and copies, which must outlive execv. The child's copy of memory
    // after fork keeps them valid there. execv needs argv[0] and a null end.
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid = ::fork();
    // In the child, stdout and stderr go to the pipes' write ends. Exit 127 marks an exec that
    // failed.
    if (pid == 0) {
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::dup2(err_pipe[1], STDERR_FILENO);
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent closed its write ends above, so a read here sees end of file once the child has
    // exited.
    out = out_pipe[0];
    err = err_pipe[0];
  }

  // A child not yet reaped through exit_status is stopped with SIGTERM and then reaped.
  ~RelayProcess() {
    if (pid > 0 && !exited) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }

  // One line of standard output, waiting at most ten seconds for it.
  std::string first_line() {
    std::string line;
    char c = 0;
    // Bytes are read one at a time so that nothing past the newline is taken. Reading ends on the
    // newline, on end of file or after ten silent seconds, and the newline is not kept.
    pollfd wait_for{out, POLLIN, 0};
    while (::poll(&wait_for, 1, 10'000) > 0 && ::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  std::string all_of_stderr() {
    std::string text;
    char buffer[256];
    // This blocks until the child closes stderr, which normally happens when it exits.
    ssize_t n = 0;
    while ((n = ::read(err, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  int exit_status() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    exited = true;
    // A child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool exited = false;
};

TEST(RelayCommand, PrintsItsPortFirstAndServesThere) {
  ASSERT_TRUE(std::filesystem::exists(relay_binary())) << relay_binary();
  TemporaryFolder folder;
  // Port 0 lets the relay choose a free port, and it reports that port in its first line.
  RelayProcess relay({"--port", "0", "--pow-difficulty", "0", "--state", (folder.path / "state").string()});
  ASSERT_GT(relay.pid, 0);
  std::string line = relay.first_line();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) << line;
  int port = std::stoi(match[1].str());
  ASSERT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  auto difficulty = client.Get("/pow");
  ASSERT_TRUE(difficulty);
  EXPECT_EQ(difficulty->body, "0");
  auto trust_root = client.Get("/trustroot");
  ASSERT_TRUE(trust_root);
  EXPECT_EQ(trust_root->body.size(), 33u);
  EXPECT_TRUE(std::filesystem::exists(folder.path / "state" / "relay.keys"));
}

TEST(RelayCommand, ExitsWithAMessageOnBadArgumentsOrState) {
  ASSERT_TRUE(std::filesystem::exists(relay_binary())) << relay_binary();
  {
    RelayProcess relay({"--pow-difficulty", "many"});
    // A bad value must exit with status 2 and name the flag on stderr.
    EXPECT_EQ(relay.exit_status(), 2);
    EXPECT_NE(relay.all_of_stderr().find("--pow-difficulty"), std::string::npos);
  }
  TemporaryFolder folder;
  { std::ofstream(folder.path / "relay.keys") << "not keys"; }
  // A keys file that cannot be read must make the relay exit with status 1 and name the file.
  RelayProcess relay({"--port", "0", "--state", folder.path.string()});
  EXPECT_EQ(relay.exit_status(), 1);
  EXPECT_NE(relay.all_of_stderr().find("relay.keys"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::relay
