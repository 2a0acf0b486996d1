#pragma once
// The records of a vault's processes and operator requests: what a process
// registers, what a tool asks about processes and their progress, the
// queue manager's job status, and an operator's question. Fields a protocol
// version does not carry keep the values a record is made with.

#include <cstdint>
#include <string>

#include "foundation/big_int.h"
#include "foundation/iso_time.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {

// Which processes a tool asks about (procedures 16, 228, 32 and 42).
struct ProcessQuery {
  std::uint32_t selector = 0;
  std::uint32_t processId = 0;
  std::uint32_t threadId = 0;  // a session inside a host process, else 0
  std::string sessionGuid;
};

// Which process to stop (procedure 15).
struct StopRequest {
  std::uint32_t processId = 0;
  std::uint32_t threadId = 0;
  std::string sessionGuid;
  std::int32_t stopMode = 0;
};

struct DIVAProcessInfo {
  std::uint32_t processId = 0;
  std::uint32_t threadId = 0;
  std::string sessionGuid;
  std::string taskName;
  std::uint32_t taskId = 0;
  std::uint32_t operationCode = 0;
  std::uint32_t processStatus = 0;  // 1 registering, 0 unregistering
  isotime startedAt = NULL_ISOTIME;
  isotime endedAt = NULL_ISOTIME;
  isotime unsentTime = NULL_ISOTIME;  // never on the wire
  bool ownProcess = true;
  std::uint32_t miscCode = 0;
};

struct DIVAProgressInfo {
  std::string fileName;
  std::uint32_t status = 0;
  VBigInt size;
  VBigInt done;
  std::string statusMessage;
  VBigInt totalBytes;
  std::uint32_t totalFiles = 0;
  VBigInt safesetBytes;
};

struct DIVAProcessProgressInfo {
  std::uint32_t processId = 0;
  std::uint32_t threadId = 0;
  std::string sessionGuid;
  std::string taskName;
  std::uint32_t taskId = 0;
  std::uint32_t operationCode = 0;
  std::uint32_t processStatus = 0;
  isotime startedAt = NULL_ISOTIME;
  isotime endedAt = NULL_ISOTIME;
  isotime unsentTime = NULL_ISOTIME;
  DIVAProgressInfo progress;
  std::uint32_t miscCode = 0;
};

// A queue-manager job, as the queue manager's own job status has it.
struct DIVAJobStatus {
  std::string command;
  std::uint32_t taskId = 0;
  std::string logFile;
};

struct DIVAOperRequest {
  std::uint32_t requestId = 0;
  std::uint32_t type = 0;  // sys_opereq_type
  std::string text;
  std::string responses;  // comma-separated; empty for free text
  std::uint32_t argument = 0;
  std::uint32_t flags = 0;  // from protocol version 7
};

namespace RPCXDR {

template <>
struct XdrFields<ProcessQuery> {
  static const auto& fields() {
    using R = ProcessQuery;
    static const auto table = std::make_tuple(field(&R::selector, 13, kEveryVersion, 1u), field(&R::processId),
                                              field(&R::threadId), field(&R::sessionGuid, 5700));
    return table;
  }
};

template <>
struct XdrFields<StopRequest> {
  static const auto& fields() {
    using R = StopRequest;
    static const auto table = std::make_tuple(field(&R::processId), field(&R::threadId),
                                              field(&R::sessionGuid, 5700), field(&R::stopMode));
    return table;
  }
};

// The leading fields a process record and a process progress record share.
template <class R>
auto processHeadFields() {
  return std::make_tuple(field(&R::processId), field(&R::taskName), field(&R::operationCode),
                         field(&R::processStatus), field(&R::startedAt, 12, kEveryVersion, NULL_ISOTIME),
                         field(&R::endedAt, 12, kEveryVersion, NULL_ISOTIME), field(&R::taskId, 5500),
                         field(&R::threadId, 5600));
}

template <>
struct XdrFields<DIVAProcessInfo> {
  static const auto& fields() {
    using R = DIVAProcessInfo;
    static const auto table =
        std::tuple_cat(processHeadFields<R>(), std::make_tuple(field(&R::sessionGuid, 5700),
                                                               field(&R::ownProcess, 5700, kEveryVersion, true),
                                                               field(&R::miscCode, 5724)));
    return table;
  }
};

template <>
struct XdrFields<DIVAProgressInfo> {
  static const auto& fields() {
    using R = DIVAProgressInfo;
    static const auto table =
        std::make_tuple(field(&R::fileName), field(&R::status), field(&R::size), field(&R::done),
                        field(&R::statusMessage), field(&R::totalBytes), field(&R::totalFiles), field(&R::safesetBytes));
    return table;
  }
};

template <>
struct XdrFields<DIVAProcessProgressInfo> {
  static const auto& fields() {
    using R = DIVAProcessProgressInfo;
    static const auto table = std::tuple_cat(
        processHeadFields<R>(),
        std::make_tuple(field(&R::progress), field(&R::sessionGuid, 5700), field(&R::miscCode, 5724)));
    return table;
  }
};

template <>
struct XdrFields<DIVAJobStatus> {
  static const auto& fields() {
    using R = DIVAJobStatus;
    static const auto table = std::make_tuple(field(&R::command), field(&R::taskId), field(&R::logFile));
    return table;
  }
};

template <>
struct XdrFields<DIVAOperRequest> {
  static const auto& fields() {
    using R = DIVAOperRequest;
    static const auto table = std::make_tuple(field(&R::requestId), field(&R::type), field(&R::text),
                                              field(&R::responses), field(&R::argument), field(&R::flags, 7));
    return table;
  }
};

}  // namespace RPCXDR
}  // namespace DIVA
