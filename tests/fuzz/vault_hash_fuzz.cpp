// Fuzzes the digest of pool data blocks and vault hash texts: any block
// hashes without reading outside it, a block that is not a stream block is
// hashed whole, the digest does not depend on what came before it on the
// thread, and a text of 32 characters round-trips through its upper-case form.

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "fuzz_support.h"
#include "pool/pool_record_utils.h"
#include "pool/vault_hash.h"

using fuzz_support::check;

namespace {

struct Setup {
  Setup() {
    fuzz_support::silenceLog();
    fuzz_support::useTemporaryRoot();
  }
};

Pool::VaultHash digestOf(const std::vector<unsigned char>& block) {
  Pool::VaultHash hash;
  Pool::PoolRecordUtils::calculateHash(block.data(), static_cast<std::uint32_t>(block.size()), hash);
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  // Exactly the input's bytes, so reads past them are caught.
  const std::vector<unsigned char> block(data, data + size);
  const Pool::VaultHash first = digestOf(block);
  if (size == 0 || data[0] != 0x1D) {
    const std::array<unsigned char, 16> whole = md5Digest(block.data(), block.size());
    check(std::memcmp(whole.data(), first.data(), 16) == 0);
  }
  // A cut copy leaves the thread's coder wherever it stops; the block's
  // digest must not change after it.
  if (size > 1) digestOf(std::vector<unsigned char>(block.begin(), block.begin() + size / 2));
  check(digestOf(block) == first);

  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const Pool::VaultHash hash(text);
    check(size == 32);
    const std::string upper = hash;
    check(upper.size() == 32);
    check(Pool::VaultHash(upper) == hash);
  } catch (const std::exception&) {
    check(size != 32);
  }
  return 0;
}
