/*
 * Runs WinSocket against a real loopback connection: the test plays the agent on the client end,
 * while the WinSocket under test owns the server end. The receive tests cover time-outs,
 * interrupts and refused event lists; the send tests push the same patterned data through each
 * sender and then block the queue. Sender settings must be in place before an Adopted is built,
 * because the WinSocket constructor reads them. Log output is captured wherever the choice of a
 * branch shows only there.
 */
#include "transport/win_socket.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "platform/sync_objects.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/skipped_sleeps.h"

namespace {

using vault_test::LoopbackPair;

// Also true when the peer has closed, since poll reports end of stream as readable; the caller
// tells the two apart by reading.
bool readable(SOCKET s, int ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// A WinSocket over the server side of a loopback pair.
struct Adopted {
  LoopbackPair pair;
  WinSocket socket;
  // EXPECT is used because googletest's ASSERT macros return from the function and cannot be used
  // in a constructor.
  Adopted() { EXPECT_TRUE(socket.initialize(LoopbackPair::take(pair.server))); }
  ~Adopted() { socket.close(); }
};

TEST(WinSocket, ReceiveTimeOutClosesTheSocket) {
  Adopted a;
  unsigned char buffer[16];
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, a.socket.recv(buffer, sizeof buffer, 30));
  const std::string log = testing::internal::GetCapturedStdout();
  // 258 is WAIT_TIMEOUT. It has to survive the close that recv does on its way out, although
  // close() sets the last error to 0.
  EXPECT_EQ(258, a.socket.getLastError());
  EXPECT_NE(std::string::npos, log.find("Clearing pending socket operations...")) << log;
  EXPECT_NE(std::string::npos, log.find("the send/receive socket has been closed.")) << log;
  // The agent sees the close; this side holds no socket any more.
  ASSERT_TRUE(readable(a.pair.client, 1000));
  char byte;
  EXPECT_EQ(0, winsock::recv(a.pair.client, &byte, 1, 0));
  // The second receive fails at the entry check, as no socket is held, so the error is now -1 and
  // not a time-out.
  EXPECT_EQ(-1, a.socket.recv(buffer, sizeof buffer, 30));
  EXPECT_EQ(-1, a.socket.getLastError());
  EXPECT_EQ(1, a.socket.close());
}

TEST(WinSocket, EitherExtraEventInterruptsAReceive) {
  for (int which : {0, 1}) {
    Adopted a;
    // The abort event of a connection is a kernel event, the reconnect
    // event may be a WSA event: one wait covers both.
    HANDLE abortEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    WSAEVENT reconnectEvent = WSACreateEvent();
    // The null entry in the middle checks that empty slots are skipped: the reconnect event is
    // third in the list but is logged as interrupt 1.
    WinSocket::EventHandles events(new std::vector<HANDLE>{abortEvent, nullptr, reconnectEvent});
    a.socket.setEventHandles(events);
    const HANDLE fired = which == 0 ? abortEvent : reconnectEvent;
    // The delay gives recv time to enter its wait, so the event interrupts a receive in progress.
    std::thread setter([fired] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      WSASetEvent(fired);
    });
    unsigned char buffer[16];
    testing::internal::CaptureStdout();
    try {
      // Five seconds is far beyond the 30 ms delay, so a time-out here means the event was missed.
      // recv must throw; a normal return counts as a failure.
      a.socket.recv(buffer, sizeof buffer, 5000);
      ADD_FAILURE() << "no interrupt from event " << which;
    } catch (const SocketError& e) {
      EXPECT_EQ("Event occurred during receive.", e.message());
      EXPECT_EQ(-65536, e.code());
      EXPECT_EQ(fired, e.event());
    }
    setter.join();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("Socket interrupt event signalled: " + std::to_string(which))) << log;
    EXPECT_NE(std::string::npos, log.find("Received a socket interrupt request...")) << log;
    EXPECT_NE(0, a.socket.getLastError());
    EXPECT_EQ(-1, a.socket.recv(buffer, sizeof buffer, 10));  // closed
    CloseHandle(abortEvent);
    WSACloseEvent(reconnectEvent);
  }
}

TEST(WinSocket, DataWaitingBeatsASignalledEvent) {
  Adopted a;
  // A manual-reset event stays signalled, so it is still set when recv runs, and only the read
  // before the wait explains the result.
  HANDLE abortEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  WinSocket::EventHandles events(new std::vector<HANDLE>{abortEvent});
  a.socket.setEventHandles(events);
  ASSERT_EQ(5, winsock::send(a.pair.client, "hello", 5, 0));
  SetEvent(abortEvent);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the bytes arrive
  unsigned char buffer[16];
  EXPECT_EQ(5, a.socket.recv(buffer, sizeof buffer, 1000));
  EXPECT_EQ("hello", std::string(buffer, buffer + 5));
  CloseHandle(abortEvent);
}

TEST(WinSocket, ThreeExtraEventsAreRefused) {
  Adopted a;
  HANDLE e1 = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE e2 = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE e3 = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  WinSocket::EventHandles events(new std::vector<HANDLE>{e1, e2, e3});
  a.socket.setEventHandles(events);
  ASSERT_EQ(2, winsock::send(a.pair.client, "hi", 2, 0));
  unsigned char buffer[16];
  EXPECT_EQ(-1, a.socket.recv(buffer, sizeof buffer, 1000));
  EXPECT_EQ(-1, a.socket.getLastError());
  // Nothing was received and the socket stays open.
  events->pop_back();
  // The WinSocket shares this vector, so removing the third entry above is enough; setEventHandles
  // need not be called again. The two bytes sent earlier are still there to read.
  EXPECT_EQ(2, a.socket.recv(buffer, sizeof buffer, 1000));
  for (HANDLE e : {e1, e2, e3}) CloseHandle(e);
}

TEST(WinSocket, MissingSocketOrBuffer) {
  WinSocket socket;
  unsigned char byte = 0;
  // A new WinSocket holds no socket, so send and recv fail with different codes, while close still
  // returns 1.
  EXPECT_EQ(-1, socket.send(&byte, 1));
  EXPECT_EQ(11004, socket.getLastError());
  EXPECT_EQ(-1, socket.recv(&byte, 1, 10));
  EXPECT_EQ(-1, socket.getLastError());
  EXPECT_EQ(1, socket.close());
  EXPECT_FALSE(socket.accept());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(socket.initialize(INVALID_SOCKET));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("WinSocket: the Socket is invalid, error"));
}

// Sets the sender settings of the next WinSocket.
void chooseSender(unsigned tuning, unsigned type) {
  sys_setconfignum("ServerSendTuning", tuning);
  sys_setconfignum("ServerSenderType", type);
}

TEST(WinSocket, SettingsChooseTheSender) {
  const struct {
    unsigned tuning;
    unsigned type;
    const char* line;
  } cases[] = {
      {0, 1, "Server settings:   Max Send timeout=300 sec, Tuning=Off"},
      {1, 1, "Server settings:   Max Send timeout=300 sec, Tuning=On, SenderUsesCR=No, Delay=0 ms, Queue=128"},
      {1, 0,
       "Server settings:   Max Send timeout=300 sec, Tuning=On, SenderUsesCR=Yes, RetryDelay=1000 ms, "
       "RetryAttempts=20"},
      {1, 2,
       "Server settings:   Max Send timeout=300 sec, Tuning=On, SenderUsesCR=Yes, RetryDelay=1000 ms, "
       "RetryAttempts=20"},
  };
  sys_setconfignum("ServerSendDelayMS", 300001);  // out of range: no delay
  sys_setconfignum("ServerSendQueue", 0);         // 0 keeps the packet queue length
  // The first case shows that type 1 is ignored with tuning off, and the last that an unknown type
  // such as 2 falls back to the completion-routine sender.
  for (const auto& c : cases) {
    chooseSender(c.tuning, c.type);
    testing::internal::CaptureStdout();
    // Built inside the capture because the settings line is logged during construction.
    Adopted a;
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find(std::string(c.line) + "\n")) << log;
    unsigned char byte = 0;
    // An empty send returns 0 and must put nothing on the wire, which the readable check confirms.
    EXPECT_EQ(0, a.socket.send(&byte, 0));
    EXPECT_FALSE(readable(a.pair.client, 0));
  }
}

// Ten megabytes in 32 KiB frames through the socket's sender to a reader
// that takes small pieces with pauses, while another thread waits in a
// receive on the same socket.
void moveTenMegabytes() {
  // The expected byte depends on its position in the stream, so lost, repeated or reordered data
  // shows up. At offset 32768, the start of frame 1, it is 1 * 7 + 32768 % 251 = 7 + 138 = 145.
  Adopted a;
  constexpr unsigned kFrame = 32 * 1024;
  constexpr unsigned kFrames = 320;
  std::atomic<bool> intact{true};
  std::thread reader([&] {
    std::vector<char> piece(48 * 1024);
    unsigned long long at = 0;
    int pieces = 0;
    while (at < 1ull * kFrame * kFrames) {
      const int got = winsock::recv(a.pair.client, piece.data(), static_cast<int>(piece.size()), 0);
      if (got <= 0) break;
      for (int i = 0; i < got; ++i, ++at) {
        if (piece[static_cast<std::size_t>(i)] != static_cast<char>((at / kFrame * 7 + at % 251) & 0xFF))
          intact = false;
      }
      // The pauses let the sender get ahead of the reader, so that sends have to queue.
      if (++pieces % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // If the stream ends early the loop stops short, and this count turns that into a failure.
    if (at != 1ull * kFrame * kFrames) intact = false;
    winsock::send(a.pair.client, "done", 4, 0);
  });
  int received = 0;
  std::thread receiver([&] {
    unsigned char answer[8];
    received = a.socket.recv(answer, sizeof answer, 20000);
  });
  std::vector<unsigned char> frame(kFrame);
  for (unsigned f = 0; f < kFrames; ++f) {
    for (unsigned i = 0; i < kFrame; ++i) {
      const unsigned long long at = 1ull * f * kFrame + i;
      frame[i] = static_cast<unsigned char>((at / kFrame * 7 + at % 251) & 0xFF);
    }
    // Each sender must report the whole frame as accepted, whether it was written at once or only
    // queued.
    ASSERT_EQ(static_cast<int>(kFrame), a.socket.send(frame.data(), kFrame)) << a.socket.getLastError();
  }
  // The reader's last act is to send "done", which ends the receive in the other thread, so it is
  // joined first. `received` is a plain int and may be read only after the second join.
  reader.join();
  receiver.join();
  EXPECT_TRUE(intact);
  EXPECT_EQ(4, received);
}

TEST(WinSocket, AcknowledgedSenderMovesTenMegabytes) {
  chooseSender(0, 0);
  moveTenMegabytes();
}

TEST(WinSocket, QueueSenderMovesTenMegabytes) {
  chooseSender(1, 1);
  // NoWaitSend scans its map once it holds more than 4 entries, so the clean-up path runs during
  // the transfer.
  sys_setconfignum("ServerSendQueue", 4);  // flush often
  moveTenMegabytes();
}

TEST(WinSocket, QueueSenderWithDelayMovesTenMegabytes) {
  chooseSender(1, 1);
  // Makes NoWaitSend wait up to 50 ms for each queued frame, which covers both outcomes of that
  // wait: finished, or left for later.
  sys_setconfignum("ServerSendDelayMS", 50);
  moveTenMegabytes();
}

TEST(WinSocket, CompletionRoutineSenderMovesTenMegabytes) {
  chooseSender(1, 0);
  moveTenMegabytes();
}

TEST(WinSocket, CompletionRoutineSenderGivesUpWhileTheQueueIsFull) {
  chooseSender(1, 0);
  sys_setconfignum("ServerMaxSendAttempts", 3);
  vault_test::SkippedSleeps skipped;
  Adopted a;  // the agent never reads
  std::vector<unsigned char> chunk(4 << 20, 'x');
  testing::internal::CaptureStdout();
  int result = 0;
  // Sixteen chunks of 4 MiB offer 64 MiB against a queue bound of 16 MiB, so a refusal is expected
  // before the loop runs out.
  for (int i = 0; i < 16 && result >= 0; ++i) result = a.socket.send(chunk.data(), static_cast<unsigned>(chunk.size()));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(-1, result);
  // 10035 is WSAEWOULDBLOCK, stored once all three attempts were refused.
  EXPECT_EQ(10035, a.socket.getLastError());
  EXPECT_NE(std::string::npos, log.find("after 3 attempts with 1000 milliseconds between attempts")) << log;
}

// A tick count that moves on 30 s each time it is read.
std::atomic<unsigned> g_tickReads{0};
// Each clock reading adds 30 s, so long time-outs pass in a few short wait slices.
DWORD steppingTicks() { return ++g_tickReads * 30000u; }

TEST(WinSocket, AcknowledgedSendTimeOutGrowsInStepsOfThirtySeconds) {
  chooseSender(0, 0);
  Adopted a;  // the agent never reads
  os_time::Source source = os_time::systemSource();
  source.getTickCount = steppingTicks;
  const os_time::Source saved = os_time::setSource(source);
  // Fill the way to the agent: this send stays queued.
  std::vector<unsigned char> big(16 << 20, 'y');
  testing::internal::CaptureStdout();
  // This send takes the first time-out of 30 s and raises the shared factor to 2. The list below
  // therefore holds only if no acknowledged send has timed out earlier in the same process.
  EXPECT_EQ(0, a.socket.send(big.data(), static_cast<unsigned>(big.size())));
  EXPECT_EQ(258, a.socket.getLastError());
  std::vector<unsigned> waitedSeconds;
  for (int i = 0; i < 10; ++i) {
    const unsigned before = g_tickReads;
    unsigned char byte = 'z';
    EXPECT_EQ(0, a.socket.send(&byte, 1));
    // One reading is the start of the wait and is subtracted. A 60 s wait reads the clock three
    // times, at 0, 30 and 60 s, which gives (3 - 1) * 30 = 60.
    waitedSeconds.push_back((g_tickReads - before - 1) * 30);
  }
  const std::string log = testing::internal::GetCapturedStdout();
  os_time::setSource(saved);
  // The ninth wait reaches 300 s with factor 10; the tenth would be 330 s with factor 11 and is
  // held at the maximum.
  EXPECT_EQ((std::vector<unsigned>{60, 90, 120, 150, 180, 210, 240, 270, 300, 300}), waitedSeconds);
  for (int seconds = 60; seconds <= 300; seconds += 30) {
    EXPECT_NE(std::string::npos, log.find("increasing the send timeout to " + std::to_string(seconds) + " seconds."))
        << seconds;
  }
  EXPECT_NE(std::string::npos,
            log.find("the maximum send timeout of 300 seconds has been reached, using the maximum value (use the "
                     "corresponding registry setting to increase it)."));
}

}  // namespace
