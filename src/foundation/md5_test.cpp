/*
 * Checks the digest code against published vectors and against OpenSSL's own MD5, comparing
 * digests as hex text so that a failure is readable.
 */
#include "foundation/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "tests/support/cipher_test_support.h"

namespace {

std::string hex(const unsigned char* digest) {
  std::string out;
  char pair[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    out += pair;
  }
  return out;
}

TEST(Md5, Rfc1321Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : cases) {
    EXPECT_EQ(digest, hex(md5Digest(text, std::string(text).size()).data())) << text;
  }
}

TEST(Md5, PiecewiseUpdatesMatchOpenSsl) {
  // The lengths sit around the edges: 55 and 56, like 119 and 120, lie on either side of the point
  // where padding needs another block, and 63 to 65 surround a full block.
  for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 4097u}) {
    std::string data = vault_test::randomBytes(length, static_cast<unsigned>(length));
    md5_context context;
    md5_init(&context);
    // 13 does not divide 64, so pieces straddle block borders and the partly filled buffer is
    // exercised.
    for (std::size_t at = 0; at < length; at += 13)
      md5_update(&context, data.data() + at, std::min<std::size_t>(13, length - at));
    md5_final(&context);
    unsigned char expected[16];
    unsigned int size = 0;
    ASSERT_TRUE(EVP_Digest(data.data(), length, expected, &size, EVP_md5(), nullptr));
    EXPECT_EQ(hex(expected), hex(context.digest)) << length;
  }
}

}  // namespace
