/*
 * Encodes process, progress, job and operator-request records at chosen protocol versions,
 * compares the bytes as hex text, then decodes them to see which fields arrived. The bytes do not
 * carry their version, so writer and reader must be set to the same one before use. Versions on
 * both sides of a field's first version show that it is left out below it and present from it on.
 */
#include "vault_protocol/process_records.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "tests/support/hex_text.h"

namespace {

using namespace DIVA;
using namespace DIVA::RPCXDR;
using vault_test::hex;

template <class T>
std::string encoded(const T& value, std::uint32_t version) {
  XDRWriter writer;
  writer.setVersion(version);
  encode(writer, value);
  const std::vector<char>& bytes = writer.bytes();
  return hex(std::string(bytes.begin(), bytes.end()));
}

// Fields the version lacks keep the values of a fresh T. The check on the remaining bytes catches
// a reader that takes fewer fields than the writer put.
template <class T>
T decoded(const std::string& hexBytes, std::uint32_t version) {
  XDRReader reader(vault_test::unhex(hexBytes));
  reader.setVersion(version);
  T value{};
  decode(reader, value);
  EXPECT_EQ(0u, reader.remaining());
  return value;
}

// 11 lies below every threshold tested with this list; each later entry is the first version with
// some further field.
const std::uint32_t kVersions[] = {11, 12, 13, 5500, 5600, 5700, 5724};

TEST(ProcessRecordsTest, ProcessQueryAndStopRequestAtEachVersion) {
  const ProcessQuery query{7, 0x11, 0x22, "g"};
  const StopRequest stop{0x11, 0x22, "g", -1};
  for (std::uint32_t v : kVersions) {
    SCOPED_TRACE(v);
    const std::string selector = v >= 13 ? "00000007" : "";
    const std::string guid = v >= 5700 ? "0000000167" : "";
    const std::string queryBytes = selector + "00000011" + "00000022" + guid;
    EXPECT_EQ(queryBytes, encoded(query, v));
    const ProcessQuery back = decoded<ProcessQuery>(queryBytes, v);
    EXPECT_EQ(v >= 13 ? 7u : 1u, back.selector);  // an old vault's query means selector 1
    EXPECT_EQ(0x11u, back.processId);
    EXPECT_EQ(0x22u, back.threadId);
    EXPECT_EQ(v >= 5700 ? "g" : "", back.sessionGuid);

    // The GUID sits before the stop mode, so a wrong version check would shift the mode and -1
    // would not come back.
    const std::string stopBytes = "00000011" "00000022" + guid + "ffffffff";
    EXPECT_EQ(stopBytes, encoded(stop, v));
    const StopRequest stopBack = decoded<StopRequest>(stopBytes, v);
    EXPECT_EQ(-1, stopBack.stopMode);
    EXPECT_EQ(v >= 5700 ? "g" : "", stopBack.sessionGuid);
  }
}

// Values differ from the record's defaults, so a field that was dropped shows up. The unsent time
// is set for the opposite reason: it must not appear in the bytes.
DIVAProcessInfo sampleProcess() {
  DIVAProcessInfo info;
  info.processId = 0x11;
  info.threadId = 0x22;
  info.sessionGuid = "g";
  info.taskName = "t";
  info.taskId = 0x33;
  info.operationCode = 10;
  info.processStatus = 1;
  info.startedAt = isotime(2026, 12, 12, 22, 30, 5);
  info.endedAt = isotime(2026, 12, 12, 23, 0, 0);
  info.unsentTime = isotime(2020, 1, 1, 0, 0, 0);
  info.ownProcess = false;
  info.miscCode = 2;
  return info;
}

TEST(ProcessRecordsTest, ProcessInfoCarriesEachFieldFromItsVersion) {
  const DIVAProcessInfo info = sampleProcess();
  struct Case {
    std::uint32_t version;
    std::size_t bytes;
  } const cases[] = {{11, 17}, {12, 57}, {13, 57}, {5500, 61}, {5600, 65}, {5700, 74}, {5724, 78}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string bytes = encoded(info, c.version);
    EXPECT_EQ(2 * c.bytes, bytes.size());
    const DIVAProcessInfo back = decoded<DIVAProcessInfo>(bytes, c.version);
    EXPECT_EQ(0x11u, back.processId);
    EXPECT_EQ("t", back.taskName);
    EXPECT_EQ(10u, back.operationCode);
    EXPECT_EQ(1u, back.processStatus);
    EXPECT_EQ(c.version >= 12 ? 2026 : 0, back.startedAt.year);
    EXPECT_EQ(c.version >= 12 ? 23 : 0, back.endedAt.hour);
    EXPECT_EQ(0, back.unsentTime.year);  // never travels
    EXPECT_EQ(c.version >= 5500 ? 0x33u : 0u, back.taskId);
    EXPECT_EQ(c.version >= 5600 ? 0x22u : 0u, back.threadId);
    EXPECT_EQ(c.version >= 5700 ? "g" : "", back.sessionGuid);
    EXPECT_EQ(c.version < 5700, back.ownProcess);  // true where the vault cannot say
    EXPECT_EQ(c.version >= 5724 ? 2u : 0u, back.miscCode);
  }
  // The edges whole.
  EXPECT_EQ("00000011" "0000000174" "0000000a" "00000001", encoded(info, 11));
  // Null dates still travel, as 20 zero bytes each, and the empty task name as a bare zero length.
  DIVAProcessInfo plain;
  plain.processId = 5;
  plain.sessionGuid = "ab";
  plain.ownProcess = true;
  plain.miscCode = 3;
  const std::string nullDate(40, '0');
  EXPECT_EQ("00000005" "00000000" "00000000" "00000000" + nullDate + nullDate + "00000000" "00000000" "000000026162" +
                "00000001" "00000003",
            encoded(plain, 5724));
}

TEST(ProcessRecordsTest, ProgressRecordsAndJobStatus) {
  DIVAProcessProgressInfo info;
  info.processId = 1;
  info.taskName = "t";
  info.threadId = 2;
  info.sessionGuid = "g";
  info.miscCode = 4;
  info.progress.fileName = "f";
  // Needs more than 32 bits, which shows the word order: the low word 00000002 goes before the
  // high word 00000001.
  info.progress.size = VBigInt(std::int64_t{0x100000002});
  info.progress.totalFiles = 9;
  info.progress.safesetBytes = VBigInt(std::int64_t{-1});
  const std::string progress = "0000000166" "00000000" "0000000200000001" "0000000000000000" "00000000"
                               "0000000000000000" "00000009" "ffffffffffffffff";
  EXPECT_EQ(progress, encoded(info.progress, 11));
  const std::string bytes = encoded(info, 5724);
  // Only the tail is compared: 18 hex digits hold the GUID (10) and the misc code (8), and the
  // progress record stands directly before them.
  EXPECT_EQ(progress + "0000000167" "00000004", bytes.substr(bytes.size() - progress.size() - 18));
  const DIVAProcessProgressInfo back = decoded<DIVAProcessProgressInfo>(bytes, 5724);
  EXPECT_EQ(0x100000002LL, back.progress.size.GetInt64());
  EXPECT_EQ(-1, back.progress.safesetBytes.GetInt64());
  EXPECT_EQ("g", back.sessionGuid);
  EXPECT_EQ(4u, back.miscCode);
  // At 5600 the thread id is carried but the GUID is not; the nested progress record has no
  // version limits and arrives whole.
  const DIVAProcessProgressInfo old = decoded<DIVAProcessProgressInfo>(encoded(info, 5600), 5600);
  EXPECT_EQ(2u, old.threadId);
  EXPECT_EQ("", old.sessionGuid);
  EXPECT_EQ(9u, old.progress.totalFiles);

  EXPECT_EQ("0000000163" "00000007" "000000016c", encoded(DIVAJobStatus{"c", 7, "l"}, 5724));
}

TEST(ProcessRecordsTest, OperRequestFlagsFromVersionSeven) {
  const DIVAOperRequest request{9, 1, "q", "", 0, 15};
  const std::string before = "00000009" "00000001" "0000000171" "00000000" "00000000";
  EXPECT_EQ(before, encoded(request, 6));  // empty responses: a zero-length string
  EXPECT_EQ(before + "0000000f", encoded(request, 7));
  EXPECT_EQ(0u, decoded<DIVAOperRequest>(before, 6).flags);
  EXPECT_EQ(15u, decoded<DIVAOperRequest>(before + "0000000f", 7).flags);
}

TEST(ProcessRecordsTest, ListCountBeyondTheReplyIsRefusedBeforeAnythingIsMade) {
  // The count claims 0x7fffffff jobs while 4 bytes follow, so the decoder has to compare the two
  // before it builds list entries.
  XDRReader reader(vault_test::unhex("7fffffff00000000"));
  std::list<DIVAJobStatus> jobs;
  EXPECT_THROW(decode(reader, jobs), std::overflow_error);
  EXPECT_TRUE(jobs.empty());
}

}  // namespace
