/*
 * Checks the SQL scripts in two ways: the first test reads their text and batches from the library
 * without a connection, and the rest try the vault schema on a PostgreSQL cluster shared by the
 * process. The fixture does not load the schema; its cases expect to find it there as the creation
 * script leaves it. Each case builds its rows through small insert helpers that return ids as
 * text, which then serve as parameters of later statements. Refusals are tried behind a savepoint,
 * so one case can go through many of them in a single transaction.
 */
#include "installer/sql_scripts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/postgres_cluster.h"

namespace {

using vault_test::PgConnection;
using vault_test::PgError;
using vault_test::PgParam;
using vault_test::PostgresCluster;

// Order is tested by comparing the places where phrases of several files first appear in the
// joined text, so moving a file in the list shows up here even though the count stays the same.
TEST(SqlScripts, CreationScriptJoinsItsFilesInOrder) {
  const std::vector<std::string> files = Corvell::sqlScriptFiles(Corvell::CreateVaultDatabaseScript);
  ASSERT_EQ(files.size(), 13u);
  EXPECT_EQ(files.front(), "create_vault_database.sql");
  EXPECT_EQ(files.back(), "finish_vault_database.sql");
  const std::string text = Corvell::sqlScript(Corvell::CreateVaultDatabaseScript);
  const auto dropping = text.find("Dropping UDTs...");
  const auto customer = text.find("CREATE TABLE customer");
  const auto keys = text.find("Creating Foreign Keys...");
  const auto revision = text.find("updateRevision(" + std::to_string(Corvell::VaultSchemaRevision) + ")");
  // Checking this one position covers the other three. A phrase that is missing gives npos, the
  // largest value there is, and npos is less than nothing, so one of the comparisons below fails.
  ASSERT_NE(revision, std::string::npos);
  EXPECT_LT(dropping, customer);
  EXPECT_LT(customer, keys);
  EXPECT_LT(keys, revision);
  // Line feeds and printable ASCII are all that may occur: a tab, a carriage return or an accented
  // letter in a script file fails here.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= ' ' && c < 127); }));

  // The upgrade's work-group check is a batch of its own: its error stops the
  // script with what came before it kept and nothing after it made.
  const auto batches = Corvell::sqlScriptBatches(Corvell::UpgradeScript);
  // This has to stop the test on a mismatch, because the next line reads the second batch by its
  // index.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1], std::vector<std::string>{"upgrade_work_group_check.sql"});
  // The batches together must hold as many files as the flat list, so a file lost or repeated by
  // the grouping is noticed.
  std::size_t joined = 0;
  for (const auto& batch : batches) joined += batch.size();
  EXPECT_EQ(joined, Corvell::sqlScriptFiles(Corvell::UpgradeScript).size());
  // The number 109 lies within the range of known numbers but belongs to no script. The lists
  // answer it with an empty result, while the text throws, so a caller cannot mistake an unknown
  // script for an empty one.
  EXPECT_TRUE(Corvell::sqlScriptBatches(109).empty());
  EXPECT_THROW(Corvell::sqlScript(109), std::out_of_range);
  EXPECT_TRUE(Corvell::sqlScriptFiles(109).empty());
  EXPECT_EQ(Corvell::sqlScriptNumbers(), (std::vector<int>{107, 108, 112}));
}

// Every case runs in a transaction of its own that is rolled back, so the
// cases of one process share the cluster without seeing each other's rows.
class VaultSchema : public ::testing::Test {
 protected:
  // The members live as long as one case: GoogleTest makes a new fixture object for each, so each
  // case gets its own connection and its own open transaction.
  void SetUp() override {
    VAULT_REQUIRE_POSTGRES();
    db_ = std::make_unique<PgConnection>(PostgresCluster::shared().conninfo());
    db_->exec("BEGIN");
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp ended early, and then there is no connection to
    // roll back.
    if (db_) db_->exec("ROLLBACK");
  }

  // Meant for statements that yield a single value, such as a count or the id from an INSERT with
  // RETURNING. The value comes back as text, whatever the column's type.
  std::string exec1(const std::string& sql, const std::vector<PgParam>& params = {}) {
    return db_->exec(sql, params).value();
  }
  // The argument is pasted into the statement after FROM, so a condition may follow the table's
  // name, as in tree(), which passes "vault WHERE VaultID = 1". Pass fixed text here, not values.
  int count(const std::string& table) { return std::stoi(exec1("SELECT count(*) FROM " + table)); }

  // Runs a statement that must be refused with `state`; the transaction goes on.
  void expectRefused(const std::string& sql, const std::vector<PgParam>& params, const std::string& state) {
    SCOPED_TRACE(sql);
    // PostgreSQL refuses all further statements in a transaction after an error until it is rolled
    // back, at least to a savepoint. Without this one, the first refusal would spoil the rest of
    // the case.
    db_->exec("SAVEPOINT refused");
    try {
      db_->exec(sql, params);
      ADD_FAILURE() << "accepted";
    } catch (const PgError& error) {
      EXPECT_EQ(error.sqlState(), state) << error.what();
    }
    // This stands after the try block so that both outcomes reach it. After a refusal it revives
    // the transaction; after a wrongly accepted statement it takes the change back, so the next
    // check starts from the same rows.
    db_->exec("ROLLBACK TO SAVEPOINT refused");
  }

  // The account tree, one row per level, ids returned.
  std::string vault(int id, const std::string& host) {
    // The caller chooses the id here, unlike in the helpers below, whose ids come from the
    // database. That is what lets tests write vault 1 straight into their SQL.
    return exec1(
        "INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, GUID) "
        "VALUES ($1, $2, '', '', '', gen_random_uuid()) RETURNING VaultID",
        {std::to_string(id), host});
  }
  std::string customer(const std::string& shortName, const std::string& dedup = "T") {
    // The short name fills CustomerName as well, since $1 stands in both places.
    return exec1(
        "INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, "
        "Country, URL, ContactPerson, Note, DedupType) "
        "VALUES ($1, $1, '', '', '', '', '', '', '', '', '', '', $2) RETURNING CustomerID",
        {shortName, dedup});
  }
  std::string billing(const std::string& customerId, const std::string& code) {
    return exec1("INSERT INTO billingmap (CustomerID, BillingCode) VALUES ($1, $2) RETURNING BillingID",
                 {customerId, code});
  }
  std::string location(const std::string& customerId, const std::string& billingId, const std::string& name) {
    return exec1(
        "INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, "
        "State, Country, URL, ContactPerson, Note, BillingID) "
        "VALUES ($1, $2, '', '', '', '', '', '', '', '', '', '', $3) RETURNING CustomerLocationID",
        {customerId, name, billingId});
  }
  std::string computer(const std::string& locationId, const std::string& host) {
    return exec1(
        "INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, "
        "OSType, OSVersion, AgentVersion, GUID) VALUES ($1, $2, '', '', '', '', '', '', gen_random_uuid()) "
        "RETURNING CustomerComputerID",
        {locationId, host});
  }
  std::string task(const std::string& vaultId, const std::string& computerId, const std::string& name) {
    return exec1(
        "INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID) "
        "VALUES ($1, $2, $3, gen_random_uuid()) RETURNING TaskID",
        {vaultId, computerId, name});
  }
  // The short name is a PgParam and not a string so that a test can pass std::nullopt and store a
  // NULL.
  std::string account(const std::string& locationId, const std::string& vaultId, const PgParam& shortName) {
    return exec1(
        "INSERT INTO vaultaccount (CustomerLocationID, VaultID, ShortName, Description, IsActive) "
        "VALUES ($1, $2, $3, '', 1) RETURNING VaultAccountID",
        {locationId, vaultId, shortName});
  }
  std::string user(const std::string& accountId, const std::string& name, const std::string& password) {
    // The table's name must stay in double quotes: user is a reserved word in PostgreSQL. The
    // password is stored just as given, which the test of exact comparison relies on.
    return exec1(
        "INSERT INTO \"user\" (VaultAccountID, UserName, Password, Description) "
        "VALUES ($1, $2, $3, '') RETURNING UserID",
        {accountId, name, password});
  }

  // A customer with one location, computer and task under vault 1.
  struct Tree {
    // The ids are kept as the text exec1 returns, ready to be passed on as parameters.
    std::string customer, billing, location, computer, task;
  };
  // Rows are made from parent to child, because each insert needs the id of the one before. For
  // "acme" the billing code is "acme-code", and the location, computer and task are called "HQ",
  // "host" and "Daily" in every tree. The test of duplicate names repeats these in other letter
  // cases, so changing them here means changing them there.
  Tree tree(const std::string& shortName) {
    // A case may build several trees, but they share vault 1, whose id is fixed. Inserting it a
    // second time would break its key.
    if (count("vault WHERE VaultID = 1") == 0) vault(1, "vault1");
    Tree t;
    t.customer = customer(shortName);
    t.billing = billing(t.customer, shortName + "-code");
    t.location = location(t.customer, t.billing, "HQ");
    t.computer = computer(t.location, "host");
    t.task = task("1", t.computer, "Daily");
    return t;
  }

  std::unique_ptr<PgConnection> db_;
};

// The counts below are exact, so this case adds no rows before it looks: a row left in the shared
// database by something that committed would make it fail.
TEST_F(VaultSchema, LoadsWithLookupRowsGlobalParametersAndRevision) {
  EXPECT_EQ(exec1("SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
                  "AND table_type = 'BASE TABLE'"),
            "59");
  struct Lookup {
    const char* table;
    int rows;
  };
  // The names go into the SQL without quotes, where PostgreSQL folds them to lower case, so the
  // mixed spelling makes no difference.
  for (const Lookup& lookup :
       {Lookup{"restrictiontypelookup", 3}, Lookup{"backuptypelookup", 18}, Lookup{"BackupTypeAlias", 1},
        Lookup{"activitytype", 20}, Lookup{"entrytype", 8}, Lookup{"locationtype", 5}, Lookup{"resourcetype", 11},
        Lookup{"FileTypes", 15}, Lookup{"storagePolicy", 2}, Lookup{"FileCacheConfiguration", 2},
        Lookup{"RevisionHistory", 1}, Lookup{"GlobalParameters", 12}}) {
    EXPECT_EQ(count(lookup.table), lookup.rows) << lookup.table;
  }
  // The revision in force is the one in the row with the latest date, not the one with the highest
  // number.
  EXPECT_EQ(exec1("SELECT Revision FROM RevisionHistory ORDER BY DateModified DESC LIMIT 1"),
            std::to_string(Corvell::VaultSchemaRevision));
  EXPECT_EQ(exec1("SELECT RestrictionType || '/' || Description FROM restrictiontypelookup WHERE "
                  "RestrictionTypeID = 999"),
            "None/No Restriction");
  EXPECT_EQ(exec1("SELECT BackupType FROM BackupTypeAlias WHERE aliasBackupType = 'EXCHANGE_VSS'"), "EXCH");
  EXPECT_EQ(exec1("SELECT MinFreeSpace FROM storagePolicy WHERE StoragePolicyName = 'SYSTEM'"), "20480");
  // The three flags are joined in the order Index, Data, Log, so "010" means that only Data is
  // set.
  EXPECT_EQ(exec1("SELECT Index::text || Data::text || Log::text FROM FileTypes WHERE Extension = 'pf-map'"), "010");

  // These ten and the two dates read below make up the twelve GlobalParameters rows counted above.
  // A new parameter in the script has to be added to that count as well as to this list.
  const std::vector<std::pair<std::string, std::string>> parameters = {
      {"DisableReplication1to1", "0"},    {"DisableReplicationNto1", "0"},
      {"ListenCommandPort", "2547"},      {"ListenDataPort", "12547"},
      {"TransferProtocol", "ptcp"},       {"Encryption", "1"},
      {"RetryTimeoutMin", "5"},           {"RetryCount", "96"},
      {"ProcessedEventLifetime", "1800"}, {"CompletedSessionLifetime", "1800"}};
  for (const auto& parameter : parameters) {
    EXPECT_EQ(exec1("SELECT ParamValue FROM GlobalParameters WHERE ParamName = $1", {parameter.first}),
              parameter.second);
  }
  const std::string installed = exec1("SELECT ParamValue FROM GlobalParameters WHERE ParamName = 'DateInstalled'");
  // On a new database the date of the upgrade equals the date of installation.
  EXPECT_EQ(installed, exec1("SELECT ParamValue FROM GlobalParameters WHERE ParamName = 'DateUpgraded'"));
  EXPECT_EQ(installed.size(), 19u);  // year-month-day hours:minutes:seconds
  // Reading the text as a time and writing it again must change nothing. A looser form such as
  // 2020-1-2 3:04:05 would come back as 2020-01-02 03:04:05 and so differ.
  EXPECT_EQ(exec1("SELECT to_char(to_timestamp($1, 'YYYY-MM-DD HH24:MI:SS'), 'YYYY-MM-DD HH24:MI:SS')", {installed}),
            installed);
}

TEST_F(VaultSchema, RunningTheScriptAgainStartsAfresh) {
  tree("acme");
  // The whole script runs inside the case's open transaction, and since PostgreSQL can roll back
  // table definitions too, TearDown restores the schema and rows. A COMMIT in the script would end
  // that transaction and leave the other cases with what it made.
  db_->runBatches(Corvell::sqlScript(Corvell::CreateVaultDatabaseScript));
  EXPECT_EQ(count("customer"), 0);
  EXPECT_EQ(count("vault"), 0);
  EXPECT_EQ(count("RevisionHistory"), 1);
  EXPECT_EQ(count("GlobalParameters"), 12);
  EXPECT_EQ(count("backuptypelookup"), 18);

  // The phases announce themselves in order.
  const std::vector<std::string> expected = {"Dropping Stored Procedures...",
                                             "Dropping Tables...",
                                             "Creating UDTs...",
                                             "Creating Tables...",
                                             "Adding new backup types aliases...",
                                             "Creating Foreign Keys...",
                                             "Creating Triggers...",
                                             "Creating Views...",
                                             "Creating Functions...",
                                             "Finished CreateAndInitSqlSvr."};
  // Phases are gathered in the order the notices came, and a notice that matches none of them is
  // passed over. As the whole lists are compared, a phase that is missing, repeated or out of
  // place fails the test.
  std::vector<std::string> phases;
  for (const std::string& notice : db_->notices()) {
    for (const std::string& phase : expected) {
      if (notice.find(phase) != std::string::npos) phases.push_back(phase);
    }
  }
  EXPECT_EQ(phases, expected);
}

// A tree and a user are set up first, and each statement in the list then repeats a name that
// exists under the same parent, for example "HOST" beside "host" in one location. Comparing names
// by exact letters would let such rows in.
TEST_F(VaultSchema, KeysRefuseDuplicateNamesCaseInsensitively) {
  const Tree acme = tree("acme");
  const std::string account1 = account(acme.location, "1", std::string("sales"));
  user(account1, "alice", "Secret");
  struct Case {
    std::string sql;
    std::vector<PgParam> params;
  };
  // The last two rows collide with entries the creation script itself puts in, not with rows of
  // the tree.
  const std::vector<Case> duplicates = {
      {"INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, URL, "
       "ContactPerson, Note) VALUES ('Other', $1, '', '', '', '', '', '', '', '', '', '')",
       {std::string("ACME")}},
      {"INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType, "
       "OSVersion, AgentVersion, GUID) VALUES ($1, 'HOST', '', '', '', '', '', '', gen_random_uuid())",
       {acme.location}},
      {"INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID) VALUES (1, $1, 'daily', gen_random_uuid())",
       {acme.computer}},
      {"INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State, "
       "Country, URL, ContactPerson, Note, BillingID) VALUES ($1, 'hq', '', '', '', '', '', '', '', '', '', '', $2)",
       {acme.customer, acme.billing}},
      {"INSERT INTO \"user\" (VaultAccountID, UserName, Password, Description) VALUES ($1, 'Alice', 'x', '')",
       {account1}},
      {"INSERT INTO billingmap (CustomerID, BillingCode) VALUES ($1, 'ACME-CODE')", {acme.customer}},
      {"INSERT INTO storagePolicy (StoragePolicyName, RelativeUsageSize) VALUES ('data', 50)", {}},
      {"INSERT INTO FileTypes (Extension, Index, Data, Log) VALUES ('PF', 0, 1, 0)", {}},
  };
  for (const Case& duplicate : duplicates) expectRefused(duplicate.sql, duplicate.params, vault_test::kUniqueViolation);

  // An account's short name is unique in the whole vault, not only in its location.
  const Tree other = tree("other");
  // The second tree has its own customer and location, so nothing but the short name, "SALES"
  // against "sales", can clash.
  expectRefused(
      "INSERT INTO vaultaccount (CustomerLocationID, VaultID, ShortName, Description, IsActive) "
      "VALUES ($1, 1, 'SALES', '', 1)",
      {other.location}, vault_test::kUniqueViolation);
  // Nullable unique columns hold one NULL, as the original engine's did.
  account(other.location, "1", std::nullopt);
  // An ordinary unique constraint in PostgreSQL treats NULLs as different from each other and
  // would accept this row. The check therefore fails if the key is ever replaced by a plain one.
  expectRefused(
      "INSERT INTO vaultaccount (CustomerLocationID, VaultID, ShortName, Description, IsActive) "
      "VALUES ($1, 1, NULL, '', 1)",
      {acme.location}, vault_test::kUniqueViolation);

  // Passwords compare exactly.
  EXPECT_EQ(exec1("SELECT count(*) FROM \"user\" WHERE UserName = 'ALICE' AND Password = $1", {"secret"}), "0");
  // The same query with the exact password finds the user, which proves that the zero above came
  // from the password's letter case and not from writing the name as "ALICE".
  EXPECT_EQ(exec1("SELECT count(*) FROM \"user\" WHERE UserName = 'ALICE' AND Password = $1", {"Secret"}), "1");
}

TEST_F(VaultSchema, ReplicationKeysRefuseDuplicateChannelsAndNodes) {
  exec1(
      "INSERT INTO ReplicationNode (InternalAddress, DataPort, CommandPort, Domain, ExternalAddress) "
      "VALUES ('10.0.0.1', 12547, 2547, '', 'x') RETURNING RNodeID");
  // This row differs from the first in ExternalAddress alone, so its refusal shows that the
  // external address does not help to tell nodes apart.
  expectRefused(
      "INSERT INTO ReplicationNode (InternalAddress, DataPort, CommandPort, Domain, ExternalAddress) "
      "VALUES ('10.0.0.1', 12547, 2547, '', 'y')",
      {}, vault_test::kUniqueViolation);
  exec1("INSERT INTO ReplicationChannel (Name) VALUES ('base') RETURNING RChannelID");
  expectRefused("INSERT INTO ReplicationChannel (Name) VALUES ('BASE')", {}, vault_test::kUniqueViolation);
  // No channel has this id, so the package has no parent and the foreign key must refuse it.
  expectRefused(
      "INSERT INTO ReplicationPackage (RChannelID, PackageName, ActiveCount, ReplicationMode) "
      "VALUES (999999, 'p', 0, 0)",
      {}, vault_test::kForeignKeyViolation);
}

TEST_F(VaultSchema, ChecksRefuseMalformedRows) {
  const Tree acme = tree("acme");
  const std::string accountId = account(acme.location, "1", std::string("acct"));
  // This accepted row is the pattern for the pool groups refused below: they leave out one figure
  // or move one out of range, as with a usage of 4 in place of 85.
  exec1(
      "INSERT INTO storagegroups (VaultID, Type, Name, MaxPoolFileSize, MinPoolFileUsage) "
      "VALUES (1, 'O', 'online', 512, 85) RETURNING StorageGroupID");
  const std::string archive =
      exec1("INSERT INTO storagegroups (VaultID, Type, Name) VALUES (1, 'A', 'archive') RETURNING StorageGroupID");
  const std::string policy = exec1("SELECT StoragePolicyID FROM storagePolicy WHERE StoragePolicyName = 'DATA'");
  // One statement serves the accepted and the refused locations. Its parameters are, in order,
  // group, policy, type, path, job limit, default credentials, domain, user and password; the rows
  // below differ in these alone.
  const std::string addLocation =
      "INSERT INTO storagelocations (StorageGroupID, StoragePolicyID, Type, Path, ReadOnly, MaxJobs, "
      "DefaultUserCredentials, Domain, UserName, Password, PathFormattingPolicy) "
      "VALUES ($1, $2, $3, $4, 0, $5, $6, $7, $8, $9, 4)";
  // Accepted first: the same forms the refusals below vary.
  db_->exec(addLocation, {archive, policy, std::string("U"), std::string("\\\\srv\\share\\"), std::nullopt,
                          std::string("0"), std::string("dom"), std::string("user"), std::string("pw")});
  // Both accepted locations must stay in the table. The UPDATE of PathFormattingPolicy in the list
  // below is tested against existing rows, and with none there it would change nothing and
  // succeed.
  db_->exec(addLocation, {archive, policy, std::string("R"), std::string("R:\\"), std::string("4"), std::string("1"),
                          std::nullopt, std::nullopt, std::nullopt});

  struct Case {
    std::string sql;
    std::vector<PgParam> params;
  };
  const std::string uncPath = "\\\\srv\\other\\";
  // Each statement is meant to break a check and nothing sooner. PostgreSQL tests a row's checks
  // before its foreign keys, so the throttling row for channel 1 is refused for its week day, 256,
  // whether or not such a channel exists.
  const std::vector<Case> refused = {
      {"UPDATE customer SET ShortName = '  ' WHERE CustomerID = $1", {acme.customer}},
      {"UPDATE customer SET DedupType = 'X' WHERE CustomerID = $1", {acme.customer}},
      {"UPDATE vault SET DedupType = 'Q' WHERE VaultID = 1", {}},
      {"UPDATE customerlocation SET LocationName = '' WHERE CustomerLocationID = $1", {acme.location}},
      {"UPDATE vaultaccount SET ShortName = '' WHERE VaultAccountID = $1", {accountId}},
      {"INSERT INTO \"user\" (VaultAccountID, UserName, Password, Description) VALUES ($1, '', 'p', '')", {accountId}},
      {"UPDATE task SET TaskName = ' ' WHERE TaskID = $1", {acme.task}},
      // Pool groups need both figures in range; other groups none.
      {"INSERT INTO storagegroups (VaultID, Type, Name, MinPoolFileUsage) VALUES (1, 'S', 'sec', 85)", {}},
      {"INSERT INTO storagegroups (VaultID, Type, Name, MaxPoolFileSize, MinPoolFileUsage) "
       "VALUES (1, 'O', 'big', 2097153, 85)",
       {}},
      {"INSERT INTO storagegroups (VaultID, Type, Name, MaxPoolFileSize, MinPoolFileUsage) "
       "VALUES (1, 'O', 'low', 512, 4)",
       {}},
      {"INSERT INTO storagegroups (VaultID, Type, Name, MaxPoolFileSize) VALUES (1, 'A', 'arch2', 512)", {}},
      {"INSERT INTO storagegroups (VaultID, Type, Name) VALUES (1, 'X', 'kind')", {}},
      // A share without default credentials needs a user and a password; a local path has no user.
      {addLocation,
       {archive, policy, std::string("U"), uncPath, std::nullopt, std::string("0"), std::nullopt, std::nullopt,
        std::string("pw")}},
      {addLocation,
       {archive, policy, std::string("C"), std::string("cloud:b"), std::nullopt, std::string("0"), std::nullopt,
        std::string("user"), std::nullopt}},
      {addLocation,
       {archive, policy, std::string("S"), std::string("D:\\"), std::nullopt, std::string("1"), std::nullopt,
        std::string("user"), std::nullopt}},
      {addLocation,
       {archive, policy, std::string("R"), std::string("T:\\"), std::string("257"), std::string("1"), std::nullopt,
        std::nullopt, std::nullopt}},
      {addLocation,
       {archive, policy, std::string("S"), std::string("E:\\"), std::string("2"), std::string("1"), std::nullopt,
        std::nullopt, std::nullopt}},
      {"UPDATE storagelocations SET PathFormattingPolicy = 5", {}},
      {"INSERT INTO FileTypes (Extension, Index, Data, Log) VALUES ('both', 1, 1, 0)", {}},
      {"INSERT INTO FileTypes (Extension, Index, Data, Log) VALUES ('two', 2, 0, 0)", {}},  // a bit is 0 or 1
      {"INSERT INTO Pool (PoolGUID, PhysicalPoolSize, UsedPoolSize) VALUES ('p1', 10, 11)", {}},
      {"INSERT INTO storagePolicy (StoragePolicyName) VALUES ('empty')", {}},
      {"INSERT INTO storagePolicy (StoragePolicyName, RelativeUsageSize) VALUES ('over', 101)", {}},
      {"INSERT INTO ReplicationChannelThrottling (RChannelID, weekDay, startRestrictionTime, endRestrictionTime, "
       "maxBandwidthUsageKbps) VALUES (1, 256, now(), now(), 1)",
       {}},
  };
  for (const Case& c : refused) expectRefused(c.sql, c.params, vault_test::kCheckViolation);

  // Used space equal to the physical size is the limit that is still accepted: 10 of 10 passes
  // here, while 11 of 10 was refused above.
  exec1("INSERT INTO Pool (PoolGUID, PhysicalPoolSize, UsedPoolSize) VALUES ('p2', 10, 10) RETURNING PoolGUID");
  expectRefused("INSERT INTO TaskPool (PoolGUID, TaskID, PhysicalSize, UsedSize) VALUES ('P2', $1, 1, 2)", {acme.task},
                vault_test::kCheckViolation);
  // The same limit holds for a task's share: 2 of 2 passes where 2 of 1 failed. The pool was
  // stored as 'p2' and is named 'P2' here, so the foreign key has to match without regard to
  // letter case.
  db_->exec("INSERT INTO TaskPool (PoolGUID, TaskID, PhysicalSize, UsedSize) VALUES ('P2', $1, 2, 2)", {acme.task});

  const std::string channel = exec1("INSERT INTO ReplicationChannel (Name) VALUES ('c') RETURNING RChannelID");
  // The event is dated a day after it was processed. The channel is a real one, so the order of
  // the two dates is what gets the row refused.
  expectRefused(
      "INSERT INTO ReplicationEvent (ReplicationToken, EventTime, ProcessedAt, Status, RChannelID, "
      "EventType, RecursionLevel) VALUES ('t', '2020-01-02', '2020-01-01', 0, $1, 0, 0)",
      {channel}, vault_test::kCheckViolation);
}

TEST_F(VaultSchema, DeletingACustomerRemovesItsSatellitesChannelsAndTree) {
  // Two customers are needed: one to delete, and one to show that the deletion stops where it
  // should.
  const Tree acme = tree("acme");
  const Tree other = tree("other");
  const std::string alias =
      exec1("INSERT INTO taskalias (VaultID, TaskID, TaskGUID) VALUES (1, $1, gen_random_uuid()) RETURNING TaskAliasID",
            {acme.task});
  (void)alias;

  // A satellite of acme with its channel, nodes, package, throttling, event and property rows.
  const std::string satellite =
      exec1("INSERT INTO satellitevault (CustomerID) VALUES ($1) RETURNING SatelliteID", {acme.customer});
  const std::string node = exec1(
      "INSERT INTO ReplicationNode (InternalAddress, DataPort, CommandPort, Domain, ExternalAddress) "
      "VALUES ('sat', 1, 2, '', 'sat') RETURNING RNodeID");
  const std::string channel = exec1(
      "INSERT INTO ReplicationChannel (Name, RNode1ID, SatelliteID) VALUES ('to-sat', $1, $2) RETURNING RChannelID",
      {node, satellite});
  // Channel and node point at each other, so the node is inserted without a channel and linked
  // once the channel's id is known. Deleting the customer has to get through this circle.
  db_->exec("UPDATE ReplicationNode SET RChannelID = $1 WHERE RNodeID = $2", {channel, node});
  const std::string package = exec1(
      "INSERT INTO ReplicationPackage (RChannelID, PackageName, ActiveCount, ReplicationMode) "
      "VALUES ($1, 'sat', 0, 3) RETURNING RPackageID",
      {channel});
  // Satellite and package form another circle: the package belongs to the satellite's channel, and
  // the satellite names the package.
  db_->exec("UPDATE satellitevault SET ReplicationPackageId = $1 WHERE SatelliteID = $2", {package, satellite});
  db_->exec(
      "INSERT INTO ReplicationChannelThrottling (RChannelID, weekDay, startRestrictionTime, endRestrictionTime, "
      "maxBandwidthUsageKbps) VALUES ($1, 1, now(), now(), 100)",
      {channel});
  // ProcessedAt is put an hour ahead because the table refuses an event processed before it
  // happened, and EventTime is not given here.
  db_->exec(
      "INSERT INTO ReplicationEvent (ReplicationToken, ProcessedAt, Status, RChannelID, EventType, "
      "RecursionLevel) VALUES ('t', now() + interval '1 hour', 0, $1, 0, 0)",
      {channel});
  db_->exec("INSERT INTO SatelliteVaultReplProp (PackID, ObjectID, Replicated) VALUES ($1, $2, 1)",
            {package, satellite});
  // Property rows of the other customer's task under the same package go with the package.
  db_->exec("INSERT INTO TaskReplProp (PackID, ObjectID, OperatingMode) VALUES ($1, $2, 2)", {package, other.task});

  // A second satellite of the other customer stays.
  exec1("INSERT INTO satellitevault (CustomerID) VALUES ($1) RETURNING SatelliteID", {other.customer});

  // This single statement has to remove everything set up for acme; nothing below helps by
  // deleting children first.
  db_->exec("DELETE FROM customer WHERE CustomerID = $1", {acme.customer});

  EXPECT_EQ(count("customer"), 1);
  EXPECT_EQ(count("satellitevault"), 1);
  // These tables must end up empty because their rows all hung from acme, its satellite or that
  // satellite's channel and package.
  for (const char* table :
       {"ReplicationChannel", "ReplicationNode", "ReplicationPackage", "ReplicationChannelThrottling",
        "ReplicationEvent", "SatelliteVaultReplProp", "TaskReplProp", "taskalias"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  // The customer's own cascades: billing code, location, computer, task.
  EXPECT_EQ(exec1("SELECT count(*) FROM billingmap WHERE CustomerID = $1", {acme.customer}), "0");
  EXPECT_EQ(exec1("SELECT count(*) FROM customerlocation WHERE CustomerID = $1", {acme.customer}), "0");
  EXPECT_EQ(exec1("SELECT count(*) FROM customercomputer WHERE CustomerComputerID = $1", {acme.computer}), "0");
  EXPECT_EQ(exec1("SELECT count(*) FROM task WHERE TaskID = $1", {acme.task}), "0");
  // The other customer's task stays, although its TaskReplProp row went with acme's package.
  // Deleting a package takes the property rows under it but must not reach the objects they
  // describe.
  EXPECT_EQ(exec1("SELECT count(*) FROM task WHERE TaskID = $1", {other.task}), "1");
}

TEST_F(VaultSchema, KeysWithoutCascadeRefuseDeletingReferencedRows) {
  const Tree acme = tree("acme");
  const std::string accountId = account(acme.location, "1", std::string("acct"));
  const std::string userId = user(accountId, "bob", "pw");
  db_->exec("INSERT INTO restriction (UserID, RestrictionTypeID, RestrictionValue) VALUES ($1, 1, '10.0.0.1')",
            {userId});
  // The user now has a row in each of two dependent tables, which must both go when the user is
  // deleted below.
  db_->exec("INSERT INTO computeruser (ComputerID, UserID, Mode) VALUES ($1, $2, 1)", {acme.computer, userId});

  // A location whose account still has users cannot go: users do not cascade with their account.
  expectRefused("DELETE FROM customerlocation WHERE CustomerLocationID = $1", {acme.location},
                vault_test::kForeignKeyViolation);
  // A user takes its restrictions and computer links.
  db_->exec("DELETE FROM \"user\" WHERE UserID = $1", {userId});
  EXPECT_EQ(count("restriction"), 0);
  EXPECT_EQ(count("computeruser"), 0);

  // A task's pool shares must go before the task.
  db_->exec("INSERT INTO Pool (PoolGUID) VALUES ('{pool}')");
  // With this row both its task and its pool are referenced, and neither may be deleted until it
  // is gone.
  db_->exec("INSERT INTO TaskPool (PoolGUID, TaskID) VALUES ('{pool}', $1)", {acme.task});
  expectRefused("DELETE FROM task WHERE TaskID = $1", {acme.task}, vault_test::kForeignKeyViolation);
  // The upper-case spelling matters: if it did not match '{pool}', the DELETE would find no row
  // and succeed, and the check would report it as accepted.
  expectRefused("DELETE FROM Pool WHERE PoolGUID = '{POOL}'", {}, vault_test::kForeignKeyViolation);
  db_->exec("DELETE FROM TaskPool WHERE TaskID = $1", {acme.task});
  db_->exec("INSERT INTO activityentries (TaskId, ActivityType, EntryType) VALUES ($1, 1, 5)", {acme.task});
  // Activity type 99 is not among the lookup rows, so the entry is refused although its task
  // exists.
  expectRefused("INSERT INTO activityentries (TaskId, ActivityType) VALUES ($1, 99)", {acme.task},
                vault_test::kForeignKeyViolation);
  // With the pool share gone the same DELETE that was refused above succeeds, and it takes the
  // task's activity entry along.
  db_->exec("DELETE FROM task WHERE TaskID = $1", {acme.task});
  EXPECT_EQ(count("activityentries"), 0);
}

TEST_F(VaultSchema, BackupTypesByComputerListsComputersWithoutTypesOnce) {
  const Tree acme = tree("acme");
  const std::string second = computer(acme.location, "second");
  // The second computer gets two types with different claim counts, while the tree's own computer
  // gets none. The two queries below compare these cases.
  db_->exec("INSERT INTO computersbackuptypes (BackupTypeID, ComputerID, ClaimCount) VALUES (3, $1, 1), (103, $1, 4)",
            {second});
  const auto bare = db_->exec(
      "SELECT CustomerID, BackupTypeID, BackupType, ClaimCount FROM backuptypesbycomputer "
      "WHERE CustomerComputerID = $1",
      {acme.computer});
  // This must stop the test if the row is missing, since the lines below read row 0. One row is
  // expected even though the computer has no entry in computersbackuptypes: the view fills in type
  // 1, "Server Agent", with a claim count of 1.
  ASSERT_EQ(bare.rows(), 1);
  EXPECT_EQ(bare.value(0, 0), acme.customer);
  EXPECT_EQ(bare.value(0, 1), "1");
  EXPECT_EQ(bare.value(0, 2), "Server Agent");
  EXPECT_EQ(bare.value(0, 3), "1");
  const auto typed = db_->exec(
      "SELECT BackupType || ':' || ClaimCount FROM backuptypesbycomputer "
      "WHERE CustomerComputerID = $1 ORDER BY BackupTypeID",
      {second});
  // The order is by number, so type 3 comes before type 103; sorted as text, 103 would come first.
  // Each claim count must stay with its own type.
  EXPECT_EQ(typed.column(), (std::vector<std::string>{"Desktop Agent:1", "SQL_SERVER:4"}));
}

TEST_F(VaultSchema, RevisionMovesOnlyForwardAndParametersUpsert) {
  const std::string current = std::to_string(Corvell::VaultSchemaRevision);
  const std::string firstDate = exec1("SELECT DateModified FROM RevisionHistory");
  db_->exec("SELECT updateRevision($1)", {current});  // the same revision refreshes its date
  EXPECT_EQ(count("RevisionHistory"), 1);
  // The test asks for "not earlier" and not for "later", because PostgreSQL's now() stands still
  // within a transaction and a refreshed date may equal the old one.
  EXPECT_EQ(exec1("SELECT DateModified >= $1::timestamp FROM RevisionHistory", {firstDate}), "t");

  // The old row is moved back a minute so that the next revision is clearly the newest. Both are
  // written in one transaction and could otherwise carry the same time.
  db_->exec("UPDATE RevisionHistory SET DateModified = DateModified - interval '1 minute'");
  db_->exec("SELECT updateRevision($1)", {std::to_string(Corvell::VaultSchemaRevision + 1)});
  EXPECT_EQ(count("RevisionHistory"), 2);

  // The savepoint is handled by hand here because expectRefused compares only the SQL state, and
  // this check is about the message.
  db_->exec("SAVEPOINT lower");
  try {
    db_->exec("SELECT updateRevision($1)", {current});
    ADD_FAILURE() << "an older revision was accepted";
  } catch (const PgError& error) {
    EXPECT_NE(std::string(error.what())
                  .find("Could not set the schema revision. Check if you are upgrading with an "
                        "obsolete schema"),
              std::string::npos);
  }
  // The count that follows needs a working transaction, so the failed call must be rolled back
  // first. Two rows then show that the refused revision left nothing behind.
  db_->exec("ROLLBACK TO SAVEPOINT lower");
  EXPECT_EQ(count("RevisionHistory"), 2);

  // A newest row dated in the future stops any update.
  db_->exec("UPDATE RevisionHistory SET DateModified = DateModified + interval '1 day' WHERE Revision = $1",
            {std::to_string(Corvell::VaultSchemaRevision + 1)});
  // The number asked for is higher than any stored one, so the future date is the only ground for
  // refusal. P0001 is the state PostgreSQL gives an error that a function raises itself.
  expectRefused("SELECT updateRevision($1)", {std::to_string(Corvell::VaultSchemaRevision + 2)}, "P0001");

  // The first call changes a parameter that exists, from 96 to 7, and the second adds a new one
  // with a NULL value; both return 1. The value is then found under a lower-case name, and the
  // count goes from 12 to 13, so the first call added no row.
  EXPECT_EQ(exec1("SELECT updateGlobalParam($1, $2)", {std::string("RetryCount"), std::string("7")}), "1");
  EXPECT_EQ(exec1("SELECT updateGlobalParam($1, $2)", {std::string("NewParam"), std::nullopt}), "1");
  EXPECT_EQ(exec1("SELECT ParamValue FROM GlobalParameters WHERE ParamName = 'retrycount'"), "7");
  EXPECT_EQ(count("GlobalParameters"), 13);
}

}  // namespace
