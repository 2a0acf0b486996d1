/*
 * Exercises a report with no sink installed and one with a sink that is later taken out again.
 * Both tests replace the process-wide event sink with one in memory and set it back to null before
 * asserting, because a failing ASSERT_EQ leaves the test at once.
 */
#include "storage_io/system_event_report.h"

#include <gtest/gtest.h>

#include "platform/event_log.h"

namespace {

TEST(SystemEventReport, ReportsGoToTheEventLogUnderTheFileServicesSource) {
  auto events = std::make_shared<platform::MemoryEventSink>();
  platform::set_event_sink(events);
  VaultUtilities::Error error(1, 4099, "retries exhausted");
  error.addChildError(VaultUtilities::Error(1, 4097, "the cause"));
  VaultStorageApi::reportSystemEvent(error);
  platform::set_event_sink(nullptr);

  const std::vector<platform::EventRecord> records = events->records();
  // ASSERT and not EXPECT, since the lines below index into records and would read past its end if
  // there were fewer.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source, "Vault File Services");
  EXPECT_EQ(records[0].eventId, 4099u);
  EXPECT_EQ(records[0].strings, (std::vector<std::string>{"QOLT", "retries exhausted"}));
  EXPECT_EQ(records[1].strings, (std::vector<std::string>{"QOLT", "the cause"}));
  EXPECT_TRUE(records[0].data.empty());
}

TEST(SystemEventReport, AnInstalledSinkTakesTheReportsInstead) {
  auto events = std::make_shared<platform::MemoryEventSink>();
  platform::set_event_sink(events);
  std::vector<std::string> texts;
  VaultStorageApi::SystemEventSink saved =
      VaultStorageApi::setSystemEventSink([&texts](const VaultUtilities::Error& e) { texts.push_back(e.what()); });
  VaultStorageApi::reportSystemEvent(VaultUtilities::Error(1, 4099, "to the sink"));
  // Must happen before texts goes out of scope, as the lambda holds it by reference; it also keeps
  // the second report out of texts.
  VaultStorageApi::setSystemEventSink(saved);
  VaultStorageApi::reportSystemEvent(VaultUtilities::Error(1, 4099, "to the log"));
  platform::set_event_sink(nullptr);

  EXPECT_EQ(texts, std::vector<std::string>{"to the sink"});
  ASSERT_EQ(events->records().size(), 1u);
  EXPECT_EQ(events->records()[0].strings[1], "to the log");
}

}  // namespace
