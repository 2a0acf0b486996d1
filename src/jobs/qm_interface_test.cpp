/*
 * Checks the queue manager protocol from both ends: the record filters against byte strings built
 * by hand, and the client against a loopback server that replays scripted replies. The filter
 * tests work on memory streams, so a change in field order or in a count limit shows up as
 * differing bytes. The client tests share a fixture that records retry waits instead of sleeping,
 * and they set the port before connecting. A server handler reads the calls in sequence and copies
 * the xid of a call into its reply, so the client's calls must come in the order of the script.
 */
#include "jobs/qm_interface.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <list>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "rpc/rpc_client.h"
#include "tests/support/rpc_record_server.h"
#include "tests/support/xdr_memory.h"

using namespace QmInterface;

namespace {

// Spells out integers most significant byte first, as XDR does, without using the filters under
// test: words({5}) is the bytes 00 00 00 05.
std::string words(std::initializer_list<std::uint32_t> values) {
  std::string out;
  for (std::uint32_t v : values) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  }
  return out;
}

std::string encode(const std::function<int(xdr*)>& filter) { return vault_test::xdrEncoded(filter); }

// Decodes `wire` with `filter`; true when it succeeded and used every byte.
bool decode(std::string wire, const std::function<int(xdr*)>& filter) {
  // The wire text is taken by value because the stream wants a writable pointer; an empty text is
  // passed as a null pointer with length 0.
  xdr x;
  EXPECT_TRUE(xdrmem_create(&x, wire.empty() ? nullptr : &wire[0], static_cast<std::uint32_t>(wire.size()),
                            XDR_DECODE));
  bool ok = filter(&x) == 1 && x.x_ops->x_getpostn(&x) == wire.size();
  xdr_destroy(&x);
  return ok;
}

TEST(QmRecords, WireOrderDiffersFromMemoryOrder) {
  QueueJobRequest request;
  request.queueId = 3;
  request.priority = 2;
  request.command = "ab";
  request.processId = 7;
  request.threadId = 8;
  // Priority 2 goes ahead of queue id 3. The word after "ab" follows at once: a string carries its
  // length but no padding to four bytes, which makes this record 12 + 2 + 8 = 22 bytes long.
  const std::string wire = words({2, 3, 2}) + "ab" + words({7, 8});
  EXPECT_EQ(wire, encode([&](xdr* x) { return xdr_QueueJobRequest(x, &request); }));
  QueueJobRequest back;
  ASSERT_TRUE(decode(wire, [&](xdr* x) { return xdr_QueueJobRequest(x, &back); }));
  EXPECT_EQ(3u, back.queueId);
  EXPECT_EQ(2u, back.priority);
  EXPECT_EQ("ab", back.command);
  EXPECT_EQ(8u, back.threadId);

  QueueParams params;
  params.id = 1;
  params.name = "Q";
  params.value = 9;
  params.flag1 = 4;
  params.flag2 = 5;
  // The third word is the length of the name. The two flags take one byte each instead of a whole
  // word.
  EXPECT_EQ(words({1, 9, 1}) + "Q\x04\x05", encode([&](xdr* x) { return xdr_QueueParams(x, &params); }));

  CreateQueueRequest create;
  create.name = "Q";
  create.value = 9;
  create.flag1 = 1;
  // The explicit length of 2 is needed because the second flag is a zero byte, at which a plain
  // literal would end.
  EXPECT_EQ(words({9, 1}) + "Q" + std::string("\x01\x00", 2),
            encode([&](xdr* x) { return xdr_CreateQueueRequest(x, &create); }));

  JobStatus status;
  status.command = "c";
  status.taskId = 42;
  status.logFile = "l";
  // The last two words are the task id 42 and the length 1 of the log file name, which follows
  // directly.
  EXPECT_EQ(words({1}) + "c" + words({42, 1}) + "l", encode([&](xdr* x) { return xdr_JobStatus(x, &status); }));
}

TEST(QmRecords, SixtyFourBitValuesTravelLowWordFirst) {
  Ui32AndUi64 pair;
  pair.first = 5;
  // The halves differ, so a swap would show: the low word 2 is sent first, then the high word 1.
  pair.second = 0x0000000100000002ULL;
  const std::string wire = words({5, 2, 1});
  EXPECT_EQ(wire, encode([&](xdr* x) { return xdr_Ui32AndUi64(x, &pair); }));
  Ui32AndUi64 back;
  ASSERT_TRUE(decode(wire, [&](xdr* x) { return xdr_Ui32AndUi64(x, &back); }));
  EXPECT_EQ(0x0000000100000002ULL, back.second);

  QueueItem item;
  item.first = 0x1111111122222222ULL;
  item.word1 = 1;
  item.word2 = 2;
  item.command = "x";
  item.second = 0x3333333344444444ULL;
  item.word3 = 3;
  item.word4 = 4;
  item.word5 = 5;
  // Both 64-bit values go ahead of word1 and word2, and the command stands between word2 and
  // word3. The last 1 in the first group is the length of "x".
  const std::string itemWire =
      words({0x22222222, 0x11111111, 0x44444444, 0x33333333, 1, 2, 1}) + "x" + words({3, 4, 5});
  EXPECT_EQ(itemWire, encode([&](xdr* x) { return xdr_QueueItem(x, &item); }));
  QueueItem itemBack;
  ASSERT_TRUE(decode(itemWire, [&](xdr* x) { return xdr_QueueItem(x, &itemBack); }));
  EXPECT_EQ(item.first, itemBack.first);
  EXPECT_EQ(item.second, itemBack.second);
  EXPECT_EQ(5u, itemBack.word5);

  Ui32AndUi64AndUi64 triple;
  triple.first = 1;
  triple.second = 0x200000003ULL;
  triple.third = 4;
  // 0x200000003 splits into low 3 and high 2, and 4 into low 4 and high 0.
  EXPECT_EQ(words({1, 3, 2, 4, 0}), encode([&](xdr* x) { return xdr_Ui32AndUi64AndUi64(x, &triple); }));
}

TEST(QmRecords, PageCountAboveTenIsADecodingFailure) {
  QueueItem item;
  // A default item is the smallest one on the wire: two 64-bit values, five words and an empty
  // command's length make 16 + 20 + 4 = 40 bytes.
  std::string one = encode([&](xdr* x) { return xdr_QueueItem(x, &item); });
  std::string ten = words({10});
  for (int i = 0; i < 10; ++i) ten += one;
  PartialListOfQueueItemsAndUi32 page;
  // The trailing 77 proves that decoding stopped exactly behind the tenth item.
  EXPECT_TRUE(decode(ten + words({77}), [&](xdr* x) { return xdr_PartialListOfQueueItemsAndUi32(x, &page); }));
  EXPECT_EQ(10, page.page.count);
  EXPECT_EQ(77u, page.value);

  std::string eleven = words({11});
  for (int i = 0; i < 11; ++i) eleven += one;
  PartialListOfQueueItemsAndUi32 refused;
  EXPECT_FALSE(decode(eleven + words({77}), [&](xdr* x) { return xdr_PartialListOfQueueItemsAndUi32(x, &refused); }));
  // The refused count is reset, so a caller that loops up to `count` does not run past the ten
  // slots.
  EXPECT_EQ(0, refused.page.count);

  // Only `count` items go on the wire, without a length of their own.
  PartialListOfQueueItems two;
  two.count = 2;
  two.items[1].command = "b";
  std::string second = encode([&](xdr* x) { return xdr_QueueItem(x, &two.items[1]); });
  // The first slot was left at its defaults, so its bytes equal `one`; the eight unused slots add
  // nothing.
  EXPECT_EQ(words({2}) + one + second, encode([&](xdr* x) { return xdr_PartialListOfQueueItems(x, &two); }));
}

TEST(QmRecords, ListsCarryTheirCountAndDecodingAppends) {
  ListOfStringAndUi32 texts;
  texts.texts = {"a", "bc"};
  texts.value = 6;
  const std::string wire = words({2, 1}) + "a" + words({2}) + "bc" + words({6});
  EXPECT_EQ(wire, encode([&](xdr* x) { return xdr_ListOfStringAndUi32(x, &texts); }));
  ListOfStringAndUi32 back;
  // An entry is put in beforehand to show that the filter adds to the list and does not replace
  // it; clearing is up to the caller.
  back.texts = {"old"};
  ASSERT_TRUE(decode(wire, [&](xdr* x) { return xdr_ListOfStringAndUi32(x, &back); }));
  EXPECT_EQ((std::list<std::string>{"old", "a", "bc"}), back.texts);
  EXPECT_EQ(6u, back.value);

  ListOfQueueParamsAndUi32 queues;
  queues.params.resize(1);
  queues.params.front().name = "QO_BATCH";
  queues.params.front().id = 1;
  queues.value = 5;
  std::string queuesWire = encode([&](xdr* x) { return xdr_ListOfQueueParamsAndUi32(x, &queues); });
  ListOfQueueParamsAndUi32 queuesBack;
  ASSERT_TRUE(decode(queuesWire, [&](xdr* x) { return xdr_ListOfQueueParamsAndUi32(x, &queuesBack); }));
  ASSERT_EQ(1u, queuesBack.params.size());
  EXPECT_EQ("QO_BATCH", queuesBack.params.front().name);

  ListOfJobStatusAndUi32 statuses;
  statuses.statuses.resize(2);
  // Only the second entry gets an id, so the check on back() also notices a change of order.
  statuses.statuses.back().taskId = 42;
  std::string statusWire = encode([&](xdr* x) { return xdr_ListOfJobStatusAndUi32(x, &statuses); });
  ListOfJobStatusAndUi32 statusBack;
  ASSERT_TRUE(decode(statusWire, [&](xdr* x) { return xdr_ListOfJobStatusAndUi32(x, &statusBack); }));
  ASSERT_EQ(2u, statusBack.statuses.size());
  EXPECT_EQ(42u, statusBack.statuses.back().taskId);

  // A count larger than the bytes that follow fails before allocating.
  ListOfQueueParams huge;
  EXPECT_FALSE(decode(words({0xFFFFFFFF}), [&](xdr* x) { return xdr_ListOfQueueParams(x, &huge); }));
  EXPECT_TRUE(huge.params.empty());
}

TEST(QmRecords, SmallPairsKeepTheirOrder) {
  Ui32AndUi32 pair{9, 5};
  EXPECT_EQ(words({9, 5}), encode([&](xdr* x) { return xdr_Ui32AndUi32(x, &pair); }));
  Ui32AndI32AndString three{1, -1, "t"};
  // The signed -1 travels as its two's complement pattern 0xFFFFFFFF.
  EXPECT_EQ(words({1, 0xFFFFFFFF, 1}) + "t", encode([&](xdr* x) { return xdr_Ui32AndI32AndString(x, &three); }));
  StringAndUi32 tag{"tag", 5};
  EXPECT_EQ(words({3}) + "tag" + words({5}), encode([&](xdr* x) { return xdr_StringAndUi32(x, &tag); }));
  QueueItemAndUi32 withItem;
  withItem.value = 5;
  QueueItem empty;
  EXPECT_EQ(encode([&](xdr* x) { return xdr_QueueItem(x, &empty); }) + words({5}),
            encode([&](xdr* x) { return xdr_QueueItemAndUi32(x, &withItem); }));
}

TEST(QmRecords, PriorityTexts) {
  // Values outside 1 to 3 read as "LOW"; 4 and 0xFFFFFFFF test the first value past the table and
  // the largest one.
  const struct {
    std::uint32_t priority;
    const char* text;
  } toText[] = {{0, "LOW"}, {1, "NORMAL"}, {2, "HIGH"}, {3, "REAL-TIME"}, {4, "LOW"}, {0xFFFFFFFF, "LOW"}};
  for (const auto& c : toText) EXPECT_EQ(c.text, QueueItem::convertPriorityToString(c.priority)) << c.priority;
  // The match is exact: "high" fails on case, and "LOW " with its trailing blank gets 0 only
  // through the fallback for unknown texts.
  const struct {
    const char* text;
    std::uint32_t priority;
  } fromText[] = {{"HIGH", 2}, {"high", 0}, {"REAL-TIME", 3}, {"NORMAL", 1}, {"", 0}, {"LOW ", 0}};
  for (const auto& c : fromText) EXPECT_EQ(c.priority, QueueItem::convertStringToPriority(c.text)) << c.text;
  // The character and the string form are separate constants and have to agree.
  EXPECT_EQ('|', QUEUE_LIST_SEPARATOR_CH);
  EXPECT_STREQ("|", QUEUE_LIST_SEPARATOR_STR);
}

namespace qm_client {

using namespace vault_test;
using Client = ::QmInterface::QmInterface;

// Waits the connection rule asked for, in milliseconds, without waiting.
std::vector<DWORD> waits;

// Puts a recording sleep in place of the real one for the length of a test and gives the old time
// source back afterwards. Connect attempts are set to 1, so a test that wants retries has to raise
// the setting itself.
class QmClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    waits.clear();
    // Starting from the system source keeps the other time functions real; only the sleep is
    // replaced.
    os_time::Source source = os_time::systemSource();
    source.sleep = [](DWORD ms) { waits.push_back(ms); };
    saved_ = os_time::setSource(source);
    sys_setconfignum("QueueManagerConnectRetries", 1);
  }
  void TearDown() override { os_time::setSource(saved_); }
  static void usePort(int port) { sys_setconfignum("QManagerPort", static_cast<unsigned>(port)); }

 private:
  os_time::Source saved_;
};

// The call's arguments: behind length, xid, direction, RPC version,
// program, version, procedure and two empty credentials.
std::string argumentsOf(const std::string& call) { return call.size() < 44 ? std::string() : call.substr(44); }

TEST_F(QmClientTest, WithoutAListenerTheSettingsAttemptsAndWaits) {
  usePort(closedLoopbackPort());
  // The wait grows by a second after each failed attempt, and none follows the last: four attempts
  // give the three waits 1000, 2000 and 3000, a single attempt gives none.
  const struct {
    unsigned attempts;
    std::vector<DWORD> waits;
  } cases[] = {{1, {}}, {4, {1000, 2000, 3000}}};
  for (const auto& c : cases) {
    waits.clear();
    sys_setconfignum("QueueManagerConnectRetries", c.attempts);
    Client qm;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Client::RPC_FAILURE, qm.connect());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.waits, waits) << c.attempts;
    EXPECT_NE(std::string::npos, log.find("error connecting to service Failed to make a connection to QueueManager"))
        << log;
  }
}

// "QManagerRPCTimeout" bounds a whole reply and the connect: a service
// that drips its answer fails the call as a silent one does, and one whose
// listener never accepts fails the connect, each within the setting and a
// second.
TEST_F(QmClientTest, DrippingRepliesAndListenersThatNeverAcceptAreBounded) {
  sys_setconfignum("QManagerRPCTimeout", 1);
  std::atomic<bool> stop{false};
  LoopbackServer server([&](int fd) {
    const std::string call = readRecord(fd);
    // Announces one queue and then pads with zeros. At 300 ms a byte the reply would take about
    // twenty minutes, yet no gap between bytes reaches the one-second setting, so only a limit on
    // the whole reply can end the call.
    const std::string reply = acceptedReply(wordAt(call, 4), 0, word(1) + std::string(3960, '\0'));
    for (char byte : reply) {
      // `stop` ends the drip early, and MSG_NOSIGNAL turns a write to a closed connection into an
      // error return instead of a SIGPIPE that would kill the test process.
      if (stop || ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  usePort(server.port());
  {
    Client qm;
    ASSERT_EQ(Client::SUCCESS, qm.connect());
    std::list<QueueParams> queues;
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Client::RPC_FAILURE, qm.listQueues(queues));
    EXPECT_EQ(RPC_TIMEDOUT, qm.lastCallStatus());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    stop = true;
    // After the timeout the same client reports the earlier failure for its next call, not a
    // second timeout. A reply cut off halfway leaves no known start for the next one.
    EXPECT_EQ(Client::RPC_FAILURE, qm.listQueues(queues));
    EXPECT_EQ(RPC_PRIORFAIL, qm.lastCallStatus());
    testing::internal::GetCapturedStdout();
  }

  // A listener with a backlog of one, already taken: further connects wait
  // for the kernel's retries unless bounded.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, so the kernel picks a free one; getsockname reads it back for the
  // connect and the setting.
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), length));
  // Linux lets one connection more than the given backlog wait, so 0 leaves a single place, and
  // `filler` takes it.
  ASSERT_EQ(0, ::listen(listener, 0));
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr*>(&address), length));
  usePort(ntohs(address.sin_port));
  Client qm;
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Client::RPC_FAILURE, qm.connect());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  testing::internal::GetCapturedStdout();
  ::close(filler);
  ::close(listener);
}

TEST_F(QmClientTest, CallsCarryTheirArgumentsInWireOrder) {
  std::string calls[4];
  LoopbackServer server([&](int fd) {
    calls[0] = readRecord(fd);
    // Status 5, for which the client returns SUCCESS, then the job id with its low word 2 ahead of
    // its high word 1.
    sendAll(fd, acceptedReply(wordAt(calls[0], 4), 0, word(5) + word(2) + word(1)));
    calls[1] = readRecord(fd);
    // One queue with id 0, value 4, a name of length 4 and the flags 1 and 2; the status 5 comes
    // last here, behind the list.
    sendAll(fd, acceptedReply(wordAt(calls[1], 4), 0, word(1) + word(0) + word(4) + word(4) + "Q_BA" + "\x01\x02" + word(5)));
    calls[2] = readRecord(fd);
    // An empty page, then 33 as the status.
    sendAll(fd, acceptedReply(wordAt(calls[2], 4), 0, word(0) + word(33)));
    calls[3] = readRecord(fd);
    sendAll(fd, acceptedReply(wordAt(calls[3], 4), 0, word(1)));
  });
  usePort(server.port());
  Client qm;
  ASSERT_EQ(Client::SUCCESS, qm.connect());
  testing::internal::CaptureStdout();
  // The second connect is refused and logged but leaves the first connection working: the calls
  // below are still answered by the same handler.
  EXPECT_EQ(Client::ALREADY_CONNECTED, qm.connect());
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("Failed to make a connection to QueueManager"));

  QueueJobRequest request;
  request.queueId = 3;
  request.priority = 2;
  request.command = "a b";
  request.processId = 10;
  request.threadId = 11;
  std::uint64_t jobId = 0;
  EXPECT_EQ(Client::SUCCESS, qm.submitJob(request, jobId));
  EXPECT_EQ(0x100000002ULL, jobId);
  // The word at offset 24 is the procedure number: 1 for submitting a job, 0 for the closing call
  // at the end.
  EXPECT_EQ(1u, wordAt(calls[0], 24));
  EXPECT_EQ(words({2, 3, 3}) + "a b" + words({10, 11}), argumentsOf(calls[0]));

  // The three entries put in beforehand must be gone after the call. The list filter only appends,
  // so the replacing is the client's part.
  std::list<QueueParams> queues(3);
  EXPECT_EQ(Client::SUCCESS, qm.listQueues(queues));
  ASSERT_EQ(1u, queues.size());
  EXPECT_EQ("Q_BA", queues.front().name);
  EXPECT_EQ(2, queues.front().flag2);
  EXPECT_EQ("", argumentsOf(calls[1]));

  PartialListOfQueueItems page;
  // The service's own code comes back unchanged.
  EXPECT_EQ(33u, qm.listItems(5, 9, page));
  // The two arguments 5 and 9 go out in reverse order.
  EXPECT_EQ(words({9, 5}), argumentsOf(calls[2]));

  EXPECT_EQ(Client::SUCCESS, qm.disconnect());
  EXPECT_EQ(0u, wordAt(calls[3], 24));
}

TEST_F(QmClientTest, AFailedCallLeavesOutputsAndTheNextDisconnectMakesNoCall) {
  std::string afterFailure;
  LoopbackServer server([&](int fd) {
    const std::string call = readRecord(fd);
    // Eleven items are one more than a page holds, so the reply arrives whole but its decoding
    // fails. Ten zero words make one empty item.
    std::string page = word(11);
    for (int i = 0; i < 11; ++i) page += words({0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    sendAll(fd, acceptedReply(wordAt(call, 4), 0, page + word(5)));
    afterFailure = readRecord(fd);  // empty once the client closes
  });
  usePort(server.port());
  {
    Client qm;
    ASSERT_EQ(Client::SUCCESS, qm.connect());
    PartialListOfQueueItems page;
    // A mark to recognise: the page filter sets a refused count to 0, so finding 3 afterwards
    // shows that the failed decode did not reach the caller's page.
    page.count = 3;
    EXPECT_EQ(Client::RPC_FAILURE, qm.listItems(1, 2, page));
    EXPECT_EQ(RPC_CANTDECODERES, qm.lastCallStatus());
    EXPECT_EQ(3, page.count);
    // Once a call has failed, disconnecting succeeds without a closing call, and doing it again is
    // harmless: the server reads an empty record.
    EXPECT_EQ(Client::SUCCESS, qm.disconnect());
    EXPECT_EQ(Client::SUCCESS, qm.disconnect());
  }
  EXPECT_EQ("", afterFailure);
}

// Walks through three disconnects. The first is answered with 0 and fails but keeps the
// connection; the second sends the closing call again and gets no answer; the third succeeds, with
// no further call in the script.
TEST_F(QmClientTest, AFailedDisconnectCallIsRememberedAndTheNextOneReleases) {
  std::string closing;
  std::string refused;
  LoopbackServer server([&](int fd) {
    closing = readRecord(fd);
    sendAll(fd, acceptedReply(wordAt(closing, 4), 0, word(0)));  // not accepted
    refused = readRecord(fd);
    ::shutdown(fd, SHUT_WR);  // the second closing call gets no answer
  });
  usePort(server.port());
  Client qm;
  ASSERT_EQ(Client::SUCCESS, qm.connect());
  testing::internal::CaptureStdout();
  EXPECT_EQ(Client::RPC_FAILURE, qm.disconnect());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("disconnect failure from ()"));
  EXPECT_EQ(Client::RPC_FAILURE, qm.disconnect());
  // A non-zero status tells the lost answer apart from a refusal, which is a completed call with
  // an unwelcome result.
  EXPECT_NE(0, qm.lastCallStatus());
  EXPECT_EQ(Client::SUCCESS, qm.disconnect());
  EXPECT_EQ(0u, wordAt(closing, 24));
  EXPECT_EQ(0u, wordAt(refused, 24));
}

}  // namespace qm_client

}  // namespace
