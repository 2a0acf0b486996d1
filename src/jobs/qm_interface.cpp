/*
 * Sends requests to the queue manager over one TCP connection to the local host. connect repeats
 * doConnect, which finds the address, opens a socket with a time limit and builds the client
 * handle. The request methods pair a procedure number with filters for argument and result and go
 * through call, which records the runtime's status. disconnect uses that status to decide whether
 * to take leave of the service first. A request returns RPC_FAILURE when the call itself failed
 * and otherwise the service's own code; its outputs are written only after a completed call.
 */
#include "jobs/qm_interface.h"

#include <exception>

#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "rpc/rpc_client.h"
#include "transport/socket_layer.h"

namespace QmInterface {

namespace {

constexpr int kModuleQolt = 1;
constexpr int kModuleQm = 84;
constexpr int kModuleRpc = 21;
constexpr std::uint32_t kProgram = 4;
constexpr std::uint32_t kVersion = 4;
constexpr std::int32_t kXdrVersion = 4;

// The values are the procedure numbers sent on the wire, counted up from 0, which makes kGetItem
// 7. Inserting or reordering an entry would make later requests reach the wrong procedure.
enum Procedure : std::uint32_t {
  kDisconnect = 0,
  kSubmitJob,
  kCreateQueue,
  kChangeQueueConfig,
  kDeleteQueue,
  kChangeItem,
  kDeleteItem,
  kGetItem,
  kListQueues,
  kListItems,
  kGetJobTag,
  kGetJobStatus,
};

// The value may match no enumerator; the enum's fixed 32-bit type keeps the conversion well
// defined, so callers must be ready for other codes.
QmInterface::ErrorCode code(std::uint32_t status) { return static_cast<QmInterface::ErrorCode>(status); }

// Connects `s` within `seconds` (0: the kernel's own time), as the vault
// client does: a listener that never accepts must not hold the caller for
// minutes. The socket's buffers are sized first, as the runtime does.
bool connectWithin(SOCKET s, const netbuf& address, std::uint32_t size, std::uint32_t seconds) {
  if (!netxxx_setbuffers(s, static_cast<int>(size), static_cast<int>(size))) return false;
  // Converts to milliseconds and stops at the maximum instead of wrapping: 4294968 seconds would
  // otherwise come out as 704 ms.
  const DWORD bound = seconds > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu : seconds * 1000;
  const DWORD none = 0;
  if (netxxx_setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&bound), sizeof bound) != 0)
    return false;
  // The outcome is kept rather than returned at once, because the send limit has to be lifted
  // after a failed connect too.
  const bool connected =
      netxxx_connect(s, static_cast<const sockaddr*>(address.buf), static_cast<int>(address.len)) == 0;
  // Later sends keep the runtime's own behaviour.
  return netxxx_setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&none), sizeof none) == 0 &&
         connected;
}

}  // namespace

QmInterface::QmInterface() {
  char description[257] = {};
  if (!netxxx_startup(description, sizeof description)) log_show(&logopt_, kModuleQm, 4198, std::string());
}

QmInterface::~QmInterface() {
  // An exception leaving a destructor would end the process, so whatever is thrown here is logged
  // and dropped.
  try {
    if (client_) disconnect();
    netxxx_cleanup();
  } catch (const std::exception& e) {
    log_show(kModuleQolt, 4099, "Error in QmInterface::QmInterface::~QmInterface: %s", e.what());
  } catch (...) {
    log_show(kModuleQolt, 4099, "Unknown error in QmInterface::QmInterface::~QmInterface");
  }
}

QmInterface::ErrorCode QmInterface::doConnect() {
  if (client_) return ALREADY_CONNECTED;
  unsigned port = 806;
  sys_getconfignum("QManagerPort", &port, 806);
  // The value from the previous attempt serves as the default. The result limits the connect below
  // and is also what call passes as the time-out of each request.
  unsigned timeout = timeout_;
  sys_getconfignum("QManagerRPCTimeout", &timeout, timeout_);
  timeout_ = timeout;

  char storage[128] = {};
  netbuf address;
  address.maxlen = address.len = sizeof storage;
  address.buf = storage;
  if (clnt_svcaddr(&address, "localhost", "tcp", static_cast<int>(port)) <= 0) return RPC_FAILURE;
  char tcp[] = "tcp";
  netconfig config;
  config.nc_protofmly = tcp;
  config.nc_semantics = NC_TPI_COTS;
  // One size is used for the socket's buffers and for both of the client's own.
  const std::uint32_t size = rpc_msg_size(5724);
  const SOCKET s = netxxx_socket(tcp);
  if (s == INVALID_SOCKET) return RPC_FAILURE;
  if (!connectWithin(s, address, size, timeout_)) {
    // The error text is fetched before the socket is closed, since closing may replace the last
    // error.
    log_show(&logopt_, kModuleRpc, 4097, std::string(netxxx_errtext()));
    netxxx_closesocket(s);
    return RPC_FAILURE;
  }
  client_ = clnt_tli_create(s, &config, &address, kProgram, kVersion, size, size);
  if (!client_) {
    // No client has taken over the socket, so it must be closed here.
    netxxx_closesocket(s);
    return RPC_FAILURE;
  }
  // A new connection has made no failed call yet.
  status_ = 0;
  // On failure disconnect finds the status just set to 0 and so still takes leave of the service.
  // A status left from an earlier connection would have made it skip that call.
  if (!clnt_control(client_, 0, &logopt_)) {
    disconnect();
    return RPC_FAILURE;
  }
  clnt_setxdrversion(client_, kXdrVersion);
  return SUCCESS;
}

QmInterface::ErrorCode QmInterface::connect() {
  unsigned attempts = 10;
  sys_getconfignum("QueueManagerConnectRetries", &attempts, 10);
  ErrorCode result = doConnect();
  // Only RPC_FAILURE is tried again. The first attempt is made above, so the default of 10 allows
  // 9 more after waits of 1 to 9 seconds, 45 in all besides the attempts themselves. A setting of
  // 0 or 1 still makes one attempt.
  for (unsigned made = 1; result == RPC_FAILURE && made < attempts; ++made) {
    log_show(kModuleQolt, 4097, "Failed to make a connection to QueueManager, waiting for %d seconds ...",
             static_cast<int>(made));
    sys_sleep(static_cast<int>(made));
    result = doConnect();
  }
  if (result != SUCCESS) log_show(&logopt_, kModuleQm, 4198, "Failed to make a connection to QueueManager");
  return result;
}

QmInterface::ErrorCode QmInterface::disconnect() {
  // The service is told only if the last call succeeded; after a failed one the client is simply
  // destroyed. If the farewell call itself fails, the client is kept and the failure stays in
  // status_, so the next disconnect skips this step and destroys it.
  if (status_ == 0 && client_) {
    std::int32_t accepted = 0;
    if (call(kDisconnect, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_long>, &accepted) != RPC_SUCCESS) {
      showRpcError(status_);
      return RPC_FAILURE;
    }
    // The service answered but did not agree, so the connection stays open and usable.
    if (accepted < 1) {
      log_show(&logopt_, kModuleQm, 4213, std::string());
      return RPC_FAILURE;
    }
  }
  if (client_) {
    clnt_destroy(client_);
    // The null pointer is what lets doConnect connect again and makes call fail at once.
    client_ = nullptr;
  }
  return SUCCESS;
}

int QmInterface::call(std::uint32_t procedure, xdrproc_t argumentsFilter, void* arguments, xdrproc_t resultsFilter,
                      void* results) {
  // Without a connection nothing is sent, but the status is still recorded, so lastCallStatus
  // reports this failure too.
  if (!client_) return status_ = RPC_FAILED;
  status_ = clnt_call_record(client_, procedure, argumentsFilter, arguments, resultsFilter, results,
                             static_cast<std::int32_t>(timeout_));
  return status_;
}

void QmInterface::showRpcError(int status) { log_show(&logopt_, kModuleQm, 4104, clnt_sperrno(status)); }

QmInterface::ErrorCode QmInterface::submitJob(const QueueJobRequest& request, std::uint64_t& jobId) {
  // Filters take a non-const pointer because the same function encodes and decodes, so the
  // caller's constant request is copied first. The other requests with constant arguments do the
  // same.
  QueueJobRequest argument = request;
  Ui32AndUi64 result;
  if (call(kSubmitJob, xdr_proc<xdr_QueueJobRequest>, &argument, xdr_proc<xdr_Ui32AndUi64>, &result) !=
      RPC_SUCCESS) {
    log_show(kModuleQm, 4099, "Client submit request call failed, op status %d", status_);
    return RPC_FAILURE;
  }
  // The id is stored whatever the service's code says, so callers must look at the code before
  // using it.
  jobId = result.second;
  return code(result.first);
}

QmInterface::ErrorCode QmInterface::createQueue(const CreateQueueRequest& request, std::uint32_t& queueId) {
  CreateQueueRequest argument = request;
  Ui32AndUi32 result;
  if (call(kCreateQueue, xdr_proc<xdr_CreateQueueRequest>, &argument, xdr_proc<xdr_Ui32AndUi32>, &result) !=
      RPC_SUCCESS)
    return RPC_FAILURE;
  queueId = result.second;
  return code(result.first);
}

QmInterface::ErrorCode QmInterface::changeQueueConfig(const QueueParams& params) {
  QueueParams argument = params;
  std::uint32_t status = 0;
  if (call(kChangeQueueConfig, xdr_proc<xdr_QueueParams>, &argument, xdr_proc<xdr_u_int>, &status) != RPC_SUCCESS)
    return RPC_FAILURE;
  return code(status);
}

QmInterface::ErrorCode QmInterface::deleteQueue(std::uint32_t queueId) {
  std::uint32_t status = 0;
  // The parameter is this method's own copy, so its address can go to the filter directly.
  if (call(kDeleteQueue, xdr_proc<xdr_u_int>, &queueId, xdr_proc<xdr_u_int>, &status) != RPC_SUCCESS)
    return RPC_FAILURE;
  return code(status);
}

QmInterface::ErrorCode QmInterface::changeItem(const QueueItem& item) {
  QueueItem argument = item;
  std::uint32_t status = 0;
  if (call(kChangeItem, xdr_proc<xdr_QueueItem>, &argument, xdr_proc<xdr_u_int>, &status) != RPC_SUCCESS)
    return RPC_FAILURE;
  return code(status);
}

QmInterface::ErrorCode QmInterface::deleteItem(std::uint64_t jobId, std::uint32_t selector) {
  // The pair wants the 32-bit value first, so the two swap places compared with the parameters.
  Ui32AndUi64 argument{selector, jobId};
  std::uint32_t status = 0;
  if (call(kDeleteItem, xdr_proc<xdr_Ui32AndUi64>, &argument, xdr_proc<xdr_u_int>, &status) != RPC_SUCCESS)
    return RPC_FAILURE;
  return code(status);
}

QmInterface::ErrorCode QmInterface::getItem(std::uint64_t jobId, std::uint32_t selector, QueueItem& item) {
  Ui32AndUi64 argument{selector, jobId};
  QueueItemAndUi32 result;
  if (call(kGetItem, xdr_proc<xdr_Ui32AndUi64>, &argument, xdr_proc<xdr_QueueItemAndUi32>, &result) != RPC_SUCCESS)
    return RPC_FAILURE;
  item = result.item;
  return code(result.value);
}

QmInterface::ErrorCode QmInterface::listQueues(std::list<QueueParams>& queues) {
  ListOfQueueParamsAndUi32 result;
  if (call(kListQueues, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_ListOfQueueParamsAndUi32>, &result) !=
      RPC_SUCCESS)
    return RPC_FAILURE;
  // Decoding appends, so the reply goes into a fresh list that then replaces the caller's entries
  // instead of adding to them.
  queues = std::move(result.params);
  return code(result.value);
}

QmInterface::ErrorCode QmInterface::listItems(std::int32_t first, std::uint32_t second,
                                              PartialListOfQueueItems& page) {
  // The parameters change places here: `second` fills the pair's first member. A negative `first`
  // is sent as its unsigned pattern, -1 as 0xFFFFFFFF.
  Ui32AndUi32 argument{second, static_cast<std::uint32_t>(first)};
  PartialListOfQueueItemsAndUi32 result;
  if (call(kListItems, xdr_proc<xdr_Ui32AndUi32>, &argument, xdr_proc<xdr_PartialListOfQueueItemsAndUi32>,
           &result) != RPC_SUCCESS)
    return RPC_FAILURE;
  page = result.page;
  return code(result.value);
}

QmInterface::ErrorCode QmInterface::getJobTag(std::uint32_t value, const std::list<std::string>& texts,
                                              std::string& tag) {
  ListOfStringAndUi32 argument{texts, value};
  StringAndUi32 result;
  if (call(kGetJobTag, xdr_proc<xdr_ListOfStringAndUi32>, &argument, xdr_proc<xdr_StringAndUi32>, &result) !=
      RPC_SUCCESS)
    return RPC_FAILURE;
  tag = result.text;
  return code(result.value);
}

QmInterface::ErrorCode QmInterface::getJobStatus(std::uint32_t first, std::int32_t second, const std::string& text,
                                                 std::list<JobStatus>& statuses) {
  Ui32AndI32AndString argument{first, second, text};
  ListOfJobStatusAndUi32 result;
  if (call(kGetJobStatus, xdr_proc<xdr_Ui32AndI32AndString>, &argument, xdr_proc<xdr_ListOfJobStatusAndUi32>,
           &result) != RPC_SUCCESS)
    return RPC_FAILURE;
  // This happens for any service code, so an error reply also replaces the caller's list; only a
  // failed call leaves it as it was.
  statuses = std::move(result.statuses);
  return code(result.value);
}

}  // namespace QmInterface
