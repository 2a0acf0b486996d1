/*
 * Tests the event names and the request and reply between two ProcessAbort objects. The test
 * process plays both parent and child under its own id; the objects share no memory and meet only
 * through the event names, as two processes would.
 */
#include "logging/process_abort.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/settings.h"
#include "platform/process.h"
#include "platform/process_facts.h"
#include "platform/sync_objects.h"

namespace {

const std::string kPrefix = "Global\\PROCESS_ABORT_41AE96C9-F847-4a20-9C18-64F50F3492D6_";

TEST(ProcessAbort, NamesCarryTheProcessIdAndItsStart) {
  EXPECT_EQ(ProcessAbort::eventName(4242, 0, "REQUEST"), kPrefix + "_4242_REQUEST");
  EXPECT_EQ(ProcessAbort::eventName(4242, 0, "REPLY"), kPrefix + "_4242_REPLY");
  EXPECT_EQ(ProcessAbort::eventName(4242, 987654, "REQUEST"), kPrefix + "987654_4242_REQUEST");

  std::uint64_t start = 0;
  ASSERT_TRUE(platform::process_start_ticks(GetCurrentProcessId(), start));
  // The constructor must find the same start time by itself as the one read above.
  ProcessAbort self(GetCurrentProcessId(), nullptr);
  EXPECT_EQ(self.getRequestName(), ProcessAbort::eventName(GetCurrentProcessId(), start, "REQUEST"));
  EXPECT_EQ(self.getReplyName(), ProcessAbort::eventName(GetCurrentProcessId(), start, "REPLY"));
}

TEST(ProcessAbort, ARequestLeftForAnEarlierProcessOfTheSameIdIsNotSeen) {
  std::uint64_t start = 0;
  ASSERT_TRUE(platform::process_start_ticks(GetCurrentProcessId(), start));
  // An earlier process with this id, asked to abort, whose parent still holds the events.
  for (std::uint64_t earlier : {std::uint64_t{0}, start - 1}) {
    // Tries a name without a start and one with a start one tick earlier. The handle stays open
    // until the check is done, because a named event lasts only while some handle to it is open.
    HANDLE stale =
        CreateEventA(nullptr, TRUE, FALSE, ProcessAbort::eventName(GetCurrentProcessId(), earlier, "REQUEST").c_str());
    ASSERT_TRUE(stale);
    SetEvent(stale);
    ProcessAbort child(GetCurrentProcessId(), nullptr);
    // The stale request is set, but under another name, so the child's own event is still unset.
    EXPECT_FALSE(child.checkAndHandleParentAbortRequest());
    CloseHandle(stale);
  }
}

TEST(ProcessAbort, TheParentsWaitEndsWhenTheChildAnswers) {
  ProcessAbort child(GetCurrentProcessId(), nullptr);
  ProcessAbort parent(GetCurrentProcessId(), nullptr);
  EXPECT_FALSE(child.checkAndHandleParentAbortRequest());
  // abortChildProcess blocks, so it needs its own thread while this one plays the child.
  std::thread asking([&parent] { parent.abortChildProcess(); });
  while (!child.checkAndHandleParentAbortRequest()) Sleep(1);
  // Returns only once the reply has ended the parent's wait.
  asking.join();
  EXPECT_TRUE(child.checkAndHandleParentAbortRequest());  // the request stays set
}

TEST(ProcessAbort, AParentWithoutAHandleTimesOut) {
  // Shortens the wait from 120 seconds to one. Nobody replies and there is no process handle, so
  // time is the only thing that can end it.
  sys_setconfignum("WaitSecondsForProcessToAbort", 1);
  ProcessAbort parent(GetCurrentProcessId(), nullptr);
  try {
    parent.abortChildProcess();
    FAIL() << "no time-out";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "time-out waiting for process to finish: " + parent.getReplyName());
  }
}

}  // namespace
