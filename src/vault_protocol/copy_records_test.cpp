/*
 * Pins the exact bytes of two copy arguments by comparing hex text. The expected side is built
 * from `word` and `text`, the actual side by running the real encoder at a chosen protocol
 * version.
 */
#include "vault_protocol/copy_records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/hex_text.h"

namespace {

using namespace DIVA;

template <class T>
std::string encoded(const T& value, std::uint32_t version) {
  // The version is set before encoding because the target encoder reads it from the writer while
  // it runs.
  RPCXDR::XDRWriter writer;
  writer.setVersion(version);
  DIVAClient::encode(writer, value);
  const std::vector<char>& bytes = writer.bytes();
  return vault_test::hex(std::string(bytes.begin(), bytes.end()));
}

// Eight hex digits, most significant first, as a word lies in the stream; the ninth character is
// the terminator.
std::string word(std::uint32_t value) {
  char bytes[9];
  std::snprintf(bytes, sizeof bytes, "%08x", value);
  return bytes;
}
// A length word and then the bare bytes, without padding: "t" becomes 0000000174.
std::string text(const std::string& s) { return word(static_cast<std::uint32_t>(s.size())) + vault_test::hex(s); }

// Each of the two sizes takes two words, which is why zeros come in pairs around the GUID and
// before the 50.
TEST(CopyRecordsTest, DefaultPoolAddedToATask) {
  DIVAClient::AddPoolToTaskArgument argument;
  argument.task = "t";
  argument.flag = true;
  // Task, physical size, GUID, 0, used size, version 50, three empty
  // locations without a count, the flag.
  EXPECT_EQ(text("t") + word(0) + word(0) + text("") + word(0) + word(0) + word(0) + word(50) + text("") + text("") +
                text("") + word(1),
            encoded(argument, 5724));
}

// Distinct texts make any change of order visible. The versions 5499 and 5500 stand on either side
// of the limit: the swapped server order is the same in both, and the database texts appear only
// in the second.
TEST(CopyRecordsTest, TargetsCarryTheirDatabaseServerFrom5500) {
  DIVAClient::CopyPhysicalDataArgument argument;
  argument.target.server = ServerInfo{"a", "b", "c", "d", "e"};
  argument.target.number1 = 1;
  argument.target.number2 = 2;
  argument.target.number3 = 3;
  argument.target.database = DbServerInfo{"1", "2", "3", "4", "5", "6"};
  const std::string lists = word(0) + word(0);  // empty lists: one zero word each
  const std::string source = text("") + text("") + text("") + text("") + text("");
  const std::string server = text("b") + text("c") + text("a") + text("e") + text("d");
  const std::string numbers = word(1) + word(2) + word(3);
  const std::string database = text("1") + text("2") + text("3") + text("4") + text("5") + text("6");
  EXPECT_EQ(lists + source + server + numbers + word(0), encoded(argument, 5499));
  EXPECT_EQ(lists + source + server + numbers + database + word(0), encoded(argument, 5500));
}

}  // namespace
