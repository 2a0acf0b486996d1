// QmInterface against the stand-in queue manager in its own process, over
// loopback TCP: the argument bytes each call sends (after the 44 bytes of
// the call header), the result it decodes, and the service's own error
// codes and a broken reply coming back as the caller is told.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "jobs/qm_interface.h"
#include "tests/support/queue_manager.h"

namespace {

using Qm = QmInterface::QmInterface;
using vault_test::QueueManager;

// The wire as the protocol describes it, written apart from the client's filters.
std::string w(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  return out;
}
std::string q(std::uint64_t v) { return w(static_cast<std::uint32_t>(v)) + w(static_cast<std::uint32_t>(v >> 32)); }
std::string s(const std::string& text) { return w(static_cast<std::uint32_t>(text.size())) + text; }
std::string b(unsigned char v) { return std::string(1, static_cast<char>(v)); }

constexpr std::uint32_t kNoSuchQueue = 1;  // the stand-in's own code

class QmInterfaceCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_setconfignum("QueueManagerConnectRetries", 1);
    ASSERT_EQ(Qm::SUCCESS, client.connect());
  }
  // The last call of `procedure` the stand-in received.
  QueueManager::Call lastCall(std::uint32_t procedure) {
    QueueManager::Call found{};
    for (const auto& call : qm.calls())
      if (call.procedure == procedure) found = call;
    EXPECT_EQ(procedure, found.procedure);
    EXPECT_TRUE(found.decoded) << procedure;
    return found;
  }
  std::string argumentOf(std::uint32_t procedure) { return lastCall(procedure).raw.substr(44); }

  QueueManager qm;
  Qm client;
};

TEST_F(QmInterfaceCalls, QueuesAreCreatedChangedAndDeleted) {
  QmInterface::CreateQueueRequest request;
  request.name = "NightQueue";
  request.value = 7;
  request.flag1 = 1;
  std::uint32_t id = 0;
  ASSERT_EQ(Qm::SUCCESS, client.createQueue(request, id));
  EXPECT_EQ(3u, id);  // after the stand-in's two queues
  EXPECT_EQ(w(7) + s("NightQueue") + b(1) + b(0), argumentOf(2));

  QmInterface::QueueParams params;
  params.id = id;
  params.name = "DayQueue";
  params.value = 9;
  params.flag2 = 1;
  EXPECT_EQ(Qm::SUCCESS, client.changeQueueConfig(params));
  EXPECT_EQ(w(3) + w(9) + s("DayQueue") + b(0) + b(1), argumentOf(3));
  std::list<QmInterface::QueueParams> queues;
  ASSERT_EQ(Qm::SUCCESS, client.listQueues(queues));
  ASSERT_EQ(3u, queues.size());
  EXPECT_EQ("DayQueue", queues.back().name);
  EXPECT_EQ(9u, queues.back().value);
  EXPECT_EQ(1, queues.back().flag2);

  EXPECT_EQ(Qm::SUCCESS, client.deleteQueue(id));
  EXPECT_EQ(w(3), argumentOf(4));
  // Gone now: the service's own code comes back unchanged.
  EXPECT_EQ(kNoSuchQueue, client.deleteQueue(id));
  EXPECT_EQ(kNoSuchQueue, client.changeQueueConfig(params));
  EXPECT_EQ(0, client.lastCallStatus());

  // A refused create answers its code and the id the service sent.
  qm.setAnswers(2, {QueueManager::Answer{{"1", "0"}, {}, false, {}}});
  id = 44;
  EXPECT_EQ(kNoSuchQueue, client.createQueue(request, id));
  EXPECT_EQ(0u, id);
}

TEST_F(QmInterfaceCalls, ItemsAreChangedReadAndDeleted) {
  QmInterface::QueueItem item;
  item.first = 0x100000002ULL;
  item.word1 = 11;
  item.word2 = 12;
  item.command = "QOPOOLOP CLEANUP";
  item.second = 0x300000004ULL;
  item.word3 = 13;
  item.word4 = 14;
  item.word5 = 15;
  EXPECT_EQ(Qm::SUCCESS, client.changeItem(item));
  // Both 64-bit values first, each low word first.
  EXPECT_EQ(q(item.first) + q(item.second) + w(11) + w(12) + s("QOPOOLOP CLEANUP") + w(13) + w(14) + w(15),
            argumentOf(5));

  EXPECT_EQ(Qm::SUCCESS, client.deleteItem(0x500000006ULL, 2));
  EXPECT_EQ(w(2) + q(0x500000006ULL), argumentOf(6));  // the selector, then the job id

  qm.setAnswers(7,
                {QueueManager::Answer{{"4294967298", "7", "21", "22", "job 7", "23", "24", "25", "5"}, {}, false, {}}});
  QmInterface::QueueItem read;
  ASSERT_EQ(Qm::SUCCESS, client.getItem(0x700000008ULL, 3, read));
  EXPECT_EQ(w(3) + q(0x700000008ULL), argumentOf(7));
  EXPECT_EQ(0x100000002ULL, read.first);
  EXPECT_EQ(7u, read.second);
  EXPECT_EQ(21u, read.word1);
  EXPECT_EQ(22u, read.word2);
  EXPECT_EQ("job 7", read.command);
  EXPECT_EQ(23u, read.word3);
  EXPECT_EQ(24u, read.word4);
  EXPECT_EQ(25u, read.word5);

  // The service's code for an unknown job, and a reply the runtime refuses.
  qm.setAnswers(6, {QueueManager::Answer{{"9"}, {}, false, {}}});
  EXPECT_EQ(9u, client.deleteItem(1, 0));
  qm.setAnswers(7, {QueueManager::fault({"accept=3"})});
  read.command = "kept";
  EXPECT_EQ(Qm::RPC_FAILURE, client.getItem(1, 0, read));
  EXPECT_NE(0, client.lastCallStatus());
  EXPECT_EQ("kept", read.command);  // out parameters only on a successful call
}

TEST_F(QmInterfaceCalls, JobTagsTravelWithTheirTexts) {
  qm.setAnswers(10, {QueueManager::Answer{{"TAG-17", "5"}, {}, false, {}}});
  std::string tag;
  ASSERT_EQ(Qm::SUCCESS, client.getJobTag(17, {"QOPOOLOP", "", "task 9"}, tag));
  EXPECT_EQ("TAG-17", tag);
  EXPECT_EQ(w(3) + s("QOPOOLOP") + s("") + s("task 9") + w(17), argumentOf(10));  // the list, then the value
  const QueueManager::Call call = lastCall(10);
  ASSERT_EQ(2u, call.argument.size());
  EXPECT_EQ(std::string("QOPOOLOP\x1e\x1etask 9"), call.argument[0]);
  EXPECT_EQ("17", call.argument[1]);

  qm.setAnswers(10, {QueueManager::Answer{{"", "12"}, {}, false, {}}});
  EXPECT_EQ(12u, client.getJobTag(1, {}, tag));
  EXPECT_EQ("", tag);
  EXPECT_EQ(w(0) + w(1), argumentOf(10));
  qm.setAnswers(10, {QueueManager::fault({"cut=20"})});
  tag = "kept";
  EXPECT_EQ(Qm::RPC_FAILURE, client.getJobTag(1, {"x"}, tag));
  EXPECT_EQ("kept", tag);
}

}  // namespace
