#pragma once
// The shapes of the management protocol's calls and the call table. An
// argument is NoArgument or a tuple of codable values (words, strings, a
// word and strings ...); a result is a status, a record then the status, or
// the status then a record. Each method of the management API is one row:
// its procedure and its two shapes.

#include <cstdint>
#include <list>
#include <string>
#include <tuple>

#include "vault_protocol/connect_records.h"
#include "vault_protocol/copy_records.h"
#include "vault_protocol/diva_procedures.h"
#include "vault_protocol/process_records.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {
namespace DIVAClient {

// The call header alone.
struct NoArgument {};
inline void encode(RPCXDR::XDRWriter&, const NoArgument&) {}

// Argument shapes that many procedures share.
using OneWord = std::tuple<std::uint32_t>;
using TwoWords = std::tuple<std::uint32_t, std::uint32_t>;
using OneString = std::tuple<std::string>;
using TwoStrings = std::tuple<std::string, std::string>;
using WordAndString = std::tuple<std::uint32_t, std::string>;
using WordAndTwoStrings = std::tuple<std::uint32_t, std::string, std::string>;

// The vault's signed status; -1 when no reply set it.
struct StatusResult {
  std::int32_t status = -1;
};
template <class Record>
struct RecordThenStatus {
  Record record{};
  std::int32_t status = -1;
};
template <class Record>
struct StatusThenRecord {
  std::int32_t status = -1;
  Record record{};
};

inline void decode(RPCXDR::XDRReader& reader, StatusResult& result) { RPCXDR::decode(reader, result.status); }
template <class Record>
void decode(RPCXDR::XDRReader& reader, RecordThenStatus<Record>& result) {
  decode(reader, result.record);
  RPCXDR::decode(reader, result.status);
}
template <class Record>
void decode(RPCXDR::XDRReader& reader, StatusThenRecord<Record>& result) {
  RPCXDR::decode(reader, result.status);
  decode(reader, result.record);
}

// One row of the call table.
template <std::uint32_t Procedure, class ArgumentShape, class ResultShape>
struct CallRow {
  static constexpr std::uint32_t procedure = Procedure;
  using Argument = ArgumentShape;
  using Result = ResultShape;
};

// ---- The call table ----

// Three words: one unused, the vault's protocol version, an unchecked status.
using GetVersionCall = CallRow<DIVA_GETVER, NoArgument, std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>;
// The vault's time, ignored.
using DisconnectCall = CallRow<DIVA_DISCONNECT, NoArgument, RecordThenStatus<isotime>>;
using SystemInfoCall = CallRow<DIVA_SYSINFO, NoArgument, RecordThenStatus<SystemInfoReply>>;
using AuthorizeCall = CallRow<DIVA_AUTHORIZE, AuthorizationRecord, StatusResult>;
using GetErrorsCall = CallRow<DIVA_GET_ERRORS, OneWord, StatusThenRecord<ErrorList>>;
using WinAuthenticationCall = CallRow<DIVA_WIN_AUTHENTICATION, WinAuthRequest, WinAuthReply>;

// Processes and commands. Procedures 15, 32 and 42 have an old form for
// vaults before 5.7.0 with the process id (and the stop mode) alone.
using RegisterProcessCall = CallRow<DIVA_REGPROC, DIVAProcessInfo, StatusResult>;
using StopProcessCall = CallRow<DIVA_STOPPROCESS, StopRequest, StatusResult>;
using StopProcessOldCall = CallRow<DIVA_STOPPROCESS, TwoWords, StatusResult>;
using GetProcInfoCall = CallRow<DIVA_GETPROCINFO, ProcessQuery, RecordThenStatus<std::list<DIVAProcessInfo>>>;
using SubmitCommandCall = CallRow<DIVA_SUBMITCMD, WordAndTwoStrings, StatusResult>;
using GetProgressCall = CallRow<DIVA_GETPROGRESS, ProcessQuery, RecordThenStatus<DIVAProgressInfo>>;
using GetProgressOldCall = CallRow<DIVA_GETPROGRESS, OneWord, RecordThenStatus<DIVAProgressInfo>>;
using RemoveCommandCall = CallRow<DIVA_REMOVECMD, TwoStrings, StatusResult>;
using GetProcessLogCall = CallRow<DIVA_GETPROCESSLOG, ProcessQuery, RecordThenStatus<std::string>>;
using GetProcessLogOldCall = CallRow<DIVA_GETPROCESSLOG, OneWord, RecordThenStatus<std::string>>;
using GetProcProgressInfoCall =
    CallRow<DIVA_GETPROCPROGRESSINFO, ProcessQuery, RecordThenStatus<std::list<DIVAProcessProgressInfo>>>;
using GetQMJobTagCall =
    CallRow<DIVA_GET_QM_JOB_TAG, std::tuple<std::string, std::list<std::string>>, RecordThenStatus<std::string>>;
using GetQMJobStatusCall = CallRow<DIVA_GET_QM_JOB_STATUS, std::tuple<std::string, std::uint32_t, std::string>,
                                   RecordThenStatus<std::list<DIVAJobStatus>>>;

// Copies between vaults and pools.
using CopyObjectCall = CallRow<DIVA_COPYOBJECT, CopyObjectArgument, StatusResult>;
using CopyPhysicalDataCall = CallRow<DIVA_COPY_PHYS_DATA, CopyPhysicalDataArgument, StatusResult>;
using AddPoolToTaskCall = CallRow<DIVA_ADD_POOL_TO_TASK, AddPoolToTaskArgument, StatusResult>;

// Operator requests.
using SetOperRequestCall = CallRow<DIVA_SETOPREQ, std::tuple<std::uint32_t, DIVAOperRequest>, StatusResult>;
using GetOperRequestCall = CallRow<DIVA_GETOPREQ, OneWord, RecordThenStatus<DIVAOperRequest>>;
using SetOperResultCall = CallRow<DIVA_SETOPRESULT, std::tuple<std::uint32_t, std::uint32_t, std::string>, StatusResult>;
using GetOperResultCall = CallRow<DIVA_GETOPRESULT, OneWord, RecordThenStatus<std::string>>;
// One word, no separate status.
using IsOperRequestCall = CallRow<DIVA_IS_OPER_REQUEST, OneWord, std::tuple<std::uint32_t>>;

}  // namespace DIVAClient
}  // namespace DIVA
