// DIVAInterface2's replication sessions, events, packages and statistics.
// Each gated operation checks the vault's program version before anything
// is sent.

#include <utility>

#include "vault_protocol/diva_interface2.h"
#include "vault_protocol/diva_replication_session_calls.h"

namespace DIVA {
namespace DIVAInterface {

namespace {

using namespace DIVAClient;

// Statistics exist from program version 7 on.
constexpr std::uint16_t kStatisticsMajor = 7;

}  // namespace

// Fetches replication sessions, pending events, difference reports, packages and statistics from
// the vault. Larger results are received through an IntoThenStatus that points at the target
// container, so invoke fills it directly and the status is read afterwards; small ones come back
// as a record and are assigned. The order inside a method matters: the version gate comes first,
// then the target is emptied, then the call is made. Packages and statistics use their own version
// tests and can return without any call.
long DIVAInterface2::getReplicationSession(unsigned id, DataObjects::ReplicationSession& session) {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  IntoThenStatus<DataObjects::ReplicationSession> reply{&session};
  invoke<GetReplicationSessionCall>(*client_, {id}, reply);
  return reply.status;
}

long DIVAInterface2::getAllReplicationSessions(std::vector<DataObjects::ReplicationSession>& sessions) {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  // Emptied after the gate, so a call stopped there leaves the caller's sessions untouched, and
  // before invoke, so old sessions cannot mix with new ones.
  sessions.clear();
  IntoThenStatus<Sessions> reply{&sessions};
  invoke<GetReplicationSessionsCall>(*client_, {}, reply);
  return reply.status;
}

long DIVAInterface2::getAllReplicationSessionsByPackageID(unsigned packageId,
                                                          std::vector<DataObjects::ReplicationSession>& sessions) {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  sessions.clear();
  IntoThenStatus<Sessions> reply{&sessions};
  invoke<GetReplicationSessionsByPackageCall>(*client_, {packageId}, reply);
  return reply.status;
}

long DIVAInterface2::getAllReplicationSessionsByStatus(const DataObjects::ReplicationStatus status,
                                                       std::vector<DataObjects::ReplicationSession>& sessions) {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  sessions.clear();
  IntoThenStatus<Sessions> reply{&sessions};
  // The status is sent as a signed 32-bit number, so the enumerator values are part of the
  // protocol and must not be renumbered.
  invoke<GetReplicationSessionsByStatusCall>(*client_, {static_cast<std::int32_t>(status)}, reply);
  return reply.status;
}

long DIVAInterface2::getPendingReplicationEvents(std::vector<DataObjects::ReplicationEvent>& events) {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  std::vector<DataObjects::ReplicationEvent> received;
  // The caller's buffer is borrowed: the swap moves it into received, and clear drops its elements
  // but keeps its capacity for the reply. With three old events, events is empty during the call
  // and received starts at zero with room for three.
  events.swap(received);
  received.clear();
  IntoThenStatus<std::vector<DataObjects::ReplicationEvent>> reply{&received};
  invoke<GetPendingEventsCall>(*client_, {}, reply);
  // Hands the filled buffer back. If invoke throws, this is not reached and the caller is left
  // with an empty vector.
  events.swap(received);
  return reply.status;
}

long DIVAInterface2::getPendingReplicationEventsCount(std::list<DIVAPendingEventsCounter>& counters) {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  auto reply = invoke<GetPendingEventsCountersCall>(*client_);
  // The old counters stay until a reply has arrived, since nothing is cleared beforehand.
  counters = std::move(reply.record);
  return reply.status;
}

long DIVAInterface2::getPendingReplicationEventsCount(unsigned& count) {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  // Set before the call, so the caller sees 0 and not a stale number if invoke throws.
  count = 0;
  const auto reply = invoke<GetPendingEventsCountCall>(*client_);
  count = reply.record;
  return reply.status;
}

long DIVAInterface2::getDiffReport(std::vector<CommonObjectState>& report) {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  std::vector<CommonObjectState> received;
  report.swap(received);
  received.clear();
  IntoThenStatus<std::vector<CommonObjectState>> reply{&received};
  invoke<GetDiffReportCall>(*client_, {}, reply);
  report.swap(received);
  return reply.status;
}

long DIVAInterface2::removePendingReplicationEvents() {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  return invoke<RemovePendingEventsCall>(*client_).status;
}

long DIVAInterface2::removePendingReplicationEvents(DIVAProgramMiscCodes role) {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  return invoke<RemovePendingEventsOfRoleCall>(*client_, {static_cast<std::int32_t>(role)}).status;
}

long DIVAInterface2::setReplicationPackageDirection(unsigned packageId, bool flag) {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  // The flag goes first in the argument, the reverse of the parameter order.
  return invoke<SetPackageDirectionCall>(*client_, {flag, packageId}).status;
}

long DIVAInterface2::getReplicationPackages(unsigned id, std::vector<DataObjects::ReplicationPackage>* packages) {
  // Done before the shortcut below, so its early return also leaves an empty list.
  packages->clear();
  // Later vaults answer id 0 with nothing to ask for.
  const bool above550 = version_.major > 5 || (version_.major == 5 && version_.minor > 5) ||
                        (version_.major == 5 && version_.minor == 5 && version_.build > 0);
  // For id 0, versions 5.5.1, 5.6.0 and 6.0.0 return here without a call, while 5.5.0 and 5.4.9
  // still ask the vault. Any other id is always sent.
  if (id == 0 && above550) return 0;
  IntoThenStatus<std::vector<DataObjects::ReplicationPackage>> reply{packages};
  invoke<GetReplicationPackagesCall>(*client_, {id}, reply);
  return reply.status;
}

long DIVAInterface2::GetReplicationStats(unsigned, DIVAReplicationStats* stats) {
  // An older vault is not asked at all: -1 is returned and *stats keeps its former content.
  if (version_.major < kStatisticsMajor) return -1;
  // The unnamed first parameter has no effect; the call carries a fixed 0.
  const auto reply = invoke<GetReplicationStatsCall>(*client_, {0u});
  *stats = reply.record;
  return reply.status;
}

long DIVAInterface2::GetTaskReplicationStats(unsigned taskId, DIVAReplicationStats* stats) {
  if (version_.major < kStatisticsMajor) return -1;
  const auto reply = invoke<GetTaskReplicationStatsCall>(*client_, {taskId});
  *stats = reply.record;
  return reply.status;
}

// Both numbers are passed on in the order given, and *stats is written only once a reply has come
// back.
long DIVAInterface2::GetReplicationSessionStats(unsigned first, unsigned second, DIVAReplicationStats* stats) {
  if (version_.major < kStatisticsMajor) return -1;
  const auto reply = invoke<GetReplicationSessionStatsCall>(*client_, {first, second});
  *stats = reply.record;
  return reply.status;
}

}  // namespace DIVAInterface
}  // namespace DIVA
