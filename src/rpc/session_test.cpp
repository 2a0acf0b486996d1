#include "rpc/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/support/loopback_pair.h"

namespace {

// What the members saw as they were let go: their name and how many
// transports the handle still held.
struct Releases {
  Svc_Handle* handle = nullptr;
  std::vector<std::string> order;
  // A shared object whose release is recorded.
  boost::shared_ptr<void> tracked(const std::string& name) {
    return boost::shared_ptr<void>(new int(0), [this, name](void* p) {
      delete static_cast<int*>(p);
      order.push_back(name + "@" + std::to_string(handle->m_count));
    });
  }
};

TEST(Session, StartsEmpty) {
  _Session s;
  EXPECT_EQ(nullptr, s.transport);
  EXPECT_TRUE(s.text1.empty() && s.text5.empty() && s.values.empty());
  EXPECT_FALSE(s.shared1 || s.shared4 || s.array);
  EXPECT_EQ(0u, s.word1 + s.word2 + s.word3 + s.word4 + s.word5);
  EXPECT_EQ(0u, s.task.vaultId);
}

// The first two shared objects go before the transport, the last two after
// it (in reverse order, as members).
TEST(Session, DestructorLetsGoInItsOrder) {
  vault_test::LoopbackPair pair;
  Svc_Handle h;
  Releases seen;
  seen.handle = &h;
  testing::internal::CaptureStdout();
  {
    _Session s(svc_fd_create(&h, vault_test::LoopbackPair::take(pair.server), 0, 0));
    ASSERT_EQ(1, h.m_count);
    s.shared1 = seen.tracked("shared1");
    s.shared2 = seen.tracked("shared2");
    s.shared3 = seen.tracked("shared3");
    s.shared4 = seen.tracked("shared4");
    s.array.reset(new char[64]);
    s.values["key"] = "value";
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ((std::vector<std::string>{"shared1@1", "shared2@1", "shared4@0", "shared3@0"}), seen.order);
  EXPECT_EQ(0, h.m_count);
  char byte;
  EXPECT_EQ(0, ::recv(static_cast<int>(pair.client), &byte, 1, 0));  // the transport's socket is closed
}

}  // namespace
