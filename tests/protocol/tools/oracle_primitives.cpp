// Command-line face of the protocol primitives for the node cross-tests.
// Every argument and every output line is lower-case hex (except the
// fingerprint's digits and verify's "valid"/"invalid").
//
//   public-key <private32>                      serialized public key
//   private-key <bytes>                         the parsed private key, serialized
//   agree <private32> <public33>                X25519 shared secret
//   sign <private32> <message>                  XEdDSA signature
//   verify <public33> <message> <signature>     "valid" or "invalid"
//   identity <private32>                        IdentityKeyPair serialized
//   parse-identity <bytes>                      public33 and private32, one a line
//   fingerprint <version> <iterations> <local-id> <local-public33> <remote-id> <remote-public33>
//                                               display digits, then scannable bytes
//   kyber-keygen <seed64>                       public key raw, then secret key raw
//   kyber-encaps <public-raw> <seed32>          ciphertext, then shared secret
//   kyber-decaps <secret-raw> <ciphertext>      shared secret
//   mlkem-keygen <seed64>                       ML-KEM-768 encapsulation key, then decapsulation key
//   mlkem-split <encapsulation-key>             header, then key vector
//   mlkem-encaps <encapsulation-key> <m32>      ciphertext, then shared secret
//   mlkem-decaps <decapsulation-key> <ciphertext>  shared secret
//   mlkem-encaps1 <header> <m32>                ct1, then state, then shared secret
//   mlkem-encaps2 <state> <key-vector>          ct2
// A failure prints "error: <display text>" to stderr and exits with status 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/fingerprint.h"
#include "protocol/keys.h"
#include "protocol/kem/kyber1024.h"
#include "protocol/kem/mlkem768.h"
#include "protocol/xeddsa.h"
#include "tests/protocol/primitives_support.h"

namespace {

using namespace tessarin;
using namespace tessarin::protocol;
using test::die;
using test::from_hex;
using test::number_arg;
using test::to_hex;

template <typename T>
T need(Result<T> result) {
  if (!result) die(result.error().display());
  return std::move(*result);
}

PrivateKey private_arg(const std::string& hex) { return need(PrivateKey::parse(from_hex(hex))); }
PublicKey public_arg(const std::string& hex) { return need(PublicKey::parse(from_hex(hex))); }

}  // namespace

int run(int argc, char** argv) {
  if (argc < 2) die("usage: oracle_primitives <command> <args...>");
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  auto expect = [&](std::size_t count) {
    if (args.size() != count) die(command + " takes " + std::to_string(count) + " arguments");
  };

  if (command == "public-key") {
    expect(1);
    std::cout << to_hex(private_arg(args[0]).public_key().serialize()) << "\n";
  } else if (command == "private-key") {
    expect(1);
    std::cout << to_hex(private_arg(args[0]).serialize()) << "\n";
  } else if (command == "agree") {
    expect(2);
    std::cout << to_hex(need(private_arg(args[0]).agree(public_arg(args[1])))) << "\n";
  } else if (command == "sign") {
    expect(2);
    std::cout << to_hex(xeddsa::sign(private_arg(args[0]), from_hex(args[1]))) << "\n";
  } else if (command == "verify") {
    expect(3);
    const bool ok = xeddsa::verify(public_arg(args[0]), from_hex(args[1]), from_hex(args[2]));
    std::cout << (ok ? "valid" : "invalid") << "\n";
  } else if (command == "identity") {
    expect(1);
    const PrivateKey key = private_arg(args[0]);
    std::cout << to_hex(IdentityKeyPair{key.public_key(), key}.serialize()) << "\n";
  } else if (command == "parse-identity") {
    expect(1);
    const IdentityKeyPair pair = need(IdentityKeyPair::parse(from_hex(args[0])));
    std::cout << to_hex(pair.public_key.serialize()) << "\n" << to_hex(pair.private_key.serialize()) << "\n";
  } else if (command == "fingerprint") {
    expect(6);
    const Fingerprint print =
        need(make_fingerprint(number_arg(args[0]), number_arg(args[1]), from_hex(args[2]), public_arg(args[3]),
                              from_hex(args[4]), public_arg(args[5])));
    std::cout << print.display << "\n" << to_hex(print.scannable) << "\n";
  } else if (command == "kyber-keygen") {
    expect(1);
    const auto pair = kyber1024::KeyPair::from_seed(from_hex(args[0]));
    std::cout << to_hex(pair.public_key.raw) << "\n" << to_hex(pair.secret_key.raw) << "\n";
  } else if (command == "kyber-encaps") {
    expect(2);
    const auto sent = kyber1024::encapsulate_with(kyber1024::PublicKey{from_hex(args[0])}, from_hex(args[1]));
    std::cout << to_hex(sent.ciphertext) << "\n" << to_hex(sent.shared_secret) << "\n";
  } else if (command == "kyber-decaps") {
    expect(2);
    kyber1024::SecretKey key;
    key.raw = from_hex(args[0]);
    std::cout << to_hex(need(kyber1024::decapsulate(key, from_hex(args[1])))) << "\n";
  } else if (command == "mlkem-keygen") {
    expect(1);
    const Bytes seed = from_hex(args[0]);
    if (seed.size() != mlkem768::kKeyGenSeedSize) die("seed must be 64 bytes");
    const auto pair = mlkem768::generate(seed);
    std::cout << to_hex(pair.encapsulation_key) << "\n" << to_hex(pair.decapsulation_key) << "\n";
  } else if (command == "mlkem-split") {
    expect(1);
    const Bytes key = from_hex(args[0]);
    if (key.size() != mlkem768::kEncapsulationKeySize) die("encapsulation key must be 1184 bytes");
    std::cout << to_hex(mlkem768::header_of(key)) << "\n" << to_hex(mlkem768::key_vector_of(key)) << "\n";
  } else if (command == "mlkem-encaps") {
    expect(2);
    const auto sent = need(mlkem768::encapsulate(from_hex(args[0]), from_hex(args[1])));
    std::cout << to_hex(sent.ciphertext) << "\n" << to_hex(sent.shared_secret) << "\n";
  } else if (command == "mlkem-decaps") {
    expect(2);
    std::cout << to_hex(need(mlkem768::decapsulate(from_hex(args[0]), from_hex(args[1])))) << "\n";
  } else if (command == "mlkem-encaps1") {
    expect(2);
    const auto first = need(mlkem768::encapsulate1(from_hex(args[0]), from_hex(args[1])));
    std::cout << to_hex(first.ciphertext1) << "\n" << to_hex(first.state) << "\n" << to_hex(first.shared_secret) << "\n";
  } else if (command == "mlkem-encaps2") {
    expect(2);
    std::cout << to_hex(need(mlkem768::encapsulate2(from_hex(args[0]), from_hex(args[1])))) << "\n";
  } else {
    die("unknown command " + command);
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {  // bad hex in an argument
    die(e.what());
  }
}
