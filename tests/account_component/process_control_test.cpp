// The process list's filter and the stop routine against the stand-in
// management service.

#include <gtest/gtest.h>

#include <set>

#include "account_component/manager.h"
#include "account_component/manager_exception.h"
#include "account_component/process.h"
#include "account_component/process_control.h"
#include "account_component/vault_session.h"
#include "tests/account_component/tolvern_vault_test.h"
#include "vault_protocol/diva_procedures.h"

namespace {

using namespace Tolvern;
using vault_test::TolvernVaultTest;

// Checks which processes the list shows and which vault calls the stop routine makes. A test sets
// the vault version and the answers for roles, configuration and processes, and only then lists or
// stops, since both open a new session on the shared connection. Listing results are compared as
// pid and misc pairs. For a stop, the test compares the error raised, the sequence of recorded
// procedure calls and the arguments sent.
constexpr std::uint32_t kStop = DIVA::DIVA_STOPPROCESS;
constexpr std::uint32_t kGetConfig = DIVA::DIVA_GET_REPLICATION_CONFIG;
constexpr std::uint32_t kSetConfig = DIVA::DIVA_SET_REPLICATION_CONFIG;
constexpr std::uint32_t kGetMaintenance = 249;
constexpr std::uint32_t kSetMaintenance = 250;
constexpr std::uint32_t kRemovePending = 212;
// The procedures that order() picks out of the record for a stop. Other calls, such as those made
// on opening a session, stay out of the comparison; reading the maintenance state is also left
// out.
const std::vector<std::uint32_t> kStopCalls = {kStop, kGetConfig, kSetConfig, kSetMaintenance, kRemovePending};

// Puts the mark between parts and not after the last one; no parts give an empty text. Empty parts
// keep their place, so {"a", "", "b"} joined with a comma gives "a,,b", which the positional
// records here depend on.
std::string joined(const std::vector<std::string>& parts, char mark) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? std::string(1, mark) : "") + parts[i];
  return text;
}

// A process record as procedure 228 answers it.
std::string process(std::uint32_t pid, std::uint32_t operation, std::uint32_t misc, std::uint32_t status = 1) {
  // The record has 18 fields read by position. Counting from 0, the pid is field 0, the operation
  // 2, the status 3, the session GUID 16 and the misc code 17.
  return joined({std::to_string(pid), "", std::to_string(operation), std::to_string(status), "", "", "0", "7", "", "0",
                 "0", "0", "", "0", "0", "0", "{S}", std::to_string(misc)},
                '\x1f');
}

// A client's own process object: any status, any description.
class ClientProcess : public CProcessSurface {
 public:
  // The process id, thread id and session GUID are fixed, so a case varies just what steers the
  // stop routine. The GUID {S} is looked for later in the arguments of the stop call.
  ClientProcess(ProcessStatus status, OperationCode operation, ProcessMiscCode misc, std::string description)
      : status_(status), operation_(operation), misc_(misc), description_(std::move(description)) {}
  // The comma expression stores the value first and then yields S_OK as the return value; the
  // getters below use the same form.
  HRESULT get_Status(ProcessStatus* v) override { return *v = status_, S_OK; }
  HRESULT get_Operation(OperationCode* v) override { return *v = operation_, S_OK; }
  HRESULT get_ProcessId(ULONG* v) override { return *v = 42, S_OK; }
  HRESULT get_ThreadId(ULONG* v) override { return *v = 7, S_OK; }
  HRESULT get_MiscCode(ProcessMiscCode* v) override { return *v = misc_, S_OK; }
  HRESULT get_SessionGUID(BSTR* v) override { return getText("{S}", v); }
  HRESULT get_Description(BSTR* v) override { return getText(description_, v); }

 private:
  ProcessStatus status_;
  OperationCode operation_;
  ProcessMiscCode misc_;
  std::string description_;
};

class ProcessControlTest : public TolvernVaultTest {
 protected:
  ~ProcessControlTest() override { manager->Release(); }  // the type names for the log lines

  // The replication configuration with its three switches.
  Answer configuration(bool single, bool nto1, bool oneToOne, const std::string& status = "1") {
    // Counting from 0, the switches are values 21 (single), 26 (N:1) and 27 (1:1), and the status
    // comes last at 28. A switch of 1 means that kind of replication is turned off. The call that
    // writes the configuration uses the same positions, which the stop test relies on.
    return values({"n1",
                   "2547",
                   "12547",
                   "u1",
                   "d1",
                   "p1",
                   "1",
                   "1",
                   "1092616192",
                   "0",
                   "",
                   "",
                   "127",
                   "1",
                   "n2",
                   "1",
                   "u2",
                   "d2",
                   "p2",
                   "2547",
                   "12547",
                   single ? "1" : "0",
                   "x",
                   "0",
                   "0",
                   "0",
                   nto1 ? "1" : "0",
                   oneToOne ? "1" : "0",
                   status});
  }
  // The roles (7.0 on): active, passive, satellite, base.
  void roles(int active, int passive, int satellite, int base) {
    // The four role states come first and the status follows, 0 for a read that worked.
    service->setAnswers(DIVA::DIVA_GET_REPLICATION_ROLES,
                        {values({std::to_string(active), std::to_string(passive), std::to_string(satellite),
                                 std::to_string(base), "0"})});
  }
  void processes(const std::vector<std::string>& page) {
    // The records travel as one string parted by 0x1E, followed by the status. The second answer
    // holds no records, so asking for more after the first page yields nothing new.
    service->setAnswers(DIVA::DIVA_GETPROCPROGRESSINFO, {values({joined(page, '\x1e'), "0"}), values({"", "0"})});
  }
  // The listed processes as (pid, misc) pairs.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> listed() {
    // A new session for each listing, so a version or answer changed just before the call takes
    // effect.
    auto session = openSession(connection);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& p : listedProcesses(*session)) out.emplace_back(p.processId, p.miscCode);
    return out;
  }
  // Runs the stop routine; the code it raised, S_OK when none.
  HRESULT stop(ClientProcess* process, std::string* text = nullptr) {
    // Takes over the caller's reference: the process is released here whether the stop succeeded
    // or raised a ManagerException, so it must not be used afterwards. The text is written only
    // when such an exception was caught.
    HRESULT code = S_OK;
    try {
      auto session = openSession(connection);
      stopVaultProcess(*session, *process);
    } catch (const ManagerException& error) {
      code = error.code();
      if (text) *text = error.what();
    }
    process->Release();
    return code;
  }

  // Lives as long as the fixture, although the tests below never call it; the destructor gives
  // back this reference.
  CManager* manager = new CManager;
};

TEST_F(ProcessControlTest, TheMaintenanceHostIsListedWhileMaintenanceIsOnFrom61) {
  struct Case {
    std::uint32_t minor;
    bool on;
    std::size_t listed;
  };
  // Version 6.0 hides the host even with maintenance on. From 6.1 the answer decides: on lists it,
  // off hides it.
  for (const Case& c : {Case{0, true, 0}, Case{1, true, 1}, Case{1, false, 0}}) {
    vaultVersion(6, c.minor, 0);
    service->setAnswers(kGetMaintenance, {values({c.on ? "1" : "0", "0"})});
    processes({process(1, MaintenanceHost, 0)});
    EXPECT_EQ(c.listed, listed().size()) << c.minor << c.on;
  }
}

TEST_F(ProcessControlTest, ReplicationJobsHideWhileTheirKindIsSwitchedOff) {
  vaultVersion(7, 0, 0);
  roles(0, 0, 0, 0);
  std::vector<std::string> page;
  // The pid encodes the case, as in 62 * 10 + 3 = 623. With misc codes below 10 the 20 pids are
  // distinct, so a pid missing from the result tells which operation and misc code was hidden.
  for (std::uint32_t op : {62u, 85u, 86u, 87u})
    for (std::uint32_t misc = 0; misc <= 4; ++misc) page.push_back(process(op * 10 + misc, op, misc));
  struct Case {
    bool single, nto1, oneToOne;
    std::set<std::uint32_t> hiddenMisc;
  };
  // Single hides misc code 0, 1:1 hides 1 and 2, and N:1 hides 3 and 4. The rule is the same for
  // the four operations, and the switches add up when several are set.
  const Case cases[] = {{false, false, false, {}},
                        {true, false, false, {0}},
                        {false, false, true, {1, 2}},
                        {false, true, false, {3, 4}},
                        {true, true, true, {0, 1, 2, 3, 4}}};
  for (const Case& c : cases) {
    service->setAnswers(kGetConfig, {configuration(c.single, c.nto1, c.oneToOne)});
    processes(page);
    std::set<std::uint32_t> expected;
    for (std::uint32_t op : {62u, 85u, 86u, 87u})
      for (std::uint32_t misc = 0; misc <= 4; ++misc)
        if (!c.hiddenMisc.count(misc)) expected.insert(op * 10 + misc);
    // Sets are compared, so this test says nothing about the order of the list.
    std::set<std::uint32_t> got;
    for (const auto& p : listed()) got.insert(p.first);
    EXPECT_EQ(expected, got) << c.single << c.nto1 << c.oneToOne;
  }
}

TEST_F(ProcessControlTest, TheReplicationHostIsListedOnceForEachKindRunning) {
  vaultVersion(7, 0, 0);
  struct Case {
    int active, passive, satellite, base;
    bool oneToOneOff;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> listed;
  };
  // The host's own record has misc code 0; the list replaces it with one entry for each kind that
  // runs. Active and base give pid 5 twice, with codes 1 and 3. Without a role the host is left
  // out. In the last case passive is held too, but 1:1 is switched off, so only the satellite
  // entry with code 4 remains. The backup, pid 6, is listed once throughout.
  const Case cases[] = {
      {1, 0, 0, 1, false, {{5, 1}, {5, 3}, {6, 0}}},
      {0, 0, 0, 0, false, {{6, 0}}},
      {0, 1, 1, 0, true, {{5, 4}, {6, 0}}},
  };
  for (const Case& c : cases) {
    roles(c.active, c.passive, c.satellite, c.base);
    service->setAnswers(kGetConfig, {configuration(false, false, c.oneToOneOff)});
    processes({process(5, ReplHost, 0), process(6, Backup, 0)});
    EXPECT_EQ(c.listed, listed());
  }
  // Before 5.6.0 nothing about replication is asked.
  const std::size_t asked = order({kGetConfig, DIVA::DIVA_GET_REPLICATION_STATUS}).size();
  vaultVersion(5, 5, 0);
  processes({process(5, ReplHost, 0), process(6, ProgReplication, 0)});
  EXPECT_EQ((std::vector<std::pair<std::uint32_t, std::uint32_t>>{{6, 0}}), listed());
  EXPECT_EQ(asked, order({kGetConfig, DIVA::DIVA_GET_REPLICATION_STATUS}).size());
}

TEST_F(ProcessControlTest, TheStopRoutineByStatusOperationAndVersion) {
  // One row per path through the stop routine; the expected calls must match in full and in order.
  struct Case {
    const char* name;
    std::uint32_t major, minor;
    // An inactive process gets a single stop. A running or pending one gets up to three, and an
    // answer of 2 to the second ends the series early. A status the routine doesn't handle, such
    // as 7, is an error without any call.
    ProcessStatus status;
    // A replication host is stopped by rewriting the configuration from 6.x on, while 5.5 stops it
    // like an ordinary process. The maintenance host is stopped by turning maintenance off.
    OperationCode operation;
    ProcessMiscCode misc;
    // For a queued replication entry the text decides: "Replication Jobs Pending" removes the
    // pending events, while other text makes no call and still succeeds. It is also quoted in the
    // error message.
    const char* description;
    // Answers that replace the defaults set in the loop, for the rows where the vault has to reply
    // differently.
    std::vector<std::pair<std::uint32_t, Answer>> answers;
    std::vector<std::uint32_t> calls;
    HRESULT result;
  };
  const auto v = [](const char* value) { return values({value}); };
  const Case cases[] = {
      {"inactive", 7, 0, Inactive, Backup, UnknownReplicationProcess, "B", {}, {kStop}, S_OK},
      {"second stop answers 2",
       7,
       0,
       Running,
       Backup,
       UnknownReplicationProcess,
       "B",
       {{kStop, v("2")}},
       {kStop, kStop},
       S_OK},
      {"second stop answers 1", 7, 0, Running, Backup, UnknownReplicationProcess, "B", {}, {kStop, kStop, kStop}, S_OK},
      {"replication job",
       7,
       0,
       RequestPending,
       ProgReplication,
       BaseReplicationProcess,
       "R",
       {},
       {kStop, kStop, kStop},
       S_OK},
      {"5.5 replication host", 5, 5, Running, ReplHost, BaseReplicationProcess, "H", {}, {kStop, kStop, kStop}, S_OK},
      {"7.x base host", 7, 0, Running, ReplHost, BaseReplicationProcess, "H", {}, {kGetConfig, kSetConfig}, S_OK},
      {"6.x host", 6, 1, Running, ReplHost, ActiveReplicationProcess, "H", {}, {kGetConfig, kSetConfig}, S_OK},
      {"unread configuration",
       7,
       0,
       Running,
       ReplHost,
       BaseReplicationProcess,
       "H",
       {{kGetConfig, v("0")}},
       {kGetConfig},
       static_cast<HRESULT>(0x80040061)},
      {"maintenance host", 6, 1, Running, MaintenanceHost, UnknownReplicationProcess, "M", {}, {kSetMaintenance}, S_OK},
      {"pending events",
       7,
       0,
       Queued,
       ProgReplication,
       UnknownReplicationProcess,
       "Replication Jobs Pending",
       {{kRemovePending, v("1")}},
       {kRemovePending},
       S_OK},
      {"pending, other text", 7, 0, Queued, ProgReplication, UnknownReplicationProcess, "Other", {}, {}, S_OK},
      {"status 7",
       7,
       0,
       static_cast<ProcessStatus>(7),
       Backup,
       UnknownReplicationProcess,
       "B",
       {},
       {},
       static_cast<HRESULT>(0x80040061)},
      {"refused",
       7,
       0,
       Inactive,
       Backup,
       UnknownReplicationProcess,
       "B",
       {{kStop, v("0")}},
       {kStop},
       static_cast<HRESULT>(0x80040061)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each row, so neither recorded calls nor answers carry over from the one
    // before. It has its own port, so the connection is pointed at it before a session is opened.
    service = std::make_unique<vault_test::ManagementService>();
    service->setPassword("secret");
    connection->put_Port(static_cast<SHORT>(service->port()));
    vaultVersion(c.major, c.minor, 0);
    service->setAnswers(kGetConfig, {configuration(false, false, false)});
    service->setAnswers(kSetConfig, {values({"1"})});
    service->setAnswers(kSetMaintenance, {values({"1"})});
    // Must come after the defaults above, because a row such as "unread configuration" replaces
    // the answer for reading the configuration.
    for (const auto& answer : c.answers) service->setAnswers(answer.first, {answer.second});
    std::string text;
    EXPECT_EQ(c.result, stop(new ClientProcess(c.status, c.operation, c.misc, c.description), &text));
    if (FAILED(c.result)) {
      EXPECT_EQ(std::string("Could not stop the process '") + c.description + "'", text);
    }
    EXPECT_EQ(c.calls, order(kStopCalls));
    const auto stops = order({kStop});
    // The mode is the last argument and is checked for 7.0 and later: 1 for an inactive process, 0
    // for one that is still active. Rows that send no stop are skipped, as front() needs at least
    // one call.
    if (c.major >= 7 && !stops.empty()) {
      const auto sent = callsOf(kStop);
      EXPECT_EQ(c.status == Inactive ? "1" : "0", sent.front().argument.back()) << "the first stop's mode";
      EXPECT_EQ("{S}", sent.front().argument[2]);
    }
    // The configuration was read with the three switches at 0, so a 1 here is the one the stop
    // turned on. The 7.0 base host sets N:1, the 6.x host sets single, and 1:1 stays as it was.
    if (!callsOf(kSetConfig).empty()) {
      const auto sent = lastArgument(kSetConfig);
      const bool split = c.major >= 7;
      EXPECT_EQ(split ? "0" : "1", sent[21]) << "the single switch";
      EXPECT_EQ(split ? "1" : "0", sent[26]) << "the N:1 switch";
      EXPECT_EQ("0", sent[27]) << "the 1:1 switch";
    }
    if (!callsOf(kSetMaintenance).empty()) {
      EXPECT_EQ("0", lastArgument(kSetMaintenance)[0]);
    }
  }
}

}  // namespace
