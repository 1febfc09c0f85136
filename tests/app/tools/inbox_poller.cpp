// Polls like the page does, for the crash test: logs in from the data folder,
// then calls poll_messages for ever, confirming what it filed. Filing appends
// "<seq> <text>" to the page file and flushes it to disk, after skipping every
// message whose number it has filed already (the page's duplicate rule).
//   inbox_poller <data folder> <relay URL> <account number> <page file>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/account_commands.h"
#include "app/messaging_commands.h"

namespace {

std::uint64_t highest_filed(const std::string& page_file) {
  std::ifstream in(page_file);
  std::uint64_t highest = 0;
  std::uint64_t seq = 0;
  std::string text;
  while (in >> seq >> text) highest = std::max(highest, seq);
  return highest;
}

bool file_line(int fd, const std::string& line) {
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: inbox_poller <data folder> <relay URL> <account number> <page file>\n");
    return 2;
  }
  tessarin::app::Backend backend;
  backend.data_dir = argv[1];
  backend.server = argv[2];
  auto opened = tessarin::app::load_or_restore_account(tessarin::app::identity_file(backend), argv[3],
                                                       tessarin::client::Relay(backend.server), true);
  if (!opened) {
    std::fprintf(stderr, "login: %s\n", opened.error().display().c_str());
    return 1;
  }
  backend.client.emplace(std::move(*opened));
  const std::string page_file = argv[4];
  std::uint64_t filed = highest_filed(page_file);
  const int fd = ::open(page_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  for (;;) {
    auto answer = tessarin::app::poll_messages(backend, filed);
    if (!answer) continue;
    for (const auto& message : (*answer)["messages"]) {
      const auto seq = message["seq"].get<std::uint64_t>();
      if (seq <= filed) continue;
      if (!file_line(fd, std::to_string(seq) + " " + message["text"].get<std::string>() + "\n")) return 1;
      filed = seq;
    }
  }
}
