// DES's block function without its bit permutations is one of OpenSSL's
// low-level DES calls, declared deprecated since 3.0: the 1.1 interface is
// asked for, which declares them without the warning.
#define OPENSSL_API_COMPAT 0x10100000L
#include "foundation/encryption_triple_des.h"

#include <openssl/des.h>

#include <array>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/md5.h"
#include "foundation/openssl_cipher.h"
#include "platform/coding.h"

namespace Encryption {

namespace {

void setOddParity(unsigned char key[8]) {
  for (int i = 0; i < 8; ++i) {
    unsigned char high = key[i] & 0xFE;
    key[i] = static_cast<unsigned char>(high | (__builtin_popcount(high) % 2 == 0 ? 1 : 0));
  }
}

unsigned char reverseBits(unsigned char c) {
  c = static_cast<unsigned char>(((c << 4) & 0xF0) | ((c >> 4) & 0x0F));
  c = static_cast<unsigned char>(((c << 2) & 0xCC) | ((c >> 2) & 0x33));
  return static_cast<unsigned char>(((c << 1) & 0xAA) | ((c >> 1) & 0x55));
}

// The last block of the DES-CBC encryption of the zero-padded text under the
// key, with the key as IV (the key itself for an empty text).
void cbcChecksum(const unsigned char* text, std::size_t length, unsigned char key[8]) {
  if (length == 0) return;
  std::vector<unsigned char> padded((length + 7) & ~std::size_t{7});
  std::memcpy(padded.data(), text, length);
  OpenSslCipher("DES-CBC", key, 8, true).run(padded.data(), padded.size(), key);
  std::memcpy(key, padded.data() + padded.size() - 8, 8);
}

}  // namespace

void TripleDES::stringToTwoKeys(const char* text, unsigned char key1[8], unsigned char key2[8]) {
  std::memset(key1, 0, 8);
  std::memset(key2, 0, 8);
  std::size_t length = std::strlen(text);
  for (std::size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    unsigned char* target = (i % 16) < 8 ? key1 : key2;
    if ((i % 32) < 16) {
      target[i % 8] ^= static_cast<unsigned char>(c << 1);
    } else {
      target[7 - (i % 8)] ^= reverseBits(c);
    }
  }
  if (length <= 8) std::memcpy(key2, key1, 8);
  setOddParity(key1);
  setOddParity(key2);
  cbcChecksum(reinterpret_cast<const unsigned char*>(text), length, key1);
  cbcChecksum(reinterpret_cast<const unsigned char*>(text), length, key2);
  setOddParity(key1);
  setOddParity(key2);
}

namespace {

// DES's initial bit permutation of a block held as two little-endian
// words, as OpenSSL's block functions take it, and its inverse. Both are
// linear: XOR-ing blocks commutes with them, so the three CBC passes can
// run block by block in the permuted domain, permuting once each way.
// Each step swaps the bits of one word under a mask with those of the
// other `shift` places lower; a step undoes itself.
struct PermutationStep {
  int shift;
  DES_LONG mask;
  bool rightFirst;
};
constexpr PermutationStep kPermutationSteps[] = {
    {4, 0x0f0f0f0fu, true}, {16, 0x0000ffffu, false}, {2, 0x33333333u, true}, {8, 0x00ff00ffu, false},
    {1, 0x55555555u, true},
};

void step(DES_LONG& l, DES_LONG& r, const PermutationStep& s) {
  DES_LONG& a = s.rightFirst ? r : l;
  DES_LONG& b = s.rightFirst ? l : r;
  const DES_LONG t = ((a >> s.shift) ^ b) & s.mask;
  b ^= t;
  a ^= t << s.shift;
}

void initialPermutation(DES_LONG& l, DES_LONG& r) {
  for (const PermutationStep& s : kPermutationSteps) step(l, r, s);
}

void finalPermutation(DES_LONG& l, DES_LONG& r) {
  for (auto s = std::rbegin(kPermutationSteps); s != std::rend(kPermutationSteps); ++s) step(l, r, *s);
}

}  // namespace

struct TripleDES::Keys {
  DES_key_schedule first;
  DES_key_schedule second;
  // The second key's encryption of the fixed IV: each pass XORs the bytes
  // past the last block with its key's, and the first key's twice cancel.
  std::array<unsigned char, 8> tail;
};

TripleDES::TripleDES() : Algorithm(5) {}

TripleDES::~TripleDES() = default;

void TripleDES::deriveKey(const char* keyText) {
  // The first 16 bytes of the zero-padded copy become the MD5 of its first
  // 8; read back as a text, it ends at the digest's first zero byte.
  char buffer[64];
  copyKeyText(keyText, buffer);
  auto digest = md5Digest(buffer, 8);
  std::memcpy(buffer, digest.data(), 16);
  unsigned char key1[8], key2[8];
  stringToTwoKeys(buffer, key1, key2);
  auto keys = std::make_unique<Keys>();
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(key1), &keys->first);
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(key2), &keys->second);
  DES_LONG iv[2] = {coding::get_le32(kFixedIv), coding::get_le32(kFixedIv + 4)};
  DES_encrypt1(iv, &keys->second, DES_ENCRYPT);
  coding::put_le32(keys->tail.data(), iv[0]);
  coding::put_le32(keys->tail.data() + 4, iv[1]);
  keys_ = std::move(keys);
}

int TripleDES::process(char* buffer, int length) {
  if (length < 0 || !keys_) return 0;
  auto* data = reinterpret_cast<unsigned char*>(buffer);
  const int whole = length & ~7;
  // Three CBC passes, each from the fixed IV: K1, K2 the other way, K1.
  struct Pass {
    DES_key_schedule* schedule;
    int direction;
    DES_LONG chain[2];  // the last output (enciphering) or input (deciphering)
  };
  const int there = encipher() ? DES_ENCRYPT : DES_DECRYPT;
  const int back = encipher() ? DES_DECRYPT : DES_ENCRYPT;
  Pass passes[3] = {{&keys_->first, there, {}}, {&keys_->second, back, {}}, {&keys_->first, there, {}}};
  DES_LONG ivLeft = coding::get_le32(kFixedIv), ivRight = coding::get_le32(kFixedIv + 4);
  initialPermutation(ivLeft, ivRight);
  for (Pass& pass : passes) {
    pass.chain[0] = ivLeft;
    pass.chain[1] = ivRight;
  }
  for (int at = 0; at < whole; at += 8) {
    DES_LONG block[2] = {coding::get_le32(data + at), coding::get_le32(data + at + 4)};
    initialPermutation(block[0], block[1]);
    for (Pass& pass : passes) {
      if (pass.direction == DES_ENCRYPT) {
        block[0] ^= pass.chain[0];
        block[1] ^= pass.chain[1];
        DES_encrypt2(block, pass.schedule, DES_ENCRYPT);
        pass.chain[0] = block[0];
        pass.chain[1] = block[1];
      } else {
        const DES_LONG in[2] = {block[0], block[1]};
        DES_encrypt2(block, pass.schedule, DES_DECRYPT);
        block[0] ^= pass.chain[0];
        block[1] ^= pass.chain[1];
        pass.chain[0] = in[0];
        pass.chain[1] = in[1];
      }
    }
    finalPermutation(block[0], block[1]);
    coding::put_le32(data + at, block[0]);
    coding::put_le32(data + at + 4, block[1]);
  }
  for (int i = whole; i < length; ++i) data[i] ^= keys_->tail[static_cast<std::size_t>(i - whole)];
  return 1;
}

}  // namespace Encryption
