#pragma once
// ISAACCryptoPRNGTemplate: the ISAAC generator (1996) over 32-bit words.
// Results of a batch are handed out from the last index down to the first.
// Made without seed words, it seeds itself from the operating system's random
// source.

#include <array>
#include <cstdint>

template <typename Word>
class ISAACCryptoPRNGTemplate {
  static_assert(sizeof(Word) == 4, "ISAAC works on 32-bit words");

 public:
  static constexpr int kSize = 256;

  // All three zero: seeded from the operating system; else from the three
  // words with a zeroed result array.
  explicit ISAACCryptoPRNGTemplate(Word a = 0, Word b = 0, Word c = 0);
  virtual ~ISAACCryptoPRNGTemplate() = default;

  // randrsl = `words` (zeros when null), accumulators = a, b, c, then the
  // initialisation. Unlike the reference ISAAC, the accumulators keep the
  // seed words.
  virtual void seed(Word a, Word b, Word c, const Word* words);

  // The next 32-bit result.
  Word next();

 protected:
  virtual void randinit(bool flag);
  virtual void isaac();
  virtual void mix(Word& a, Word& b, Word& c, Word& d, Word& e, Word& f, Word& g, Word& h);

 private:
  Word randcnt_ = 0;
  std::array<Word, kSize> randrsl_{};
  std::array<Word, kSize> randmem_{};
  Word aa_ = 0;
  Word bb_ = 0;
  Word cc_ = 0;
};

extern template class ISAACCryptoPRNGTemplate<std::uint32_t>;
