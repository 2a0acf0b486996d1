// The replication service's queue: the new events, without those whose object
// is gone, and the purge of those, each over 100,000 unprocessed events of
// which a tenth are ignorable, beside one plain SELECT and one DELETE of the
// same rows written for this data (the objects' existence as NOT EXISTS
// joins). Every purge runs in a transaction that is rolled back, so each
// iteration meets the same rows. The server does the work: real times.

#include <benchmark/benchmark.h>

#include <string>

#include "pg_session.h"
#include "ratio_reporter.h"
#include "require_postgres.h"
#include "smoke.h"
#include "tests/support/postgres_cluster.h"

namespace {

// Which events the plain statements keep: unprocessed, and a configuration
// event or one whose customer, computer or task still exists (the kinds this
// data holds).
const char* const kLiveEvents =
    "FROM ReplicationEvent e "
    "CROSS JOIN LATERAL (SELECT split_part(e.ReplicationToken COLLATE \"C\", chr(1), 1) AS kind, "
    "  substr(e.ReplicationToken COLLATE \"C\", strpos(e.ReplicationToken COLLATE \"C\", chr(1)) + 1) AS field) p "
    "LEFT JOIN customer c ON p.kind = 'C' AND c.ShortName = p.field COLLATE vault_ci "
    "LEFT JOIN customercomputer m ON p.kind = 'CM' AND m.GUID::text = lower(p.field) "
    "LEFT JOIN task t ON p.kind = 'T' AND t.GUID::text = lower(p.field) ";
const char* const kGone =
    "e.EventType <> 0 AND ((p.kind = 'C' AND c.CustomerID IS NULL) OR (p.kind = 'CM' AND m.CustomerComputerID IS NULL) "
    "OR (p.kind = 'T' AND t.TaskID IS NULL))";

struct Fixture {
  vault_bench::PgSession db;

  Fixture() {
    db.exec(
        "INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, GUID) "
        "VALUES (1, 'vault1', '', '', '', gen_random_uuid())");
    // 100 customers, each with a location, a computer and a task.
    db.exec(
        "INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, URL, "
        "ContactPerson, Note) SELECT 'c' || i, 'c' || i, '', '', '', '', '', '', '', '', '', '' "
        "FROM generate_series(1, 100) i");
    db.exec("INSERT INTO billingmap (CustomerID, BillingCode) SELECT CustomerID, ShortName FROM customer");
    db.exec(
        "INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State, "
        "Country, URL, ContactPerson, Note, BillingID) SELECT CustomerID, 'HQ', '', '', '', '', '', '', '', '', '', "
        "'', "
        "BillingID FROM billingmap");
    db.exec(
        "INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType, "
        "OSVersion, AgentVersion, GUID) SELECT CustomerLocationID, 'host', '', '', '', '', '', '', gen_random_uuid() "
        "FROM customerlocation");
    db.exec(
        "INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID) "
        "SELECT 1, CustomerComputerID, 'Daily', gen_random_uuid() FROM customercomputer");
    db.exec(
        "INSERT INTO ReplicationNode (InternalAddress, DataPort, CommandPort, Domain, ExternalAddress) "
        "VALUES ('10.0.0.1', 1, 2, '', '')");
    const std::string channel = db.exec(
        "INSERT INTO ReplicationChannel (Name, RNode1ID) SELECT 'chan', RNodeID FROM ReplicationNode "
        "RETURNING RChannelID");
    // Events of customers, computers and tasks in turn, one in ten of a
    // customer, computer or task that does not exist, one in fifty a
    // configuration event.
    db.exec(
        "INSERT INTO ReplicationEvent (ReplicationToken, ProcessedAt, Status, RChannelID, EventType, RecursionLevel) "
        "SELECT CASE WHEN i % 10 = 0 THEN (ARRAY['C' || chr(1) || 'gone' || i, 'CM' || chr(1) || gen_random_uuid(), "
        "'T' || chr(1) || gen_random_uuid()])[i / 10 % 3 + 1] "
        "ELSE (ARRAY['C' || chr(1) || 'c' || (i % 100 + 1), 'CM' || chr(1) || upper(m.GUID::text), "
        "'T' || chr(1) || upper(t.GUID::text)])[i % 3 + 1] END, now(), 0, " +
        channel +
        ", CASE WHEN i % 50 = 1 THEN 0 ELSE 1 END, 0 "
        "FROM generate_series(1, " +
        std::to_string(vault_bench::fullOrSmoke(100000, 1000)) +
        ") i "
        "JOIN customercomputer m ON m.CustomerComputerID = (SELECT min(CustomerComputerID) FROM customercomputer) + "
        "i % 100 JOIN task t ON t.CustomerComputerID = m.CustomerComputerID");
    db.exec("ANALYZE");
    db.prepare("newProcedure", "SELECT * FROM sp_getNewReplicationEvents()");
    db.prepare("newDirect", std::string("SELECT e.REventID, e.ReplicationToken, e.EventTime, e.Recursive, e.Processed, "
                                        "e.ProcessedAt, e.RetryCount, e.Status, e.Result, e.RChannelID, e.EventType, "
                                        "e.RecursionLevel ") +
                                kLiveEvents + "WHERE e.Processed = 0 AND NOT (" + kGone + ") ORDER BY e.REventID");
    db.prepare("purgeProcedure", "SELECT sp_purgeReplicationEntries(1)");
    db.prepare("purgeDirect", std::string("DELETE FROM ReplicationEvent d WHERE d.REventID IN (SELECT e.REventID ") +
                                  kLiveEvents + "WHERE " + kGone + ")");
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void query(benchmark::State& state, const char* statement) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.db.run(statement));
}

void purge(benchmark::State& state, const char* statement) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.db.exec("BEGIN");
    f.db.run(statement);
    f.db.exec("ROLLBACK");
  }
}

void BM_NewEventsProcedure(benchmark::State& state) { query(state, "newProcedure"); }
void BM_NewEventsDirect(benchmark::State& state) { query(state, "newDirect"); }
void BM_PurgeProcedure(benchmark::State& state) { purge(state, "purgeProcedure"); }
void BM_PurgeDirect(benchmark::State& state) { purge(state, "purgeDirect"); }

BENCHMARK(BM_NewEventsProcedure)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewEventsDirect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PurgeProcedure)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PurgeDirect)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  VAULT_BENCH_REQUIRE_POSTGRES();
  return vault_bench::runWithRatios(argc, argv, {},
                                    {{"BM_NewEventsProcedure/real_time", "BM_NewEventsDirect/real_time"},
                                     {"BM_PurgeProcedure/real_time", "BM_PurgeDirect/real_time"}});
}
