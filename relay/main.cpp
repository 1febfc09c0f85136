// tessarin-relay: the local relay for development and tests. Prints
// "listening on 127.0.0.1:PORT" as its first line once it accepts requests.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "relay/config.h"
#include "relay/server.h"

int main(int argc, char** argv) {
  using namespace tessarin::relay;
  // Request bodies and answers of up to a few megabytes pass through many
  // worker threads. Taken from the heap, freed ones would stay with each
  // thread's arena, so the relay would keep the peak of every thread at once;
  // mapped, they go back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Each open connection is a descriptor; take all the system allows.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  for (std::string_view argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  auto config = parse_arguments(arguments);
  if (!config) {
    std::cerr << "tessarin-relay: " << config.error() << "\n" << kUsage;
    return 2;
  }
  auto relay = Relay::open(std::move(*config));
  if (!relay) {
    std::cerr << "tessarin-relay: " << relay.error() << "\n";
    return 1;
  }
  auto port = (*relay)->bind();
  if (!port) {
    std::cerr << "tessarin-relay: " << port.error() << "\n";
    return 1;
  }
  std::cout << "listening on " << kListenHost << ":" << *port << std::endl;
  return (*relay)->serve() ? 0 : 1;
}
