// A process registering with the local vault service (the stand-in
// management service on "AgentPortNumber"), and the text a process is
// shown by; the task hierarchies come from the vault database.

#include "vault_protocol/register_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/database_configuration.h"
#include "database/db_module_provider.h"
#include "foundation/settings.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/management_service.h"
#include "tests/support/postgres_cluster.h"

namespace {

using DIVA::DIVAProgramMiscCodes;
using DIVA::DIVAProgramOperationCodes;
using vault_test::ManagementService;

// Fields of procedure 14's record at protocol 5724, in wire order.
enum Field { ProcessId, TaskName, Operation, Status, Started, Ended, TaskId, ThreadId, Guid, Own, Misc };

// Gives each test its own service instance with the port setting pointed at it, and a log to read
// back. The tests call RegisterProcess and then compare the records that arrived and the lines
// that were logged.
class RegisterProcessTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    sys_setconfignum("UseNeedPIF", 999);
    service = std::make_unique<ManagementService>();
    sys_setconfignum("AgentPortNumber", service->port());
    log = openLog();
  }
  // Picks the registration calls out of everything the service received. The list covers the whole
  // test so far, not just the calls since the last look, so a count that stays the same shows that
  // nothing more was sent.
  std::vector<ManagementService::Call> registrations() {
    std::vector<ManagementService::Call> out;
    for (const auto& call : service->calls())
      if (call.procedure == 14) out.push_back(call);
    return out;
  }
  std::vector<std::string> logged() { return linesAfterBanner(log); }

  // Held by pointer so that a test can destroy the service midway and leave its port without a
  // listener.
  std::unique_ptr<ManagementService> service;
  std::string log;
};

// As long as kClockDate, 40 hex digits, and sent where a record has no start or no end time.
const std::string kNullDate(40, '0');
// The fixture's clock, 2012-01-05 13:45:12.123 in UTC, as the wire has it.
const std::string kClockDate = "00000000000007dc" "01050d2d0c0c1e00" "00000000";

// The order of the three calls matters, because the start time is kept between them: the first
// must find none, the second sets it and the third sends it again. The fourth argument chooses the
// direction: 0 registers, with status 1 and no end time; 1 unregisters, with an end time.
TEST_F(RegisterProcessTest, RegisteringAndUnregisteringSendTheProcessRecord) {
  // A process that never registered sends a zero start time.
  EXPECT_EQ(1, RegisterProcess(DIVAProgramOperationCodes{10}, "maint", 0, 1, 0, DIVAProgramMiscCodes{3}));
  EXPECT_EQ(1, RegisterProcess(DIVAProgramOperationCodes{10}, "maint", 0, 0, 1, DIVAProgramMiscCodes{3}));
  // A negative task id goes out as 0, which the loop below checks for all three records.
  EXPECT_EQ(1, RegisterProcess(DIVAProgramOperationCodes{10}, "maint", -4, 1, 1, DIVAProgramMiscCodes{3}));
  const auto calls = registrations();
  // Fatal on a mismatch, since the checks below index the list up to calls[2].
  ASSERT_EQ(3u, calls.size());
  for (const auto& call : calls) {
    ASSERT_TRUE(call.decoded);
    EXPECT_EQ(std::to_string(::getpid()), call.argument[ProcessId]);
    EXPECT_EQ("maint", call.argument[TaskName]);
    EXPECT_EQ("10", call.argument[Operation]);
    EXPECT_EQ("0", call.argument[TaskId]);
    // This overload takes neither a thread id nor a GUID, so the record carries 0 and an empty
    // text.
    EXPECT_EQ("0", call.argument[ThreadId]);
    EXPECT_EQ("", call.argument[Guid]);
    EXPECT_EQ("3", call.argument[Misc]);
  }
  EXPECT_EQ(kNullDate, calls[0].argument[Started]);
  EXPECT_EQ(kClockDate, calls[0].argument[Ended]);
  EXPECT_EQ("0", calls[0].argument[Status]);
  EXPECT_EQ("0", calls[0].argument[Own]);
  EXPECT_EQ(kClockDate, calls[1].argument[Started]);
  EXPECT_EQ(kNullDate, calls[1].argument[Ended]);
  EXPECT_EQ("1", calls[1].argument[Status]);
  EXPECT_EQ("1", calls[1].argument[Own]);
  EXPECT_EQ(kClockDate, calls[2].argument[Started]);  // the registration's time
  EXPECT_EQ(kClockDate, calls[2].argument[Ended]);
  EXPECT_TRUE(logged().empty());
}

// Both cases send and log nothing but differ in their result: standing alone counts as success
// (1), while a port above 65535 gives 0.
TEST_F(RegisterProcessTest, StandAloneOrAnImpossiblePortSendsNothing) {
  sys_setconfignum("WorkStandAlone", 1);
  EXPECT_EQ(1, RegisterProcess(DIVAProgramOperationCodes{1}, "x", 0, 0, 1, DIVAProgramMiscCodes{0}));
  // Switched off again, or the next call would return 1 for standing alone and the port would not
  // be what decides.
  sys_setconfignum("WorkStandAlone", 0);
  sys_setconfignum("AgentPortNumber", 70000);
  EXPECT_EQ(0, RegisterProcess(DIVAProgramOperationCodes{1}, "x", 0, 0, 1, DIVAProgramMiscCodes{0}));
  EXPECT_TRUE(service->calls().empty());
  EXPECT_TRUE(logged().empty());
}

// An unreachable service is not an error to the caller: the result is still 1, and only the log
// tells of the failure.
TEST_F(RegisterProcessTest, NoServiceListeningGivesOneWarningAndOne) {
  // Read before the reset, which destroys the object that knows the port.
  const unsigned short port = service->port();
  service.reset();  // nobody listens there now
  sys_setconfignum("AgentPortNumber", port);
  EXPECT_EQ(1, RegisterProcess(DIVAProgramOperationCodes{1}, "x", 0, 0, 1, DIVAProgramMiscCodes{0}));
  const auto lines = logged();
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("-W-0002 Failed to register process: ")) << lines[0];
}

// This overload hands the session's GUID back through its reference argument. Registering fills
// the empty string and sends the same text; unregistering with a thread id but an empty GUID makes
// none up, logs a warning and still returns 1.
TEST_F(RegisterProcessTest, HostSessionsGetAGuidWhenRegisteringOnly) {
  std::string guid;
  EXPECT_EQ(1, RegisterProcess(DIVAProgramOperationCodes{2}, "job", 0, 0, 5, guid, 1, DIVAProgramMiscCodes{0}));
  // The usual text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(36u, guid.size());
  auto calls = registrations();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(guid, calls[0].argument[Guid]);
  EXPECT_EQ("5", calls[0].argument[ThreadId]);

  std::string none;
  EXPECT_EQ(1, RegisterProcess(DIVAProgramOperationCodes{2}, "job", 0, 1, 5, none, 1, DIVAProgramMiscCodes{0}));
  EXPECT_EQ("", none);
  EXPECT_EQ(1u, registrations().size());  // nothing sent
  const auto lines = logged();
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find("Failed to register process: Thread Id is non-zero but sessionGuid is not set"))
      << lines[0];
}

// Threads 0, 2 and 4 register while 1, 3 and 5 unregister, so the start time may be read while it
// is being written. Which value a record gets depends on timing, but it must be one of the two
// whole ones; a mixture would match neither.
TEST_F(RegisterProcessTest, ThreadsRegisteringAtOnceSendWholeStartTimes) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([i] {
      RegisterProcess(DIVAProgramOperationCodes{1}, "t", 0, i % 2, 1, DIVAProgramMiscCodes{0});
    });
  // All threads must be done before the calls are read, or the count of six could come up short.
  for (auto& thread : threads) thread.join();
  const auto calls = registrations();
  ASSERT_EQ(6u, calls.size());
  for (const auto& call : calls) {
    const std::string& started = call.argument[Started];
    EXPECT_TRUE(started == kClockDate || started == kNullDate) << started;
  }
}

// The vault database through the stand-in library, for task hierarchies.
class TaskHierarchyTest : public RegisterProcessTest {
 protected:
  // One object for the whole process, reached through a static function because the configuration
  // source is set as a plain function pointer, which cannot carry a fixture instance. It outlives
  // each test, so SetUp assigns a fresh one before filling it in.
  static DatabaseInterfaces::DatabaseConfiguration& configured() {
    static DatabaseInterfaces::DatabaseConfiguration configuration;
    return configuration;
  }
  static DatabaseInterfaces::DatabaseConfiguration configuredSource() { return configured(); }

  void SetUp() override {
    RegisterProcessTest::SetUp();
    // Without a server the database part is left out and both task ids stay 0; the test's own
    // VAULT_REQUIRE_POSTGRES has to come before any use of them.
    if (!vault_test::PostgresCluster::missingServer().empty()) return;
    sys_setconfignum("UseLocalLibraries", 2);
    sys_setconfigstr("UseLocalLibrariesPath", vault_test::standin_dir().c_str());
    vault_test::PostgresCluster& cluster = vault_test::PostgresCluster::shared();
    configured() = DatabaseInterfaces::DatabaseConfiguration();
    configured().library = "Mestrid.dll";
    configured().hostName = cluster.directory();
    configured().instanceName = "5432";
    configured().userName = "vault";
    configured().databaseName = vault_test::PostgresCluster::kVaultDatabase;
    DatabaseInterfaces::setDatabaseConfigurationSource(&configuredSource);
    // Rows go in parents first: customer, billing code, location, computer, task. Each INSERT ...
    // SELECT takes the generated id from its parent table and adds one row per parent row, so the
    // tables must start empty for each task name to be unique.
    vault_test::PgConnection sql(cluster.conninfo());
    // Two tasks: one whose host name ends in a slash.
    sql.runScript(
        "INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, GUID) "
        "VALUES (7, 'VAULT', 'corp', '10.0.0.1', 'vault', gen_random_uuid());"
        "INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, "
        "URL, ContactPerson, Note) VALUES ('Customer', 'cust', '', '', '', '', '', '', '', '', '', '');"
        "INSERT INTO billingmap (CustomerID, BillingCode) SELECT CustomerID, 'B1' FROM customer;"
        "INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State, "
        "Country, URL, ContactPerson, Note, BillingID) SELECT CustomerID, 'Main', '', '', '', '', '', '', '', '', "
        "'', '', BillingID FROM billingmap;"
        "INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType, "
        "OSVersion, AgentVersion, GUID) SELECT CustomerLocationID, 'PC1', 'PC1', 'corp', '', 'Linux', '6', '8', "
        "gen_random_uuid() FROM customerlocation;"
        "INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID) SELECT 7, CustomerComputerID, 'Daily', "
        "gen_random_uuid() FROM customercomputer;"
        "INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID) SELECT 7, CustomerComputerID, 'Weekly/', "
        "gen_random_uuid() FROM customercomputer;");
    // The database assigns the task ids, so they are looked up by name.
    daily = std::stoi(sql.exec("SELECT TaskID FROM task WHERE TaskName = 'Daily'").value());
    weekly = std::stoi(sql.exec("SELECT TaskID FROM task WHERE TaskName = 'Weekly/'").value());
  }
  // The configuration source outlasts the fixture, so it is taken back here, and later tests do
  // not read this cluster's settings.
  void TearDown() override {
    DatabaseInterfaces::CDBModuleProvider::FlushDLLCache();
    DatabaseInterfaces::setDatabaseConfigurationSource(nullptr);
    RegisterProcessTest::TearDown();
  }

  int daily = 0;
  int weekly = 0;
};

// The hierarchy is the customer's short name, location, computer and task, joined by slashes.
// getProcessString puts a word for the operation in front, "unknown" for 14; the registered name
// goes without it.
TEST_F(TaskHierarchyTest, ProcessStringsAndRegisteredNamesCarryTheTasksHierarchy) {
  VAULT_REQUIRE_POSTGRES();
  EXPECT_EQ("viradoru/run", getProcessString(10, "run", 0));
  EXPECT_EQ("viradoru/cust/Main/PC1/Daily/run", getProcessString(10, "run", daily));
  EXPECT_EQ("viradoru/cust/Main/PC1/Weekly/run", getProcessString(10, "run", weekly));  // no second slash
  EXPECT_EQ("unknown/run", getProcessString(14, "run", 0));

  const std::string whole = getProcessString(10, "run", daily);
  // The whole text has 32 characters, so 32 bytes hold the first 31, ending in "/ru", and the zero
  // byte. The 'x' filling would show up if the end were not written.
  std::vector<char> buffer(whole.size(), 'x');  // one byte short of the zero byte
  getProcessString(10, "run", daily, buffer.data(), static_cast<int>(buffer.size()));
  EXPECT_EQ(whole.substr(0, whole.size() - 1), std::string(buffer.data()));
  std::vector<char> roomy(whole.size() + 4, 'x');
  getProcessString(10, "run", daily, roomy.data(), static_cast<int>(roomy.size()));
  EXPECT_EQ(whole, std::string(roomy.data()));
  EXPECT_EQ('\0', roomy.back());  // padded as strncpy pads

  EXPECT_EQ(1, RegisterProcess(DIVAProgramOperationCodes{10}, "run", daily, 0, 1, DIVAProgramMiscCodes{0}));
  // A task id that is not in the database does not stop the registration: the record keeps the id
  // 9999, unlike a negative one, which becomes 0.
  EXPECT_EQ(1, RegisterProcess(DIVAProgramOperationCodes{10}, "run", 9999, 0, 1, DIVAProgramMiscCodes{0}));
  const auto calls = registrations();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("cust/Main/PC1/Daily/run", calls[0].argument[TaskName]);
  EXPECT_EQ(std::to_string(daily), calls[0].argument[TaskId]);
  EXPECT_EQ("run", calls[1].argument[TaskName]);  // no hierarchy: the text alone
  EXPECT_EQ("9999", calls[1].argument[TaskId]);
}

}  // namespace
