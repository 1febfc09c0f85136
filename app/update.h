// The self-update: once per start, check the release manifest, download the
// newer package with progress events, verify its minisign signature and only
// then put it in place of the running executable and restart. Every failure
// ends the task silently; the program runs on as before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessarin::app {

struct UpdateConfig {
  std::string endpoint;              // ".../get/latest.json"
  std::string public_key;            // Base64 of the two-line minisign public-key file
  std::string current_version;       // the running release
  std::string platform;              // manifest key of this build, e.g. "linux-x86_64"
  std::filesystem::path executable;  // the installed file the package replaces
  // Each update request gives up when it cannot connect within this time or
  // receives nothing for `stall_timeout`.
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds stall_timeout{30};
  // Larger answers end the task: a hostile or broken server cannot fill the
  // memory. Redirects from https never go to plain http.
  std::uint64_t manifest_limit = 1u << 20;
  std::uint64_t package_limit = 512u << 20;
};

struct UpdateHooks {
  std::function<void(const nlohmann::json&)> emit;  // the `update` event to the page
  std::function<void()> restart;                    // does not return in the program
};

// A release is installed only when its signature's trusted comment names the
// manifest's version as one of its fields, "version:<v>" (fields are separated
// by tabs or spaces), and that version is newer than the running one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Runs the whole update once; returns when it has ended (or never, after a restart).
void update_task(const UpdateConfig& config, const UpdateHooks& hooks);

// -1, 0 or 1 as `a` is older than, the same as or newer than `b`; nullopt when
// either is not a version ("1.2.3", optionally with a "-pre" suffix).
std::optional<int> compare_versions(const std::string& a, const std::string& b);

// Download progress: received bytes over the announced length, 0 when none was
// announced, saturating, never above 100.
unsigned download_percent(std::uint64_t downloaded, std::uint64_t total);

}  // namespace tessarin::app
