// The floor that store benchmarks are measured against: the bare libsodium primitives a record
// costs, with keys prepared once and record-sized inputs.
#pragma once

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>
#include <sodium.h>

namespace quillsafe::bench {

struct Floor {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> privateKey{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::array<unsigned char, 32> aeadKey{};
  std::array<unsigned char, 24> nonce{};
  std::array<unsigned char, 32> macKey{};
  std::array<unsigned char, crypto_scalarmult_BYTES> scalar{};
  std::array<unsigned char, crypto_scalarmult_BYTES> point{};
  std::string signedText = std::string(620, 'r');
  std::string aad;
  std::string plaintext;
  std::string ciphertext;
  std::string opened;
  std::string claim = std::string(96, 'c');

  // plaintext is a value-sized text; environment goes into the associated data as a value's
  // does.
  Floor(std::string value, std::string_view environment)
      : aad(R"({"org":"quillsafe","project":"p","env":")" + std::string(environment) +
            R"(","name":"VARIABLE_100000"})"),
        plaintext(std::move(value)),
        opened(plaintext.size(), '\0') {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(publicKey.data(), privateKey.data());
    crypto_sign_detached(signature.data(), nullptr, bytes(signedText), signedText.size(),
                         privateKey.data());
    randombytes_buf(aeadKey.data(), aeadKey.size());
    randombytes_buf(macKey.data(), macKey.size());
    randombytes_buf(scalar.data(), scalar.size());
    crypto_scalarmult_base(point.data(), scalar.data());
    ciphertext.resize(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    seal();
  }

  static unsigned char* bytes(std::string& text) {
    return reinterpret_cast<unsigned char*>(text.data());
  }

  void verify() {
    if (crypto_sign_verify_detached(signature.data(), bytes(signedText), signedText.size(),
                                    publicKey.data()) != 0) {
      std::abort();
    }
  }
  void sign() {
    crypto_sign_detached(signature.data(), nullptr, bytes(signedText), signedText.size(),
                         privateKey.data());
    benchmark::DoNotOptimize(signature);
  }
  void open() {
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(bytes(opened), &length, nullptr,
                                                   bytes(ciphertext), ciphertext.size(), bytes(aad),
                                                   aad.size(), nonce.data(), aeadKey.data()) != 0) {
      std::abort();
    }
    benchmark::DoNotOptimize(opened);
  }
  void seal() {
    crypto_aead_xchacha20poly1305_ietf_encrypt(bytes(ciphertext), nullptr, bytes(plaintext),
                                               plaintext.size(), bytes(aad), aad.size(), nullptr,
                                               nonce.data(), aeadKey.data());
    benchmark::DoNotOptimize(ciphertext);
  }
  void mac() {
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> out{};
    crypto_auth_hmacsha256(out.data(), bytes(claim), claim.size(), macKey.data());
    benchmark::DoNotOptimize(out);
  }
  void x25519() {
    std::array<unsigned char, crypto_scalarmult_BYTES> shared{};
    if (crypto_scalarmult(shared.data(), scalar.data(), point.data()) != 0) std::abort();
    benchmark::DoNotOptimize(shared);
  }
  // Opening this device's own grant: its two signatures, the exchange and the AEAD.
  void openGrant() {
    verify();
    verify();
    x25519();
    open();
  }
  // A new grant: an ephemeral key pair and exchange, the AEAD, the envelope's and the grant's
  // signatures.
  void newGrant() {
    x25519();
    x25519();
    seal();
    sign();
    sign();
  }
};

}  // namespace quillsafe::bench
