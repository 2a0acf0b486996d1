/*
 * Ties each procedure number to the argument it sends and the reply it decodes, so a caller names
 * one row type and the message layout follows from it. Most session and event queries use
 * IntoThenStatus, which decodes through a pointer into the caller's own record; that pointer must
 * be set before the call, and a short reply can leave the record partly changed. RecordThenStatus
 * rows need no such pointer. Commands and updates mostly bring back a status alone.
 */
#pragma once
// The call table's rows for replication sessions, events, packages and
// statistics, and for satellites, their requests and the difference report.

#include <cstdint>
#include <list>
#include <string>
#include <tuple>
#include <vector>

#include "vault_protocol/diva_calls.h"
#include "vault_protocol/diva_object_calls.h"
#include "vault_protocol/replication_records.h"
#include "vault_protocol/satellite_records.h"

namespace DIVA {
namespace DIVAClient {

// Procedures the vault gives no name.
constexpr std::uint32_t kRemovePendingEvents = 212;
// First of two steps: a DIVAReplicationReport goes out and a DIVASatDiffReportRequest comes back,
// which is the very type kSubmitSatelliteReplRequest takes as its argument.
constexpr std::uint32_t kCreateSatelliteReplRequest = 219;
constexpr std::uint32_t kSubmitSatelliteReplRequest = 220;
// Sends a RemoteSatelliteCmd and gets only a status, so the reply carries no output of the
// command.
constexpr std::uint32_t kSubmitSatelliteCommand = 221;
// The one row here whose reply has no separate status wrapper: callers must read the result from
// the record itself.
constexpr std::uint32_t kGetRemoteSystemInfo = 226;
// Gives a single number for the pending events, where kGetPendingEventsCounters gives a list of
// counters.
constexpr std::uint32_t kGetPendingEventsCount = 227;
// This and the next two procedures share the reply type DIVAReplicationStats but not the argument:
// 260 and 261 take one word, 262 takes two.
constexpr std::uint32_t kGetReplicationStats = 260;
constexpr std::uint32_t kGetTaskReplicationStats = 261;
constexpr std::uint32_t kGetReplicationSessionStats = 262;
// procedureName(264) is empty, as the procedures test expects, so a log line built from that name
// alone would not identify this call.
constexpr std::uint32_t kGetPendingEventsCounters = 264;
// Takes one signed word, while kRemovePendingEvents takes no argument at all; the two are separate
// procedures, not one with an optional role.
constexpr std::uint32_t kRemovePendingEventsOfRole = 265;

using Sessions = std::vector<DataObjects::ReplicationSession>;

// ---- Sessions, events, packages and statistics ----
using GetReplicationSessionCall =
    CallRow<DIVA_GET_REPLICATION_SESSION_BY_ID, OneWord, IntoThenStatus<DataObjects::ReplicationSession>>;
using GetReplicationSessionsCall = CallRow<DIVA_GET_REPLICATION_SESSIONS_VECTOR, NoArgument, IntoThenStatus<Sessions>>;
using GetReplicationSessionsByPackageCall =
    CallRow<DIVA_GET_REPLICATION_SESSIONS_VECTOR_BY_PACKAGE_ID, OneWord, IntoThenStatus<Sessions>>;
using GetReplicationSessionsByStatusCall =
    CallRow<DIVA_GET_REPLICATION_SESSIONS_VECTOR_BY_STATUS, std::tuple<std::int32_t>, IntoThenStatus<Sessions>>;
using GetPendingEventsCall = CallRow<DIVA_GET_REPLICATION_PENDING_EVENTS, NoArgument,
                                     IntoThenStatus<std::vector<DataObjects::ReplicationEvent>>>;
using GetPendingEventsCountCall = CallRow<kGetPendingEventsCount, NoArgument, RecordThenStatus<std::uint32_t>>;
using GetPendingEventsCountersCall =
    CallRow<kGetPendingEventsCounters, NoArgument, RecordThenStatus<std::list<DIVAPendingEventsCounter>>>;
using RemovePendingEventsCall = CallRow<kRemovePendingEvents, NoArgument, StatusResult>;
using RemovePendingEventsOfRoleCall = CallRow<kRemovePendingEventsOfRole, std::tuple<std::int32_t>, StatusResult>;
// The flag first, then the package id.
using SetPackageDirectionCall =
    CallRow<DIVA_SET_REPLICATION_PACKAGE_DIRECTION, std::tuple<bool, std::uint32_t>, StatusResult>;
using GetReplicationPackagesCall = CallRow<DIVA_GET_REPLICATION_PACKAGES_VECTOR, OneWord,
                                           IntoThenStatus<std::vector<DataObjects::ReplicationPackage>>>;
using GetReplicationStatsCall = CallRow<kGetReplicationStats, OneWord, RecordThenStatus<DIVAReplicationStats>>;
using GetTaskReplicationStatsCall = CallRow<kGetTaskReplicationStats, OneWord, RecordThenStatus<DIVAReplicationStats>>;
using GetReplicationSessionStatsCall =
    CallRow<kGetReplicationSessionStats, TwoWords, RecordThenStatus<DIVAReplicationStats>>;

// ---- Satellites ----
using GetSatellitesCall = CallRow<DIVA_REPL_GET_SATELLITES_VECTOR, NoArgument,
                                  RecordThenStatus<std::vector<DataObjects::ReplicationSatelliteDataObject>>>;
using GetSatelliteCall = CallRow<DIVA_REPL_GET_SATELLITE, OneWord, RecordThenStatus<DIVAReplicationGlobalConfigNto1>>;
using UpdateSatelliteCall = CallRow<DIVA_REPL_UPDATE_SATELLITE, DIVAReplicationGlobalConfigNto1, StatusResult>;
using DeleteSatelliteCall = CallRow<DIVA_REPL_DELETE_SATELLITE, OneWord, StatusResult>;
using CreateSatelliteReplRequestCall =
    CallRow<kCreateSatelliteReplRequest, DIVAReplicationReport, RecordThenStatus<DIVASatDiffReportRequest>>;
using SubmitSatelliteReplRequestCall = CallRow<kSubmitSatelliteReplRequest, DIVASatDiffReportRequest, StatusResult>;
using SubmitSatelliteCommandCall = CallRow<kSubmitSatelliteCommand, DataObjects::RemoteSatelliteCmd, StatusResult>;
using GetDiffReportCall =
    CallRow<DIVA_GET_REPLICATION_DIFF_REPORT, NoArgument, IntoThenStatus<std::vector<CommonObjectState>>>;
// Host, port, domain, user name, the password's stored form; the reply is
// the record with the result as its last field.
using GetRemoteSystemInfoCall =
    CallRow<kGetRemoteSystemInfo, std::tuple<std::string, std::uint16_t, std::string, std::string, std::string>,
            DIVARemoteSystemInfo>;

}  // namespace DIVAClient
}  // namespace DIVA
