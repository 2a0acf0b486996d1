/*
 * Checks the LZW compressor against a second coder built on plain string and map lookups, so that
 * an error shared by Compress and Expand can't hide in a round trip. Helpers make a fresh
 * compressor for each call, pack hand-written codes into streams and put guard bytes behind the
 * output. The tests then cover exact streams, the points where the width grows or the table
 * resets, large inputs, tables carried between calls, and refusals. Tests of carried-over state
 * hold on to one object instead of using the helpers.
 */
#include "formats/lzw_compressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// ---- Reference coder, written apart from the one under test: a string
// dictionary and single bits, following the stream's rules. ----

// Splits a stream into its codes up to and including the end code; the
// width follows 257 and 258. Empty when the stream ends first.
std::vector<int> referenceCodes(const Bytes& stream) {
  std::vector<int> codes;
  std::size_t bit = 0;
  int width = 9;
  for (;;) {
    // Too few bits for a whole code means the end code was never met, so the codes read so far are
    // dropped. Fill bits after an end code are not looked at.
    if (bit + static_cast<std::size_t>(width) > stream.size() * 8) return {};
    int code = 0;
    for (int i = 0; i < width; ++i, ++bit) code = (code << 1) | ((stream[bit / 8] >> (7 - bit % 8)) & 1);
    codes.push_back(code);
    if (code == 256) return codes;
    if (code == 257) ++width;
    if (code == 258) width = 9;
  }
}

// Rebuilds each string in full, with its code as the index into the dictionary. An incomplete
// stream yields no codes and so an empty result.
Bytes referenceDecode(const Bytes& stream) {
  Bytes out;
  std::vector<std::string> strings;
  std::string previous;
  const auto fresh = [&] {
    // Entries 256 to 258 are placeholders, so the first string pushed gets index 259.
    strings.assign(259, std::string());
    for (int c = 0; c < 256; ++c) strings[static_cast<std::size_t>(c)] = std::string(1, static_cast<char>(c));
    previous.clear();
  };
  fresh();
  for (int code : referenceCodes(stream)) {
    if (code == 256) break;
    if (code == 257) continue;
    if (code == 258) {
      fresh();
      continue;
    }
    std::string current;
    if (static_cast<std::size_t>(code) < strings.size()) {
      current = strings[static_cast<std::size_t>(code)];
    } else {
      // The code is the one about to be defined: after AB, it stands for AB and its own first
      // byte, ABA.
      current = previous + previous[0];
    }
    // The first code after a fresh table has no previous string and defines nothing.
    if (!previous.empty()) strings.push_back(previous + current[0]);
    out.insert(out.end(), current.begin(), current.end());
    previous = current;
  }
  return out;
}

// Follows the same rules as Compress with an exact map in place of the hashed slots. The input
// must not be empty, since the first byte is taken unchecked.
Bytes referenceEncode(const Bytes& in, int maxBits) {
  std::vector<bool> bits;
  int width = 9;
  int limit = 511;
  int next = 259;
  std::unordered_map<std::uint32_t, int> known;
  const auto put = [&](int code) {
    for (int i = width - 1; i >= 0; --i) bits.push_back((code >> i) & 1);
  };
  int s = in[0];
  for (std::size_t i = 1; i < in.size(); ++i) {
    // The low 8 bits hold the byte and the rest the prefix code, so no two pairs share a key.
    const std::uint32_t key = static_cast<std::uint32_t>(s) << 8 | in[i];
    auto found = known.find(key);
    if (found != known.end()) {
      s = found->second;
      continue;
    }
    known[key] = next++;
    put(s);
    s = in[i];
    if (next > (1 << maxBits) - 1) {
      // put reads width when it is called, so the control code must go out before width changes,
      // here and for 257 below.
      put(258);
      known.clear();
      next = 259;
      width = 9;
      limit = 511;
    } else if (next > limit) {
      put(257);
      ++width;
      limit = 2 * limit + 1;
    }
  }
  put(s);
  put(256);
  // Rounds up to whole bytes, and the zeros already there serve as the fill bits: 18 bits give 3
  // bytes.
  Bytes out((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
  return out;
}

// ---- Helpers over the compressor under test ----

std::unique_ptr<VCompressor> make(unsigned type) { return std::unique_ptr<VCompressor>(cmp_create(type)); }

// Output room for any input: 15 bits a byte, widening and reset codes.
int roomFor(std::size_t n) { return static_cast<int>(n * 2 + 16); }

// Starts from a fresh table each time. The count begins at -1, so a call that never set it would
// give an empty result.
Bytes compress(unsigned type, const Bytes& in) {
  Bytes out(static_cast<std::size_t>(roomFor(in.size())));
  int n = -1;
  EXPECT_EQ(make(type)->Compress(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()), &n),
            1);
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

// The expansion into exactly `capacity` bytes followed by a guard that must
// stay untouched; result and produced count.
struct Expansion {
  int result;
  int produced;
  Bytes out;
};
// Keeps just the produced bytes, so a refused stream gives an empty out, while produced shows the
// count exactly as Expand set it.
Expansion expand(unsigned type, const Bytes& stream, int capacity) {
  constexpr unsigned char kGuard = 0xA5;
  Bytes out(static_cast<std::size_t>(capacity) + 64, kGuard);
  int n = -1;
  const int result = make(type)->Expand(stream.data(), static_cast<int>(stream.size()), out.data(), capacity, &n);
  for (std::size_t i = static_cast<std::size_t>(capacity); i < out.size(); ++i) EXPECT_EQ(out[i], kGuard) << i;
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return {result, n, out};
}

// Packs codes at fixed widths given per code.
Bytes pack(const std::vector<std::pair<int, int>>& codesAndWidths) {
  Bytes out;
  int used = 0;
  for (auto [code, width] : codesAndWidths) {
    for (int i = width - 1; i >= 0; --i) {
      // A new zero byte opens every 8 bits, so what the last code leaves over is zero fill. Widths
      // come from the caller, which lets a test write codes that Compress would not.
      if (used % 8 == 0) out.push_back(0);
      if ((code >> i) & 1) out.back() |= static_cast<unsigned char>(0x80 >> (used % 8));
      ++used;
    }
  }
  return out;
}

Bytes text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// Every byte pair new for a long while: each code written defines a string.
Bytes distinctPairs(std::size_t n) {
  Bytes in;
  for (std::size_t i = 0; in.size() < n; ++i) {
    in.push_back(static_cast<unsigned char>(i / 256));
    in.push_back(static_cast<unsigned char>(i % 256));
  }
  in.resize(n);
  return in;
}

TEST(LzwCompressor, PublishedVectors) {
  // 65 is 001000001 and 256 is 100000000; with six fill bits they read 00100000 11000000 00000000.
  EXPECT_EQ(compress(3, {0x41}), (Bytes{0x20, 0xC0, 0x00}));

  const Bytes endOnly = pack({{256, 9}});
  // An end code alone is a whole stream and needs no output room.
  const Expansion none = expand(3, endOnly, 0);
  EXPECT_EQ(none.result, 1);
  EXPECT_EQ(none.produced, 0);

  const Bytes abab = compress(3, text("ABABABA"));
  // Writing A and B defines 259 as AB and 260 as BA. AB then goes out as 259 and defines 261 as
  // ABA, which covers the three letters left.
  EXPECT_EQ(referenceCodes(abab), (std::vector<int>{65, 66, 259, 261, 256}));
  EXPECT_EQ(abab, pack({{65, 9}, {66, 9}, {259, 9}, {261, 9}, {256, 9}}));
  EXPECT_EQ(expand(3, abab, 7).out, text("ABABABA"));  // 261 is the code being defined
}

TEST(LzwCompressor, WidthGrowsAndTableResetsWhereTheCodesRunOut) {
  struct Case {
    unsigned type;
    std::size_t writtenBefore;  // codes written before the control code
    int control;
    int widthOfControl;
  };
  // The k-th code written follows the definition of code 258 + k.
  const Case cases[] = {
      {3, 253, 257, 9},    // 511 defined: BUMP, then 10 bits
      {3, 765, 257, 10},   // 1023
      {4, 1789, 257, 11},  // 2047: the width reaches 12
      {4, 3837, 258, 12},  // 4095: FLUSH, back to 9 bits
  };
  const Bytes in = distinctPairs(20000);
  for (const Case& c : cases) {
    const std::vector<int> codes = referenceCodes(compress(c.type, in));
    ASSERT_GT(codes.size(), c.writtenBefore + 2);
    int bumps = 0;
    std::size_t written = 0;
    std::size_t at = 0;
    // Counts string codes and skips the bumps, so the loop stops on the code right after the
    // chosen one. For 253 codes that is the tenth width bit's announcement, still written in 9
    // bits.
    for (; written < c.writtenBefore; ++at) {
      if (codes[at] == 257) {
        ++bumps;
      } else {
        ++written;
      }
    }
    EXPECT_EQ(codes[at], c.control) << c.writtenBefore;
    // Each bump passed adds one bit to the starting 9: three before the flush make 12.
    EXPECT_EQ(9 + bumps, c.widthOfControl) << c.writtenBefore;
  }
  // At 12 bits the width never passes 12: FLUSH comes where BUMP would.
  int bumps = 0;
  for (int code : referenceCodes(compress(4, in))) {
    if (code == 258) bumps = 0;
    if (code == 257) {
      // Three bumps lead from 9 to 12 bits; a fourth within one table would make 13.
      EXPECT_LT(++bumps, 4);
    }
  }
}

TEST(LzwCompressor, RoundTripsAgainstTheReferenceAtBothWidths) {
  // A fixed seed gives the same inputs on every run.
  std::mt19937 random(7);
  Bytes noise(200000);
  for (auto& b : noise) b = static_cast<unsigned char>(random());
  Bytes twoLetters(1500000);  // compressible: long strings before each reset
  for (auto& b : twoLetters) b = (random() & 1) ? 'a' : 'b';
  Bytes runs;
  while (runs.size() < 900000) runs.insert(runs.end(), random() % 20, static_cast<unsigned char>(random()));
  for (unsigned type : {3u, 4u}) {
    for (const Bytes* in : {&noise, &twoLetters, &runs}) {
      const Bytes stream = compress(type, *in);
      const std::vector<int> codes = referenceCodes(stream);
      // Two resets or more make sure that a rebuilt table is itself filled and dropped again.
      EXPECT_GE(std::count(codes.begin(), codes.end(), 258), 2) << type;
      // Equality of the streams checks every code and width choice, which a round trip alone would
      // not.
      EXPECT_EQ(stream, referenceEncode(*in, type == 3 ? 15 : 12)) << type;
      EXPECT_TRUE(referenceDecode(stream) == *in) << type;
      // The capacity is exactly the input's size, so the check for room must accept a perfect fit.
      const Expansion back = expand(type, stream, static_cast<int>(in->size()));
      EXPECT_EQ(back.result, 1);
      EXPECT_TRUE(back.out == *in) << type;
    }
  }
}

TEST(LzwCompressor, TableCarriesOverUntilReset) {
  std::unique_ptr<VCompressor> lzw = make(3);
  const Bytes in = text("ABABABAB");
  Bytes first(64), second(64);
  int n1 = 0, n2 = 0;
  ASSERT_EQ(lzw->Compress(in.data(), 8, first.data(), 64, &n1), 1);
  ASSERT_EQ(lzw->Compress(in.data(), 8, second.data(), 64, &n2), 1);
  // The first stream has six codes, 65, 66, 259, 261, 66 and 256: 54 bits in 7 bytes. The second
  // is 262, 262, 256, as ABAB is known by then: 27 bits in 4 bytes.
  EXPECT_LT(n2, n1);  // "AB" and longer strings are known already
  lzw->Reset();
  ASSERT_EQ(lzw->Compress(in.data(), 8, second.data(), 64, &n2), 1);
  // Equal bytes show that Reset leaves nothing of the two earlier calls.
  EXPECT_EQ(Bytes(first.begin(), first.begin() + n1), Bytes(second.begin(), second.begin() + n2));
}

TEST(LzwCompressor, ExpansionCarriesTheTableOverLikeCompression) {
  // Chunks compressed by one compressor expand through one expander: the
  // later streams use strings the earlier ones defined.
  std::mt19937 random(3);
  std::vector<Bytes> chunks;
  for (int i = 0; i < 3; ++i) {
    Bytes chunk(3000);
    for (auto& b : chunk) b = static_cast<unsigned char>('a' + random() % 3);
    chunks.push_back(chunk);
  }
  std::unique_ptr<VCompressor> writer = make(4);
  std::unique_ptr<VCompressor> reader = make(4);
  // Both objects must see the chunks in the same order with no Reset between, or their codes would
  // stand for different strings.
  for (const Bytes& chunk : chunks) {
    Bytes stream(static_cast<std::size_t>(roomFor(chunk.size())));
    int n = 0;
    ASSERT_EQ(writer->Compress(chunk.data(), 3000, stream.data(), static_cast<int>(stream.size()), &n), 1);
    // A new buffer for each chunk: strings from earlier chunks can't be copied from this output
    // and must be unwound through their parents.
    Bytes out(3000);
    int produced = 0;
    ASSERT_EQ(reader->Expand(stream.data(), n, out.data(), 3000, &produced), 1);
    EXPECT_EQ(produced, 3000);
    EXPECT_TRUE(out == chunk);
  }
}

TEST(LzwCompressor, ExpandRefusesMalformedStreamsWithoutOverrun) {
  const Bytes stream = compress(3, text("ABABABA repeated ABABABA"));
  // Each cut loses part of the end code, because the last byte holds at least one of its bits. Cut
  // 0 is refused as empty input.
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    const Expansion e = expand(3, Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)), 64);
    EXPECT_EQ(e.result, 0) << "cut at " << cut;
    EXPECT_EQ(e.produced, 0);
  }
  struct Case {
    const char* what;
    unsigned type;
    std::vector<std::pair<int, int>> codes;
    int capacity;
  };
  // After 65 only 259 can be defined, so 260 is refused; after a flush even 259 is, for want of a
  // previous string. Six bumps lead from 9 to 15 bits and three to 12, so the next one fails, and
  // the codes behind it are never reached.
  const Case cases[] = {
      {"no end code", 3, {{65, 9}, {66, 9}, {67, 9}}, 64},
      {"code above the next code", 3, {{65, 9}, {260, 9}, {256, 9}}, 64},
      {"flush followed by a string code", 3, {{65, 9}, {258, 9}, {259, 9}, {256, 9}}, 64},
      {"first code not a byte", 3, {{300, 9}, {256, 9}}, 64},
      {"output one byte short", 3, {{65, 9}, {66, 9}, {259, 9}, {261, 9}, {256, 9}}, 6},
      {"output full before the first byte", 3, {{65, 9}, {256, 9}}, 0},
      {"15-bit width passed",
       3,
       {{65, 9}, {257, 9}, {257, 10}, {257, 11}, {257, 12}, {257, 13}, {257, 14}, {257, 15}, {256, 16}},
       64},
      {"12-bit width passed", 4, {{65, 9}, {257, 9}, {257, 10}, {257, 11}, {257, 12}, {256, 13}}, 64},
  };
  for (const Case& c : cases) {
    const Expansion e = expand(c.type, pack(c.codes), c.capacity);
    EXPECT_EQ(e.result, 0) << c.what;
    EXPECT_EQ(e.produced, 0) << c.what;
  }
  // The same shapes that are sound pass.
  EXPECT_EQ(expand(3, pack({{65, 9}, {259, 9}, {256, 9}}), 3).out, text("AAA"));
  // Bumps define no string and keep the previous one; three of them reach 12 bits, the most type 4
  // allows.
  EXPECT_EQ(expand(4, pack({{65, 9}, {257, 9}, {257, 10}, {257, 11}, {66, 12}, {256, 12}}), 2).out, text("AB"));
}

TEST(LzwCompressor, CompressRefusesWhatDoesNotFit) {
  const Bytes in = distinctPairs(1000);
  const Bytes whole = compress(3, in);
  // 0 is refused with the arguments, 1 and half while codes are written, and one byte short at the
  // very end of the stream.
  for (int capacity : {0, 1, static_cast<int>(whole.size()) / 2, static_cast<int>(whole.size()) - 1}) {
    Bytes out(static_cast<std::size_t>(capacity) + 16, 0xA5);
    int n = -1;
    EXPECT_EQ(make(3)->Compress(in.data(), 1000, out.data(), capacity, &n), 0) << capacity;
    EXPECT_EQ(n, 0);
    for (std::size_t i = static_cast<std::size_t>(capacity); i < out.size(); ++i) EXPECT_EQ(out[i], 0xA5);
  }
  int n = -1;
  Bytes out(16);
  EXPECT_EQ(make(3)->Compress(in.data(), 0, out.data(), 16, &n), 0);
  EXPECT_EQ(n, 0);
  // A null count is answered by the pointer overload before any compression starts.
  EXPECT_EQ(make(3)->Compress(in.data(), 1, out.data(), 16, static_cast<int*>(nullptr)), 0);
}

TEST(LzwCompressor, CreateByType) {
  // Refusing an unknown type must print nothing; only a failed allocation shows a message.
  testing::internal::CaptureStdout();
  for (unsigned type : {0u, 1u, 2u, 5u, 0xFFFFFFFFu}) EXPECT_EQ(cmp_create(type), nullptr) << type;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(make(3), nullptr);
  EXPECT_NE(make(4), nullptr);
}

}  // namespace
