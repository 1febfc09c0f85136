// The signing inputs of the signed relay requests, written out byte by byte.
#include "wire/signing.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/labels.h"

namespace tessarin::wire {
namespace {

TEST(Signing, InputsAreLabelKindAndData) {
  const Bytes data = to_bytes("0123456789abcdef0123456789abcdef");
  const auto label = [](std::string_view l) { return Bytes(l.begin(), l.end()); };

  // The prekey input is label, kind, one 0x00, then the data.
  Bytes base_empty = label(labels::kPreKey);
  base_empty.insert(base_empty.end(), {'b', 'a', 's', 'e', 0x00});
  EXPECT_EQ(prekey_signing_input("base", {}), base_empty);
  // 19 label bytes + 4 for "base" + 1 separator.
  EXPECT_EQ(prekey_signing_input("base", {}).size(), 24u);

  Bytes onetime = label(labels::kPreKey);
  onetime.insert(onetime.end(), {'o', 'n', 'e', 't', 'i', 'm', 'e', 0x00, 0xAA});
  EXPECT_EQ(prekey_signing_input("onetime", Bytes{0xAA}), onetime);

  Bytes certificate = label(labels::kCertificate);
  certificate.insert(certificate.end(), data.begin(), data.end());
  EXPECT_EQ(certificate_signing_input(data), certificate);
  // 24 label bytes + 32 data bytes, with no separator between them.
  EXPECT_EQ(certificate_signing_input(data).size(), 24u + 32u);

  Bytes username = label(labels::kUsername);
  username.insert(username.end(), {'a', 'l', 'i', 'c', 'e'});
  // The username follows the label directly, with nothing after it.
  EXPECT_EQ(username_signing_input(to_bytes("alice")), username);
}

// Both forms' signing inputs, written out byte by byte.
TEST(InboxFetchSigningInput, TakeAndAcknowledgedFormLayouts) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const auto head = [&](const char* label) {
    // The 23 characters are the label without its closing 0x00, which the next line adds to make
    // the 24-byte label.
    Bytes out = to_bytes(std::string(label, 23));
    out.push_back(0);
    out.insert(out.end(), id.begin(), id.end());
    // Then come the 32-character id and the timestamp as 8 big-endian bytes.
    for (std::uint8_t byte : {0x00, 0x00, 0x01, 0x8f, 0x0e, 0x1d, 0x2c, 0x3b}) out.push_back(byte);
    return out;
  };
  EXPECT_EQ(inbox_fetch_signing_input(id, 0x0000018f0e1d2c3bull), head("tessarin inbox fetch v1"));

  Bytes acknowledged = head("tessarin inbox fetch v2");
  // The acknowledged form appends the sequence number as 8 more big-endian bytes after the
  // timestamp.
  for (std::uint8_t byte : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}) acknowledged.push_back(byte);
  EXPECT_EQ(inbox_fetch_signing_input(id, 0x0000018f0e1d2c3bull, 0x0102030405060708ull), acknowledged);
  // Acknowledging 0 still changes the label and adds eight bytes, so it never signs the same input
  // as the take form.
  EXPECT_NE(inbox_fetch_signing_input(id, 5, 0), inbox_fetch_signing_input(id, 5));
}

}  // namespace
}  // namespace tessarin::wire
