// The process, command and operator-request operations of DIVAInterface2.

#include <utility>

#include "vault_protocol/diva_interface2.h"

namespace DIVA {
namespace DIVAInterface {

using namespace DIVAClient;

// Submits and removes commands, stops processes, reads their logs and progress, and passes
// operator requests and answers between processes through the vault. Vaults from program version
// 5.7 on take calls that name a process by process id, thread id and session GUID; older ones take
// the process id alone, so StopProcess and askSession choose the row type by this test. For
// example, 5.7 and 6.0 get the session form and 5.6 the old one. Process lists go through
// handOverList, which replaces the caller's list with the received one.
bool DIVAInterface2::takesSessionForms() const {
  return version_.major > 5 || (version_.major == 5 && version_.minor >= 7);
}

long DIVAInterface2::SubmitCommand(unsigned number, std::string commandLine, std::string queueName) {
  return invoke<SubmitCommandCall>(*client_, {number, commandLine, queueName}).status;
}

long DIVAInterface2::RemoveCommand(std::string first, std::string second) {
  return invoke<RemoveCommandCall>(*client_, {first, second}).status;
}

long DIVAInterface2::StopProcess(unsigned processId, unsigned threadId, std::string sessionGuid, int stopMode) {
  if (takesSessionForms())
    return invoke<StopProcessCall>(*client_, StopRequest{processId, threadId, sessionGuid, stopMode}).status;
  // The old form has no place for the thread id or session GUID, so both are dropped and the
  // process id alone selects what is stopped. The cast keeps the bit pattern: a stopMode of -1
  // goes out as 4294967295.
  return invoke<StopProcessOldCall>(*client_, {processId, static_cast<std::uint32_t>(stopMode)}).status;
}

namespace {
// The new forms of procedures 32 and 42 send selector 1, as callers pass elsewhere.
ProcessQuery sessionQuery(unsigned processId, unsigned threadId, std::string sessionGuid) {
  return ProcessQuery{1, processId, threadId, std::move(sessionGuid)};
}
}  // namespace

// NewRow and OldRow name the two forms of one question, and Record is deduced from the caller's
// output. Only the row types have to be given explicitly.
template <class NewRow, class OldRow, class Record>
long DIVAInterface2::askSession(unsigned processId, unsigned threadId, std::string sessionGuid, Record& record) {
  // Both branches of the conditional must yield one common type, so the new and the old row need
  // matching reply types. On an old vault threadId and sessionGuid are ignored.
  const auto reply = takesSessionForms()
                         ? invoke<NewRow>(*client_, sessionQuery(processId, threadId, std::move(sessionGuid)))
                         : invoke<OldRow>(*client_, {processId});
  record = reply.record;
  return reply.status;
}

long DIVAInterface2::GetProcessLog(unsigned processId, unsigned threadId, std::string sessionGuid, std::string& log) {
  return askSession<GetProcessLogCall, GetProcessLogOldCall>(processId, threadId, std::move(sessionGuid), log);
}

long DIVAInterface2::GetProgress(unsigned processId, unsigned threadId, std::string sessionGuid,
                                 DIVAProgressInfo& progress) {
  return askSession<GetProgressCall, GetProgressOldCall>(processId, threadId, std::move(sessionGuid), progress);
}

// Convenience form for callers holding a pointer; it is dereferenced unchecked and must not be
// null.
long DIVAInterface2::GetProgress(unsigned processId, unsigned threadId, std::string sessionGuid,
                                 DIVAProgressInfo* progress) {
  return GetProgress(processId, threadId, std::move(sessionGuid), *progress);
}

template <class Row, class Element>
long DIVAInterface2::handOverList(const ProcessQuery& query, std::list<Element>* processes) {
  auto reply = invoke<Row>(*client_, query);
  if (processes != &reply.record) {
    // The list is emptied only after invoke has returned, so an exception from the call leaves the
    // caller's old entries in place.
    processes->clear();
    // splice relinks the received nodes into the caller's list, so no element is copied and
    // reply.record is empty afterwards.
    processes->splice(processes->end(), reply.record);
  }
  return reply.status;
}

long DIVAInterface2::GetProcInfo(unsigned selector, unsigned processId, unsigned threadId, std::string sessionGuid,
                                 std::list<DIVAProcessInfo>* processes) {
  return handOverList<GetProcInfoCall>(ProcessQuery{selector, processId, threadId, sessionGuid}, processes);
}

// Short form for callers without a session: it passes thread id 0 and an empty GUID to the full
// overload.
long DIVAInterface2::GetProcInfo(unsigned selector, unsigned processId, std::list<DIVAProcessInfo>* processes) {
  return GetProcInfo(selector, processId, 0, std::string(), processes);
}

long DIVAInterface2::GetProcProgressInfo(unsigned selector, unsigned processId, unsigned threadId,
                                         std::string sessionGuid, std::list<DIVAProcessProgressInfo>* processes) {
  return handOverList<GetProcProgressInfoCall>(ProcessQuery{selector, processId, threadId, sessionGuid}, processes);
}

long DIVAInterface2::GetProcProgressInfo(unsigned selector, unsigned processId,
                                         std::list<DIVAProcessProgressInfo>* processes) {
  return GetProcProgressInfo(selector, processId, 0, std::string(), processes);
}

long DIVAInterface2::RegisterProcess(const DIVAProcessInfo& info) {
  return invoke<RegisterProcessCall>(*client_, info).status;
}

long DIVAInterface2::RegisterProcess(const DIVAProcessInfo* info) { return RegisterProcess(*info); }

long DIVAInterface2::getQMJobTag(const std::string& text, const std::list<std::string>& texts, std::string& tag) {
  const auto reply = invoke<GetQMJobTagCall>(*client_, {text, texts});
  tag = reply.record;
  return reply.status;
}

long DIVAInterface2::getQMJobStatus(const std::string& text1, unsigned number, const std::string& text2,
                                    std::list<DIVAJobStatus>& jobs) {
  // Cleared before the call, unlike in handOverList, so old jobs are gone even if the call throws.
  jobs.clear();
  auto reply = invoke<GetQMJobStatusCall>(*client_, {text1, number, text2});
  jobs.splice(jobs.end(), reply.record);
  return reply.status;
}

long DIVAInterface2::SetOperRequest(unsigned processId, const DIVAOperRequest* request) {
  return invoke<SetOperRequestCall>(*client_, {processId, *request}).status;
}

// Counterpart of SetOperRequest for the same process id. The request is overwritten whatever the
// status is.
long DIVAInterface2::GetOperRequest(unsigned processId, DIVAOperRequest* request) {
  const auto reply = invoke<GetOperRequestCall>(*client_, {processId});
  *request = reply.record;
  return reply.status;
}

long DIVAInterface2::SetOperResult(unsigned processId, unsigned number, std::string answer) {
  return invoke<SetOperResultCall>(*client_, {processId, number, answer}).status;
}

long DIVAInterface2::GetOperResult(unsigned processId, std::string& answer) {
  const auto reply = invoke<GetOperResultCall>(*client_, {processId});
  answer = reply.record;
  return reply.status;
}

// The answer is in *pending, not in the return value, which is 1 whether or not a request waits.
long DIVAInterface2::IsOperRequest(bool* pending) {
  *pending = false;
  // The first element of the reply serves as a flag: 0 leaves pending false, and any other value,
  // negative ones included, sets it.
  if (std::get<0>(invoke<IsOperRequestCall>(*client_, {1u})) != 0) *pending = true;
  return 1;
}

}  // namespace DIVAInterface
}  // namespace DIVA
