// Padding, envelopes, control messages, descriptors and attachment blobs.
#include <gtest/gtest.h>

#include "client/attachments.h"
#include "client/envelopes.h"
#include "client/inbox_event.h"
#include "wire/frames.h"

namespace tessarin::client {
namespace {

// Passed as the sender of every inbox item read here; the events tests expect to find it unchanged
// in their `from` field.
const std::string kSender = "00112233445566778899aabbccddeeff";

// The default id is 32 lower-case hex characters, the only id shape decode_descriptor accepts. The
// size 0x0102030405 fills five distinct bytes, so its 8-byte big-endian encoding shows the byte
// order.
AttachmentDescriptor sample_descriptor(std::string id = "0123456789abcdef0123456789abcdef") {
  AttachmentDescriptor descriptor;
  descriptor.id = std::move(id);
  descriptor.key.fill(0x42);
  descriptor.filename = "report.pdf";
  descriptor.mime = "application/pdf";
  descriptor.size = 0x0102030405ull;
  return descriptor;
}

// Builds hand-made encodings, so the refusal tests can produce shapes the encoders never write.
Bytes frames(std::vector<Bytes> items) { return wire::join_frames(items); }

TEST(PaddingTest, RoundsUpToMultiplesOf256) {
  struct Case {
    std::size_t content;
    std::size_t padded;
  };
  // The content plus a 4-byte length field is rounded up to a multiple of 256. For example, 252 +
  // 4 = 256 stays at 256, 253 + 4 = 257 becomes 512, and 509 + 4 = 513 becomes 768. Empty content
  // still takes one 256-byte block.
  for (const auto& c : {Case{0, 256}, Case{1, 256}, Case{252, 256}, Case{253, 512}, Case{508, 512}, Case{509, 768}}) {
    const Bytes content(c.content, 0x7A);
    const Bytes padded = pad_plaintext(content);
    ASSERT_EQ(padded.size(), c.padded) << c.content;
    // The first four bytes hold the content length, big-endian.
    EXPECT_EQ(wire::read_u32_be(ByteView(padded).first(4)), c.content);
    // Everything after the content is zero filler.
    EXPECT_TRUE(std::all_of(padded.begin() + 4 + static_cast<long>(c.content), padded.end(),
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(unpad_plaintext(padded), content);
  }
}

// Three bytes cannot hold the length field. A length larger than the bytes that follow is refused,
// as is 0xFFFFFFFF. Bytes past the stated length are ignored.
TEST(PaddingTest, UnpadChecksTheLengthField) {
  EXPECT_FALSE(unpad_plaintext(Bytes{0, 0, 0}));
  EXPECT_EQ(unpad_plaintext(Bytes{0, 0, 0, 0}), Bytes{});
  EXPECT_FALSE(unpad_plaintext(Bytes{0, 0, 0, 2, 'a'}));  // one byte short
  EXPECT_EQ(unpad_plaintext(Bytes{0, 0, 0, 1, 'a', 9, 9}), Bytes{'a'});  // trailing bytes ignored, whatever they are
  EXPECT_FALSE(unpad_plaintext(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0}));
}

// An envelope has three items: sender name, text and descriptor list. With no attachments the
// third item is an empty frame, not a missing one.
TEST(EnvelopeTest, MessageEnvelopeHasThreeItemsAndEmptyDescriptorList) {
  const auto items = wire::split_frames(build_message_envelope("alice", "hi", {}));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ(as_text((*items)[0]), "alice");
  EXPECT_EQ(as_text((*items)[1]), "hi");
  EXPECT_TRUE((*items)[2].empty());

  const auto with_one = wire::split_frames(build_message_envelope("", "x", {sample_descriptor()}));
  ASSERT_TRUE(with_one);
  const auto descriptors = wire::split_frames((*with_one)[2]);
  ASSERT_TRUE(descriptors);
  ASSERT_EQ(descriptors->size(), 1u);
  const auto fields = wire::split_frames((*descriptors)[0]);
  ASSERT_TRUE(fields);
  // Each descriptor is itself a frame list of five fields, in the order id, key, filename, mime,
  // size.
  ASSERT_EQ(fields->size(), 5u);
  EXPECT_EQ((*fields)[4], (Bytes{0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05}));  // size, big-endian
}

TEST(EnvelopeTest, ControlMessageStartsWithMarker) {
  // The result is a marker item, then the kind, then the payload.
  const auto items = wire::split_frames(build_control_message("dt", to_bytes("604800")));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0], (Bytes{0x01, 0x63, 0x74, 0x6C}));
  EXPECT_EQ(as_text((*items)[1]), "dt");
  EXPECT_EQ(as_text((*items)[2]), "604800");
  // An empty payload still yields three items, so the count alone cannot tell control messages
  // from envelopes.
  const auto empty = wire::split_frames(build_control_message("fr", {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 3u);
}

TEST(DescriptorTest, RoundTripsAndRefusesEveryOtherShape) {
  EXPECT_EQ(decode_descriptor(encode_descriptor(sample_descriptor())), sample_descriptor());

  const Bytes key(32, 1), size(8, 0);
  const Bytes good_id = to_bytes("0123456789abcdef0123456789abcdef");
  struct Case {
    const char* why;
    Bytes encoded;
  };
  // The cases show what decode accepts: exactly five items, a 32-byte key, an 8-byte size, and an
  // id of exactly 32 lower-case hex characters. Path characters are refused as well.
  const Case refused[] = {
      {"four items", frames({good_id, key, to_bytes("a"), to_bytes("b")})},
      {"six items", frames({good_id, key, to_bytes("a"), to_bytes("b"), size, {}})},
      {"31-byte key", frames({good_id, Bytes(31, 1), to_bytes("a"), to_bytes("b"), size})},
      {"7-byte size", frames({good_id, key, to_bytes("a"), to_bytes("b"), Bytes(7, 0)})},
      {"path in id", frames({to_bytes("../messages/0123456789abcdef01234"), key, to_bytes("a"), to_bytes("b"), size})},
      {"upper-case id", frames({to_bytes("0123456789ABCDEF0123456789abcdef"), key, to_bytes("a"), to_bytes("b"), size})},
      {"31-char id", frames({to_bytes("0123456789abcdef0123456789abcde"), key, to_bytes("a"), to_bytes("b"), size})},
      {"33-char id", frames({to_bytes("0123456789abcdef0123456789abcdef0"), key, to_bytes("a"), to_bytes("b"), size})},
      {"not frames", Bytes{0, 0, 0, 9, 1}},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(decode_descriptor(c.encoded)) << c.why;
  }
}

// Pads the content the way a sender does before sealing. It passes false for the key-changed flag.
std::optional<InboxEvent> event_of(const Bytes& content) {
  return read_inbox_item(kSender, pad_plaintext(content), false);
}

TEST(InboxItemTest, ControlKindsBecomeTheirEvents) {
  struct Case {
    const char* kind;
    const char* payload;
    std::optional<InboxEvent::Payload> event;  // none: no event
  };
  // Only exact kind names map to events. "d" and "dtt" show that neither a prefix nor an extension
  // of "dt" matches. An unknown kind yields no event, not an error.
  const Case cases[] = {
      {"dt", "300", TimerChange{"300"}},
      {"fa", "bob", FriendAccept{"bob"}},
      {"fr", "", FriendRequest{""}},
      {"xx", "300", std::nullopt},
      {"d", "300", std::nullopt},
      {"dtt", "300", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto event = event_of(build_control_message(c.kind, to_bytes(c.payload)));
    if (!c.event) {
      EXPECT_FALSE(event) << c.kind;
      continue;
    }
    ASSERT_TRUE(event) << c.kind;
    EXPECT_EQ(event->payload, *c.event) << c.kind;
    EXPECT_EQ(event->from, kSender);
    EXPECT_TRUE(event->verified);
  }
}

TEST(InboxItemTest, ReadsMessagesAndRefusesOtherShapes) {
  const auto message = event_of(build_message_envelope("alice", "hello", {sample_descriptor()}));
  ASSERT_TRUE(message);
  // The trailing 0 is the count of dropped descriptors, which the bad-descriptor test below raises
  // to 2.
  EXPECT_EQ(message->payload, (InboxEvent::Payload{ReceivedMessage{"alice", "hello", {sample_descriptor()}, 0}}));

  // Valid padding around empty content is still not a message.
  EXPECT_FALSE(read_inbox_item(kSender, Bytes{0, 0, 0, 0}, false));  // empty content
  EXPECT_FALSE(read_inbox_item(kSender, Bytes{0, 0, 0, 2, 'a'}, false));
  // Two or four top-level items are refused. So is a third item that is not a valid frame list.
  EXPECT_FALSE(event_of(frames({to_bytes("a"), to_bytes("b")})));
  EXPECT_FALSE(event_of(frames({to_bytes("a"), to_bytes("b"), {}, {}})));
  EXPECT_FALSE(event_of(frames({to_bytes("a"), to_bytes("b"), Bytes{0, 0, 0, 5}})));  // item 2 not frames
  // The third argument is carried through as the event's key_changed flag.
  EXPECT_TRUE(read_inbox_item(kSender, pad_plaintext(build_message_envelope("a", "b", {})), true)->key_changed);
}

TEST(InboxItemTest, BadDescriptorCostsOnlyItself) {
  const Bytes good = encode_descriptor(sample_descriptor());
  const Bytes bad_key = frames({to_bytes("0123456789abcdef0123456789abcdef"), Bytes(31, 1), {}, {}, Bytes(8, 0)});
  const Bytes escaping = frames({to_bytes("../messages/00112233445566778899"), Bytes(32, 1), {}, {}, Bytes(8, 0)});
  // One good descriptor sits between a bad key length and a path-like id. The message is kept with
  // the good one, and the other two are counted as dropped.
  const Bytes content = frames({to_bytes("alice"), to_bytes("see attached"), frames({good, bad_key, escaping})});
  const auto event = event_of(content);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, (InboxEvent::Payload{ReceivedMessage{"alice", "see attached", {sample_descriptor()}, 2}}));
}

TEST(InboxItemTest, InvalidUtf8ComesThroughWithReplacementCharacters) {
  // A stray 0xFF and a truncated trailing 0xC3 each become one U+FFFD replacement character (EF BF
  // BD) rather than failing the message.
  const auto event = event_of(frames({to_bytes("al\xFFice"), to_bytes("hi\xC3"), {}}));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, (InboxEvent::Payload{ReceivedMessage{"al\xEF\xBF\xBDice", "hi\xEF\xBF\xBD", {}, 0}}));
}

TEST(BlobTest, SealsAndOpensWithFreshKeysAndIds) {
  const Bytes data(5000, 0x33);
  const SealedBlob first = seal_blob(data);
  const SealedBlob second = seal_blob(data);
  // Sealing adds a fixed kBlobOverhead, whatever the data size.
  EXPECT_EQ(first.body.size(), data.size() + kBlobOverhead);
  EXPECT_EQ(first.id.size(), 32u);
  // Two seals of the same data differ in id, key and body, so each call draws fresh values.
  EXPECT_NE(first.id, second.id);
  EXPECT_NE(first.key, second.key);
  EXPECT_NE(first.body, second.body);
  EXPECT_EQ(open_blob(first.body, first.key), data);
  // Two separate seal_blob calls give independent keys, so one blob's key does not open another's
  // body, even when both are empty.
  EXPECT_EQ(open_blob(seal_blob({}).body, seal_blob({}).key).error().text, "attachment decrypt failed");
}

TEST(BlobTest, RefusesTamperedShortOrWronglyKeyedBlobs) {
  const SealedBlob blob = seal_blob(to_bytes("secret file"));
  struct Case {
    const char* why;
    Bytes body;
    Bytes key;
    const char* error;
  };
  // Flips one bit in the ciphertext, past the leading bytes that the test below names the nonce.
  Bytes flipped = blob.body;
  flipped[30] ^= 0x01;
  Bytes nonce_flipped = blob.body;
  nonce_flipped[0] ^= 0x80;
  const Bytes key(blob.key.begin(), blob.key.end());
  const Case cases[] = {
      {"ciphertext bit", flipped, key, "attachment decrypt failed"},
      {"nonce bit", nonce_flipped, key, "attachment decrypt failed"},
      {"24 bytes", Bytes(blob.body.begin(), blob.body.begin() + 24), key, "attachment decrypt failed"},
      {"wrong key", blob.body, Bytes(32, 9), "attachment decrypt failed"},
      {"short key", blob.body, Bytes(31, 9), "bad attachment key"},
  };
  for (const auto& c : cases) {
    auto opened = open_blob(c.body, c.key);
    ASSERT_FALSE(opened) << c.why;
    EXPECT_EQ(opened.error().kind, RelayError::Kind::Crypto) << c.why;
    EXPECT_EQ(opened.error().text, c.error) << c.why;
  }
}

TEST(BlobTest, FetchChecksKeyAndIdBeforeAnyRequest) {
  // The server does not exist: only a request would fail with Network.
  const std::string server = "http://127.0.0.1:1";
  auto bad_key = fetch_and_decrypt_blob(server, "0123456789abcdef0123456789abcdef", Bytes(31, 0));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().display(), "crypto error: bad attachment key");
  auto bad_id = fetch_and_decrypt_blob(server, "../messages/0123456789abcdef0123", Bytes(32, 0));
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().kind, RelayError::Kind::Protocol);
  AttachmentDescriptor huge = sample_descriptor();
  // One byte over kMaxAttachmentSize is refused from the descriptor alone, before any download.
  huge.size = kMaxAttachmentSize + 1;
  auto too_large = download_attachment(huge, server);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().display(), "protocol error: attachment too large");
}

}  // namespace
}  // namespace tessarin::client
