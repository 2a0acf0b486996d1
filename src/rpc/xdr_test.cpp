/*
 * Checks the XDR filters and the memory stream against literal wire bytes. One table encodes
 * values, compares the bytes, then decodes the same bytes and requires that the whole wire is
 * consumed. A second table feeds malformed input and requires a zero result, an unmoved position,
 * an untouched target and an overflow log exactly where expected. The remaining tests cover what
 * tables express badly: repeated keys, caller-owned buffers, positions, destruction, free mode and
 * partly decoded containers.
 */
#include "rpc/xdr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/support/xdr_memory.h"

namespace {

// Makes a mismatch readable in the failure message: the bytes 0 and 0x7F become "00 7F".
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, 0xFE would shift to a negative index into
  // digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs `filter` over a 64-byte buffer in `op` and returns what it wrote.
std::string encode(const std::function<int(xdr*)>& filter) { return vault_test::xdrEncoded(filter, 64); }

// One row tests both directions. The decoder receives a stream in decode mode at position 0, and
// may switch x_op to XDR_FREE to release what it was given.
struct GoldenCase {
  const char* what;
  std::function<int(xdr*)> encoder;
  std::string wire;
  // Decodes the wire and says whether the value came back.
  std::function<bool(xdr*)> decodesBack;
};

// Builds wire data from integers, so zero bytes are kept, where a string made from a C literal
// would end at the first one. Values up to 255 are accepted without a cast in the tables.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(XdrFilters, GoldenTableEncodesAndDecodesEveryFilter) {
  // Static, so the lambdas can use it without a capture, and writable because the filters take
  // char* even when encoding.
  static char abc[] = "abc";
  const GoldenCase cases[] = {
      {"xdr_string abc carries its zero byte", [](xdr* x) { char* p = abc; return xdr_string(x, &p, 0); },
       bytes({0, 0, 0, 4, 'a', 'b', 'c', 0}),
       [](xdr* x) {
         // A null pointer asks xdr_string to allocate, and the 0 passed with it means no limit.
         char* p = nullptr;
         bool ok = xdr_string(x, &p, 0) && std::strcmp(p, "abc") == 0;
         // The same filter releases its own allocation and must null the pointer. Free mode does
         // not move the stream, so the loop's final position check still holds.
         x->x_op = XDR_FREE;
         xdr_string(x, &p, 0);
         return ok && p == nullptr;
       }},
      {"xdr_char_string abc has no zero byte", [](xdr* x) { return xdr_char_string(x, abc, 4); },
       bytes({0, 0, 0, 3, 'a', 'b', 'c'}),
       [](xdr* x) {
         // Filled with 'x' so that strcmp succeeds only if the filter wrote the terminator itself.
         // Four bytes are just enough for count 3.
         char out[4] = {'x', 'x', 'x', 'x'};
         return xdr_char_string(x, out, 4) && std::strcmp(out, "abc") == 0;
       }},
      {"xdr_std_string abc", [](xdr* x) { std::string s = "abc"; return xdr_std_string(x, &s); },
       bytes({0, 0, 0, 3, 'a', 'b', 'c'}),
       [](xdr* x) {
         std::string s = "old";
         return xdr_std_string(x, &s) && s == "abc";
       }},
      {"null string is the count 0", [](xdr* x) { char* p = nullptr; return xdr_string(x, &p, 0); },
       bytes({0, 0, 0, 0}),
       [](xdr* x) {
         // Count 0 must still produce an allocated empty string, which is why the pointer is
         // tested and then freed.
         char* p = nullptr;
         bool ok = xdr_string(x, &p, 0) && p && *p == '\0';
         std::free(p);
         return ok;
       }},
      {"u_char 0x7F is one byte", [](xdr* x) { unsigned char c = 0x7F; return xdr_u_char(x, &c); }, bytes({0x7F}),
       [](xdr* x) {
         unsigned char c = 0;
         return xdr_u_char(x, &c) && c == 0x7F;
       }},
      {"char is one raw byte", [](xdr* x) { char c = '\xF0'; return xdr_char(x, &c); }, bytes({0xF0}),
       [](xdr* x) {
         char c = 0;
         return xdr_char(x, &c) && c == '\xF0';
       }},
      {"short -2 sign-extends", [](xdr* x) { std::int16_t s = -2; return xdr_short(x, &s); },
       bytes({0xFF, 0xFF, 0xFF, 0xFE}),
       [](xdr* x) {
         // The word FFFFFFFE is cut to FFFE, which is -2 again in 16 bits.
         std::int16_t s = 0;
         return xdr_short(x, &s) && s == -2;
       }},
      {"u_short 0xFFFE zero-extends", [](xdr* x) { std::uint16_t s = 0xFFFE; return xdr_u_short(x, &s); },
       bytes({0, 0, 0xFF, 0xFE}),
       [](xdr* x) {
         // Shares its low 16 bits with the row for -2; the upper half of the word is what tells
         // the two encodings apart.
         std::uint16_t s = 0;
         return xdr_u_short(x, &s) && s == 0xFFFE;
       }},
      {"int is big-endian", [](xdr* x) { std::int32_t v = -16843013; return xdr_int(x, &v); },
       bytes({0xFE, 0xFE, 0xFE, 0xFB}),
       [](xdr* x) {
         // The value is 0xFEFEFEFB, whose last byte differs from the rest, so reversed byte order
         // would show.
         std::int32_t v = 0;
         return xdr_int(x, &v) && v == -16843013;
       }},
      {"u_long", [](xdr* x) { std::uint32_t v = 0x01020304; return xdr_u_long(x, &v); }, bytes({1, 2, 3, 4}),
       [](xdr* x) {
         std::uint32_t v = 0;
         return xdr_u_long(x, &v) && v == 0x01020304;
       }},
      {"enum", [](xdr* x) { std::int32_t v = 5; return xdr_enum(x, &v); }, bytes({0, 0, 0, 5}),
       [](xdr* x) {
         std::int32_t v = 0;
         return xdr_enum(x, &v) && v == 5;
       }},
      {"u_int64 high word first", [](xdr* x) { std::uint64_t v = 0x100000002ull; return xdr_u_int64(x, &v); },
       bytes({0, 0, 0, 1, 0, 0, 0, 2}),
       [](xdr* x) {
         // The two halves are 1 and 2, so swapped words would not pass.
         std::uint64_t v = 0;
         return xdr_u_int64(x, &v) && v == 0x100000002ull;
       }},
      {"opaque has no count and no padding", [](xdr* x) { return xdr_opaque(x, abc, 3); }, bytes({'a', 'b', 'c'}),
       [](xdr* x) {
         char out[3] = {};
         // Compared by length, since opaque data carries no terminator.
         return xdr_opaque(x, out, 3) && std::memcmp(out, "abc", 3) == 0;
       }},
      {"bytes without padding",
       [](xdr* x) {
         char* p = abc;
         std::uint32_t n = 3;
         return xdr_bytes(x, &p, &n, 3);
       },
       bytes({0, 0, 0, 3, 'a', 'b', 'c'}),
       [](xdr* x) {
         char* p = nullptr;
         std::uint32_t n = 0;
         bool ok = xdr_bytes(x, &p, &n, 10) && n == 3 && std::memcmp(p, "abc", 3) == 0;
         x->x_op = XDR_FREE;
         // The free call comes first in the expression so that it runs even when the decode went
         // wrong.
         return xdr_bytes(x, &p, &n, 10) && ok && p == nullptr;
       }},
      {"vector of two shorts, no count",
       [](xdr* x) {
         // Two elements 2 bytes apart in memory become two 4-byte words. xdr_proc adapts the typed
         // filter to the void* signature that xdr_vector calls.
         std::int16_t v[2] = {1, -1};
         return xdr_vector(x, reinterpret_cast<char*>(v), 2, sizeof(std::int16_t), xdr_proc<xdr_short>);
       },
       bytes({0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}),
       [](xdr* x) {
         std::int16_t v[2] = {};
         return xdr_vector(x, reinterpret_cast<char*>(v), 2, sizeof(std::int16_t), xdr_proc<xdr_short>) &&
                v[0] == 1 && v[1] == -1;
       }},
      {"empty string vector", [](xdr* x) { std::vector<std::string> v; return xdr_std_stringvector(x, &v); },
       bytes({0, 0, 0, 0}),
       [](xdr* x) {
         // Starts non-empty to show that a count of 0 still clears the old contents.
         std::vector<std::string> v{"stale"};
         return xdr_std_stringvector(x, &v) && v.empty();
       }},
      {"empty map", [](xdr* x) { std::map<std::string, std::string> m; return xdr_std_stringstringmap(x, &m); },
       bytes({0, 0, 0, 0}),
       [](xdr* x) {
         std::map<std::string, std::string> m{{"k", "v"}};
         return xdr_std_stringstringmap(x, &m) && m.empty();
       }},
      {"empty pair vector",
       [](xdr* x) {
         std::vector<std::pair<std::string, std::string>> v;
         return xdr_std_stringstringpairvector(x, &v);
       },
       bytes({0, 0, 0, 0}),
       [](xdr* x) {
         std::vector<std::pair<std::string, std::string>> v{{"a", "b"}};
         return xdr_std_stringstringpairvector(x, &v) && v.empty();
       }},
      {"map in key order",
       [](xdr* x) {
         // Inserted as b, a but expected on the wire as a, b, because std::map iterates in key
         // order.
         std::map<std::string, std::string> m{{"b", "2"}, {"a", "1"}};
         return xdr_std_stringstringmap(x, &m);
       },
       bytes({0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 1, '1', 0, 0, 0, 1, 'b', 0, 0, 0, 1, '2'}),
       [](xdr* x) {
         std::map<std::string, std::string> m;
         return xdr_std_stringstringmap(x, &m) &&
                m == std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}};
       }},
      {"pair vector in vector order",
       [](xdr* x) {
         // Deliberately unsorted, to show that a vector keeps its order. The empty second string
         // contributes just its 4-byte count.
         std::vector<std::pair<std::string, std::string>> v{{"b", ""}, {"a", "x"}};
         return xdr_std_stringstringpairvector(x, &v);
       },
       bytes({0, 0, 0, 2, 0, 0, 0, 1, 'b', 0, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 0, 1, 'x'}),
       [](xdr* x) {
         std::vector<std::pair<std::string, std::string>> v;
         return xdr_std_stringstringpairvector(x, &v) && v.size() == 2 && v[0].first == "b" &&
                v[1].second == "x";
       }},
      {"string vector",
       [](xdr* x) {
         // Ends with an empty string, so the wire closes with a bare zero count: 4 + 4 + 2 + 4 =
         // 14 bytes.
         std::vector<std::string> v{"hi", ""};
         return xdr_std_stringvector(x, &v);
       },
       bytes({0, 0, 0, 2, 0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0}),
       [](xdr* x) {
         std::vector<std::string> v;
         return xdr_std_stringvector(x, &v) && v == std::vector<std::string>{"hi", ""};
       }},
      {"void writes nothing", [](xdr* x) { return xdr_void(x, nullptr); }, "",
       [](xdr* x) { return xdr_void(x, nullptr) == 1; }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(c.wire), hex(encode(c.encoder))) << c.what;
    // The stream takes a mutable buffer while the cases are const. It keeps the pointer without
    // copying, so this string must outlive x.
    std::string wire = c.wire;
    xdr x;
    ASSERT_TRUE(xdrmem_create(&x, &wire[0], static_cast<std::uint32_t>(wire.size()), XDR_DECODE));
    EXPECT_TRUE(c.decodesBack(&x)) << c.what;
    // Catches a decoder that returns the right value but leaves bytes unread.
    EXPECT_EQ(wire.size(), x.x_ops->x_getpostn(&x)) << c.what;
    xdr_destroy(&x);
  }
}

TEST(XdrFilters, RepeatedMapKeyKeepsTheLastValue) {
  // Two entries with the same key, k=1 then k=2. The count says 2 although the resulting map holds
  // one entry.
  std::string wire = bytes({0, 0, 0, 2, 0, 0, 0, 1, 'k', 0, 0, 0, 1, '1', 0, 0, 0, 1, 'k', 0, 0, 0, 1, '2'});
  xdr x;
  ASSERT_TRUE(xdrmem_create(&x, &wire[0], static_cast<std::uint32_t>(wire.size()), XDR_DECODE));
  std::map<std::string, std::string> m;
  ASSERT_EQ(1, xdr_std_stringstringmap(&x, &m));
  EXPECT_EQ((std::map<std::string, std::string>{{"k", "2"}}), m);
  xdr_destroy(&x);
}

// A refusal has two forms here: a size that runs past the buffer, which is logged, and a limit or
// terminator rule of the filter itself, which is not. logsOverflow says which one the row expects.
struct BoundsCase {
  const char* what;
  std::string wire;
  bool logsOverflow;
  // Decodes and reports whether the target was left without an allocation.
  std::function<bool(xdr*, int*)> decode;
};

TEST(XdrFilters, DecodeBoundsFailWithoutMovingOrAllocating) {
  // Returns a decoder bound to one limit. The limit is captured by value because the inner lambda
  // outlives this call.
  const auto stringInto = [](std::uint32_t maximum) {
    return [maximum](xdr* x, int* result) {
      char* p = nullptr;
      *result = xdr_string(x, &p, maximum);
      // Recorded before the free, since the pointer value may not be used afterwards.
      bool untouched = p == nullptr;
      std::free(p);
      return untouched;
    };
  };
  // Limits such as 100 or 0xFFFFFFFF let the count through, so those rows can be refused only by
  // the check on the bytes left.
  const auto bytesInto = [](std::uint32_t maximum) {
    return [maximum](xdr* x, int* result) {
      char* p = nullptr;
      std::uint32_t n = 0;
      *result = xdr_bytes(x, &p, &n, maximum);
      bool untouched = p == nullptr;
      std::free(p);
      return untouched;
    };
  };
  const auto pairsInto = [](xdr* x, int* result) {
    std::vector<std::pair<std::string, std::string>> v;
    *result = xdr_std_stringstringpairvector(x, &v);
    // Zero capacity shows that the refusal came before the reserve.
    return v.capacity() == 0;
  };
  const auto stringsInto = [](xdr* x, int* result) {
    // The old element must survive, because the container is cleared only once its count has been
    // accepted.
    std::vector<std::string> v{"kept"};
    *result = xdr_std_stringvector(x, &v);
    return v.size() == 1;
  };
  const auto mapInto = [](xdr* x, int* result) {
    std::map<std::string, std::string> m{{"kept", ""}};
    *result = xdr_std_stringstringmap(x, &m);
    return m.size() == 1;
  };
  // Container rows depend on the smallest element size. One pair needs 8 bytes, so 7 are refused;
  // the count 0x10000000 would need 2147483648 bytes where 8 are left.
  const BoundsCase cases[] = {
      {"string count past the end", bytes({0, 0, 0, 5, 'a', 'b', 'c', 0}), true, stringInto(0)},
      {"string huge count", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}), true, stringInto(0)},
      {"string without its zero byte", bytes({0, 0, 0, 3, 'a', 'b', 'c'}), false, stringInto(0)},
      {"string above its maximum", bytes({0, 0, 0, 4, 'a', 'b', 'c', 0}), false, stringInto(3)},
      {"bytes count past the end", bytes({0, 0, 0, 9, 'a'}), true, bytesInto(100)},
      {"bytes huge count", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), true, bytesInto(0xFFFFFFFF)},
      {"bytes above the maximum", bytes({0, 0, 0, 3, 'a', 'b', 'c'}), false, bytesInto(2)},
      {"char_string past the end", bytes({0, 0, 0, 4, 'a'}), true,
       [](xdr* x, int* result) {
         char out[16] = {};
         *result = xdr_char_string(x, out, 16);
         return true;
       }},
      {"char_string without room for the zero byte", bytes({0, 0, 0, 3, 'a', 'b', 'c'}), false,
       [](xdr* x, int* result) {
         // The three bytes are present but the terminator would not fit, so the refusal comes from
         // the buffer size and must leave the array unwritten.
         char out[3] = {};
         *result = xdr_char_string(x, out, 3);
         return out[0] == 0;
       }},
      {"std_string past the end", bytes({0, 0, 0, 4, 'a', 'b', 'c'}), true,
       [](xdr* x, int* result) {
         // Keeps its old text because the count is checked before the assignment.
         std::string s = "kept";
         *result = xdr_std_string(x, &s);
         return s == "kept";
       }},
      {"pair vector count larger than the bytes could hold", bytes({0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true,
       pairsInto},
      {"pair vector of one pair in 7 bytes", bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), true, pairsInto},
      {"string vector huge count", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), true, stringsInto},
      {"map huge count", bytes({0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}), true, mapInto},
      {"int in 3 bytes", bytes({0, 0, 1}), true,
       [](xdr* x, int* result) {
         // The preset 7 shows that a failed read does not store a partial value.
         std::int32_t v = 7;
         *result = xdr_int(x, &v);
         return v == 7;
       }},
      {"u_int64 in 7 bytes", bytes({0, 0, 0, 0, 0, 0, 1}), true,
       [](xdr* x, int* result) {
         std::uint64_t v = 7;
         *result = xdr_u_int64(x, &v);
         return v == 7;
       }},
  };
  for (const auto& c : cases) {
    std::string wire = c.wire;
    xdr x;
    ASSERT_TRUE(xdrmem_create(&x, &wire[0], static_cast<std::uint32_t>(wire.size()), XDR_DECODE));
    // Overflow messages are looked for on standard output. The capture has to be closed within the
    // same iteration, before the next row opens its own.
    testing::internal::CaptureStdout();
    // Starts at a value no filter returns, so a decoder that forgot to set it would fail the
    // comparison with 0.
    int result = -1;
    EXPECT_TRUE(c.decode(&x, &result)) << c.what;
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, result) << c.what;
    // For counted types the filter has already read 4 bytes when it refuses, so position 0 proves
    // the rewind.
    EXPECT_EQ(0u, x.x_ops->x_getpostn(&x)) << c.what;
    // Compared in both directions: an unexpected overflow message fails the row just as a missing
    // one does.
    EXPECT_EQ(c.logsOverflow, log.find("XDR buffer overflows") != std::string::npos) << c.what << ": " << log;
    xdr_destroy(&x);
  }
}

TEST(XdrFilters, CallerBufferStringClearedAndTrustedToTheMaximum) {
  std::string wire = bytes({0, 0, 0, 4, 'x', 'y', 'z', 0});
  xdr x;
  ASSERT_TRUE(xdrmem_create(&x, &wire[0], 8, XDR_DECODE));
  char out[4] = {'q', 'q', 'q', 'q'};
  // A non-null pointer makes xdr_string write into the caller's array instead of allocating.
  char* p = out;
  // Four bytes against a limit of 3: refused, with the array emptied and the position back at 0.
  // That rewind lets the next call decode the same string with limit 4, without repositioning.
  EXPECT_EQ(0, xdr_string(&x, &p, 3));
  EXPECT_EQ('\0', out[0]);
  EXPECT_EQ(1, xdr_string(&x, &p, 4));
  EXPECT_STREQ("xyz", out);
  xdr_destroy(&x);
}

TEST(XdrStream, PositionsInlineAndOwnBuffer) {
  xdr x;
  ASSERT_TRUE(xdrmem_create(&x, nullptr, 8, XDR_ENCODE));
  EXPECT_EQ(nullptr, x.x_public);
  EXPECT_NE(nullptr, x.x_private);
  EXPECT_EQ(0, x.x_version);
  EXPECT_EQ(1, x.x_ops->x_setpostn(&x, 8));  // exactly at the end
  EXPECT_EQ(8u, x.x_ops->x_getpostn(&x));
  // One past the end is refused and the position stays at 8.
  EXPECT_EQ(0, x.x_ops->x_setpostn(&x, 9));
  EXPECT_EQ(8u, x.x_ops->x_getpostn(&x));
  EXPECT_EQ(nullptr, x.x_ops->x_inline(&x, 1));
  ASSERT_EQ(1, x.x_ops->x_setpostn(&x, 2));
  // The returned address is the position before the move: 2 bytes in, after which 2 + 6 reaches
  // the end at 8.
  EXPECT_EQ(x.x_private + 2, x.x_ops->x_inline(&x, 6));
  EXPECT_EQ(8u, x.x_ops->x_getpostn(&x));
  std::int32_t v = 1;
  // Captured to keep the expected overflow message out of the test output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, xdr_int(&x, &v));  // full
  testing::internal::GetCapturedStdout();
  xdr_destroy(&x);
  EXPECT_EQ(nullptr, x.x_ops);
  EXPECT_EQ(nullptr, x.x_private);
  xdr_destroy(&x);  // twice is harmless
}

TEST(XdrFilters, FreeModeAndUnknownOperation) {
  // Can stay uninitialised, as neither free mode nor an unknown operation reads the buffer.
  char buffer[16];
  xdr x;
  ASSERT_TRUE(xdrmem_create(&x, buffer, sizeof buffer, XDR_FREE));
  char* p = nullptr;
  std::uint32_t n = 0;
  EXPECT_EQ(1, xdr_bytes(&x, &p, &n, 0));
  EXPECT_EQ(1, xdr_string(&x, &p, 0));
  std::vector<std::string> v{"kept"};
  EXPECT_EQ(1, xdr_std_stringvector(&x, &v));
  // Free mode does not empty standard containers; they release their own memory when destroyed.
  EXPECT_EQ(1u, v.size());
  // An enum with values 0 to 2 can also hold 3, so the cast is well defined, yet no case matches
  // and the filters reach their final return 0.
  x.x_op = static_cast<xdr_op>(3);
  std::int32_t i = 0;
  std::string s;
  EXPECT_EQ(0, xdr_int(&x, &i));
  EXPECT_EQ(0, xdr_std_string(&x, &s));
  EXPECT_EQ(0, xdr_string(&x, &p, 0));
  EXPECT_EQ(0u, x.x_ops->x_getpostn(&x));
  xdr_destroy(&x);
}

TEST(XdrFilters, ContainerStopsAtTheFirstBadElementKeepingWhatCameBefore) {
  // The count 3 passes the first check, as 3 * 4 = 12 bytes fit in the 15 left. The third string
  // then claims 9 bytes with 1 remaining.
  std::string wire = bytes({0, 0, 0, 3, 0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b', 0, 0, 0, 9, 'c'});
  xdr x;
  ASSERT_TRUE(xdrmem_create(&x, &wire[0], static_cast<std::uint32_t>(wire.size()), XDR_DECODE));
  std::vector<std::string> v;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, xdr_std_stringvector(&x, &v));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), v);
  xdr_destroy(&x);
}

}  // namespace
