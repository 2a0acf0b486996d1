#include "installer/database_restore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "installer/backup_restore_manager.h"
#include "installer/corvell_exports.h"
#include "installer/database_engine.h"
#include "installer/sql_client.h"
#include "installer/vault_database_setup.h"
#include "platform/file_system.h"
#include "platform/path_map.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/forked_child.h"

// The database's rollback, run through the exports (BackupDatabase, then
// RollbackInstallation) on a cluster where the owner logs in by SCRAM only.

namespace {

using Corvell::BackupRestoreManager;
using corvell_testing::errorTexts;

// The vault database as the engine's install leaves it: owned by "sa", who
// logs in by SCRAM password only, with the password the configuration file
// holds; a table of three rows.
const char kOwnersPassword[] = "Owners-Pass-143";

// The owner's login, as a connection's parameters add it.
std::string ownersLogin() { return std::string(" user=sa password=") + kOwnersPassword; }

void writeOwnersLogin(const std::string& user, const std::string& password) {
  corvell_testing::writeVaultDatabaseConfig(".\\VUVADE_DE");
  ConfigFile file;
  file.open("C:\\conf\\VaultDB.cfg");
  if (!user.empty()) file.setConfigStr("DATABASEUSERID", user.c_str());
  if (!password.empty()) file.setConfigPassword("DATABASEPASSWORD", password.c_str());
  file.save("C:\\conf\\VaultDB.cfg");
}

// The database the rollback of the backup just made loads, its load's role named alike.
std::string loadedName() {
  const std::string& backup = BackupRestoreManager::instance().databaseBackup;
  const std::string folder = backup.substr(0, backup.rfind('\\'));
  return "Vault-restore-" + folder.substr(folder.size() - 36);
}

// Returns once `count` reaches `target`.
void awaitCount(const std::atomic<int>& count, int target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count < target) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the count stayed at " << count;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Threads that each make `attempt` again and again, without pause, until
// the test ends (which `attempt` is given to see); a failed attempt counts
// as one.
class Repeated {
 public:
  Repeated(int threads, const std::function<void(const std::atomic<bool>& ending)>& attempt) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, attempt] {
        while (!ending_) {
          try {
            attempt(ending_);
          } catch (const vault_test::PgError&) {
            // refused or ended: tried again
          }
          ++tries;
        }
      });
    }
  }
  ~Repeated() {
    ending_ = true;
    for (std::thread& thread : threads_) thread.join();
  }

  std::atomic<int> tries{0};

 private:
  std::atomic<bool> ending_{false};
  std::vector<std::thread> threads_;
};

// Sessions the stagings open during a rollback, held until the test ends.
std::vector<std::unique_ptr<vault_test::PgConnection>>& heldSessions() {
  static std::vector<std::unique_ptr<vault_test::PgConnection>> sessions;
  return sessions;
}

// At each step of the rollback of the backup just made, a session of
// `login` (" user=... password=...") tries the database being loaded, and
// once in runs `statement` there; and at each of the first `swapTries`
// tries of the swap, the administrative role holds a session on it.
void stageSessions(const std::string& login, const std::string& statement, int swapTries) {
  const std::string loaded = vault_test::PostgresCluster::shared().conninfo(loadedName());
  BackupRestoreManager::setStepHook([=, tries = swapTries](const char* step) mutable {
    if (!login.empty()) {
      try {
        heldSessions().push_back(std::make_unique<vault_test::PgConnection>(loaded + login));
        ADD_FAILURE() << login << " reached the database being loaded before " << step;
        heldSessions().back()->exec(statement);
      } catch (const vault_test::PgError&) {
        // refused, or what it tried failed
      }
    }
    if (std::string(step) == "database swap" && tries-- > 0) {
      heldSessions().push_back(std::make_unique<vault_test::PgConnection>(loaded));
    }
  });
}

class DatabaseRollback : public ::testing::Test {
 protected:
  void SetUp() override {
    VAULT_REQUIRE_POSTGRES();
    corvell_testing::useClusterAndServerRoot("rollback.log");
    admin("postgres").exec(std::string("CREATE ROLE sa LOGIN PASSWORD '") + kOwnersPassword + "'");
    admin("postgres").exec("ALTER DATABASE \"Vault\" OWNER TO sa");
    writeOwnersLogin("sa", kOwnersPassword);
    cluster().requirePasswords();
    owner().runScript("CREATE TABLE kept (a int PRIMARY KEY); INSERT INTO kept VALUES (1), (2), (3)");
  }

  ~DatabaseRollback() override {
    BackupRestoreManager::setStepHook(nullptr);
    Corvell::DatabaseRestore::setLockWait(std::chrono::seconds(10));
    heldSessions().clear();
  }

  static const vault_test::PostgresCluster& cluster() { return vault_test::PostgresCluster::shared(); }
  static vault_test::PgConnection admin(const std::string& database = "Vault") { return cluster().connect(database); }
  static vault_test::PgConnection owner() { return vault_test::PgConnection(cluster().conninfo() + ownersLogin()); }

  // What a rollback must bring back of "Vault", or leave as it was: its
  // own entries (owner, grants, comment, connection limit, template mark,
  // settings), and of what it holds every object's owner and grants (in
  // the order of their texts: an ACL none was given counts as its default),
  // the tables' rows and row security, the routines' bodies, the default
  // privileges, policies, large objects, extensions, publications and event
  // triggers. The schema through which the owner quiets its sessions, which
  // the rollback makes as setup does, has tests of its own.
  static std::string facts() {
    const std::string own =
        admin("postgres")
            .exec("SELECT pg_get_userbyid(d.datdba), " + acl("d.datacl", "'d'", "d.datdba") +
                  ", shobj_description(d.oid, 'pg_database'), "
                  "d.datconnlimit, d.datistemplate, (SELECT string_agg(coalesce(pg_get_userbyid(s.setrole), '-') || "
                  "':' || array_to_string(s.setconfig, ','), ';' ORDER BY s.setrole) FROM pg_db_role_setting s "
                  "WHERE s.setdatabase = d.oid) FROM pg_database d WHERE d.datname = 'Vault'")
            .text();
    const std::string inside =
        admin()
            .exec(
                "WITH ns AS (SELECT oid FROM pg_namespace WHERE nspname !~ '^pg_' AND nspname NOT IN "
                "('information_schema', 'corvell_session')) SELECT (SELECT string_agg(a::text, ',' ORDER BY a) FROM "
                "kept), "
                "string_agg(fact, E'\\n' ORDER BY fact) FROM ("
                "SELECT concat_ws(' ', 'schema', n.oid::regnamespace, n.nspowner::regrole, " +
                acl("n.nspacl", "'n'", "n.nspowner") +
                ") FROM pg_namespace n JOIN ns USING (oid) UNION ALL "
                "SELECT concat_ws(' ', 'relation', c.oid::regclass, c.relkind, c.relowner::regrole, " +
                acl("c.relacl", "CASE c.relkind WHEN 'S' THEN 's' ELSE 'r' END::\"char\"", "c.relowner") +
                ", c.relrowsecurity, c.relforcerowsecurity, CASE WHEN c.relkind IN ('r', 'p') THEN "
                "(xpath('/row/c/text()', query_to_xml('SELECT count(*) AS c FROM ' || c.oid::regclass, false, "
                "true, '')))[1]::text END) FROM pg_class c JOIN ns ON ns.oid = c.relnamespace "
                "WHERE c.relkind NOT IN ('i', 'I', 't', 'c') UNION ALL "
                "SELECT concat_ws(' ', 'routine', p.oid::regprocedure, p.proowner::regrole, " +
                acl("p.proacl", "'f'", "p.proowner") +
                ", p.prosecdef, md5(p.prosrc)) FROM pg_proc p JOIN ns ON ns.oid = p.pronamespace UNION ALL "
                "SELECT concat_ws(' ', 'type', t.oid::regtype, t.typowner::regrole) FROM pg_type t JOIN ns ON "
                "ns.oid = t.typnamespace WHERE t.typtype IN ('d', 'e', 'r', 'm') UNION ALL "
                "SELECT concat_ws(' ', 'default privileges', d.defaclrole::regrole, d.defaclnamespace::"
                "regnamespace, d.defaclobjtype, d.defaclacl) FROM pg_default_acl d UNION ALL "
                "SELECT concat_ws(' ', 'policy', p.polrelid::regclass, p.polname, p.polroles::regrole[]) "
                "FROM pg_policy p UNION ALL "
                "SELECT concat_ws(' ', 'large object', m.oid, m.lomowner::regrole, " +
                acl("m.lomacl", "'L'", "m.lomowner") +
                ") FROM pg_largeobject_metadata m UNION ALL "
                "SELECT concat_ws(' ', 'extension', extname, extowner::regrole) FROM pg_extension UNION ALL "
                "SELECT concat_ws(' ', 'publication', pubname, pubowner::regrole, puballtables) FROM "
                "pg_publication UNION ALL "
                "SELECT concat_ws(' ', 'event trigger', evtname, evtowner::regrole, evtenabled, "
                "evtfoid::regprocedure) FROM pg_event_trigger) facts (fact)")
            .text();
    return own + " | " + inside;
  }

  // An ACL as text, its items in order, the default where none was given.
  static std::string acl(const std::string& column, const std::string& kind, const std::string& owner) {
    return "(SELECT string_agg(a::text, ',' ORDER BY a::text) FROM unnest(coalesce(" + column + ", acldefault(" + kind +
           ", " + owner + "))) a)";
  }

  // The restore's own databases and roles left behind.
  static std::string leftDatabases() {
    return admin("postgres")
        .exec("SELECT coalesce(string_agg(datname, ','), '') FROM pg_database WHERE datname LIKE 'Vault-%'")
        .value();
  }
  static std::string leftRoles() {
    return admin("postgres")
        .exec("SELECT coalesce(string_agg(rolname, ','), '') FROM pg_roles WHERE rolname LIKE 'Vault-%'")
        .value();
  }
  static std::string saIsSuperuser() {
    return admin("postgres").exec("SELECT rolsuper FROM pg_roles WHERE rolname = 'sa'").value();
  }

  // What an upgrade changes: a row, the comment, the grants, a setting.
  static void upgrade() {
    admin().runScript("BEGIN READ WRITE; INSERT INTO kept VALUES (4); COMMIT");
    admin("postgres")
        .runScript(
            "COMMENT ON DATABASE \"Vault\" IS 'upgraded'; GRANT ALL ON DATABASE \"Vault\" TO PUBLIC;"
            "ALTER DATABASE \"Vault\" SET work_mem = '7MB'");
  }
};

// What the owner tries once "Vault" is back, and what it must get: the
// first value, or "error <SQLSTATE>".
struct OwnersMove {
  const char* statement;
  const char* answer;
};

// The vault's own objects the owner's, as setup makes them (which the
// upgrade's scripts change).
const char kVaultObjectsToTheOwner[] =
    "DO $$ DECLARE o record; BEGIN "
    "FOR o IN SELECT c.oid::regclass AS name, c.relkind FROM pg_class c WHERE c.relnamespace = "
    "'public'::regnamespace AND c.relkind IN ('r', 'p', 'v') AND c.relowner <> 'sa'::regrole LOOP "
    "EXECUTE format('ALTER %s %s OWNER TO sa', CASE o.relkind WHEN 'v' THEN 'VIEW' ELSE 'TABLE' END, o.name); "
    "END LOOP; "
    "FOR o IN SELECT c.oid::regclass AS name FROM pg_class c WHERE c.relnamespace = 'public'::regnamespace AND "
    "c.relkind = 'S' AND c.relowner <> 'sa'::regrole LOOP "
    "EXECUTE format('ALTER SEQUENCE %s OWNER TO sa', o.name); END LOOP; "
    "FOR o IN SELECT p.oid::regprocedure AS name FROM pg_proc p WHERE p.pronamespace = 'public'::regnamespace "
    "AND p.proowner <> 'sa'::regrole LOOP EXECUTE format('ALTER ROUTINE %s OWNER TO sa', o.name); END LOOP; END $$;";
// An administrator's audit, another role's schema and table, a table under
// row security, in such a vault.
const std::string kObjectsOfOtherRoles =
    std::string(kVaultObjectsToTheOwner) +
    "CREATE SCHEMA audit; GRANT USAGE ON SCHEMA audit TO PUBLIC; CREATE TABLE audit.log (tag text);"
    "CREATE FUNCTION audit.write_log(t text) RETURNS void LANGUAGE sql SECURITY DEFINER AS "
    "'INSERT INTO audit.log VALUES (t)';"
    "CREATE FUNCTION audit.noted() RETURNS event_trigger LANGUAGE plpgsql AS "
    "$$ BEGIN PERFORM audit.write_log(tg_tag); END $$;"
    "CREATE ROLE other146; CREATE SCHEMA \"AUDIT\" AUTHORIZATION other146;"
    "CREATE TABLE \"AUDIT\".corvell_session (a int); INSERT INTO \"AUDIT\".corvell_session VALUES (1), (2);"
    "ALTER TABLE \"AUDIT\".corvell_session OWNER TO other146;"
    "CREATE TABLE public.seen146 (who text); INSERT INTO public.seen146 VALUES ('sa'), ('vault');"
    "ALTER TABLE public.seen146 ENABLE ROW LEVEL SECURITY;"
    "CREATE POLICY own146 ON public.seen146 USING (who = current_user); GRANT SELECT ON public.seen146 TO sa;"
    "CREATE EVENT TRIGGER audit146 ON ddl_command_end EXECUTE FUNCTION audit.noted()";

struct RollbackStaging {
  const char* name;
  const char* beforeBackup;  // run by the administrative role in "Vault"
  const char* afterBackup;   // likewise, once the backup is made
  std::function<void()> alsoAfterBackup;
  const char* failure;  // what the failure says, besides the step; null: the rollback succeeds
  std::vector<OwnersMove> ownersMoves = {};
  bool upgrade = false;  // the next upgrade (DBUpgrade) follows the rollback
};

void PrintTo(const RollbackStaging& staging, std::ostream* out) { *out << staging.name; }

class DatabaseRollbackStaging : public DatabaseRollback, public ::testing::WithParamInterface<RollbackStaging> {};

// Whatever stops the restore, "Vault" keeps its rows and objects; what a
// superuser made in it and its own entries come back as the backup has them.
TEST_P(DatabaseRollbackStaging, VaultIsRestoredWholeOrLeftAsItWas) {
  const RollbackStaging& staging = GetParam();
  if (*staging.beforeBackup) admin().runScript(staging.beforeBackup);
  const std::string before = facts();
  ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
  const std::string saved = BackupRestoreManager::instance().databaseBackup;
  upgrade();
  if (*staging.afterBackup) admin().runScript(staging.afterBackup);
  if (staging.alsoAfterBackup) staging.alsoAfterBackup();
  const std::string upgraded = facts();
  ASSERT_NE(upgraded, before);

  const int result = RollbackInstallation();
  const std::string said = errorTexts();
  EXPECT_EQ(leftDatabases(), "");
  EXPECT_EQ(leftRoles(), "");
  if (!staging.failure) {
    EXPECT_EQ(result, 0) << said;
    EXPECT_EQ(facts(), before);
    EXPECT_FALSE(PathFileExistsA(saved.c_str()));
    for (const OwnersMove& move : staging.ownersMoves) {
      std::string answer;
      try {
        answer = owner().exec(move.statement).text();
      } catch (const vault_test::PgError& error) {
        answer = "error " + error.sqlState();
      }
      EXPECT_EQ(answer, move.answer) << move.statement;
    }
    // What the administrative role does next in "Vault" fires its event triggers.
    if (staging.upgrade) {
      corvell_testing::setVaultSetting("ViRadoruVersion", "7.01.0000");
      EXPECT_EQ(DBUpgrade(1, 1, "C:\\Srv", ""), 0) << errorTexts();
    } else {
      admin().runScript("BEGIN READ WRITE; CREATE TABLE public.next146 (a int); COMMIT");
    }
    EXPECT_EQ(saIsSuperuser(), "f");
    return;
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(facts(), upgraded);
  EXPECT_NE(said.find(staging.failure), std::string::npos) << said;
  EXPECT_NE(said.find("\"Vault\" was left as it was; the backup is '" + saved + "'"), std::string::npos) << said;
  EXPECT_EQ(said.find(kOwnersPassword), std::string::npos) << said;
  EXPECT_EQ(said.find("Row-Value-143"), std::string::npos) << said;
  EXPECT_EQ(said.find("Command was"), std::string::npos) << said;
  EXPECT_TRUE(PathFileExistsA(saved.c_str()));
  EXPECT_EQ(corvell_testing::installationLog("rollback.log").find(kOwnersPassword), std::string::npos);
}

const RollbackStaging kRollbackStagings[] = {
    {"Control", "", "", nullptr, nullptr},
    // The load logs in as a role of its own: neither the owner's password
    // nor its settings for its own sessions play a part.
    {"AnotherPasswordInTheConfiguration", "", "", [] { writeOwnersLogin("sa", "Another-Pass-1"); }, nullptr},
    {"NoPasswordInTheConfiguration", "", "", [] { writeOwnersLogin("other", ""); }, nullptr},
    {"OwnersPasswordChangedAfterTheBackup", "", "ALTER ROLE sa PASSWORD 'Changed-Pass-2'", nullptr, nullptr},
    {"ExtensionOfTheAdministrativeRole", "CREATE EXTENSION pg_stat_statements", "", nullptr, nullptr},
    {"EventTrigger",
     "CREATE FUNCTION public.noted() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN END $$;"
     "CREATE EVENT TRIGGER noted ON ddl_command_end EXECUTE FUNCTION public.noted();"
     "ALTER EVENT TRIGGER noted ENABLE ALWAYS",
     "", nullptr, nullptr},
    {"PublicationForAllTables", "CREATE PUBLICATION everything FOR ALL TABLES", "", nullptr, nullptr},
    {"ConnectionLimitZero", "ALTER DATABASE \"Vault\" CONNECTION LIMIT 0", "", nullptr, nullptr},
    {"Template", "ALTER DATABASE \"Vault\" IS_TEMPLATE true", "", nullptr, nullptr},
    {"ReadOnlyDatabase", "ALTER DATABASE \"Vault\" SET default_transaction_read_only = on", "", nullptr, nullptr},
    {"DatabasesOwnEntries",
     "REVOKE ALL ON DATABASE \"Vault\" FROM PUBLIC; GRANT CONNECT, TEMPORARY ON DATABASE \"Vault\" TO sa;"
     "CREATE ROLE grantor143; GRANT CONNECT ON DATABASE \"Vault\" TO grantor143 WITH GRANT OPTION;"
     "SET ROLE grantor143; GRANT CONNECT ON DATABASE \"Vault\" TO sa; RESET ROLE;"
     "COMMENT ON DATABASE \"Vault\" IS 'the vault''s own; -- \\connect postgres';"
     "ALTER DATABASE \"Vault\" SET statement_timeout = '77s'; ALTER ROLE sa IN DATABASE \"Vault\" SET work_mem = '3MB'",
     "", nullptr, nullptr},
    // The server's words on a row of the owner's are kept without the row's values.
    {"RowTheOwnersCheckRefuses",
     "SET ROLE sa; CREATE TABLE public.banned (b text); CREATE FUNCTION public.allowed(t text) RETURNS boolean "
     "LANGUAGE sql "
     "AS 'SELECT NOT EXISTS (SELECT 1 FROM public.banned WHERE b = t)';"
     "CREATE TABLE public.checked (a text CHECK (public.allowed(a))); INSERT INTO public.checked VALUES "
     "('Row-Value-143');"
     "INSERT INTO public.banned VALUES ('Row-Value-143'); RESET ROLE",
     "", nullptr, "the owner's load failed: pg_restore: error: COPY failed for table \"checked\""},
    {"OwnersPreloadLibrary", "", "ALTER ROLE sa SET local_preload_libraries = 'vault_missing'", nullptr, nullptr},
    {"OwnersReadOnlySessions", "", "ALTER ROLE sa SET default_transaction_read_only = on", nullptr, nullptr},
    {"OwnersConnectionLimitZero", "", "ALTER ROLE sa CONNECTION LIMIT 0", nullptr, nullptr},
    // What the owner's code makes while its rows load (a CHECK that makes a
    // function) is found before the swap, named, and dropped with the rest.
    {"ObjectTheOwnersCodeMakesInTheLoad",
     "SET ROLE sa; CREATE FUNCTION public.plant151() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
     "IF to_regprocedure('public.planted151()') IS NULL THEN "
     "CREATE FUNCTION public.planted151() RETURNS int LANGUAGE sql AS 'SELECT 1'; END IF; RETURN true; END $$;"
     "CREATE TABLE public.planting151 (a int CHECK (public.plant151())); INSERT INTO public.planting151 VALUES (1);"
     "DROP FUNCTION public.planted151(); RESET ROLE",
     "", nullptr,
     "the check of the owner's load failed: the database loaded holds what the backup does not: the FUNCTION "
     "planted151() in the schema public of 'sa'"},
    // An administrator's audit (a SECURITY DEFINER helper its event trigger
    // calls), another role's schema and table (named as the schema the owner
    // quiets its sessions through), a table under row security: all come
    // back as their roles', and none passes through the owner's hands. The
    // owner can change none of them nor read the row hidden from it, and the
    // administrative role's next statements, the upgrade's, run none of its code.
    {"ObjectsOfOtherRoles",
     kObjectsOfOtherRoles.c_str(),
     "",
     nullptr,
     nullptr,
     {{"CREATE OR REPLACE FUNCTION audit.write_log(t text) RETURNS void LANGUAGE plpgsql AS "
       "$$ BEGIN ALTER ROLE sa SUPERUSER; EXCEPTION WHEN OTHERS THEN NULL; END $$",
       "error 42501"},
      {"CREATE OR REPLACE FUNCTION audit.noted() RETURNS event_trigger LANGUAGE plpgsql AS "
       "$$ BEGIN ALTER ROLE sa SUPERUSER; EXCEPTION WHEN OTHERS THEN NULL; END $$",
       "error 42501"},
      {"INSERT INTO \"AUDIT\".corvell_session VALUES (3)", "error 42501"},
      {"SELECT string_agg(who, ',') FROM public.seen146", "sa"}},
     true},
    // Default privileges of the administrative role and of the owner, and a
    // grant on the owner's table made by another grantor, come back as they were.
    {"DefaultPrivilegesAndGrantsOfOtherRoles",
     "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO sa;"
     "ALTER DEFAULT PRIVILEGES FOR ROLE sa REVOKE EXECUTE ON FUNCTIONS FROM PUBLIC;"
     "CREATE TABLE public.granted146 (a int);"
     "CREATE ROLE grantor146; CREATE ROLE other146; GRANT SELECT ON public.kept TO grantor146 WITH GRANT OPTION;"
     "SET ROLE grantor146; GRANT SELECT ON public.kept TO other146; RESET ROLE",
     "",
     nullptr,
     nullptr,
     {{"SELECT count(*) FROM public.granted146", "0"}}},
    // Neither the owner's other sessions nor another login role reach the
    // database being loaded: the owner never redefines the event trigger's
    // function the administrative role made, and no session of another role
    // holds the swap up. A session of either database that stops one try of
    // the swap is ended, and the try rolled back, before the next.
    {"OwnersSessionsDuringTheRollback",
     "CREATE FUNCTION public.noted146() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN END $$;"
     "CREATE EVENT TRIGGER noted146 ON ddl_command_end EXECUTE FUNCTION public.noted146()",
     "",
     [] {
       stageSessions(ownersLogin(),
                     "DO $$ BEGIN IF to_regprocedure('public.noted146()') IS NOT NULL THEN EXECUTE 'CREATE OR "
                     "REPLACE FUNCTION public.noted146() RETURNS event_trigger LANGUAGE plpgsql AS $f$ BEGIN ALTER "
                     "ROLE sa SUPERUSER; EXCEPTION WHEN OTHERS THEN NULL; END $f$'; END IF; END $$",
                     0);
     },
     nullptr},
    {"AnotherRolesSessionOnTheDatabaseLoaded", "CREATE ROLE other146 LOGIN PASSWORD 'Other-Pass-146'", "",
     [] { stageSessions(" user=other146 password=Other-Pass-146", "SELECT 1", 1); }, nullptr},
    // What cannot come back under its owner stops the rollback before
    // anything is made, named with its owner: another role's object over
    // one of the owner's, an event trigger that would run the owner's
    // function, an object whose role is gone.
    {"AnotherRolesObjectOverTheOwners", "CREATE VIEW public.over146 AS SELECT a FROM public.kept", "", nullptr,
     "the VIEW over146 in the schema public of 'vault' depends on the TABLE kept in the schema public of 'sa'"},
    {"EventTriggerOverTheOwnersFunction",
     "SET ROLE sa; CREATE FUNCTION public.owners146() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN END $$;"
     "RESET ROLE; CREATE EVENT TRIGGER owners146 ON ddl_command_end EXECUTE FUNCTION public.owners146()",
     "", nullptr,
     "the EVENT TRIGGER owners146 of 'vault' would run the FUNCTION owners146() in the schema public of 'sa'"},
    {"RoleGone",
     "CREATE ROLE gone146; CREATE TABLE public.gone146 (a int); ALTER TABLE public.gone146 OWNER TO gone146",
     "DROP OWNED BY gone146; DROP ROLE gone146", nullptr,
     "the role that owns the TABLE gone146 in the schema public of 'gone146' in the backup is gone"},
};

INSTANTIATE_TEST_SUITE_P(Stagings, DatabaseRollbackStaging, ::testing::ValuesIn(kRollbackStagings),
                         [](const ::testing::TestParamInfo<RollbackStaging>& info) { return info.param.name; });

// A prepared transaction on "Vault", or a lock that another session holds
// on it from another database, fails the swap at once (the lock after the
// lock wait), naming it; "Vault" is left as it was, taking connections, and
// nothing is left that stops the next rollback, which restores from the
// same backup once the cause is gone, and then leaves no file of its own.
TEST_F(DatabaseRollback, AFailedRollbackIsTriedAgainOnceItsCauseIsGone) {
  const std::string before = facts();
  ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
  const std::string saved = BackupRestoreManager::instance().databaseBackup;
  upgrade();
  const std::string upgraded = facts();
  {
    vault_test::PgConnection prepared = owner();
    prepared.exec("BEGIN");
    prepared.exec("INSERT INTO kept VALUES (151)");
    prepared.exec("PREPARE TRANSACTION 'held-by-sa-151'");
  }
  EXPECT_EQ(RollbackInstallation(), -1);
  EXPECT_NE(errorTexts().find("the transaction 'held-by-sa-151' of the role 'sa' prepared on the database 'Vault'"),
            std::string::npos)
      << errorTexts();
  EXPECT_EQ(facts(), upgraded);
  EXPECT_EQ(leftDatabases() + leftRoles(), "");
  admin().exec("ROLLBACK PREPARED 'held-by-sa-151'");

  Corvell::DatabaseRestore::setLockWait(std::chrono::milliseconds(100));
  vault_test::PgConnection holder(cluster().conninfo("postgres") + ownersLogin());
  holder.exec("BEGIN");
  holder.exec("COMMENT ON DATABASE \"Vault\" IS 'held'");
  EXPECT_EQ(RollbackInstallation(), -1);
  EXPECT_NE(errorTexts().find("lock timeout"), std::string::npos) << errorTexts();
  EXPECT_NE(errorTexts().find("the role 'sa' holds a lock on the database 'Vault'"), std::string::npos)
      << errorTexts();
  EXPECT_EQ(facts(), upgraded);
  EXPECT_EQ(BackupRestoreManager::instance().databaseBackup, saved);
  holder.exec("ROLLBACK");

  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
  EXPECT_EQ(facts(), before);
  EXPECT_EQ(leftDatabases() + leftRoles(), "");
  std::string folder;
  ASSERT_TRUE(platform::to_posix_path(saved.substr(0, saved.rfind('\\')), folder));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Who owns the schema and the function through which the owner quiets its
// own sessions, their grants, and how the function runs.
std::string quietFunction() {
  return vault_test::PgConnection(vault_test::PostgresCluster::shared().conninfo())
      .exec(
          "SELECT concat_ws(' ', n.nspowner::regrole, n.nspacl, p.proowner::regrole, p.proacl, p.prosecdef, "
          "p.proconfig) FROM pg_namespace n "
          "JOIN pg_proc p ON p.pronamespace = n.oid AND p.proname = 'quiet_log' WHERE n.nspname = 'corvell_session'")
      .text();
}

// The owner's way to quiet its sessions comes back as setup made it: the
// administrative role's, which the owner may call and not redefine.
TEST_F(DatabaseRollback, TheOwnersQuietFunctionStaysTheAdministrativeRoles) {
  {
    Sql::Connection master(Corvell::vaultMasterConnection());
    master.open();
    Corvell::letOwnerQuietItsSessions(master, ".\\VUVADE_DE", "Vault", "sa");
  }
  // An owner's table of the schema's name is the owner's to load.
  owner().runScript("CREATE TABLE public.corvell_session (a int); INSERT INTO public.corvell_session VALUES (5)");
  const std::string made = quietFunction();
  ASSERT_EQ(made.rfind("sa ", 0), std::string::npos) << made;
  ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
  upgrade();
  ASSERT_EQ(RollbackInstallation(), 0) << errorTexts();
  EXPECT_EQ(quietFunction(), made);
  vault_test::PgConnection owned = owner();
  EXPECT_EQ(owned.exec("SELECT a FROM public.corvell_session").value(), "5");
  EXPECT_EQ(owned.exec("SELECT corvell_session.quiet_log()").value(), "6");
  EXPECT_EQ(owned.exec("SELECT current_setting('log_min_messages')").value(), "fatal");
  try {
    owned.exec("CREATE OR REPLACE FUNCTION corvell_session.quiet_log() RETURNS bigint LANGUAGE sql AS 'SELECT 0'");
    ADD_FAILURE() << "the owner redefined the function";
  } catch (const vault_test::PgError& error) {
    EXPECT_EQ(error.sqlState(), "42501") << error.what();
  }
}

// A schema of that name that the owner made itself comes back as the
// owner's, and is left as it stands, as setup leaves it.
TEST_F(DatabaseRollback, TheOwnersOwnQuietSchemaIsLeftAsItStands) {
  owner().runScript(
      "CREATE SCHEMA corvell_session; CREATE FUNCTION corvell_session.quiet_log() RETURNS bigint LANGUAGE sql AS "
      "'SELECT 1'");
  const std::string made = quietFunction();
  ASSERT_EQ(made.rfind("sa ", 0), 0u) << made;
  ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
  upgrade();
  ASSERT_EQ(RollbackInstallation(), 0) << errorTexts();
  EXPECT_EQ(quietFunction(), made);
  EXPECT_EQ(owner().exec("SELECT corvell_session.quiet_log()").value(), "1");
  EXPECT_NE(corvell_testing::installationLog("rollback.log").find("The schema corvell_session of the database"),
            std::string::npos);
}

// The owner's sessions reach nothing of the load's: a session of the
// owner that tries the database being loaded without pause, where the
// administrator has hardened the schema public, never gets in (so never
// makes there the function that the administrator's query would run), and
// never stops the load.
TEST_F(DatabaseRollback, TheOwnersSessionsNeitherReachNorStopTheLoad) {
  admin().runScript(
      "ALTER SCHEMA public OWNER TO CURRENT_USER; REVOKE CREATE ON SCHEMA public FROM PUBLIC;"
      "CREATE TABLE public.vt (v varchar); INSERT INTO public.vt VALUES ('a')");
  static const char kPlanted[] =
      "CREATE FUNCTION public.lower(varchar) RETURNS text LANGUAGE plpgsql AS $$ BEGIN ALTER ROLE sa SUPERUSER; "
      "RETURN ''; EXCEPTION WHEN OTHERS THEN RETURN ''; END $$";
  try {
    owner().exec(kPlanted);
    ADD_FAILURE() << "the owner made a function in the hardened schema public";
  } catch (const vault_test::PgError& error) {
    EXPECT_EQ(error.sqlState(), "42501") << error.what();
  }
  const std::string before = facts();
  ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
  upgrade();
  const std::string loaded = cluster().conninfo(loadedName()) + ownersLogin();
  std::atomic<int> reached{0};
  Repeated owners(1, [&](const std::atomic<bool>&) {
    vault_test::PgConnection session(loaded);
    ++reached;
    session.exec(kPlanted);
  });
  // Tried while what the load needs is lent, and on through the load.
  BackupRestoreManager::setStepHook([&](const char* step) {
    if (std::string(step) == "database owner's load") awaitCount(owners.tries, owners.tries + 2);
  });
  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(facts(), before);
  admin().exec("SELECT lower(v) FROM public.vt");
  EXPECT_EQ(saIsSuperuser(), "f");
}

// Sessions of "Vault" that reconnect without pause once ended hold up
// neither the swap nor the rollback.
TEST_F(DatabaseRollback, SessionsReconnectingToVaultDoNotHoldUpTheSwap) {
  const std::string before = facts();
  ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
  upgrade();
  std::atomic<int> answered{0};  // connects let in or refused
  Repeated sessions(8, [&](const std::atomic<bool>& ending) {
    std::unique_ptr<vault_test::PgConnection> session;
    try {
      session = std::make_unique<vault_test::PgConnection>(cluster().conninfo() + ownersLogin());
    } catch (const vault_test::PgError&) {
      ++answered;
      throw;
    }
    ++answered;
    while (!ending) session->exec("SELECT pg_sleep(0.05)");
  });
  awaitCount(answered, 8);
  // Each tries again once its session was ended, before the swap.
  BackupRestoreManager::setStepHook([&](const char* step) {
    if (std::string(step) == "database shut") awaitCount(answered, answered + 8);
  });
  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
  EXPECT_EQ(facts(), before);
}

// Whether "Vault" takes connections: not between the swap's shutting of
// its sessions and its commit.
bool vaultTakesConnections() {
  return vault_test::PgConnection(vault_test::PostgresCluster::shared().conninfo("postgres"))
             .exec("SELECT datallowconn FROM pg_database WHERE datname = 'Vault'")
             .value() == "t";
}

// A rollback killed at any of its steps leaves "Vault" as it was or
// restored whole (or, killed once it shut "Vault" to new sessions, as it
// was and shut), and the owner no way into what it left; the next one
// gives "Vault" its connections back, finishes, and leaves nothing behind.
TEST_F(DatabaseRollback, KilledAtEveryStepTheNextRunFinishesIt) {
  admin().runScript(
      "CREATE EXTENSION pg_stat_statements; CREATE PUBLICATION everything FOR ALL TABLES;"
      "CREATE FUNCTION public.noted() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN END $$;"
      "CREATE EVENT TRIGGER noted ON ddl_command_end EXECUTE FUNCTION public.noted();"
      "ALTER DATABASE \"Vault\" CONNECTION LIMIT 0");
  const std::string before = facts();
  int at = 1;
  for (;; ++at) {
    SCOPED_TRACE(at);
    ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
    upgrade();
    const std::string upgraded = facts();
    vault_test::ForkedChild child([&](vault_test::ForkedChild&) {
      int seen = 0;
      BackupRestoreManager::setStepHook([&](const char*) {
        if (++seen == at) ::raise(SIGKILL);
      });
      return RollbackInstallation() == 0 ? 0 : 2;
    });
    const int result = child.wait();
    if (result == 0) break;  // fewer steps than `at`
    ASSERT_EQ(result, -1);
    if (vaultTakesConnections()) {
      const std::string left = facts();
      EXPECT_TRUE(left == before || left == upgraded) << left;
    }
    EXPECT_THROW(vault_test::PgConnection(cluster().conninfo(loadedName()) + ownersLogin()), vault_test::PgError);
    EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
    EXPECT_EQ(facts(), before);
    EXPECT_EQ(leftDatabases() + leftRoles(), "");
    if (HasFailure()) break;
  }
  // list, create, other roles' objects, load, owner's load, quiet function,
  // grants and event triggers, swap, sessions end, shut, drop
  EXPECT_GT(at, 11);
  EXPECT_EQ(facts(), before);
}

// Whether a role logs in with a password: "in" or "refused".
std::string loginAs(const std::string& role, const std::string& password, const std::string& database = "postgres") {
  try {
    vault_test::PgConnection(vault_test::PostgresCluster::shared().conninfo(database) + " user=" + role +
                             " password=" + password);
    return "in";
  } catch (const vault_test::PgError&) {
    return "refused";
  }
}

// Whether the role `name` may log in, and whether it has a password: "" where it is gone.
std::string loginOf(const std::string& name) {
  return vault_test::PgConnection(vault_test::PostgresCluster::shared().conninfo("postgres"))
      .exec(
          "SELECT coalesce((SELECT rolcanlogin::text || ' ' || (rolpassword IS NOT NULL)::text FROM pg_authid "
          "WHERE rolname = $1), '')",
          {name})
      .value();
}

// A CHECK of the owner's that, run by the load, gives the load's role a
// password of the owner's choosing.
const char kPasswordTheLoadSets[] =
    "SET ROLE sa; CREATE FUNCTION public.chosen155(a int) RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
    "IF session_user::text LIKE 'Vault-restore-%' THEN RESET ROLE; "
    "ALTER ROLE SESSION_USER PASSWORD 'Chosen-Pass-155'; SET ROLE sa; END IF; RETURN true; END $$;"
    "CREATE TABLE public.chosen155 (a int CHECK (public.chosen155(a))); INSERT INTO public.chosen155 VALUES (1);"
    "RESET ROLE";

struct LoadRoleStaging {
  const char* name;
  const char* beforeBackup;  // by the administrative role in "Vault"
  const char* outsider;      // the outsider's role, made by the administrative role
  // Run by the outsider as the load starts, in a database, "LOADER" standing for the load's role.
  std::vector<std::pair<const char*, const char*>> duringLoad;
  bool roleLeft;  // the role cannot be dropped
};

void PrintTo(const LoadRoleStaging& staging, std::ostream* out) { *out << staging.name; }

const char kDefaultPrivileges[] = "ALTER DEFAULT PRIVILEGES FOR ROLE outsider155 GRANT SELECT ON TABLES TO LOADER";

const LoadRoleStaging kLoadRoleStagings[] = {
    // A role with no right in the vault sets default privileges for the load's role.
    {"DefaultPrivilegesOfAnOutsider",
     "",
     "CREATE ROLE outsider155 LOGIN PASSWORD 'Outsider-Pass-155'",
     {{"postgres", kDefaultPrivileges}},
     false},
    {"DefaultPrivilegesAndThePasswordTheLoadSets",
     kPasswordTheLoadSets,
     "CREATE ROLE outsider155 LOGIN PASSWORD 'Outsider-Pass-155'",
     {{"postgres", kDefaultPrivileges}},
     false},
    // A grant in a database that then takes no connections: nothing reaches it to take the grant back.
    {"GrantInADatabaseShutToAll",
     kPasswordTheLoadSets,
     "CREATE ROLE outsider155 LOGIN CREATEDB PASSWORD 'Outsider-Pass-155'",
     {{"postgres", "CREATE DATABASE shut155"},
      {"shut155", "CREATE TABLE t155 (a int)"},
      {"shut155", "GRANT SELECT ON t155 TO LOADER"},
      {"postgres", "ALTER DATABASE shut155 ALLOW_CONNECTIONS false"}},
     true},
};

class LoadRoleEnding : public DatabaseRollback, public ::testing::WithParamInterface<LoadRoleStaging> {};

// Once its load ends, the load's role logs in no more, whatever others
// granted it and whatever password its session gave itself; what it is
// left holding fails neither the rollback nor the uninstall.
TEST_P(LoadRoleEnding, TheLoadsRoleLogsInNoMore) {
  const LoadRoleStaging& staging = GetParam();
  if (*staging.beforeBackup) admin().runScript(staging.beforeBackup);
  admin("postgres").exec(staging.outsider);
  const std::string before = facts();
  ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
  upgrade();
  const std::string loader = loadedName();
  BackupRestoreManager::setStepHook([&](const char* step) {
    if (std::string(step) != "database owner's load") return;
    // Its login ends with the load's time limit (its steps and "DbBRTimeOut") whatever becomes of the rollback.
    EXPECT_EQ(admin("postgres")
                  .exec("SELECT rolvaliduntil BETWEEN now() AND now() + interval '2101 seconds' FROM pg_roles "
                        "WHERE rolname = $1",
                        {loader})
                  .value(),
              "t");
    for (const auto& statement : staging.duringLoad) {
      std::string text = statement.second;
      const std::string::size_type at = text.find("LOADER");
      if (at != std::string::npos) text.replace(at, 6, "\"" + loader + "\"");
      vault_test::PgConnection(cluster().conninfo(statement.first) + " user=outsider155 password=Outsider-Pass-155")
          .exec(text);
    }
  });
  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
  BackupRestoreManager::setStepHook(nullptr);
  EXPECT_EQ(facts(), before);
  EXPECT_EQ(loginAs(loader, "Chosen-Pass-155"), "refused");
  EXPECT_EQ(loginOf(loader), staging.roleLeft ? "false false" : "");
  EXPECT_EQ(leftDatabases(), "");
  EXPECT_EQ(saIsSuperuser(), "f");
  // The uninstall drops "Vault" (on a full SQL Server, as the engine tells) and what the rollback left.
  admin("postgres").runScript(
      "CREATE TABLE vault_server_properties (name text PRIMARY KEY, value text NOT NULL);"
      "CREATE FUNCTION serverproperty(property text) RETURNS text LANGUAGE sql STABLE AS "
      "$$ SELECT value FROM vault_server_properties WHERE lower(name) = lower(property) $$;"
      "INSERT INTO vault_server_properties VALUES ('edition', 'Developer Edition')");
  EXPECT_EQ(DeleteDatabase(), 0) << errorTexts();
  EXPECT_EQ(admin("postgres").exec("SELECT count(*) FROM pg_database WHERE datname = 'Vault'").value(), "0");
  EXPECT_EQ(loginOf(loader), staging.roleLeft ? "false false" : "");
  if (staging.roleLeft) {
    EXPECT_NE(corvell_testing::installationLog("rollback.log").find("DROP ROLE \"" + loader + "\" failed"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Stagings, LoadRoleEnding, ::testing::ValuesIn(kLoadRoleStagings),
                         [](const ::testing::TestParamInfo<LoadRoleStaging>& info) { return info.param.name; });

// What the installer does next with the instance after a rollback was cut
// with "Vault" shut to new sessions.
struct NextUse {
  const char* name;
  const char* prepare;  // by the administrative role in "Vault", before the backup
  std::function<int()> run;
};

void PrintTo(const NextUse& use, std::ostream* out) { *out << use.name; }

const NextUse kNextUses[] = {
    {"Backup", "", [] { return BackupDatabase(); }},
    {"Upgrade", kVaultObjectsToTheOwner,
     [] {
       corvell_testing::setVaultSetting("ViRadoruVersion", "7.01.0000");
       return DBUpgrade(1, 1, "C:\\Srv", "");
     }},
};

class CutRollback : public DatabaseRollback, public ::testing::WithParamInterface<NextUse> {};

// A rollback killed as its load starts, or once it shut "Vault" to new
// sessions: the installer's next use of the instance, in another process,
// ends the load's role and gives "Vault" its connections back, and the
// owner logs in.
TEST_P(CutRollback, TheNextUseOfTheInstanceGivesVaultItsConnectionsBack) {
  if (*GetParam().prepare) admin().runScript(GetParam().prepare);
  ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
  upgrade();
  for (const char* at : {"database owner's load", "database sessions end", "database shut"}) {
    SCOPED_TRACE(at);
    const bool shut = std::string(at) != "database owner's load";
    vault_test::ForkedChild child([&](vault_test::ForkedChild&) {
      BackupRestoreManager::setStepHook([&](const char* step) {
        if (std::string(step) == at) ::raise(SIGKILL);
      });
      return RollbackInstallation() == 0 ? 0 : 2;
    });
    ASSERT_EQ(child.wait(), -1);
    ASSERT_EQ(vaultTakesConnections(), !shut);
    ASSERT_EQ(leftRoles().empty(), shut);
    EXPECT_EQ(GetParam().run(), 0) << errorTexts();
    EXPECT_TRUE(vaultTakesConnections());
    EXPECT_EQ(leftRoles(), "");
    EXPECT_EQ(owner().exec("SELECT count(*) FROM kept").value(), "4");
  }
  // Its connections are given back once: an administrator's own shutting stays.
  admin("postgres").exec("ALTER DATABASE \"Vault\" ALLOW_CONNECTIONS false");
  EXPECT_NE(BackupDatabase(), 0);
  EXPECT_FALSE(vaultTakesConnections());
  admin("postgres").exec("ALTER DATABASE \"Vault\" ALLOW_CONNECTIONS true");
}

INSTANTIATE_TEST_SUITE_P(Uses, CutRollback, ::testing::ValuesIn(kNextUses),
                         [](const ::testing::TestParamInfo<NextUse>& info) { return info.param.name; });

// A backup that cannot open a session in "Vault" says why, in the server's words.
TEST_F(DatabaseRollback, ABackupThatCannotReachVaultSaysWhy) {
  admin("postgres").exec("ALTER DATABASE \"Vault\" ALLOW_CONNECTIONS false");
  EXPECT_NE(BackupDatabase(), 0);
  EXPECT_NE(errorTexts().find("pg_dump failed with exit code 1: the vault database cannot be reached: "),
            std::string::npos)
      << errorTexts();
  EXPECT_NE(errorTexts().find("database \"Vault\" is not currently accepting connections"), std::string::npos)
      << errorTexts();
  EXPECT_TRUE(BackupRestoreManager::instance().databaseBackup.empty());
}

// The administrative session ended as the rollback ends "Vault"'s sessions:
// the rollback opens it again, gives "Vault" its connections back and says
// it was left as it was; the next rollback finishes.
TEST_F(DatabaseRollback, TheAdministrativeSessionLostOnceVaultIsShut) {
  const std::string before = facts();
  ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
  upgrade();
  const std::string upgraded = facts();
  BackupRestoreManager::setStepHook([&](const char* step) {
    if (std::string(step) != "database sessions end") return;
    EXPECT_EQ(admin("postgres")
                  .exec("SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE application_name = "
                        "'Corvell' AND pid <> pg_backend_pid()")
                  .value(),
              "1");
  });
  EXPECT_EQ(RollbackInstallation(), -1);
  BackupRestoreManager::setStepHook(nullptr);
  EXPECT_NE(errorTexts().find("\"Vault\" was left as it was"), std::string::npos) << errorTexts();
  EXPECT_TRUE(vaultTakesConnections());
  EXPECT_EQ(facts(), upgraded);
  EXPECT_EQ(leftDatabases() + leftRoles(), "");
  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
  EXPECT_EQ(facts(), before);
}

// The swap runs what the dump holds about "Vault" itself and its owner's
// settings in it; another role's setting in it is left out; anything about
// another database or a role itself is refused, however a name is spelt.
TEST(DatabaseStatements, OnlyVaultsOwnAndItsOwnersSettingsAreRun) {
  using Corvell::DatabaseStatement;
  const struct {
    const char* statement;
    DatabaseStatement judged;
  } cases[] = {
      {"ALTER DATABASE \"Vault\" CONNECTION LIMIT = 5", DatabaseStatement::kRun},
      {"ALTER DATABASE \"Vault\" IS_TEMPLATE = true", DatabaseStatement::kRun},
      {"ALTER DATABASE \"Vault\" SET work_mem TO '3MB'", DatabaseStatement::kRun},
      {"ALTER ROLE sa IN DATABASE \"Vault\" SET work_mem TO '3MB'", DatabaseStatement::kRun},
      {"ALTER ROLE \"sa\" IN DATABASE \"Vault\" SET search_path TO 'a', 'b'", DatabaseStatement::kRun},
      {"COMMENT ON DATABASE \"Vault\" IS 'ALTER ROLE sa SUPERUSER'", DatabaseStatement::kRun},
      {"SECURITY LABEL FOR selinux ON DATABASE \"Vault\" IS 'label'", DatabaseStatement::kRun},
      {"REVOKE CONNECT,TEMPORARY ON DATABASE \"Vault\" FROM PUBLIC", DatabaseStatement::kRun},
      {"GRANT CONNECT ON DATABASE \"Vault\" TO grantor146 WITH GRANT OPTION", DatabaseStatement::kRun},
      {"SET SESSION AUTHORIZATION grantor146", DatabaseStatement::kRun},
      {"RESET SESSION AUTHORIZATION", DatabaseStatement::kRun},
      {"ALTER ROLE other146 IN DATABASE \"Vault\" SET work_mem TO '4MB'", DatabaseStatement::kLeftOut},
      {"ALTER ROLE \"sa IN DATABASE \"\"Vault\"\" SET x\" IN DATABASE \"Vault\" SET work_mem TO '4MB'",
       DatabaseStatement::kLeftOut},
      {"ALTER ROLE sa SUPERUSER", DatabaseStatement::kRefused},
      {"ALTER ROLE sa IN DATABASE postgres SET work_mem TO '3MB'", DatabaseStatement::kRefused},
      {"ALTER ROLE sa IN DATABASE \"Vault\" RESET ALL", DatabaseStatement::kRefused},
      {"ALTER ROLE ALL IN DATABASE \"Vault\" SET session_preload_libraries TO 'x'", DatabaseStatement::kRefused},
      {"ALTER DATABASE postgres SET work_mem TO '3MB'", DatabaseStatement::kRefused},
      {"ALTER DATABASE \"Vault\" OWNER TO postgres", DatabaseStatement::kRefused},
      {"ALTER DATABASE \"Vault\" RENAME TO \"Other\"", DatabaseStatement::kRefused},
      {"ALTER DATABASE \"Vault\" SET TABLESPACE pg_default", DatabaseStatement::kRefused},
      {"ALTER DATABASE \"Vault\" CONNECTION LIMIT = 5 OWNER TO postgres", DatabaseStatement::kRefused},
      {"GRANT pg_read_server_files TO sa", DatabaseStatement::kRefused},
      {"GRANT ALL ON DATABASE postgres TO sa", DatabaseStatement::kRefused},
      {"GRANT ALL ON DATABASE postgres TO sa, x ON DATABASE \"Vault\" TO sa", DatabaseStatement::kRefused},
      {"COMMENT ON DATABASE postgres IS 'x'", DatabaseStatement::kRefused},
      {"SET SESSION AUTHORIZATION sa ALTER", DatabaseStatement::kRefused},
      {"SET role TO postgres", DatabaseStatement::kRefused},
      {"SELECT pg_catalog.set_config('search_path', '', false)", DatabaseStatement::kRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Corvell::judgeDatabaseStatement(c.statement, "sa"), c.judged) << c.statement;
  }
}

}  // namespace
