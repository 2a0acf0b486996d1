/*
 * Produces 32-bit random words in batches of kSize. Seeding fills the result array and the
 * accumulators, randinit spreads them over randmem_ and runs isaac for the first batch, and next
 * hands out the results, calling isaac again when they run out.
 */
#include "foundation/isaac_crypto_prng.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace {

// Session keys come from this generator, so its seed comes from the kernel's
// random source rather than the clock.
void osRandom(void* buffer, std::size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // Seeding asks for 1036 bytes, and getrandom may return fewer than asked or stop for a signal,
    // so the loop carries on from where it got to.
    ssize_t got = ::getrandom(out, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    out += got;
    length -= static_cast<std::size_t>(got);
  }
}

}  // namespace

template <typename Word>
ISAACCryptoPRNGTemplate<Word>::ISAACCryptoPRNGTemplate(Word a, Word b, Word c) {
  if (a || b || c) {
    aa_ = a;
    bb_ = b;
    cc_ = c;
    // In a constructor this virtual call runs this class's randinit, not an override in a derived
    // class.
    randinit(true);
    return;
  }
  std::array<Word, kSize + 3> words;
  osRandom(words.data(), sizeof words);
  seed(words[kSize], words[kSize + 1], words[kSize + 2], words.data());
}

template <typename Word>
void ISAACCryptoPRNGTemplate<Word>::seed(Word a, Word b, Word c, const Word* words) {
  for (int i = 0; i < kSize; ++i) randrsl_[i] = words ? words[i] : 0;
  aa_ = a;
  bb_ = b;
  cc_ = c;
  randinit(true);
}

template <typename Word>
Word ISAACCryptoPRNGTemplate<Word>::next() {
  // After randinit the counter is kSize, so the first call returns index 255 of the ready batch;
  // index 0 is the last before a new one.
  if (randcnt_ == 0) {
    isaac();
    randcnt_ = kSize - 1;
  } else {
    --randcnt_;
  }
  return randrsl_[randcnt_];
}

template <typename Word>
void ISAACCryptoPRNGTemplate<Word>::mix(Word& a, Word& b, Word& c, Word& d, Word& e, Word& f, Word& g, Word& h) {
  // clang-format off
  a ^= b << 11; d += a; b += c;
  b ^= c >> 2;  e += b; c += d;
  c ^= d << 8;  f += c; d += e;
  d ^= e >> 16; g += d; e += f;
  e ^= f << 10; h += e; f += g;
  f ^= g >> 4;  a += f; g += h;
  g ^= h << 8;  b += g; h += a;
  h ^= a >> 9;  c += h; a += b;
  // clang-format on
}

template <typename Word>
void ISAACCryptoPRNGTemplate<Word>::randinit(bool flag) {
  Word a, b, c, d, e, f, g, h;
  a = b = c = d = e = f = g = h = 0x9E3779B9u;
  if (!flag) aa_ = bb_ = cc_ = 0;
  for (int i = 0; i < 4; ++i) mix(a, b, c, d, e, f, g, h);
  auto pass = [&](const std::array<Word, kSize>* source) {
    for (int i = 0; i < kSize; i += 8) {
      if (source) {
        const Word* s = source->data() + i;
        a += s[0];
        b += s[1];
        c += s[2];
        d += s[3];
        e += s[4];
        f += s[5];
        g += s[6];
        h += s[7];
      }
      mix(a, b, c, d, e, f, g, h);
      Word* m = randmem_.data() + i;
      m[0] = a;
      m[1] = b;
      m[2] = c;
      m[3] = d;
      m[4] = e;
      m[5] = f;
      m[6] = g;
      m[7] = h;
    }
  };
  if (flag) {
    pass(&randrsl_);
    // The second pass lets the late seed words reach the early entries of randmem_ as well.
    pass(&randmem_);
  } else {
    pass(nullptr);
  }
  isaac();
  randcnt_ = kSize;
}

template <typename Word>
void ISAACCryptoPRNGTemplate<Word>::isaac() {
  cc_ += 1;
  bb_ += cc_;
  for (int i = 0; i < kSize; ++i) {
    // Saved because entry i is overwritten below, while bb_ still needs the old value.
    Word x = randmem_[i];
    switch (i & 3) {
      case 0:
        aa_ ^= aa_ << 13;
        break;
      case 1:
        aa_ ^= aa_ >> 6;
        break;
      case 2:
        aa_ ^= aa_ << 2;
        break;
      default:
        aa_ ^= aa_ >> 16;
        break;
    }
    aa_ += randmem_[(i + kSize / 2) % kSize];
    Word y = randmem_[(x >> 2) % kSize] + aa_ + bb_;
    randmem_[i] = y;
    bb_ = randmem_[(y >> 10) % kSize] + x;
    randrsl_[i] = bb_;
  }
}

// The bodies are in a source file, so only word types instantiated here can be linked.
template class ISAACCryptoPRNGTemplate<std::uint32_t>;
