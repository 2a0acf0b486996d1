/*
 * Checks the record's byte layout and the exchange between two request objects in one process,
 * where the second object made under a name plays the started job. Reads use a time-out of 0, so
 * they succeed only if a write has already signalled the event, and no test has to wait. The tests
 * use different exchange names, but the process-wide GUID carries over from one to the next.
 */
#include "jobs/child_process_information_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/file_mapping.h"
#include "platform/handle_table.h"
#include "platform/process.h"

namespace {

using Record = ChildProcessInformationRequest::ChildProcessInformation;

// Returns the message of a std::runtime_error, or a marker text that equals none of the expected
// messages. Exceptions of other types pass through and fail the test.
std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(ChildProcessInformation, RecordLayout) {
  Record record(false);
  EXPECT_EQ(0u, record.processId);
  EXPECT_EQ(0u, record.threadId);
  EXPECT_EQ(1u, record.version);
  EXPECT_EQ(VBigInt(256u), record.getSize());
  // The two ids differ, and 0x1234 fills two bytes, so swapped fields or a wrong byte order would
  // show up in the comparison below.
  record.processId = 0x1234;
  record.threadId = 0x56;
  unsigned char memory[16] = {};
  ASSERT_EQ(12u, record.toMemory(memory, sizeof memory));
  const unsigned char expected[12] = {1, 0, 0, 0, 0x56, 0, 0, 0, 0x34, 0x12, 0, 0};
  EXPECT_EQ(0, std::memcmp(expected, memory, 12));

  Record back(false);
  ASSERT_EQ(12u, back.fromMemory(memory, 12));
  EXPECT_EQ(0x1234u, back.processId);
  EXPECT_EQ(0x56u, back.threadId);

  // 11 is one byte short of a record, the largest length that must be refused.
  EXPECT_EQ("PIF write: Not enough memory.", failureOf([&] { record.toMemory(memory, 11); }));
  EXPECT_EQ("PIF read: Not enough memory.", failureOf([&] { back.fromMemory(memory, 11); }));
  memory[0] = 2;
  EXPECT_EQ("PIF: Invalid process information version. Expected 1 but was 2.",
            failureOf([&] { back.fromMemory(memory, 12); }));
  // The remaining 11 bytes are zero, so the version passes and the process id check is the one
  // that refuses.
  const unsigned char versionOnly[12] = {1};
  EXPECT_EQ("PIF: Invalid process information. Process id is 0.", failureOf([&] { back.fromMemory(versionOnly, 12); }));
  EXPECT_EQ(0x1234u, back.processId);  // a refused record changes nothing

  Record current;
  EXPECT_EQ(GetCurrentProcessId(), current.processId);
  EXPECT_EQ(GetCurrentThreadId(), current.threadId);
}

TEST(ChildProcessInformationRequest, FirstSideWaitsAndTheJoinerWrites) {
  // Depends on test order: no earlier test in this process may have constructed a request, because
  // the name is kept in a process-wide variable.
  EXPECT_EQ("", ChildProcessInformationRequest::getGuid());
  const std::string name = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  ChildProcessInformationRequest waiter(name);
  EXPECT_TRUE(waiter.created());
  EXPECT_EQ(name, ChildProcessInformationRequest::getGuid());
  EXPECT_EQ(0u, waiter.write());  // the creating side writes nothing

  Record record(false);
  // Position 0 means that the message starts with this text; the error number after the bracket is
  // left open.
  EXPECT_EQ(0u, failureOf([&] { waiter.read(record, 0); }).find("Timeout while waiting for process information. ("));

  ChildProcessInformationRequest joiner(name);
  EXPECT_FALSE(joiner.created());
  Record posted(false);
  posted.processId = 0x1234;
  posted.threadId = 0x56;
  EXPECT_EQ(12u, joiner.write(posted));

  // Looks at the raw bytes through a separate view, so a layout error made alike in toMemory and
  // fromMemory could not hide. The mapping still exists because waiter and joiner hold it open.
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_NE(nullptr, mapping);
  auto* words = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 256));
  ASSERT_NE(nullptr, words);
  EXPECT_EQ(1, words[0]);
  EXPECT_EQ(0x56, words[4]);
  EXPECT_EQ(0x34, words[8]);
  EXPECT_EQ(0x12, words[9]);
  UnmapViewOfFile(words);
  CloseHandle(mapping);

  // The signal from the joiner's write is still set, so a wait of 0 ms is enough.
  EXPECT_EQ(12u, waiter.read(record, 0));
  EXPECT_EQ(0x1234u, record.processId);
  EXPECT_EQ(0x56u, record.threadId);
  // One write releases one read.
  EXPECT_NE(std::string::npos, failureOf([&] { waiter.read(record, 0); }).find("Timeout"));
}

TEST(ChildProcessInformationRequest, WrongVersionAndNoProcessAreRefusedByTheReader) {
  ChildProcessInformationRequest waiter("{PIF-VERSION}");
  ChildProcessInformationRequest joiner("{PIF-VERSION}");
  // Holds the real ids of this process and thread, so the version set next is the only reason for
  // refusal.
  Record posted;
  posted.version = 2;
  ASSERT_EQ(12u, joiner.write(posted));
  Record record(false);
  EXPECT_EQ("PIF: Invalid process information version. Expected 1 but was 2.",
            failureOf([&] { waiter.read(record, 0); }));

  // The refused read has used up the first signal; this write replaces the record and signals
  // again.
  ASSERT_EQ(12u, joiner.write(Record(false)));  // the version word alone
  EXPECT_EQ("PIF: Invalid process information. Process id is 0.", failureOf([&] { waiter.read(record, 0); }));
}

TEST(ChildProcessInformationRequest, NamesFromOutsideAreChecked) {
  ChildProcessInformationRequest good("{GOOD}");
  for (const std::string& bad :
       {std::string(), std::string(".."), std::string("a/b"), std::string("a\\b"), std::string("Global\\x"),
        std::string("x y"), std::string("%s%n"), std::string("..\\..\\etc"), std::string(129, 'g')}) {
    EXPECT_EQ("PIF: Invalid process information name.", failureOf([&] { ChildProcessInformationRequest request(bad); }))
        << bad;
  }
  // The name check comes before the name is stored, so the last good name survives each refused
  // one.
  EXPECT_EQ("{GOOD}", ChildProcessInformationRequest::getGuid());  // never published
}

TEST(ChildProcessInformationRequest, CopiesShareTheHandlesAndCloseThemOnce) {
  // Compared again after the block, when every request in it has been destroyed; a leaked handle
  // would leave the count higher.
  const std::size_t before = platform::open_handle_count();
  {
    auto waiter = std::make_unique<ChildProcessInformationRequest>("{PIF-COPY}");
    ChildProcessInformationRequest copy(*waiter);
    ChildProcessInformationRequest assigned("{PIF-OTHER}");
    // The assignment drops the last reference to the handles of "{PIF-OTHER}", which closes them
    // here, and takes over the name and handles of "{PIF-COPY}".
    assigned = copy;
    // Destroys the original; copy and assigned still hold the shared handles, so nothing is closed
    // yet.
    waiter.reset();
    EXPECT_TRUE(copy.created());
    ChildProcessInformationRequest joiner("{PIF-COPY}");  // the copies keep the objects alive
    EXPECT_FALSE(joiner.created());
    ASSERT_EQ(12u, joiner.write());
    Record record(false);
    // Works through the assigned object because the name was copied with the handles: it waits on
    // the shared event and opens the mapping of "{PIF-COPY}".
    EXPECT_EQ(12u, assigned.read(record, 0));
    EXPECT_EQ(GetCurrentThreadId(), record.threadId);
  }
  EXPECT_EQ(before, platform::open_handle_count());
}

}  // namespace
