/*
 * Tests operator events by name and the console paths that decide without any typed input. The
 * event tests depend on who holds a handle: a held event keeps its signal, an unheld one
 * disappears with its last handle. Fixed numbers stand in for process ids and keep the events of
 * the tests apart.
 */
#include "foundation/operator_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/settings.h"
#include "platform/sync_objects.h"

namespace {

// Spelled out here rather than built from the format constant, so a change to that format makes
// the tests fail.
std::string resultEventName(unsigned int pid) { return "Global\\QO-OperResult-" + std::to_string(pid); }

TEST(OperatorEvent, WaitTimesOutWhenNobodySignals) {
  // A time-out of 0 only polls, while 30 goes through a real wait.
  EXPECT_FALSE(sys_oper_wait(0, OPERATOR_RESULT_TEXT, 4242));
  EXPECT_FALSE(sys_oper_wait(30, OPERATOR_RESULT_TEXT, 4242));
}

TEST(OperatorEvent, SignalReachesTheEventNamedAfterTextAndNumber) {
  HANDLE held = CreateEventA(nullptr, FALSE, FALSE, resultEventName(4242).c_str());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(sys_SignalEvent(OPERATOR_RESULT_TEXT, 4243), 1);  // another process's event
  // The signal for 4243 must leave the event for 4242 untouched.
  EXPECT_EQ(WaitForSingleObject(held, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(sys_SignalEvent(OPERATOR_RESULT_TEXT, 4242), 1);
  EXPECT_EQ(WaitForSingleObject(held, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(held);
}

TEST(OperatorEvent, OneSignalReleasesOneWaitAndIsKeptWhileTheEventIsHeld) {
  HANDLE held = CreateEventA(nullptr, FALSE, FALSE, resultEventName(7).c_str());
  ASSERT_NE(held, nullptr);
  sys_SignalEvent(OPERATOR_RESULT_TEXT, 7);
  // The wait opens its own handle to the held event, and takes the signal with it.
  EXPECT_TRUE(sys_oper_wait(0, OPERATOR_RESULT_TEXT, 7));
  EXPECT_FALSE(sys_oper_wait(0, OPERATOR_RESULT_TEXT, 7));
  CloseHandle(held);
}

TEST(OperatorEvent, SignalWhileNobodyHoldsTheEventIsLost) {
  sys_SignalEvent(OPERATOR_RESULT_TEXT, 8);
  // The signaller closed the only handle, so the wait creates a new, unsignalled event.
  EXPECT_FALSE(sys_oper_wait(0, OPERATOR_RESULT_TEXT, 8));
}

TEST(OperatorEvent, AnEventThatCannotBeMadeRaisesTheNamedText) {
  // A backslash inside the name cannot name an object.
  try {
    // The two calls fail on the same name with error code 3 but different wording, "create" for
    // the waiter and "open" for the signaller.
    sys_oper_wait(0, "Oper\\Result", 9);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Failed to create operator request event Global\\QO-Oper\\Result-9.(3)");
  }
  try {
    sys_SignalEvent("Oper\\Result", 9);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Failed to open operator request event Global\\QO-Oper\\Result-9.(3)");
  }
}

TEST(OperatorConsole, ModeOneForbidsTheConsole) {
  sys_setconfignum("OperReqMode", 1);
  EXPECT_TRUE(sys_oper_noconsole());
}

TEST(OperatorConsole, LineInputRefusesBeforeReading) {
  char buffer[8] = "old";
  EXPECT_EQ(sys_oper_readline(buffer, sizeof(buffer), false, "Name: ", ""), -1);
  EXPECT_STREQ(buffer, "");
  // "pX" and "u1" fail only at the second letter, and "n u" at the space: separators are not
  // allowed.
  for (const char* modes : {"x", "pX", "n u", "u1"}) {
    std::strcpy(buffer, "old");
    EXPECT_EQ(sys_oper_readline(buffer, sizeof(buffer), true, "Name: ", modes), -1) << modes;
    EXPECT_STREQ(buffer, "") << modes;
  }
  EXPECT_EQ(sys_oper_readline(nullptr, 8, true, "Name: ", ""), -1);
  EXPECT_EQ(sys_oper_readline(buffer, 0, true, "Name: ", ""), -1);
}

}  // namespace
