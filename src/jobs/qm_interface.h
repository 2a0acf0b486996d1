#pragma once
// Client side of the queue manager's RPC protocol (program 4, version 4):
// the records both ends exchange and their filters. Every filter codes,
// decodes or frees according to the stream's x_op and returns 1 or 0.
// Fields are declared in memory order; the filters keep the wire order.

#include <cstdint>
#include <list>
#include <string>

#include "logging/log_show.h"
#include "rpc/xdr.h"

struct client;

namespace QmInterface {

extern const char QUEUE_LIST_SEPARATOR_CH;
extern const char* const QUEUE_LIST_SEPARATOR_STR;

struct QueueJobRequest {
  std::uint32_t queueId = 0;
  std::uint32_t priority = 0;  // 0 low, 1 normal, 2 high, 3 real-time
  std::string command;
  std::uint32_t processId = 0;
  std::uint32_t threadId = 0;
};

struct QueueParams {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t value = 0;
  unsigned char flag1 = 0;
  unsigned char flag2 = 0;
};

struct CreateQueueRequest {
  std::string name;
  std::uint32_t value = 0;
  unsigned char flag1 = 0;
  unsigned char flag2 = 0;
};

struct QueueItem {
  std::uint64_t first = 0;
  std::uint32_t word1 = 0;
  std::uint32_t word2 = 0;
  std::string command;
  std::uint64_t second = 0;
  std::uint32_t word3 = 0;
  std::uint32_t word4 = 0;
  std::uint32_t word5 = 0;

  static const char* const stringValues[4];
  // 1..3 give their texts, every other value "LOW".
  static std::string convertPriorityToString(std::uint32_t priority);
  // Index of the first text equal with case; 0 when none is.
  static std::uint32_t convertStringToPriority(const std::string& text);
};

struct PartialListOfQueueItems {
  static constexpr std::int32_t kCapacity = 10;
  std::int32_t count = 0;
  QueueItem items[kCapacity];
};

struct JobStatus {
  std::string command;
  std::uint32_t taskId = 0;  // 0: the part of the job that belongs to no task
  std::string logFile;
};

// Result and argument pairs, named after their filters.
struct Ui32AndUi32 {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};
struct Ui32AndUi64 {
  std::uint32_t first = 0;
  std::uint64_t second = 0;
};
struct Ui32AndUi64AndUi64 {
  std::uint32_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
};
struct QueueItemAndUi32 {
  QueueItem item;
  std::uint32_t value = 0;
};
struct StringAndUi32 {
  std::string text;
  std::uint32_t value = 0;
};
struct Ui32AndI32AndString {
  std::uint32_t first = 0;
  std::int32_t second = 0;
  std::string text;
};
struct PartialListOfQueueItemsAndUi32 {
  PartialListOfQueueItems page;
  std::uint32_t value = 0;
};
struct ListOfStringAndUi32 {
  std::list<std::string> texts;
  std::uint32_t value = 0;
};
struct ListOfQueueParams {
  std::list<QueueParams> params;
};
struct ListOfQueueParamsAndUi32 {
  std::list<QueueParams> params;
  std::uint32_t value = 0;
};
struct ListOfJobStatusAndUi32 {
  std::list<JobStatus> statuses;
  std::uint32_t value = 0;
};

// Two unsigned 32-bit words, the low word first.
int xdr_UINT64(xdr* stream, std::uint64_t* value);

int xdr_QueueJobRequest(xdr* stream, QueueJobRequest* value);
int xdr_QueueParams(xdr* stream, QueueParams* value);
int xdr_CreateQueueRequest(xdr* stream, CreateQueueRequest* value);
int xdr_QueueItem(xdr* stream, QueueItem* value);
// A count above the page's ten items fails to decode.
int xdr_PartialListOfQueueItems(xdr* stream, PartialListOfQueueItems* value);
int xdr_JobStatus(xdr* stream, JobStatus* value);

int xdr_Ui32AndUi32(xdr* stream, Ui32AndUi32* value);
int xdr_Ui32AndUi64(xdr* stream, Ui32AndUi64* value);
int xdr_Ui32AndUi64AndUi64(xdr* stream, Ui32AndUi64AndUi64* value);
int xdr_QueueItemAndUi32(xdr* stream, QueueItemAndUi32* value);
int xdr_StringAndUi32(xdr* stream, StringAndUi32* value);
int xdr_Ui32AndI32AndString(xdr* stream, Ui32AndI32AndString* value);
int xdr_PartialListOfQueueItemsAndUi32(xdr* stream, PartialListOfQueueItemsAndUi32* value);
// Lists: a 32-bit count, then the elements; decoding appends.
int xdr_ListOfStringAndUi32(xdr* stream, ListOfStringAndUi32* value);
int xdr_ListOfQueueParams(xdr* stream, ListOfQueueParams* value);
int xdr_ListOfQueueParamsAndUi32(xdr* stream, ListOfQueueParamsAndUi32* value);
int xdr_ListOfJobStatusAndUi32(xdr* stream, ListOfJobStatusAndUi32* value);

// One connection to the queue manager; one thread at a time.
class QmInterface {
 public:
  // 0: the connection or the RPC call failed; 4: already connected; 5:
  // success; any other value is the service's own code, passed unchanged.
  enum ErrorCode : std::uint32_t { RPC_FAILURE = 0, ALREADY_CONNECTED = 4, SUCCESS = 5 };

  QmInterface();
  virtual ~QmInterface();
  QmInterface(const QmInterface&) = delete;
  QmInterface& operator=(const QmInterface&) = delete;

  // "QueueManagerConnectRetries" attempts, waiting 1, 2, ... seconds between.
  virtual ErrorCode connect();
  ErrorCode disconnect();

  ErrorCode submitJob(const QueueJobRequest& request, std::uint64_t& jobId);
  ErrorCode createQueue(const CreateQueueRequest& request, std::uint32_t& queueId);
  ErrorCode changeQueueConfig(const QueueParams& params);
  ErrorCode deleteQueue(std::uint32_t queueId);
  ErrorCode changeItem(const QueueItem& item);
  ErrorCode deleteItem(std::uint64_t jobId, std::uint32_t selector);
  ErrorCode getItem(std::uint64_t jobId, std::uint32_t selector, QueueItem& item);
  ErrorCode listQueues(std::list<QueueParams>& queues);
  ErrorCode listItems(std::int32_t first, std::uint32_t second, PartialListOfQueueItems& page);
  ErrorCode getJobTag(std::uint32_t value, const std::list<std::string>& texts, std::string& tag);
  ErrorCode getJobStatus(std::uint32_t first, std::int32_t second, const std::string& text,
                         std::list<JobStatus>& statuses);

  // The client runtime's status of the last call; 0 when it succeeded.
  int lastCallStatus() const { return status_; }

 protected:
  // One connection attempt.
  ErrorCode doConnect();
  void showRpcError(int status);

 private:
  // Calls `procedure`; the runtime's status is kept, 0 on success.
  int call(std::uint32_t procedure, xdrproc_t argumentsFilter, void* arguments, xdrproc_t resultsFilter,
           void* results);

  client* client_ = nullptr;
  int status_ = 0;
  logopt logopt_;
  std::uint32_t timeout_ = 60;
};

}  // namespace QmInterface
