/*
 * Computes MD5 over input that arrives in pieces of any size. md5_init sets the start values,
 * md5_update gathers bytes into 64-byte blocks for transform, and md5_final pads and writes the
 * digest; the calls must come in that order on one context.
 */
#include "foundation/md5.h"

#include <algorithm>
#include <cstring>

// The low-level MD5 calls are deprecated in OpenSSL 3 but stay available.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace {

// Whole 64-byte blocks go through OpenSSL's block routine (assembly on the
// common machines, byte-identical to RFC 1321): only the chaining words
// pass through its context; the bit count and the partial block stay ours.
void transform(std::uint32_t state[4], const unsigned char* blocks, std::size_t length) {
  // The fresh context holds no partial block, so whole blocks are processed at once. With a length
  // that is no multiple of 64, the tail would be lost with this local context.
  MD5_CTX context;
  MD5_Init(&context);
  context.A = state[0];
  context.B = state[1];
  context.C = state[2];
  context.D = state[3];
  MD5_Update(&context, blocks, length);
  state[0] = context.A;
  state[1] = context.B;
  state[2] = context.C;
  state[3] = context.D;
}

}  // namespace

void md5_init(md5_context* context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void md5_update(md5_context* context, const void* bytes, std::size_t length) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  std::size_t used = (context->count[0] >> 3) & 63;
  std::uint64_t bits = (std::uint64_t{context->count[1]} << 32 | context->count[0]) + (std::uint64_t{length} << 3);
  context->count[0] = static_cast<std::uint32_t>(bits);
  context->count[1] = static_cast<std::uint32_t>(bits >> 32);
  if (used) {
    std::size_t take = std::min<std::size_t>(64 - used, length);
    std::memcpy(context->buffer + used, in, take);
    in += take;
    length -= take;
    // Still short of a block: 13 bytes held and 13 new ones make 26, which wait for the next call.
    if (used + take < 64) return;
    transform(context->state, context->buffer, 64);
  }
  const std::size_t whole = length & ~std::size_t{63};
  if (whole) transform(context->state, in, whole);
  in += whole;
  length -= whole;
  if (length) std::memcpy(context->buffer, in, length);
}

void md5_final(md5_context* context) {
  // Saved before padding, because md5_update counts the padding bytes too.
  unsigned char bits[8];
  for (int i = 0; i < 8; ++i) bits[i] = static_cast<unsigned char>(context->count[i / 4] >> (8 * (i % 4)));
  std::size_t used = (context->count[0] >> 3) & 63;
  static const unsigned char kPadding[64] = {0x80};
  // Fills up to byte 56 of a block, leaving eight for the bit count: 55 used bytes take 1 byte of
  // padding, 56 take 64.
  md5_update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  md5_update(context, bits, 8);
  for (int i = 0; i < 16; ++i) context->digest[i] = static_cast<unsigned char>(context->state[i / 4] >> (8 * (i % 4)));
}

std::array<unsigned char, 16> md5Digest(const void* bytes, std::size_t length) {
  md5_context context;
  md5_init(&context);
  md5_update(&context, bytes, length);
  md5_final(&context);
  std::array<unsigned char, 16> digest;
  std::memcpy(digest.data(), context.digest, 16);
  return digest;
}
