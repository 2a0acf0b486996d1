/*
 * Runs the message queue and the socket watcher against a real socket pair: one end is watched,
 * the other is written to make it readable. Each test gets a fresh queue and pair. Short time-outs
 * check that nothing arrives, while the long one only bounds a wait that should end early.
 */
#include "platform/window_messages.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/last_error.h"

namespace {

class WindowMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = platform::create_message_window();
    ASSERT_NE(nullptr, window);
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  }
  // A running watcher would go on using the window and socket, so tests cancel theirs before this
  // point.
  void TearDown() override {
    ::close(pair[0]);
    ::close(pair[1]);
    platform::destroy_message_window(window);
  }
  bool descriptorReadable() {
    pollfd p{platform::message_window_descriptor(window), POLLIN, 0};
    // A zero time-out makes poll report the present state without waiting.
    return ::poll(&p, 1, 0) == 1;
  }

  HWND window = nullptr;
  int pair[2] = {-1, -1};
};

TEST_F(WindowMessagesTest, MessagesArriveInOrderAndTheDescriptorShowsThem) {
  MSG message{};
  EXPECT_FALSE(platform::wait_message(window, &message, 10));
  EXPECT_FALSE(descriptorReadable());

  ASSERT_TRUE(PostMessage(window, 1025, 7, -3));
  std::thread other([this] { PostMessage(window, 1026, 8, 4); });
  // Joining before the checks makes sure that 1026 is queued, behind 1025.
  other.join();
  EXPECT_TRUE(descriptorReadable());

  ASSERT_TRUE(platform::wait_message(window, &message, INFINITE));
  EXPECT_EQ(1025u, message.message);
  EXPECT_EQ(7u, message.wParam);
  EXPECT_EQ(-3, message.lParam);
  EXPECT_TRUE(descriptorReadable());  // one still waits
  ASSERT_TRUE(platform::wait_message(window, &message, 0));
  EXPECT_EQ(1026u, message.message);
  EXPECT_FALSE(descriptorReadable());

  EXPECT_FALSE(PostMessage(nullptr, 1, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(WindowMessagesTest, AsyncSelectPostsOnceWhenReadable) {
  const SOCKET s = static_cast<SOCKET>(pair[0]);
  ASSERT_EQ(0, WSAAsyncSelect(s, window, 2000, FD_READ));
  MSG message{};
  EXPECT_FALSE(platform::wait_message(window, &message, 50));  // nothing to read yet

  ASSERT_EQ(3, ::write(pair[1], "abc", 3));
  ASSERT_TRUE(platform::wait_message(window, &message, 10000));
  EXPECT_EQ(2000u, message.message);
  EXPECT_EQ(s, message.wParam);
  EXPECT_EQ(FD_READ, message.lParam);
  // The three bytes are never read, so the socket stays readable and a repeated post would show up
  // here.
  EXPECT_FALSE(platform::wait_message(window, &message, 50));  // once only
  // Joins the finished thread and drops its map entry before TearDown closes the socket.
  EXPECT_EQ(0, WSAAsyncSelect(s, window, 0, 0));
}

TEST_F(WindowMessagesTest, CancelledSelectPostsNothingAfterItReturns) {
  const SOCKET s = static_cast<SOCKET>(pair[0]);
  ASSERT_EQ(0, WSAAsyncSelect(s, window, 2000, FD_READ));
  ASSERT_EQ(0, WSAAsyncSelect(s, window, 0, 0));
  ASSERT_EQ(3, ::write(pair[1], "abc", 3));
  MSG message{};
  EXPECT_FALSE(platform::wait_message(window, &message, 100));

  // FD_WRITE is not an accepted event, and the refusal comes before the map of watchers is
  // touched.
  EXPECT_EQ(SOCKET_ERROR, WSAAsyncSelect(s, window, 2000, FD_WRITE));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, WSAAsyncSelect(INVALID_SOCKET, window, 2000, FD_READ));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

}  // namespace
