// The generated table against its data file, text by text.

#include "logging/message_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "logging/message_catalog.h"

namespace {

using messages::ArgKind;
using messages::MessageArgument;

// What the data file says, keyed by number. std::map walks its keys in ascending order, the order
// the generated tables promise, so the tests can compare the two step by step.
struct DataFile {
  std::map<int, std::string> modules;
  std::map<std::uint32_t, std::string> texts;
};

// Reads message_texts.txt as written: `module N "CODE"` and `ID "TEXT"`,
// the text running to the line's last double quote.
DataFile readDataFile() {
  DataFile data;
  std::ifstream in(VAULT_MESSAGE_TEXTS_FILE);
  // A file that does not open only records a failure here, since an ASSERT needs a function
  // returning void. The maps then stay empty and the size checks in the tests stop them.
  EXPECT_TRUE(in) << VAULT_MESSAGE_TEXTS_FILE;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t open = line.find('"');
    const std::size_t close = line.rfind('"');
    // A line without a quote leaves open at npos, and a line with a single quote gives close ==
    // open. Both are reported and reading goes on with the next line.
    if (open == std::string::npos || close <= open) {
      ADD_FAILURE() << "unreadable line: " << line;
      continue;
    }
    const std::string value = line.substr(open + 1, close - open - 1);
    // The module number starts at position 7, right after "module ". Other lines begin with the
    // id, and stoul stops at the first character that is not a digit.
    if (line.compare(0, 7, "module ") == 0) {
      data.modules[std::stoi(line.substr(7))] = value;
    } else {
      data.texts[static_cast<std::uint32_t>(std::stoul(line))] = value;
    }
  }
  return data;
}

// The four digits the catalog gives message `id`.
int expectedNumber(std::uint32_t id) {
  // Ids up to 4479 carry their offset from 4096, so 4100 gives 4. The later ids follow no single
  // formula and are listed one by one. The -1 for an unlisted id cannot equal four digits, so such
  // an id fails the comparison.
  if (id >= 4096 && id <= 4479) return static_cast<int>(id - 4096);
  switch (id) {
    case 4480: return 1001;
    case 4481: return 1;
    case 4482: return 2001;
    case 4483: return 3001;
    case 4484: return 4001;
    case 4485: return 384;
    case 4486: return 385;
    case 16385: return 1111;
    case 16386: return 2222;
    case 16387: return 3333;
    default: return -1;
  }
}

// The argument directive as the data file spells it: the second directive.
std::string argumentDirective(const std::string& text) {
  // Starting at 2 steps over the leading "%s" of the module code. The set of end characters holds
  // conversions only, so in "%I64d" the length is passed over up to the 'd'.
  std::size_t pos = text.find('%', 2);
  if (pos == std::string::npos) return std::string();
  std::size_t end = text.find_first_of("sdiuxX", pos + 1);
  return text.substr(pos, end - pos + 1);
}

TEST(MessageTable, ModuleCodesAreThoseOfTheDataFile) {
  const DataFile data = readDataFile();
  auto table = messages::moduleCodes();
  // Fatal, because the loop advances `it` with each entry and does not check for the map's end.
  ASSERT_EQ(table.size(), data.modules.size());
  ASSERT_EQ(table.size(), 101u);  // 0 to 101 without 98
  auto it = data.modules.begin();
  for (const messages::ModuleEntry& entry : table) {
    EXPECT_EQ(entry.module, it->first);
    EXPECT_EQ(entry.code, it->second);
    EXPECT_EQ(std::strlen(entry.code), 4u);
    EXPECT_STREQ(msg_mod2str(entry.module), it->second.c_str());
    ++it;
  }
  EXPECT_EQ(data.modules.count(98), 0u);
  EXPECT_EQ(data.modules.at(6), "UPDT");
  EXPECT_EQ(data.modules.at(66), "PMGR");
  EXPECT_EQ(data.modules.at(97), "XML ");
}

TEST(MessageTable, TextsAreThoseOfTheDataFileAndNumberedByTheirIds) {
  const DataFile data = readDataFile();
  auto table = messages::libraryTexts();
  ASSERT_EQ(table.size(), data.texts.size());
  ASSERT_EQ(table.size(), 386u);
  auto it = data.texts.begin();
  for (const messages::TextEntry& entry : table) {
    SCOPED_TRACE(entry.id);
    EXPECT_EQ(entry.id, it->first);
    EXPECT_EQ(entry.listed, it->second);
    // The look-up must return the table's own entry, not merely an equal one, so addresses are
    // compared.
    EXPECT_EQ(messages::findLibraryText(entry.id), &entry);
    const std::string text = entry.listed;
    EXPECT_LE(text.size(), 100u);
    // Fatal, since the checks below read positions up to 9. In "%s-I-0000 %s" the letter stands at
    // 3, the digits at 5 to 8 and the blank at 9.
    ASSERT_GE(text.size(), 10u);
    EXPECT_EQ(text.substr(0, 3), "%s-");
    EXPECT_NE(std::strchr("ISWEFT", text[3]), nullptr);
    EXPECT_EQ(std::stoi(text.substr(5, 4)), expectedNumber(entry.id));
    EXPECT_EQ(text[9], ' ');
    // The C++ check of host texts agrees with the generator.
    const messages::CheckedText checked = messages::checkMessageText(text);
    EXPECT_TRUE(checked.ok) << checked.reason;
    EXPECT_EQ(checked.standard, entry.standard);
    EXPECT_EQ(checked.kind, entry.kind) << messages::argKindName(checked.kind);
    ++it;
  }
  // Holes inside the id range and the neighbours of its ends: 4095 precedes the first id, 4487 and
  // 16384 bound the gap before 16385, and 16388 follows the last.
  for (std::uint32_t missing : {4105u, 4106u, 4124u, 4125u, 4288u, 4347u, 4365u, 4436u, 4095u, 4487u, 16384u, 16388u}) {
    EXPECT_EQ(messages::findLibraryText(missing), nullptr) << missing;
  }
  EXPECT_STREQ(messages::findLibraryText(4096)->listed, "%s-I-0000 %s");
  EXPECT_STREQ(messages::findLibraryText(16385)->listed, "%s-T-1111 %s");
  EXPECT_STREQ(messages::findLibraryText(4486)->listed, "%s-W-0385 Task '%s' is suspect. Will not process it.");
}

// Every text formatted with an argument of its kind: the line is the listed
// text with "LOGS" for the first "%s" and the argument's rendering for its
// directive. 32-bit directives get a value with high bits set (only the low
// 32 bits may show).
TEST(MessageTable, EveryTextFormatsWithAnArgumentOfItsKind) {
  // Keyed by the directive as the data file spells it. 0x1234 is 4660, and the widths in "%04X"
  // and "%02x" are minimums, so four digits show in both.
  const std::map<std::string, std::string> rendering = {
      {"%d", "4660"}, {"%ld", "4660"}, {"%lu", "4660"}, {"%x", "1234"}, {"%X", "1234"},
      {"%04X", "1234"}, {"%02x", "1234"}, {"%I64d", "4886718345"},
  };
  for (const messages::TextEntry& entry : messages::libraryTexts()) {
    SCOPED_TRACE(entry.id);
    std::string expected = entry.listed;
    expected.replace(0, 2, "LOGS");
    MessageArgument argument = MessageArgument::untyped(nullptr);
    switch (entry.kind) {
      case ArgKind::None:
        break;
      case ArgKind::Text:
        argument = MessageArgument::text("ARG");
        // The leading "%s" is already replaced, so this find meets the argument's own directive.
        expected.replace(expected.find("%s"), 2, "ARG");
        break;
      default: {
        const std::string directive = argumentDirective(entry.listed);
        auto found = rendering.find(directive);
        ASSERT_NE(found, rendering.end()) << "a directive this test does not know: " << directive;
        const bool wide = entry.kind == ArgKind::Int64 || entry.kind == ArgKind::UInt64;
        // For a 32-bit kind, bit 32 of 0x100001234 must be dropped, leaving 0x1234. A 64-bit kind
        // must keep it: 0x123456789 prints as 4886718345.
        argument = MessageArgument::number(wide ? 0x123456789ull : 0x100001234ull);
        expected.replace(expected.find(directive), directive.size(), found->second);
      }
    }
    char letter = '\0';
    std::string line;
    msg_id2str(line, 39, static_cast<int>(entry.id), argument, &letter);
    EXPECT_EQ(line, expected);
    EXPECT_EQ(letter, entry.listed[3]);
  }
}

}  // namespace
