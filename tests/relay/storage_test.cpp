// The relay's storage under pressure: uploads that announce much and send
// little, a blob file that is somehow there already, and a disk that fills.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>

#include "relay/state.h"
#include "relay_fixture.h"

namespace tessarin::relay {
namespace {

using namespace testing;

const std::string kFirstId(32, 'a');
const std::string kSecondId(32, 'b');

Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

std::unique_ptr<RelayState> open_state(std::optional<std::filesystem::path> folder, std::uint64_t store_bytes) {
  StateLimits limits;
  limits.max_blob_store_bytes = store_bytes;
  limits.disk_reserve_bytes = 0;
  auto state = RelayState::open(std::move(folder), limits);
  EXPECT_TRUE(state.has_value()) << (state ? "" : state.error());
  return state ? std::move(*state) : nullptr;
}

// Uploads that announced the whole store and sent a byte hold a byte each.
TEST(BlobSpace, IsTakenAsBytesArriveNotAsAnnounced) {
  auto state = open_state(std::nullopt, 100);
  ASSERT_TRUE(state);
  auto idle = state->blobs().begin_blob(kFirstId, 100, 1000);
  ASSERT_TRUE(idle.has_value());
  ASSERT_TRUE(idle->write(filled(1, 1)).has_value());

  auto small = state->blobs().begin_blob(kSecondId, 50, 1000);
  ASSERT_TRUE(small.has_value()) << small.error().reason;
  ASSERT_TRUE(small->write(filled(50, 2)).has_value());
  ASSERT_TRUE(small->finish().has_value());

  // What no longer fits is refused at once, and what arrives past the room
  // left is refused as it arrives.
  auto too_big = state->blobs().begin_blob(std::string(32, 'c'), 50, 1000);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().status, 507);
  auto past_room = idle->write(filled(50, 1));
  ASSERT_FALSE(past_room.has_value());
  EXPECT_EQ(past_room.error().status, 507);
}

// A file under the blob's name that the database does not know (a crashed
// upload's, another writer's) is never replaced by a new upload.
TEST(BlobSpace, FinishingNeverReplacesAFileThatIsThere) {
  TemporaryFolder folder;
  auto state = open_state(folder.path, 1000);
  ASSERT_TRUE(state);
  const auto stray = folder.path / "blobs" / kFirstId;
  std::ofstream(stray) << "someone else's";

  auto upload = state->blobs().begin_blob(kFirstId, std::nullopt, 1000);
  ASSERT_TRUE(upload.has_value());
  ASSERT_TRUE(upload->write(filled(10, 1)).has_value());
  auto finished = upload->finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().status, 409);
  std::ifstream kept(stray);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");
  EXPECT_FALSE(state->blobs().open_blob(kFirstId).has_value());
}

// The relay binary on a small filesystem of its own (a tmpfs in a mount
// namespace made for it, gone with the process), so that its disk can fill.
class RelayOnSmallDisk : public RelayProcess {
 public:
  RelayOnSmallDisk(const std::filesystem::path& mount_point, int size_mib)
      : RelayProcess({"unshare", "-rm", "sh", "-c",
                      "mount -t tmpfs -o size=" + std::to_string(size_mib) +
                          "m tessarin-test \"$0\" && exec \"$1\" --port 0 --state \"$0\" --pow-difficulty 0 "
                          "--min-free-disk-mb 4 --disk-reserve-mb 2",
                      mount_point.string(), relay_binary_path()}),
        // The relay's own view of its folder, inside its mount namespace.
        state(std::filesystem::path("/proc") / std::to_string(pid()) / "root" / mount_point.relative_path()) {}

  const std::filesystem::path state;
};

// Whether this machine lets the tests mount a small filesystem of their own.
bool can_mount_small_filesystem() {
  TemporaryFolder probe;
  std::string command = "unshare -rm sh -c 'mount -t tmpfs -o size=1m tessarin-probe \"$0\"' " + probe.path.string() +
                        " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Writes a file until the disk refuses more; how much went in.
std::uint64_t fill_disk(const std::filesystem::path& file) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return 0;
  const std::string piece(64 * 1024, 'f');
  std::uint64_t written = 0;
  while (std::fwrite(piece.data(), 1, piece.size(), out) == piece.size() && std::fflush(out) == 0) {
    written += piece.size();
  }
  std::fclose(out);
  return written;
}

TEST(FullDisk, NewDataIsRefusedWhileFetchesAndAcknowledgementsGoOn) {
  if (!can_mount_small_filesystem()) GTEST_SKIP() << "cannot mount a small filesystem here (unshare -rm, tmpfs)";
  TemporaryFolder mount_point;
  RelayOnSmallDisk relay(mount_point.path, 24);
  ASSERT_NE(relay.port, 0) << "the relay did not start on its small filesystem";
  // A refused upload is answered before its body is read.
  ::signal(SIGPIPE, SIG_IGN);
  auto http = relay.client();
  Account alice = new_account();
  publish(http, alice, 1);
  const std::string inbox = "/messages/" + alice.account_id();
  const std::string message(256 * 1024, 'm');

  // Messages are taken until the disk nears its floor, then refused as
  // "full" (507), never as a failure of the relay.
  int posted = 0;
  int status = 200;
  while (status == 200 && posted < 200) {
    status = status_of(http.Post(inbox.c_str(), message, "application/octet-stream"));
    if (status == 200) ++posted;
  }
  ASSERT_EQ(status, 507);
  ASSERT_GT(posted, 10);
  auto blob = http.Put(("/blob/" + kFirstId).c_str(), std::string(16 * 1024, 'b'), "application/octet-stream");
  ASSERT_EQ(status_of(blob), 507);
  EXPECT_NE(blob->body.find("attachment store is full"), std::string::npos) << blob->body;

  // Something else takes the rest of the disk: reads still work, answer
  // after answer (each holds a page of the inbox), each acknowledging the last.
  ASSERT_GT(fill_disk(relay.state / "filler"), 0u);
  std::uint64_t received = 0;
  for (int page = 0; page < posted && received < static_cast<std::uint64_t>(posted); ++page) {
    auto fetched = http.Get(inbox.c_str(), inbox_auth(alice, received));
    ASSERT_EQ(status_of(fetched), 200);
    auto items = wire::split_frames(body_of(fetched));
    ASSERT_TRUE(items.has_value());
    ASSERT_FALSE(items->empty());
    received += items->size();
  }
  EXPECT_EQ(received, static_cast<std::uint64_t>(posted));
  EXPECT_EQ(status_of(http.Get("/prekey/" + alice.account_id())), 200);

  // Acknowledged, they are gone; once the disk has room the relay takes
  // messages again.
  auto acknowledged = http.Get(inbox.c_str(), inbox_auth(alice, static_cast<std::uint64_t>(posted)));
  ASSERT_EQ(status_of(acknowledged), 200);
  EXPECT_TRUE(acknowledged->body.empty());
  std::filesystem::remove(relay.state / "filler");
  EXPECT_EQ(status_of(http.Post(inbox.c_str(), message, "application/octet-stream")), 200);
  auto again = wire::split_frames(body_of(http.Get(inbox.c_str(), inbox_auth(alice, posted))));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 1u);
}

}  // namespace
}  // namespace tessarin::relay
