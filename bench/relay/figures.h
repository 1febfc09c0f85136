// Shared by the relay benches: "--flag N" options and latency percentiles.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace tessarin::bench {

// Reads "--flag N" pairs into the integers `flags` names; exits with `usage`
// on an unknown flag.
inline void read_flags(int argc, char** argv, const std::map<std::string, int*>& flags, const char* usage) {
  for (int i = 1; i < argc; i += 2) {
    auto flag = flags.find(argv[i]);
    if (flag == flags.end() || i + 1 >= argc) {
      std::fprintf(stderr, "unknown flag %s\nusage: %s\n", argv[i], usage);
      std::exit(2);
    }
    *flag->second = std::atoi(argv[i + 1]);
  }
}

// The value below which a share `p` of `values` lies; reorders them.
inline double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

}  // namespace tessarin::bench
