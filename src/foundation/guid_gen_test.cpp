/*
 * Checks the GUID conversions against libuuid as an independent reference. Each reference text is
 * parsed by both, and libuuid's bytes, put in Windows order, must equal toBinary's result; the way
 * back through fromBinary must restore the GUID. Further tests cover the version and variant of
 * generated GUIDs, the null GUID and refused texts.
 */
#include "foundation/guid_gen.h"

#include <gtest/gtest.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string lowerCase(std::string text) {
  // tolower takes an int that must be a value of unsigned char or EOF, so the parameter type keeps
  // a negative char out.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// libuuid's bytes (RFC 4122, big-endian fields) in the Windows GUID order.
GUIDGen::Binary windowsOrder(const uuid_t rfc) {
  // Entry i names the source byte for position i: the first field's four bytes and the next two
  // fields' pairs are reversed, the last eight stay in place.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  GUIDGen::Binary out{};
  for (int i = 0; i < 16; ++i) out[i] = rfc[order[i]];
  return out;
}

std::vector<std::string> referenceTexts() {
  std::vector<std::string> texts = {
      "00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
      "00112233-4455-6677-8899-aabbccddeeff", "6B29FC40-CA47-1067-B31D-00DD010662DA",
      "01020304-0506-0708-090a-0b0c0d0e0f10",
  };
  for (int i = 0; i < 50; ++i) {
    uuid_t bytes;
    char text[37];
    uuid_generate(bytes);
    uuid_unparse(bytes, text);
    texts.push_back(text);
  }
  return texts;
}

TEST(GUIDGen, TextAndBinaryFormsAgreeWithLibuuid) {
  for (const std::string& text : referenceTexts()) {
    uuid_t reference;
    ASSERT_EQ(0, uuid_parse(text.c_str(), reference)) << text;
    GUID guid;
    GUIDGen::stringToGUID(text, guid);
    // One fixed text has upper-case letters, while getGUID writes lower case, so the expected side
    // is folded first.
    EXPECT_EQ(lowerCase(text), GUIDGen::getGUID(guid));
    const GUIDGen::Binary binary = GUIDGen::toBinary(guid);
    EXPECT_EQ(windowsOrder(reference), binary) << text;
    EXPECT_EQ(guid, GUIDGen::fromBinary(binary.data()));
  }
  // Data1 is little-endian in the binary form.
  GUID guid;
  GUIDGen::stringToGUID("01020304-0506-0708-090a-0b0c0d0e0f10", guid);
  EXPECT_EQ(0x01020304u, guid.Data1);
  EXPECT_EQ(0x0506, guid.Data2);
  EXPECT_EQ(0x0708, guid.Data3);
  EXPECT_EQ((GUIDGen::Binary{4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16}), GUIDGen::toBinary(guid));
}

TEST(GUIDGen, GeneratedGuidsAreRandomVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string text = GUIDGen::getGUID();
    ASSERT_EQ(36u, text.size());
    EXPECT_EQ(lowerCase(text), text);
    uuid_t reference;
    ASSERT_EQ(0, uuid_parse(text.c_str(), reference)) << text;
    EXPECT_EQ(UUID_TYPE_DCE_RANDOM, uuid_type(reference));
    EXPECT_EQ(UUID_VARIANT_DCE, uuid_variant(reference));
    seen.insert(text);
  }
  // A repeated text would collapse in the set and leave fewer than 100.
  EXPECT_EQ(100u, seen.size());
  EXPECT_NE(GUID(), GUIDGen::generate());
}

TEST(GUIDGen, NullGuid) {
  EXPECT_EQ("00000000-0000-0000-0000-000000000000", GUIDGen::getNullGUID());
  GUID guid;
  guid.Data1 = 7;
  GUIDGen::stringToGUID(GUIDGen::getNullGUID(), guid);
  EXPECT_EQ(GUID(), guid);
}

TEST(GUIDGen, RefusesWhatLibuuidRefuses) {
  // Several texts are exactly 36 characters long, so they pass the length check and must fail on a
  // misplaced dash or a bad digit.
  const char* const texts[] = {
      "{6b29fc40-ca47-1067-b31d-00dd010662da}",
      "6b29fc40-ca47-1067-b31d-00dd010662d",
      "6b29fc40-ca47-1067-b31d-00dd010662da0",
      "6b29fc40ca47-1067-b31d-00dd010662da0",
      "6b29fc40-ca47-1067-b31d-00dd01066g2a",
      "6b29fc40-ca47-1067-b31d_00dd010662da",
      "6b29fc40-ca4-71067-b31d-00dd010662da",
      "6b29fc40 ca47-1067-b31d-00dd010662da",
      "-b29fc40-ca47-1067-b31d-00dd010662da",
      "",
      "not a guid",
  };
  for (const char* text : texts) {
    uuid_t reference;
    EXPECT_NE(0, uuid_parse(text, reference)) << text;
    GUID guid;
    try {
      GUIDGen::stringToGUID(text, guid);
      // Reached only when nothing was thrown; ADD_FAILURE records the text and lets the loop go
      // on.
      ADD_FAILURE() << text;
    } catch (const std::exception& e) {
      EXPECT_STREQ("Conversion from string to GUID failed. Invalid GUID parameter supplied in string.", e.what());
    }
  }
}

}  // namespace
