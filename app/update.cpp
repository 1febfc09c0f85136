#include "app/update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <vector>

#include "app/bounded_json.h"
#include "app/minisign.h"
#include "protocol/write_all.h"

namespace tessarin::app {
namespace {

struct Release {
  std::string version;
  std::string url;
  std::string signature;  // the signature file's text
};

struct Download {
  long status = 0;
  Bytes body;
};

using PieceCallback = std::function<void(std::size_t piece, std::optional<std::uint64_t> announced)>;

struct Transfer {
  CURL* curl;
  Download* download;
  const PieceCallback* on_piece;
  std::uint64_t limit;
};

bool successful(long status) { return status >= 200 && status <= 299; }

// Called by libcurl (C): nothing may be thrown out of it; a failure ends the
// transfer with a write error.
std::size_t write_piece(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (length > transfer->limit - transfer->download->body.size()) return 0;
  try {
    transfer->download->body.insert(transfer->download->body.end(), data, data + length);
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    // The body of an error answer is no progress of the package.
    if (transfer->on_piece && *transfer->on_piece && successful(status)) {
      curl_off_t announced = -1;
      curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      (*transfer->on_piece)(length, announced >= 0 ? std::optional<std::uint64_t>(announced)
                                                   : std::nullopt);
    }
  } catch (...) {
    return 0;
  }
  return length;
}

std::optional<Download> http_get(const UpdateConfig& config, const std::string& url, std::uint64_t limit,
                                 const char* accept, const PieceCallback* on_piece) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return std::nullopt;
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  Download download;
  Transfer transfer{curl, &download, on_piece, limit};
  curl_slist* headers = accept ? curl_slist_append(nullptr, accept) : nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
  // An announced length over the limit ends the transfer before its body.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config.connect_timeout.count()));
  // A server that stops sending ends the request instead of holding a worker.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.stall_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // The package is counted against its announced length, so it travels unencoded.
  if (!accept) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_piece);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &download.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK) return std::nullopt;
  return download;
}

// The manifest names the package per platform ("platforms": {name: {url, signature}})
// or once for all (top-level "url" and "signature").
std::optional<Release> read_manifest(const Bytes& body, const std::string& platform) {
  const auto parsed = parse_bounded_json(as_text(body));
  if (!parsed) return std::nullopt;
  const nlohmann::json& json = *parsed;
  if (!json.is_object() || !json.contains("version") || !json["version"].is_string()) {
    return std::nullopt;
  }
  const nlohmann::json* entry = &json;
  if (json.contains("platforms")) {
    const auto& platforms = json["platforms"];
    if (!platforms.is_object() || !platforms.contains(platform)) return std::nullopt;
    entry = &platforms[platform];
  }
  if (!entry->is_object() || !entry->contains("url") || !entry->contains("signature") ||
      !(*entry)["url"].is_string() || !(*entry)["signature"].is_string()) {
    return std::nullopt;
  }
  const auto signature = minisign::base64_decode((*entry)["signature"].get<std::string>());
  if (!signature) return std::nullopt;
  return Release{json["version"].get<std::string>(), (*entry)["url"].get<std::string>(),
                 std::string(signature->begin(), signature->end())};
}

// Writes the verified package beside the executable and renames it over it, so
// the old program stays whole until the new one is completely on disk.
bool install(const std::filesystem::path& executable, const Bytes& package) {
  auto staged = executable;
  staged += ".update";
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return false;
  const bool complete = write_all(fd, package) && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code error;
  if (!complete || ::chmod(staged.c_str(), 0755) != 0) {
    std::filesystem::remove(staged, error);
    return false;
  }
  std::filesystem::rename(staged, executable, error);
  if (error) {
    std::filesystem::remove(staged, error);
    return false;
  }
  return true;
}

std::optional<std::vector<int>> version_numbers(const std::string& text, bool& prerelease) {
  const auto dash = text.find('-');
  prerelease = dash != std::string::npos;
  const std::string core = text.substr(0, dash);
  std::vector<int> numbers;
  std::size_t pos = 0;
  while (pos <= core.size()) {
    const auto dot = core.find('.', pos);
    const std::string part = core.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    int value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    numbers.push_back(value);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (numbers.empty() || numbers.size() > 3) return std::nullopt;
  numbers.resize(3, 0);
  return numbers;
}

}  // namespace

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  while (!trusted_comment.empty()) {
    const auto end = trusted_comment.find_first_of(" \t");
    const std::string_view field = trusted_comment.substr(0, end);
    if (field.starts_with(kField)) {
      if (found) return std::nullopt;  // two versions: which one was signed?
      found = std::string(field.substr(kField.size()));
    }
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end + 1);
  }
  return found;
}

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  bool a_pre = false, b_pre = false;
  const auto x = version_numbers(a, a_pre);
  const auto y = version_numbers(b, b_pre);
  if (!x || !y) return std::nullopt;
  if (*x != *y) return *x < *y ? -1 : 1;
  if (a_pre != b_pre) return a_pre ? -1 : 1;  // a pre-release comes before its release
  return 0;
}

unsigned download_percent(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  const std::uint64_t scaled = downloaded > std::numeric_limits<std::uint64_t>::max() / 100
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : downloaded * 100;
  const std::uint64_t pct = scaled / total;
  return static_cast<unsigned>(pct > 100 ? 100 : pct);
}

void update_task(const UpdateConfig& config, const UpdateHooks& hooks) {
  const auto key = minisign::parse_public_key_setting(config.public_key);
  if (!key) return;

  const auto manifest = http_get(config, config.endpoint, config.manifest_limit, nullptr, nullptr);
  if (!manifest || manifest->status == 204 || !successful(manifest->status)) return;
  const auto release = read_manifest(manifest->body, config.platform);
  if (!release) return;
  const auto order = compare_versions(release->version, config.current_version);
  if (!order || *order <= 0) return;

  const std::string& version = release->version;
  hooks.emit({{"state", "available"}, {"version", version}});

  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<std::uint64_t> total{0};
  const PieceCallback on_piece = [&](std::size_t piece, std::optional<std::uint64_t> announced) {
    const std::uint64_t d = downloaded.fetch_add(piece) + piece;
    if (announced) total.store(*announced);
    hooks.emit({{"state", "downloading"}, {"version", version}, {"pct", download_percent(d, total.load())}});
  };
  const auto package =
      http_get(config, release->url, config.package_limit, "Accept: application/octet-stream", &on_piece);
  if (!package || !successful(package->status)) return;

  // Nothing reaches the disk before the signature has verified, and the
  // signature must vouch for this version: otherwise an older signed package
  // could be listed under a newer version and installed.
  const auto trusted_comment = minisign::verify(*key, package->body, release->signature);
  if (!trusted_comment) return;
  const auto vouched = signed_version(*trusted_comment);
  if (!vouched || *vouched != version) return;
  if (const auto newer = compare_versions(*vouched, config.current_version); !newer || *newer <= 0) return;
  if (!install(config.executable, package->body)) return;

  hooks.emit({{"state", "installing"}, {"version", version}});
  hooks.restart();
}

}  // namespace tessarin::app
