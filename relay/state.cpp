#include "relay/state.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "relay/files.h"
#include "signal/frames.h"
#include "signal/labels.h"

namespace tessarin::relay {
namespace {

constexpr std::string_view kUsernamesFile = "usernames";
constexpr std::string_view kAccountsFolder = "accounts";
constexpr std::string_view kBlobsFolder = "blobs";
constexpr std::string_view kBundleKind = "bundle";
constexpr std::string_view kOneTimeKind = "onetime";
constexpr std::string_view kInboxKind = "inbox";

auto storage_failure() { return refuse(500, "cannot write the state folder"); }

std::vector<ByteView> views_of(const std::vector<Bytes>& items) {
  return {items.begin(), items.end()};
}

// The inbox counters: first sequence, answered through, last fetch time
// (8 bytes big-endian each) and 1 byte for the acknowledged form.
constexpr std::size_t kInboxCountersSize = 25;

void append_u64(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint64_t read_u64(ByteView bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

Bytes RelayState::inbox_counters(const Account& account) {
  Bytes out;
  append_u64(out, account.first_sequence);
  append_u64(out, account.answered_through);
  append_u64(out, account.last_fetch_ms);
  out.push_back(account.acknowledged_fetches ? 1 : 0);
  return out;
}

bool RelayState::read_inbox_counters(ByteView bytes, Account& account) {
  if (bytes.size() != kInboxCountersSize || bytes[24] > 1) return false;
  account.first_sequence = read_u64(bytes.subspan(0, 8));
  account.answered_through = read_u64(bytes.subspan(8, 8));
  account.last_fetch_ms = read_u64(bytes.subspan(16, 8));
  account.acknowledged_fetches = bytes[24] == 1;
  return account.first_sequence >= 1;
}

RelayState::RelayState(std::optional<std::filesystem::path> state_dir, StateLimits limits)
    : state_dir_(std::move(state_dir)), limits_(limits) {}

std::expected<std::unique_ptr<RelayState>, std::string> RelayState::open(
    std::optional<std::filesystem::path> state_dir, StateLimits limits) {
  std::unique_ptr<RelayState> state(new RelayState(std::move(state_dir), limits));
  if (auto loaded = state->load(); !loaded) return std::unexpected(loaded.error());
  return state;
}

std::filesystem::path RelayState::account_file(std::string_view account_id,
                                               std::string_view kind) const {
  return *state_dir_ / kAccountsFolder / (std::string(account_id) + "." + std::string(kind));
}

// Reads back what an earlier run wrote. A file that does not read back is
// reported rather than skipped: starting without it would lose its content
// silently at the next write.
std::expected<void, std::string> RelayState::load() {
  if (!state_dir_) return {};
  std::error_code error;
  std::filesystem::create_directories(*state_dir_ / kAccountsFolder, error);
  if (!error) std::filesystem::create_directories(*state_dir_ / kBlobsFolder, error);
  if (error) return std::unexpected("cannot create the state folder: " + error.message());

  auto damaged = [](const std::filesystem::path& path) {
    return std::unexpected("damaged state file " + path.string());
  };

  std::filesystem::path usernames_path = *state_dir_ / kUsernamesFile;
  if (std::filesystem::exists(usernames_path, error)) {
    auto bytes = read_whole_file(usernames_path);
    auto items = bytes ? signal::split_frames(*bytes) : std::nullopt;
    if (!items || items->size() % 2 != 0) return damaged(usernames_path);
    for (std::size_t i = 0; i < items->size(); i += 2) {
      std::string name(as_text((*items)[i]));
      std::string id(as_text((*items)[i + 1]));
      if (!is_username(name) || !is_account_id(id)) return damaged(usernames_path);
      accounts_[id].username = name;
      usernames_[name] = id;
    }
  }

  for (const auto& entry : std::filesystem::directory_iterator(*state_dir_ / kAccountsFolder, error)) {
    const std::filesystem::path& path = entry.path();
    std::string id = path.stem().string();
    std::string kind = path.extension().string();
    if (kind == ".tmp") {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);  // a write cut short; the real file is intact
      continue;
    }
    if (!is_account_id(id) || kind.size() < 2) return damaged(path);
    kind.erase(0, 1);
    auto bytes = read_whole_file(path);
    if (!bytes) return damaged(path);
    Account& account = accounts_[id];
    if (kind == kBundleKind) {
      account.bundle = std::move(*bytes);
    } else if (kind == kOneTimeKind) {
      auto items = signal::split_frames(*bytes);
      if (!items) return damaged(path);
      for (Bytes& encoded : *items) {
        auto entry_items = signal::split_frames(encoded);
        auto key_id = entry_items && entry_items->size() == 2 ? signal::read_u32_be((*entry_items)[0])
                                                              : std::nullopt;
        if (!key_id) return damaged(path);
        account.one_time.push_back(OneTimeEntry{*key_id, std::move(encoded)});
      }
    } else if (kind == kInboxKind) {
      auto items = signal::split_frames(*bytes);
      if (!items || items->empty() || !read_inbox_counters(items->front(), account)) {
        return damaged(path);
      }
      items->erase(items->begin());
      for (const Bytes& item : *items) account.inbox_bytes += item.size();
      account.inbox = std::move(*items);
    } else {
      return damaged(path);
    }
  }
  if (error) return std::unexpected("cannot list the state folder: " + error.message());

  for (const auto& entry : std::filesystem::directory_iterator(*state_dir_ / kBlobsFolder, error)) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".tmp") {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
      continue;
    }
    if (!is_blob_id(name)) return damaged(entry.path());
    std::error_code size_error;
    std::uint64_t size = entry.file_size(size_error);
    if (size_error) return damaged(entry.path());
    blob_sizes_[name] = size;
    blob_store_bytes_ += size;
  }
  if (error) return std::unexpected("cannot list the state folder: " + error.message());
  return {};
}

bool RelayState::persist_usernames(
    const std::map<std::string, std::string, std::less<>>& usernames) const {
  if (!state_dir_) return true;
  std::vector<Bytes> items;
  items.reserve(usernames.size() * 2);
  for (const auto& [name, id] : usernames) {
    items.push_back(to_bytes(name));
    items.push_back(to_bytes(id));
  }
  return replace_file(*state_dir_ / kUsernamesFile, signal::join_frames(items));
}

bool RelayState::persist_one_time(std::string_view account_id,
                                  const std::deque<OneTimeEntry>& entries) const {
  if (!state_dir_) return true;
  std::vector<ByteView> items;
  items.reserve(entries.size());
  for (const OneTimeEntry& entry : entries) items.emplace_back(entry.encoded);
  return replace_file(account_file(account_id, kOneTimeKind), signal::join_frames(items));
}

bool RelayState::persist_inbox(std::string_view account_id, const Account& account,
                               const std::vector<ByteView>& items) const {
  if (!state_dir_) return true;
  Bytes counters = inbox_counters(account);
  std::vector<ByteView> frames{counters};
  frames.insert(frames.end(), items.begin(), items.end());
  return replace_file(account_file(account_id, kInboxKind), signal::join_frames(frames));
}

std::optional<std::string> RelayState::owner_of(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto found = usernames_.find(name);
  if (found == usernames_.end()) return std::nullopt;
  return found->second;
}

std::string RelayState::username_of(std::string_view account_id) const {
  std::lock_guard lock(mutex_);
  auto found = accounts_.find(account_id);
  return found == accounts_.end() ? std::string() : found->second.username;
}

Checked<void> RelayState::claim_username(std::string_view name, std::string_view account_id) {
  std::lock_guard lock(mutex_);
  auto owner = usernames_.find(name);
  if (owner != usernames_.end()) {
    if (owner->second != account_id) return refuse(409, "username is taken");
    return {};
  }
  auto usernames = usernames_;
  auto account = accounts_.find(account_id);
  if (account != accounts_.end() && !account->second.username.empty()) {
    usernames.erase(account->second.username);
  }
  usernames.emplace(std::string(name), std::string(account_id));
  if (!persist_usernames(usernames)) return storage_failure();
  usernames_ = std::move(usernames);
  accounts_[std::string(account_id)].username = std::string(name);
  return {};
}

Checked<void> RelayState::put_base_bundle(std::string_view account_id, Bytes bundle) {
  std::lock_guard lock(mutex_);
  auto found = accounts_.find(account_id);
  bool rebuilt = found != accounts_.end() && !found->second.bundle.empty() &&
                 found->second.bundle != bundle;
  if (rebuilt && !persist_one_time(account_id, {})) return storage_failure();
  if (state_dir_ && !replace_file(account_file(account_id, kBundleKind), bundle)) {
    return storage_failure();
  }
  Account& account = accounts_[std::string(account_id)];
  if (rebuilt) account.one_time.clear();
  account.bundle = std::move(bundle);
  return {};
}

Checked<void> RelayState::add_one_time_keys(std::string_view account_id,
                                            std::vector<OneTimeEntry> entries) {
  std::lock_guard lock(mutex_);
  auto found = accounts_.find(account_id);
  std::deque<OneTimeEntry> pool = found == accounts_.end() ? std::deque<OneTimeEntry>{}
                                                           : found->second.one_time;
  for (OneTimeEntry& entry : entries) {
    // A new key under an id already held replaces it: only one can be in the store.
    std::erase_if(pool, [&entry](const OneTimeEntry& held) { return held.id == entry.id; });
    pool.push_back(std::move(entry));
  }
  while (pool.size() > limits_.max_one_time_keys) pool.pop_front();
  if (!persist_one_time(account_id, pool)) return storage_failure();
  accounts_[std::string(account_id)].one_time = std::move(pool);
  return {};
}

Checked<PreKeyAnswer> RelayState::take_prekeys(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  auto found = accounts_.find(account_id);
  if (found == accounts_.end() || found->second.bundle.empty()) {
    return refuse(404, "no bundle published");
  }
  Account& account = found->second;
  PreKeyAnswer answer{account.bundle, {}};
  if (!account.one_time.empty()) {
    std::deque<OneTimeEntry> rest(account.one_time.begin() + 1, account.one_time.end());
    if (!persist_one_time(account_id, rest)) return storage_failure();
    answer.one_time = std::move(account.one_time.front().encoded);
    account.one_time = std::move(rest);
  }
  return answer;
}

Checked<void> RelayState::queue_message(std::string_view account_id, Bytes sealed) {
  std::lock_guard lock(mutex_);
  auto found = accounts_.find(account_id);
  if (found == accounts_.end() || found->second.bundle.empty()) {
    return refuse(404, "no such account");
  }
  Account& account = found->second;
  if (account.inbox.size() >= limits_.max_queue_items ||
      account.inbox_bytes + sealed.size() > limits_.max_queue_bytes) {
    return refuse(429, "inbox is full");
  }
  std::vector<ByteView> items = views_of(account.inbox);
  items.emplace_back(sealed);
  if (!persist_inbox(account_id, account, items)) return storage_failure();
  account.inbox_bytes += sealed.size();
  account.inbox.push_back(std::move(sealed));
  return {};
}

Checked<InboxAnswer> RelayState::fetch_inbox(std::string_view account_id, const InboxAuth& auth) {
  std::lock_guard lock(mutex_);
  Account& account = accounts_[std::string(account_id)];
  if (auth.timestamp_ms <= account.last_fetch_ms) return refuse(403, "inbox signature already used");
  if (!auth.acknowledged && account.acknowledged_fetches) {
    return refuse(409, "inbox needs an acknowledged fetch");
  }
  if (auth.acknowledged && *auth.acknowledged > account.answered_through) {
    return refuse(400, "acknowledged more than was answered");
  }

  // The new state is worked out on a copy and takes effect once written.
  Account next;
  next.first_sequence = account.first_sequence;
  next.answered_through = account.answered_through;
  next.last_fetch_ms = auth.timestamp_ms;
  next.acknowledged_fetches = account.acknowledged_fetches || auth.acknowledged.has_value();
  std::size_t dropped = 0;
  if (auth.acknowledged) {
    if (*auth.acknowledged >= account.first_sequence) {
      dropped = std::min<std::uint64_t>(*auth.acknowledged - account.first_sequence + 1,
                                        account.inbox.size());
    }
  } else {
    dropped = account.inbox.size();
  }
  next.first_sequence = account.first_sequence + dropped;
  std::uint64_t end_sequence = account.first_sequence + account.inbox.size();  // one past the last
  if (end_sequence > 1) next.answered_through = std::max(next.answered_through, end_sequence - 1);

  std::vector<ByteView> kept(account.inbox.begin() + static_cast<std::ptrdiff_t>(dropped),
                             account.inbox.end());
  if (!persist_inbox(account_id, next, kept)) return storage_failure();

  InboxAnswer answer;
  answer.first_sequence = account.first_sequence;
  if (auth.acknowledged) {
    std::size_t dropped_bytes = 0;
    for (std::size_t i = 0; i < dropped; ++i) dropped_bytes += account.inbox[i].size();
    account.inbox.erase(account.inbox.begin(), account.inbox.begin() + static_cast<std::ptrdiff_t>(dropped));
    account.inbox_bytes -= dropped_bytes;
    answer.first_sequence = next.first_sequence;
    answer.items = account.inbox;
  } else {
    answer.items = std::exchange(account.inbox, {});
    account.inbox_bytes = 0;
  }
  account.first_sequence = next.first_sequence;
  account.answered_through = next.answered_through;
  account.last_fetch_ms = next.last_fetch_ms;
  account.acknowledged_fetches = next.acknowledged_fetches;
  return answer;
}

Checked<void> RelayState::put_blob(std::string_view blob_id, Bytes body) {
  {
    std::lock_guard lock(mutex_);
    if (blob_sizes_.contains(blob_id) || blobs_being_written_.contains(blob_id)) {
      return refuse(409, "blob exists");
    }
    if (blob_store_bytes_ + body.size() > limits_.max_blob_store_bytes) {
      return refuse(507, "blob store is full");
    }
    blob_store_bytes_ += body.size();
    if (!state_dir_) {
      blob_sizes_.emplace(std::string(blob_id), body.size());
      blob_bytes_.emplace(std::string(blob_id), std::move(body));
      return {};
    }
    blobs_being_written_.emplace(blob_id);
  }
  // Large writes happen outside the lock; the id stays reserved meanwhile.
  bool written = replace_file(*state_dir_ / kBlobsFolder / std::string(blob_id), body);
  std::lock_guard lock(mutex_);
  blobs_being_written_.erase(std::string(blob_id));
  if (!written) {
    blob_store_bytes_ -= body.size();
    return storage_failure();
  }
  blob_sizes_.emplace(std::string(blob_id), body.size());
  return {};
}

std::optional<Bytes> RelayState::get_blob(std::string_view blob_id) const {
  {
    std::lock_guard lock(mutex_);
    if (!blob_sizes_.contains(blob_id)) return std::nullopt;
    if (!state_dir_) return blob_bytes_.find(blob_id)->second;
  }
  // Written once and never replaced, so reading outside the lock is safe.
  return read_whole_file(*state_dir_ / kBlobsFolder / std::string(blob_id));
}

}  // namespace tessarin::relay
