/*
 * Checks the record line byte by byte in the file it ends up in, and the barcode converters by
 * their results and the parts they leave behind. The cases that write a record first define the
 * logical name QO_VTMS in the registry, pointing at a directory below the test root. The barcode
 * cases need only their own buffers.
 */
#include "media/tape_management_export.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/settings.h"
#include "platform/registry.h"
#include "tests/support/vault_test_environment.h"

namespace {

const char kLogicals[] = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals";

// "C:\Tms" stands for drives/c/Tms below the test root, where the cases look for the files. The
// stored size counts the NUL.
void defineExportDirectory() {
  vault_test::make_dirs(vault_test::root() + "/drives/c/Tms");
  const std::string dir = "C:\\Tms";
  ASSERT_EQ(1, _WriteRegVal(kLogicals, "QO_VTMS", REG_SZ, reinterpret_cast<const unsigned char*>(dir.c_str()),
                            static_cast<std::uint32_t>(dir.size() + 1)));
}

std::string readAll(const std::string& path) {
  // Binary mode keeps the CR LF visible to the comparison.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TmsData record(const char* const (&values)[8]) {
  TmsData data{};
  // At most 63 characters are copied into the zeroed record, so each field keeps its NUL.
  for (int i = 0; i < 8; ++i) std::strncpy(data.fields[i], values[i], 63);
  return data;
}

TEST(TapeManagementExport, WritesTheFixedWidthLineAndCutsTheFields) {
  defineExportDirectory();
  const std::string fourth(50, 'd');
  const char* const values[8] = {"VOL1234", "7", "abc", fourth.c_str(), "xyzw", "e", "f", "g"};
  TmsData data = record(values);
  ASSERT_EQ(1, vtms_WriteTMSFile("P", &data));
  // The file name takes the prefix "P" and the first 5 characters of "VOL1234".
  const std::string line = readAll(vault_test::root() + "/drives/c/Tms/PVOL12.FIL");
  const std::string expected = "VOL12  7 abc       " + std::string(44, 'd') + " xyz  e         f         g         ";
  // 99 characters of text and the CR LF.
  ASSERT_EQ(101u, line.size());
  EXPECT_EQ(expected + "\r\n", line);
  // The caller's record is cut too.
  EXPECT_STREQ("VOL12", data.fields[0]);
  EXPECT_EQ(44u, std::strlen(data.fields[3]));
  EXPECT_STREQ("xyz", data.fields[4]);

  // Short fields are padded; a rewrite replaces the first line.
  const char* const shorter[8] = {"V", "", "", "", "", "", "", ""};
  TmsData blank = record(shorter);
  ASSERT_EQ(1, vtms_WriteTMSFile("P", &blank));
  const std::string rewritten = readAll(vault_test::root() + "/drives/c/Tms/PV.FIL");
  // The first field is right-aligned, so "V" gets four blanks before it; the 94 after it fill the
  // line to 99. The name is built from the uncut "V", hence PV.FIL next to the earlier PVOL12.FIL.
  EXPECT_EQ("    V" + std::string(94, ' ') + "\r\n", rewritten);
}

TEST(TapeManagementExport, RefusesNamesLeavingTheDirectory) {
  defineExportDirectory();
  const char* const values[8] = {"V1", "", "", "", "", "", "", ""};
  testing::internal::CaptureStdout();
  // Each prefix breaks one of the rules: "..", a separator, a colon or a reserved character.
  for (const char* prefix : {"..", "a\\b", "a/b", "C:", "a*", "x..y"}) {
    TmsData data = record(values);
    EXPECT_EQ(0, vtms_WriteTMSFile(prefix, &data)) << prefix;
  }
  // The first field is checked like the prefix, since it also goes into the name. All four
  // characters of this one lie within the 5 that are used.
  const char* const escaping[8] = {"..\\x", "", "", "", "", "", "", ""};
  TmsData data = record(escaping);
  EXPECT_EQ(0, vtms_WriteTMSFile("", &data));
  testing::internal::GetCapturedStdout();
}

TEST(TapeManagementExport, BarcodeParsingAndForms) {
  _MMSBarCodeInfo parts{};
  EXPECT_EQ(1, vtms_str2bc(&parts, "ABCDE-12-123456"));
  EXPECT_STREQ("ABCDE", parts.prefix);
  EXPECT_STREQ("12", parts.code);
  EXPECT_STREQ("123456", parts.number);

  _MMSBarCodeInfo on{};
  EXPECT_EQ(0, vtms_str2bc(&on, "ABCD-ON-123456"));  // parsed, but refused
  EXPECT_STREQ("ON", on.code);
  EXPECT_STREQ("123456", on.number);
  // In order: a prefix of 3, a missing number, a code of 3, a number of 1 and a number of 10
  // characters.
  const char* const refused[] = {"ABC-12-34", "ABCDE-12", "ABCDE-123-45", "ABCDE-12-1", "ABCDE-12-1234567890"};
  for (const char* text : refused) {
    _MMSBarCodeInfo bad{};
    EXPECT_EQ(0, vtms_str2bc(&bad, text)) << text;
  }

  char out[64];
  EXPECT_EQ(1, vtms_bc2str(out, &parts));
  EXPECT_STREQ("ABCDE-12-123456", out);
  // With only the number present no dash may be left in front of it.
  _MMSBarCodeInfo numberOnly{};
  std::strcpy(numberOnly.number, "42");
  EXPECT_EQ(1, vtms_bc2str(out, &numberOnly));
  EXPECT_STREQ("42", out);
  const _MMSBarCodeInfo none{};
  EXPECT_EQ(0, vtms_bc2str(out, &none));

  EXPECT_EQ(1, _Cvt2Bar(out, &parts, nullptr));
  EXPECT_STREQ("ABCDE12123456", out);
  EXPECT_EQ(0, _Cvt2Bar(out, &none, nullptr));
}

TEST(TapeManagementExport, EyeReadableFormByPattern) {
  struct Case {
    const char* pattern;
    const char* number;
    int result;
    const char* eye;
  };
  const Case cases[] = {
      {"XXXXX[-]XX[-]999999", "345", 1, "00ABC[-]12[-]000345"},
      {"XXXXX-XX-999999", "345", 1, "00ABC-12-000345"},
      {"XXXXX[-]XX[-]999999", "1234567", 0, ""},  // number wider than its group
      {"XX-XX-99", "1", 0, ""},                   // prefix wider than its group
      {"X-X-X-X", "1", 0, ""},                    // more than five groups
  };
  for (const Case& c : cases) {
    _MMSBarCodeInfo parts{};
    std::strcpy(parts.prefix, "ABC");
    std::strcpy(parts.code, "12");
    std::strcpy(parts.number, c.number);
    // The old text would show up in the comparison if a successful conversion did not write the
    // buffer.
    char out[64] = "stale";
    EXPECT_EQ(c.result, _Cvt2Eye(out, &parts, c.pattern)) << c.pattern;
    // A refused pattern may have padded some parts already, so the parts are compared only after a
    // success.
    if (c.result != 1) continue;
    EXPECT_STREQ(c.eye, out) << c.pattern;
    // The caller's parts are padded in place.
    EXPECT_STREQ("00ABC", parts.prefix);
    EXPECT_STREQ("000345", parts.number);
  }
}

}  // namespace
