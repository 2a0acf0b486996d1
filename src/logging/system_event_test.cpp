/*
 * Checks WriteSystemEvent through an in-memory event sink that the fixture installs before each
 * test and detaches after it. The tests read back the recorded entries, the text chosen for each
 * kind of error and the registry values of the source, and check the silence kept for an empty
 * source or a throwing sink.
 */
#include "logging/system_event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "foundation/settings.h"
#include "platform/event_log.h"
#include "platform/registry.h"

namespace {

using platform::EventRecord;
using VaultUtilities::Error;

class SystemEventTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_event_sink(sink); }
  void TearDown() override { platform::set_event_sink(nullptr); }
  std::shared_ptr<platform::MemoryEventSink> sink = std::make_shared<platform::MemoryEventSink>();
};

TEST_F(SystemEventTest, AnErrorAndItsCausesGiveOneEntryEachInOrder) {
  Error error(1, 4097, "Process Completed with Errors");
  error.addChildError(Error(0, 4098, "disk nearly full"));
  Error second(43, 4099, "task locked");
  second.addChildError(Error(2, 4100, "deeper"));
  error.addChildError(second);
  const unsigned char data[] = {1, 2, 3};

  // Only "qopoolop", the text before the first "/", becomes the source.
  VaultUtilities::WriteSystemEvent(error, "qopoolop/verify/17", data, sizeof data);

  const std::vector<EventRecord> records = sink->records();
  // Stops the test on a mismatch, as the loop below runs by the record count and `expected` has
  // only four rows.
  ASSERT_EQ(records.size(), 4u);
  struct Expected {
    DWORD id;
    WORD type;
    const char* code;
    const char* text;
  } expected[] = {
      {4097, EVENTLOG_INFORMATION_TYPE, "QOLT", "Process Completed with Errors"},
      {4098, EVENTLOG_WARNING_TYPE, "-", "disk nearly full"},  // module 0
      {4099, EVENTLOG_ERROR_TYPE, "SYST", "task locked"},
      {4100, EVENTLOG_ERROR_TYPE, "OPSY", "deeper"},  // fatal
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].source, "qopoolop");
    EXPECT_EQ(records[i].eventId, expected[i].id);
    EXPECT_EQ(records[i].type, expected[i].type);
    EXPECT_EQ(records[i].category, 0);
    EXPECT_EQ(records[i].strings, (std::vector<std::string>{expected[i].code, expected[i].text}));
    EXPECT_EQ(records[i].data, (std::vector<unsigned char>{1, 2, 3}));
    // Built from the running user's id, so the test holds under whichever account runs it.
    EXPECT_EQ(records[i].user, "S-1-22-1-" + std::to_string(::getuid()));
  }
}

TEST_F(SystemEventTest, TheSecondStringOfNumberedAndSystemErrors) {
  // Each call is one case: 4101 with 5 gives the system's text; 4101 with 0x7FFF, a number without
  // a text, the hexadecimal fallback; 4099 with a number, that number in decimal; and 40000
  // characters are cut to 32766.
  VaultUtilities::WriteSystemEvent(Error(2, 4101, 5u), "prog", nullptr, 7);
  VaultUtilities::WriteSystemEvent(Error(2, 4101, 0x7FFFu), "prog", nullptr, 0);
  VaultUtilities::WriteSystemEvent(Error(2, 4099, 4294967295u), "prog", nullptr, 0);
  VaultUtilities::WriteSystemEvent(Error(2, 4099, std::string(40000, 'y')), "prog", nullptr, 0);

  const std::vector<EventRecord> records = sink->records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].strings[1], "Access is denied");  // no full stop, no line end
  EXPECT_TRUE(records[0].data.empty());                  // no data, whatever the size says
  EXPECT_EQ(records[1].strings[1], "unknown error code 0x7FFF");
  EXPECT_EQ(records[2].strings[1], "4294967295");
  EXPECT_EQ(records[3].strings[1], std::string(32766, 'y'));
}

TEST_F(SystemEventTest, TheSourceIsRegisteredWithTheMessageFile) {
  VaultUtilities::WriteSystemEvent(Error(1, 4097, "x"), "Vault File Services", nullptr, 0);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                          "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Vault File Services", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0;
  char text[128] = {};
  DWORD size = sizeof text;
  EXPECT_EQ(RegQueryValueExA(key, "EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_STREQ(text, "%SystemRoot%\\System32\\Oxmire.dll");
  DWORD types = 0;
  // The first query overwrote `size` with the length of the string, so it is set again for the
  // DWORD.
  size = sizeof types;
  EXPECT_EQ(RegQueryValueExA(key, "TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  // 7 is 1 + 2 + 4, the error, warning and information types together.
  EXPECT_EQ(types, 7u);
  RegCloseKey(key);
}

TEST_F(SystemEventTest, NothingIsWrittenWithoutASourceAndFailuresStaySilent) {
  // The text before the first "/" is empty, so there is no source to write under.
  VaultUtilities::WriteSystemEvent(Error(1, 4099, "x"), "/leading/slash", nullptr, 0);
  EXPECT_TRUE(sink->records().empty());

  // A sink that fails: the writer carries on and raises nothing.
  struct Failing : platform::EventSink {
    void write(const EventRecord&) override { throw std::runtime_error("disk gone"); }
  };
  // Replaces the fixture's sink; TearDown removes this one as well.
  platform::set_event_sink(std::make_shared<Failing>());
  EXPECT_NO_THROW(VaultUtilities::WriteSystemEvent(Error(1, 4099, "x"), "prog", nullptr, 0));
}

}  // namespace
