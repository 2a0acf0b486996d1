#include "installer/database_restore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "foundation/printable_text.h"
#include "installer/backup_support.h"
#include "installer/database_engine.h"
#include "installer/database_instance.h"
#include "installer/database_servers.h"
#include "installer/loggable.h"
#include "installer/random_password.h"
#include "installer/sql_scrubber.h"
#include "installer/vault_database_setup.h"
#include "platform/atomic_file.h"
#include "platform/wipe_secret.h"

namespace Corvell {

// What the backups and their restores share.
using namespace backup;

namespace {

// The databases a restore works with beside "Vault", named after its
// backup's folder ("~database-<GUID>"): the dump is loaded into the first,
// and "Vault" is kept under the second once replaced, until it is dropped.
// The load's role is named as the first.
const char kRestoringPrefix[] = "Vault-restore-";
const char kReplacedPrefix[] = "Vault-replaced-";
const char kGuidPattern[] = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
constexpr std::size_t kGuidLength = 36;
constexpr std::size_t kWordsKept = 2000;
constexpr std::size_t kSecretLength = 40;  // the load's role's password: some 245 bits
// The comment of the database loaded from when it stops "Vault"'s new
// sessions to its swap: the next run gives them back where a kill came between.
const char kStoppedMark[] = "This restore stopped the connections to \"Vault\"";

std::chrono::milliseconds g_lockWait(10000);

std::string sqlName(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The statements of a script pg_restore wrote, without its comments and
// psql's own commands (from a backslash outside a quote to the line's end:
// "\connect", "\restrict"). Its strings are read with standard strings on,
// which the caller checks the script sets; a quote left open is refused.
std::vector<std::string> scriptStatements(const std::string& script) {
  std::vector<std::string> statements;
  std::string current;
  const auto push = [&] {
    const std::string::size_type first = current.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
      statements.push_back(current.substr(first, current.find_last_not_of(" \t\r\n") - first + 1));
    }
    current.clear();
  };
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if ((c == '-' && i + 1 < script.size() && script[i + 1] == '-') || c == '\\') {
      const std::string::size_type end = script.find('\n', i);
      i = end == std::string::npos ? script.size() : end;
      current += '\n';
    } else if (c == '\'' || c == '"') {
      std::string::size_type end = i + 1;
      for (;; ++end) {
        end = script.find(c, end);
        if (end == std::string::npos) throw std::runtime_error("a quote is left open");
        if (end + 1 < script.size() && script[end + 1] == c) {
          ++end;  // doubled: part of it
          continue;
        }
        break;
      }
      current.append(script, i, end + 1 - i);
      i = end;
    } else if (c == ';') {
      push();
    } else {
      current += c;
    }
  }
  push();
  return statements;
}

// What an engine program said, as a failure may show it: its own lines
// ("pg_restore: ..."), never the statement it quotes ("Command was:") nor
// the server's DETAIL, HINT or CONTEXT, which may quote the backup's
// values; a stored row's values dropped, and the password hidden before
// anything is cut.
std::string engineWords(const EngineRun& run, const std::string& program, const std::string& password) {
  std::string said = run.errors;
  for (std::string::size_type at = 0; !password.empty() && (at = said.find(password, at)) != std::string::npos;) {
    said.replace(at, password.size(), "********");
  }
  std::string words;
  for (const std::string& line : linesOf(said)) {
    if (!startsWith(line, program + ": ")) continue;
    words += (words.empty() ? "" : " ") + Sql::withoutRowValues(line);
  }
  platform::wipe_secret(said);
  if (words.size() > kWordsKept) words = "..." + words.substr(words.size() - kWordsKept);
  words += (words.empty() ? "" : " ") + std::string("(exit code ") + std::to_string(run.exitCode) + ")";
  return VaultUtilities::printableText(words);
}

// Reads a name as pg_dump writes one at `at` (quoted, its quotes doubled,
// or bare lower-case letters, digits and underscores) and moves past it.
bool readName(const std::string& text, std::size_t& at, std::string& name) {
  name.clear();
  if (at < text.size() && text[at] == '"') {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] != '"') {
        name += text[i];
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        name += text[++i];
      } else {
        at = i + 1;
        return !name.empty();
      }
    }
    return false;
  }
  std::size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_$", at);
  if (end == std::string::npos) end = text.size();
  name = text.substr(at, end - at);
  at = end;
  return !name.empty();
}

// Moves past `prefix` where the text has it at `at`.
bool consume(const std::string& text, std::size_t& at, const std::string& prefix) {
  if (text.compare(at, prefix.size(), prefix) != 0) return false;
  at += prefix.size();
  return true;
}

// The entries pg_restore runs first whatever its list says.
bool isSessionEntry(const DumpEntry& entry) {
  return entry.kind == "ENCODING" || entry.kind == "STDSTRINGS" || entry.kind == "SEARCHPATH";
}

// A comment, grant or security label of the object `tag` names ("SCHEMA public", "EVENT TRIGGER x").
bool isAbout(const DumpEntry& entry, const std::string& tag) {
  return (entry.kind == "COMMENT" || entry.kind == "ACL" || entry.kind == "SECURITY LABEL") && entry.schema.empty() &&
         startsWith(entry.name, tag);
}

// The database's own entries: what makes it, its settings (and the
// roles' settings in it), comment, grants and labels.
bool isDatabaseEntry(const DumpEntry& entry) {
  return entry.kind == "DATABASE" || entry.kind == "DATABASE PROPERTIES" || isAbout(entry, "DATABASE ");
}

// An entry as a failure names it.
std::string described(const DumpEntry& entry) {
  return VaultUtilities::printableText(entry.kind + " " + entry.name +
                                       (entry.schema.empty() ? "" : " in the schema " + entry.schema) + " of '" +
                                       entry.owner + "'");
}

// A grant, comment or label, which makes no object of its own.
bool isAboutAnObject(const DumpEntry& entry) {
  return entry.kind == "ACL" || entry.kind == "DEFAULT ACL" || entry.kind == "COMMENT" ||
         entry.kind == "SECURITY LABEL";
}

std::string objectKey(const DumpEntry& entry) {
  return entry.kind + '\0' + entry.schema + '\0' + entry.name + '\0' + entry.owner;
}

// A server's failure as a restore names it: its words, the details it gave
// (scrubbed of the statement's values by the client) and its SQLSTATE.
std::string serverWords(const Sql::Error& error) {
  std::string words = error.what();
  for (const Sql::ErrorRecord& nested : error.nested()) words += " " + nested.message;
  return words + " (SQLSTATE " + error.number() + ")";
}

// A session of the administrative role in `database`.
std::unique_ptr<Sql::Connection> administrativeSession(const std::string& database) {
  const std::optional<DatabaseInstanceRecord> record = findDatabaseInstance(kVaultInstance);
  if (!record) throw std::runtime_error("Instance 'VUVADE_DE' is not installed");
  std::unique_ptr<Sql::Connection> session(
      new Sql::Connection(std::string("Data Source=.\\") + kVaultInstance +
                          ";User ID=" + Sql::connectionStringValue(record->administrativeRole) +
                          ";Initial Catalog=" + Sql::connectionStringValue(database) + ";Pooling=false;"));
  session->open();
  session->useTimeout(kSessionTimeout);
  return session;
}

// The first column of a query's rows.
std::vector<std::string> firstColumn(Sql::Command& query) {
  std::vector<std::string> values;
  Sql::Reader reader = query.executeReader();
  while (reader.read()) values.push_back(reader.getString(0));
  return values;
}

void runOn(Sql::Connection& session, const std::string& text) {
  Sql::Command(session, text, kSessionTimeout).executeNonQuery();
}

// Ends a load's role. Its login goes first, which no grant of another role
// can stop (the password its session may have set itself goes with it),
// then its sessions wherever they are; then the role, and where what
// others granted it or what it holds stops that (default privileges another
// role set for it in another database), all of it is dropped in each
// database that records it, and the role once more. Raises nothing: what
// could not be done is logged, the role left without its login.
void endLoadRole(Sql::Connection& master, const std::string& name) {
  const std::string role = sqlName(name);
  const auto tried = [&](const std::string& what, const std::function<void()>& work) {
    try {
      work();
      return true;
    } catch (const std::exception& error) {
      logger().printLog("RestoreDatabase : " + VaultUtilities::printableText(what) +
                        " failed: " + VaultUtilities::printableText(error.what()));
      return false;
    }
  };
  tried("ALTER ROLE " + role + " NOLOGIN PASSWORD NULL",
        [&] { runOn(master, "ALTER ROLE " + role + " NOLOGIN PASSWORD NULL"); });
  tried("ending the sessions of the role " + role, [&] {
    Sql::Command end(master,
                     "SELECT pg_catalog.count(pg_catalog.pg_terminate_backend(a.pid, 5000)) FROM "
                     "pg_catalog.pg_stat_activity a, pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) $1 "
                     "AND a.usesysid OPERATOR(pg_catalog.=) r.oid AND a.pid OPERATOR(pg_catalog.<>) "
                     "pg_catalog.pg_backend_pid()",
                     kSessionTimeout);
    end.addParameter(name);
    end.executeScalar();
  });
  try {
    runOn(master, "DROP ROLE " + role);
    return;
  } catch (const std::exception&) {
    // What others granted it, or what it holds, stops the drop: taken back below.
  }
  tried("DROP OWNED BY " + role + " where the role's grants and objects are recorded", [&] {
    Sql::Command where(master,
                       "SELECT DISTINCT d.datname FROM pg_catalog.pg_shdepend s, pg_catalog.pg_database d, "
                       "pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) $1 AND s.refclassid "
                       "OPERATOR(pg_catalog.=) 'pg_catalog.pg_authid'::pg_catalog.regclass AND s.refobjid "
                       "OPERATOR(pg_catalog.=) r.oid AND d.oid OPERATOR(pg_catalog.=) s.dbid AND d.datname "
                       "OPERATOR(pg_catalog.<>) pg_catalog.current_database()",
                       kSessionTimeout);
    where.addParameter(name);
    const std::vector<std::string> databases = firstColumn(where);
    // This database's and the shared objects' (a grant on a database).
    tried("DROP OWNED BY " + role, [&] { runOn(master, "DROP OWNED BY " + role); });
    for (const std::string& database : databases) {
      tried("DROP OWNED BY " + role + " in the database '" + database + "'",
            [&] { runOn(*administrativeSession(database), "DROP OWNED BY " + role); });
    }
  });
  tried("DROP ROLE " + role, [&] { runOn(master, "DROP ROLE " + role); });
}

// Drops the load's roles that runs cut short left (only `only` where one
// is given): named as their databases, and members of a role by a
// superuser's grant, as only a restore makes them.
void dropLoadRoles(Sql::Connection& master, const std::string& only) {
  Sql::Command find(master,
                    std::string("SELECT r.rolname FROM pg_catalog.pg_roles r WHERE r.rolname "
                                "OPERATOR(pg_catalog.~) '^") +
                        kRestoringPrefix + kGuidPattern +
                        "$' AND NOT r.rolsuper AND EXISTS (SELECT FROM pg_catalog.pg_auth_members m, "
                        "pg_catalog.pg_roles g WHERE m.member OPERATOR(pg_catalog.=) r.oid AND g.oid "
                        "OPERATOR(pg_catalog.=) m.grantor AND g.rolsuper) AND ($1::pg_catalog.text "
                        "OPERATOR(pg_catalog.=) '' OR r.rolname OPERATOR(pg_catalog.=) $1::pg_catalog.name)",
                    kSessionTimeout);
  find.addParameter(only);
  const std::vector<std::string> names = firstColumn(find);
  for (const std::string& name : names) {
    logger().printLog("Dropping the role '" + name + "' that a restore of the vault database left");
    endLoadRole(master, name);
  }
}

bool isAscii(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

DatabaseStatement judgeDatabaseStatement(const std::string& statement, const std::string& owner) {
  const std::string vault = sqlName(kVaultDatabase);
  const std::string onVault = " ON DATABASE " + vault + " ";
  std::size_t at = 0;
  std::string name;
  // A grant of another grantor comes between these, which run none of its code.
  if (statement == "RESET SESSION AUTHORIZATION") return DatabaseStatement::kRun;
  if (consume(statement, at, "SET SESSION AUTHORIZATION ")) {
    return readName(statement, at, name) && at == statement.size() ? DatabaseStatement::kRun
                                                                   : DatabaseStatement::kRefused;
  }
  if (consume(statement, at, "ALTER DATABASE " + vault + " ")) {
    static const char* const kOptions[] = {"CONNECTION LIMIT = ", "IS_TEMPLATE = ", "ALLOW_CONNECTIONS = "};
    for (const char* option : kOptions) {
      if (consume(statement, at, option)) {
        return at < statement.size() && statement.find_first_not_of("-0123456789aeflrstu", at) == std::string::npos
                   ? DatabaseStatement::kRun
                   : DatabaseStatement::kRefused;
      }
    }
    return startsWith(statement.substr(at), "SET ") && !startsWith(statement.substr(at), "SET TABLESPACE ")
               ? DatabaseStatement::kRun
               : DatabaseStatement::kRefused;
  }
  if (consume(statement, at, "ALTER ROLE ")) {
    if (!readName(statement, at, name) || !consume(statement, at, " IN DATABASE " + vault + " SET ")) {
      return DatabaseStatement::kRefused;
    }
    return name == owner ? DatabaseStatement::kRun : DatabaseStatement::kLeftOut;
  }
  if (startsWith(statement, "COMMENT ON DATABASE " + vault + " IS ")) return DatabaseStatement::kRun;
  if (consume(statement, at, "SECURITY LABEL FOR ")) {
    return readName(statement, at, name) && consume(statement, at, onVault + "IS ") ? DatabaseStatement::kRun
                                                                                    : DatabaseStatement::kRefused;
  }
  if (consume(statement, at, "GRANT ") || consume(statement, at, "REVOKE ")) {
    consume(statement, at, "GRANT OPTION FOR ");
    // ALL, CONNECT, CREATE or TEMPORARY, then the database, then whom.
    const std::size_t on = statement.find(onVault, at);
    if (on == std::string::npos || on == at || statement.find_first_not_of("ACELMNOPRTY,", at) != on) {
      return DatabaseStatement::kRefused;
    }
    at = on + onVault.size();
    return consume(statement, at, "TO ") || consume(statement, at, "FROM ") ? DatabaseStatement::kRun
                                                                            : DatabaseStatement::kRefused;
  }
  return DatabaseStatement::kRefused;
}

void dropRestoreLeftovers(Sql::Connection& master) {
  Sql::Command find(master,
                    std::string("SELECT d.datname FROM pg_catalog.pg_database d WHERE d.datname "
                                "OPERATOR(pg_catalog.~) '^(") +
                        kRestoringPrefix + "|" + kReplacedPrefix + ")" + kGuidPattern + "$'",
                    kSessionTimeout);
  const std::vector<std::string> names = firstColumn(find);
  for (const std::string& name : names) {
    logger().printLog("Dropping the database '" + name + "' that a restore of the vault database left");
    Sql::Command(master, "ALTER DATABASE " + sqlName(name) + " IS_TEMPLATE false", kSessionTimeout).executeNonQuery();
    Sql::Command(master, "DROP DATABASE " + sqlName(name) + " WITH (FORCE)", kSessionTimeout).executeNonQuery();
  }
  // Once their databases, where they were let in, are gone.
  dropLoadRoles(master, "");
}

void giveBackStoppedConnections(Sql::Connection& master) {
  // Its mark counts only on a database a superuser owns, as a restore makes it.
  Sql::Command marked(master,
                      std::string("SELECT d.datname FROM pg_catalog.pg_database d, pg_catalog.pg_roles o WHERE "
                                  "d.datname OPERATOR(pg_catalog.~) '^") +
                          kRestoringPrefix + kGuidPattern +
                          "$' AND o.oid OPERATOR(pg_catalog.=) d.datdba AND o.rolsuper AND "
                          "pg_catalog.shobj_description(d.oid, 'pg_database') OPERATOR(pg_catalog.=) $1",
                      kSessionTimeout);
  marked.addParameter(std::string(kStoppedMark));
  const std::vector<std::string> names = firstColumn(marked);
  Sql::Command vault(master,
                     "SELECT pg_catalog.count(*) FROM pg_catalog.pg_database WHERE datname OPERATOR(pg_catalog.=) $1",
                     kSessionTimeout);
  vault.addParameter(std::string(kVaultDatabase));
  const bool vaultStands = !names.empty() && vault.executeScalar().value_or("0") != "0";
  for (const std::string& name : names) {
    logger().printLog("\"Vault\" takes connections again, which a restore cut short ('" + name + "') stopped");
    // One transaction: the mark goes only with the connections given back.
    runOn(master, (vaultStands ? "ALTER DATABASE " + sqlName(kVaultDatabase) + " ALLOW_CONNECTIONS true;\n" : "") +
                      "COMMENT ON DATABASE " + sqlName(name) + " IS NULL");
  }
  dropLoadRoles(master, "");
}

std::string whyVaultIsUnreachable() {
  try {
    administrativeSession(kVaultDatabase);
    return std::string();
  } catch (const Sql::Error& error) {
    return VaultUtilities::printableText(serverWords(error));
  } catch (const std::exception& error) {
    return VaultUtilities::printableText(error.what());
  }
}

DatabaseRestore::DatabaseRestore(const std::string& backup, const std::string& dump)
    : backup_(backup), dump_(dump.empty() ? posixOf(backup) : dump), master_(vaultMasterConnection()) {
  const std::string folder = parentOf(backup);
  const std::string id = folder.size() > kGuidLength ? folder.substr(folder.size() - kGuidLength) : folder;
  restoring_ = kRestoringPrefix + id;
  replaced_ = kReplacedPrefix + id;
}

DatabaseRestore::~DatabaseRestore() { platform::wipe_secret(secret_); }

std::chrono::milliseconds DatabaseRestore::setLockWait(std::chrono::milliseconds wait) {
  std::swap(g_lockWait, wait);
  return wait;
}

void DatabaseRestore::run() {
  step("database list");
  readBackup();
  try {
    openMaster();
    // What restores cut short left stopped or standing goes before anything
    // here can fail (and drop a database that bears the mark).
    giveBackStoppedConnections(master_);
    // An earlier run of this backup that was cut once it had put the
    // restored database in place: only the drop is left.
    if (exists(replaced_)) {
      dropReplaced();
      return;
    }
  } catch (const std::exception& error) {
    failAt("the administrative role's session", error.what());
  }
  splitEntries();
  step("database create");
  try {
    dropEarlierTry();
    // From its making to the swap, no role but a superuser may connect.
    execute("CREATE DATABASE " + sqlName(restoring_) + " " + createOptions_ + " CONNECTION LIMIT = 0");
    execute("REVOKE ALL ON DATABASE " + sqlName(restoring_) + " FROM PUBLIC");
  } catch (const std::exception& error) {
    failAt("making the database '" + restoring_ + "'", error.what());
  }
  if (!others_.empty()) {
    step("database other roles");
    const std::pair<bool, std::string> restored = restoreAs(false, others_);
    if (!restored.first) failAt("the administrative role's restore of the other roles' objects", restored.second);
  }
  if (!owners_.empty()) {
    step("database load");
    loadOwnersEntries();
  }
  step("database quiet function");
  try {
    letOwnerQuietItsSessions(master_, std::string(".\\") + kVaultInstance, restoring_, owner_);
  } catch (const std::exception& error) {
    failAt("making the owner's way to quiet its sessions", error.what());
  }
  if (!after_.empty()) {
    step("database grants and event triggers");
    const std::pair<bool, std::string> restored = restoreAs(false, after_);
    if (!restored.first) {
      failAt(
          "the administrative role's restore of the grants on the owner's objects, the default privileges, "
          "publications and event triggers",
          restored.second);
    }
  }
  swap();
  step("database drop");
  dropReplaced();
}

void DatabaseRestore::readBackup() {
  std::vector<DumpEntry> entries;
  try {
    std::ifstream in(dump_, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("it cannot be opened: ") + std::strerror(errno));
    entries = readDumpContents(in);
  } catch (const std::exception& error) {
    failAt("reading the backup", error.what());
  }
  const std::string vault = sqlName(kVaultDatabase);
  bool standardStrings = false, utf8 = false;
  std::string own;  // the statements of the database's own entries
  try {
    for (DumpEntry& entry : entries) {
      if (entry.kind == "STDSTRINGS") standardStrings = entry.definition == "SET standard_conforming_strings = 'on';\n";
      if (entry.kind == "ENCODING") utf8 = entry.definition == "SET client_encoding = 'UTF8';\n";
      if (isSessionEntry(entry)) continue;
      if (entry.kind == "DATABASE") {
        const std::vector<std::string> making = scriptStatements(entry.definition);
        const std::string prefix = "CREATE DATABASE " + vault + " ";
        if (entry.name != kVaultDatabase || !owner_.empty() || making.size() != 1 ||
            !startsWith(making[0], prefix + "WITH TEMPLATE = template0")) {
          throw std::runtime_error("the backup does not make the database as expected");
        }
        createOptions_ = making[0].substr(prefix.size());
        owner_ = entry.owner;
      } else if (isDatabaseEntry(entry)) {
        own += entry.definition;
      } else {
        entries_.push_back(std::move(entry));
      }
    }
    if (!standardStrings || createOptions_.empty() || owner_.empty()) {
      throw std::runtime_error("the backup does not make the database as expected");
    }
    for (const std::string& statement : scriptStatements(own)) {
      // Run in a session that reads UTF8.
      if (!utf8 && !isAscii(statement)) throw std::runtime_error("the backup's texts are not in UTF8");
      switch (judgeDatabaseStatement(statement, owner_)) {
        case DatabaseStatement::kRun:
          properties_.push_back(statement);
          break;
        case DatabaseStatement::kLeftOut:
          logger().printLog("RestoreDatabase : left out, as another role's: " +
                            VaultUtilities::printableText(statement.substr(0, statement.find(" SET "))) + " SET ...");
          break;
        case DatabaseStatement::kRefused:
          throw std::runtime_error("a statement of the backup is not understood");
      }
    }
  } catch (const std::exception& error) {
    failAt("reading the database's own entries", error.what());
  }
}

void DatabaseRestore::splitEntries() {
  // The roles there are, and those whose rights the owner holds: what it
  // may change anyway, which it loads itself.
  std::map<std::string, bool> owners;
  try {
    Sql::Command roles(master_,
                       "SELECT r.rolname, pg_catalog.pg_has_role(o.oid, r.oid, 'MEMBER') FROM pg_catalog.pg_roles r, "
                       "pg_catalog.pg_roles o WHERE o.rolname OPERATOR(pg_catalog.=) $1",
                       kSessionTimeout);
    roles.addParameter(owner_);
    Sql::Reader reader = roles.executeReader();
    while (reader.read()) owners[reader.getString(0)] = reader.getString(1) == "t";
  } catch (const std::exception& error) {
    failAt("reading the roles", error.what());
  }
  const auto refuse = [&](const std::string& why) { failAt("restoring the backup's objects under their owners", why); };
  if (owners.count(owner_) == 0) refuse("the role '" + owner_ + "' that owns \"Vault\" in the backup is gone");
  std::set<int> ownersIds;
  for (const DumpEntry& entry : entries_) {
    const std::map<std::string, bool>::const_iterator role = owners.find(entry.owner);
    const bool ownerSide = role != owners.end() && role->second;
    if (entry.kind == "EVENT TRIGGER" || isAbout(entry, "EVENT TRIGGER ")) {
      after_.push_back(entry.id);
    } else if (entry.kind == "EXTENSION" || isAbout(entry, "EXTENSION ")) {
      // The dump names no owner of an extension: the administrative role's, as
      // an extension that is not trusted must be, made before what may use it.
      others_.push_back(entry.id);
    } else if (entry.kind == "BLOBS") {
      after_.push_back(entry.id);  // the large objects' data, once each is made by its owner
    } else if (entry.owner.empty()) {
      // What has no owner (a cast, a transform) is made by whoever may make
      // what it uses: the owner where that is one of its objects.
      const bool usesOwners = std::any_of(entry.dependencies.begin(), entry.dependencies.end(),
                                          [&](int dependency) { return ownersIds.count(dependency) != 0; });
      (usesOwners ? owners_ : others_).push_back(entry.id);
      if (usesOwners) ownersIds.insert(entry.id);
    } else if (role == owners.end()) {
      refuse("the role that owns the " + described(entry) + " in the backup is gone");
    } else if (startsWith(entry.kind, "PUBLICATION") || isAbout(entry, "PUBLICATION ")) {
      after_.push_back(entry.id);
    } else if (entry.kind == "SCHEMA" && entry.name == "public") {
      others_.push_back(entry.id);  // its owner, where not the database's owner
    } else if (isAbout(entry, "SCHEMA public") && entry.name == "SCHEMA public") {
      after_.push_back(entry.id);  // once what the owner was lent on it is taken back
    } else if (entry.owner == "pg_database_owner") {
      // The owner's once "Vault" is its own, not while it is loaded.
      refuse("the " + described(entry) + " cannot be restored under its owner");
    } else if (entry.kind == "ACL") {
      // Grants on the owner's objects, some by other grantors, which only the administrative role may give.
      (ownerSide ? after_ : others_).push_back(entry.id);
    } else if (entry.kind == "DEFAULT ACL") {
      (ownerSide ? owners_ : after_).push_back(entry.id);
    } else if (ownerSide) {
      owners_.push_back(entry.id);
      ownersIds.insert(entry.id);
    } else {
      others_.push_back(entry.id);
    }
  }
  // What another role's object runs or holds is never the owner's to change.
  std::map<int, const DumpEntry*> byId;
  for (const DumpEntry& entry : entries_) byId[entry.id] = &entry;
  const std::set<int> othersIds(others_.begin(), others_.end());
  for (const DumpEntry& entry : entries_) {
    const bool other = othersIds.count(entry.id) != 0;
    if (!other && entry.kind != "EVENT TRIGGER") continue;
    for (const int dependency : entry.dependencies) {
      if (ownersIds.count(dependency) != 0) {
        refuse("the " + described(entry) + (other ? " depends on the " : " would run the ") +
               described(*byId[dependency]));
      }
    }
  }
}

std::string DatabaseRestore::writeList(const std::vector<int>& entries) {
  std::string text;
  for (const int id : entries) text += std::to_string(id) + "\n";
  const std::string list = dump_ + ".list";  // in the backup's owner-only folder
  if (!platform::replace_file(list, text, 0600)) {
    failAt("writing '" + list + "'", std::strerror(errno));
  }
  return list;
}

std::pair<bool, std::string> DatabaseRestore::restoreAs(bool asOwner, const std::vector<int>& entries) {
  const std::string list = writeList(entries);
  std::vector<std::string> arguments = localInstance(asOwner ? restoring_ : "").connection;
  if (asOwner) arguments.push_back("--role=" + owner_);
  arguments.insert(arguments.end(), {"--exit-on-error", "-L", list, "-d", restoring_, dump_});
  EngineRun run;
  try {
    run = runEngineProgramCaptured("pg_restore", arguments, dump_, asOwner ? secret_ : "");
  } catch (const std::exception& error) {
    ::unlink(list.c_str());
    return {false, VaultUtilities::printableText(error.what())};
  }
  ::unlink(list.c_str());
  return {run.exitCode == 0, run.exitCode == 0 ? std::string() : engineWords(run, "pg_restore", secret_)};
}

void DatabaseRestore::loadOwnersEntries() {
  try {
    openToLoad();
  } catch (const std::exception& error) {
    failAt("letting the load's role '" + restoring_ + "' into the database '" + restoring_ + "'", error.what());
  }
  step("database owner's load");
  const std::pair<bool, std::string> loaded = restoreAs(true, owners_);
  platform::wipe_secret(secret_);
  try {
    closeToLoad();
  } catch (const std::exception& error) {
    failAt("shutting the load's role '" + restoring_ + "' out of the database '" + restoring_ + "'", error.what());
  }
  if (!loaded.first) failAt("the owner's load", loaded.second);
  checkLoaded();
}

void DatabaseRestore::openToLoad() {
  secret_ = randomPassword(kSecretLength);
  const std::string password = Sql::passwordLiteral(master_, secret_);
  if (password.empty()) throw std::runtime_error("its password could not be hashed");
  // Its login ends with the load's time limit (the steps before the load,
  // then the load's own), whatever becomes of this process; a role may set
  // its own password, not this.
  Sql::Command until(master_,
                     "SELECT pg_catalog.to_char(pg_catalog.timezone('UTC', pg_catalog.clock_timestamp()) OPERATOR("
                     "pg_catalog.+) pg_catalog.make_interval(secs => $1::pg_catalog.float8), "
                     "'YYYY-MM-DD HH24:MI:SS')",
                     kSessionTimeout);
  until.addParameter(std::to_string(timeout() + kSessionTimeout));
  const std::string validUntil = until.executeScalar().value_or("");
  if (validUntil.find_first_not_of("0123456789-: ") != std::string::npos || validUntil.empty()) {
    throw std::runtime_error("the end of its login could not be read");
  }
  // Without the owner's rights until its session takes the owner's role,
  // which pg_restore --role does first.
  execute("CREATE ROLE " + sqlName(restoring_) +
          " LOGIN NOINHERIT NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS CONNECTION LIMIT 1 "
          "PASSWORD " +
          password + " VALID UNTIL '" + validUntil + "+00' IN ROLE " + sqlName(owner_));
  loaderMade_ = true;
  execute("GRANT CONNECT ON DATABASE " + sqlName(restoring_) + " TO " + sqlName(restoring_));
  // What makes the owner's objects is checked on the owner, and only a
  // session in the database can use it.
  execute("GRANT CREATE ON DATABASE " + sqlName(restoring_) + " TO " + sqlName(owner_));
  // The schema public is the database owner's (pg_database_owner), in "Vault" the owner's.
  {
    const std::unique_ptr<Sql::Connection> session = loadedSession();
    Sql::Command held(*session,
                      "SELECT pg_catalog.has_schema_privilege($1::pg_catalog.name, 'public', 'CREATE') AND "
                      "pg_catalog.has_schema_privilege($1::pg_catalog.name, 'public', 'USAGE')",
                      kSessionTimeout);
    held.addParameter(owner_);
    if (held.executeScalar().value_or("f") != "t") {
      Sql::Command(*session, "GRANT USAGE, CREATE ON SCHEMA public TO " + sqlName(owner_), kSessionTimeout)
          .executeNonQuery();
      lentPublic_ = true;
    }
  }
  // A session refused for want of CONNECT counts against the database's
  // limit while it starts: the right keeps the others out, the role's own
  // limit its sessions.
  execute("ALTER DATABASE " + sqlName(restoring_) + " CONNECTION LIMIT -1");
}

void DatabaseRestore::closeToLoad() {
  // Its login first, whatever fails after.
  execute("ALTER ROLE " + sqlName(restoring_) + " NOLOGIN PASSWORD NULL");
  execute("ALTER DATABASE " + sqlName(restoring_) + " CONNECTION LIMIT 0");
  execute("REVOKE ALL ON DATABASE " + sqlName(restoring_) + " FROM " + sqlName(restoring_) + ", " + sqlName(owner_));
  endSessions(restoring_);
  if (lentPublic_) {
    const std::unique_ptr<Sql::Connection> session = loadedSession();
    Sql::Command(*session, "REVOKE USAGE, CREATE ON SCHEMA public FROM " + sqlName(owner_), kSessionTimeout)
        .executeNonQuery();
    lentPublic_ = false;
  }
  // A role that cannot be dropped is left without its login, and named in the log.
  endLoadRole(master_, restoring_);
  loaderMade_ = false;
}

void DatabaseRestore::checkLoaded() {
  // What makes objects, without the tables' rows: the large objects are among them.
  std::vector<std::string> arguments = localInstance().connection;
  arguments.insert(arguments.end(), {"-Fc", "--section=pre-data", "--section=post-data", "--blobs", restoring_});
  std::vector<DumpEntry> loaded;
  try {
    const EngineRun run = runEngineProgramCaptured("pg_dump", arguments, dump_ + ".loaded");
    if (run.exitCode != 0) throw std::runtime_error(engineWords(run, "pg_dump", ""));
    std::istringstream in(run.output);
    loaded = readDumpContents(in);
  } catch (const std::exception& error) {
    failAt("reading what the database loaded holds", error.what());
  }
  std::set<std::string> backedUp;
  for (const DumpEntry& entry : entries_) backedUp.insert(objectKey(entry));
  std::string extra;
  for (const DumpEntry& entry : loaded) {
    if (isSessionEntry(entry) || isDatabaseEntry(entry) || isAboutAnObject(entry) || backedUp.count(objectKey(entry))) {
      continue;
    }
    extra += (extra.empty() ? "the " : "; the ") + described(entry);
  }
  if (!extra.empty()) failAt("the check of the owner's load", "the database loaded holds what the backup does not: " + extra);
}

std::unique_ptr<Sql::Connection> DatabaseRestore::loadedSession() { return administrativeSession(restoring_); }

void DatabaseRestore::swap() {
  const std::string vault = sqlName(kVaultDatabase);
  std::string held;
  step("database swap");
  try {
    stopConnections();
    step("database sessions end");
    endSessions(kVaultDatabase);
    endSessions(restoring_);
    held = preparedTransactions();
  } catch (const std::exception& error) {
    failAt("shutting \"Vault\" and the database loaded to new sessions", error.what());
  }
  if (!held.empty()) failAt("the swap of \"Vault\" for the database loaded", held);
  step("database shut");
  std::string words;
  bool waited = false;  // for a lock
  try {
    std::string text;
    if (exists(kVaultDatabase)) text += "ALTER DATABASE " + vault + " RENAME TO " + sqlName(replaced_) + ";\n";
    text += "ALTER DATABASE " + sqlName(restoring_) + " RENAME TO " + vault + ";\n";
    // The owner's, open to PUBLIC as a new database is, without the mark:
    // the dump's own entries are written from there.
    text += "ALTER DATABASE " + vault + " OWNER TO " + sqlName(owner_) + ";\n";
    text += "ALTER DATABASE " + vault + " CONNECTION LIMIT -1;\n";
    text += "ALTER DATABASE " + vault + " ALLOW_CONNECTIONS true;\n";
    text += "COMMENT ON DATABASE " + vault + " IS NULL;\n";
    text += "GRANT CONNECT, TEMPORARY ON DATABASE " + vault + " TO PUBLIC;\n";
    for (const std::string& statement : properties_) text += statement + ";\n";
    text += "RESET SESSION AUTHORIZATION";
    // One transaction, rolled back whole where it fails.
    execute(text);
    return;
  } catch (const Sql::Error& error) {
    words = serverWords(error);
    waited = error.number() == "55P03";
  } catch (const std::exception& error) {
    words = error.what();
  }
  // What stands tells whether it committed (the link may have been lost while its end was awaited).
  bool committed = false;
  try {
    if (!master_.isOpen()) {
      openMaster();
    } else if (master_.inTransaction()) {
      execute("ROLLBACK");
    }
    committed = !exists(restoring_) && exists(kVaultDatabase);
    if (!committed && waited) words += lockHolders();
  } catch (const std::exception& error) {
    fail("The vault database may not have been restored: the swap of \"Vault\" for the database loaded from '" +
             backup_ + "' failed, and what stands cannot be read: " + VaultUtilities::printableText(words) + "; " +
             VaultUtilities::printableText(error.what()),
         ERROR_INVALID_FUNCTION);
  }
  if (!committed) failAt("the swap of \"Vault\" for the database loaded", words);
}

void DatabaseRestore::stopConnections() {
  Sql::Command open(master_,
                    "SELECT d.datallowconn FROM pg_catalog.pg_database d WHERE d.datname OPERATOR(pg_catalog.=) $1",
                    kSessionTimeout);
  open.addParameter(kVaultDatabase);
  if (open.executeScalar().value_or("f") == "t") {
    execute("COMMENT ON DATABASE " + sqlName(restoring_) + " IS '" + kStoppedMark + "'");
    vaultStopped_ = true;
    execute("ALTER DATABASE " + sqlName(kVaultDatabase) + " ALLOW_CONNECTIONS false");
  }
  execute("ALTER DATABASE " + sqlName(restoring_) + " ALLOW_CONNECTIONS false");
}

std::string DatabaseRestore::preparedTransactions() {
  Sql::Command prepared(master_,
                        "SELECT p.gid, p.owner, p.database FROM pg_catalog.pg_prepared_xacts p WHERE p.database "
                        "OPERATOR(pg_catalog.=) $1 OR p.database OPERATOR(pg_catalog.=) $2",
                        kSessionTimeout);
  prepared.addParameter(kVaultDatabase);
  prepared.addParameter(restoring_);
  std::string held;
  Sql::Reader reader = prepared.executeReader();
  while (reader.read()) {
    held += (held.empty() ? "" : ", ") + std::string("the transaction '") + reader.getString(0) + "' of the role '" +
            reader.getString(1) + "' prepared on the database '" + reader.getString(2) + "'";
  }
  return held.empty() ? held
                      : "prepared transactions hold the databases (each ends with COMMIT PREPARED or ROLLBACK "
                        "PREPARED): " +
                            held;
}

std::string DatabaseRestore::lockHolders() {
  std::string holders;
  try {
    Sql::Command locks(master_,
                       "SELECT a.usename, d.datname, a.pid, a.datname FROM pg_catalog.pg_locks l, "
                       "pg_catalog.pg_database d, pg_catalog.pg_stat_activity a WHERE l.locktype "
                       "OPERATOR(pg_catalog.=) 'object' AND l.classid OPERATOR(pg_catalog.=) "
                       "'pg_catalog.pg_database'::pg_catalog.regclass::pg_catalog.oid AND l.objid "
                       "OPERATOR(pg_catalog.=) d.oid AND l.granted AND a.pid OPERATOR(pg_catalog.=) l.pid AND a.pid "
                       "OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid() AND (d.datname OPERATOR(pg_catalog.=) $1 "
                       "OR d.datname OPERATOR(pg_catalog.=) $2)",
                       kSessionTimeout);
    locks.addParameter(kVaultDatabase);
    locks.addParameter(restoring_);
    Sql::Reader reader = locks.executeReader();
    while (reader.read()) {
      holders += "; the role '" + reader.getString(0) + "' holds a lock on the database '" + reader.getString(1) +
                 "' (process " + reader.getString(2) + ", a session of the database '" + reader.getString(3) + "')";
    }
  } catch (const std::exception& error) {
    logger().printLog("RestoreDatabase : the locks on the databases could not be read: " +
                      VaultUtilities::printableText(error.what()));
  }
  return holders;
}

void DatabaseRestore::dropEarlierTry() {
  // "Vault" took its connections back when the session was opened, and its load's role was ended.
  execute("DROP DATABASE IF EXISTS " + sqlName(restoring_) + " WITH (FORCE)");
  dropLoadRoles(master_, restoring_);
}

void DatabaseRestore::openMaster() {
  master_.open();
  opened_ = true;
  master_.useTimeout(kSessionTimeout);
  // Its statements resolve nothing through a schema another role may change.
  execute("SET search_path = pg_catalog, pg_temp");
  execute("SET lock_timeout = " + std::to_string(g_lockWait.count()));
}

void DatabaseRestore::dropReplaced() {
  try {
    if (!exists(replaced_)) return;
    execute("ALTER DATABASE " + sqlName(replaced_) + " IS_TEMPLATE false");
    execute("DROP DATABASE " + sqlName(replaced_) + " WITH (FORCE)");
  } catch (const std::exception& error) {
    // "Vault" is restored whole; what is left is named.
    logger().printLog("RestoreDatabase : the database replaced, '" + replaced_ +
                      "', could not be dropped: " + VaultUtilities::printableText(error.what()));
  }
}

[[noreturn]] void DatabaseRestore::failAt(const std::string& what, const std::string& words) {
  // Each step is tried whatever failed before it, in a session opened again
  // where it was lost; the database loaded, which marks "Vault" as stopped,
  // goes only once "Vault" takes connections again.
  std::string shut;  // why "Vault" could not be given its connections back
  const auto tidy = [this](const std::string& statement, std::string* why) {
    for (int attempt = 0;; ++attempt) {
      try {
        if (!master_.isOpen()) openMaster();
        execute(statement);
        return true;
      } catch (const std::exception& error) {
        if (attempt == 0 && !master_.isOpen()) continue;  // the link was lost on the way
        logger().printLog("RestoreDatabase : " + statement + " failed: " + VaultUtilities::printableText(error.what()));
        if (why) *why = VaultUtilities::printableText(error.what());
        return false;
      }
    }
  };
  if (opened_) {
    if (master_.isOpen() && master_.inTransaction()) tidy("ROLLBACK", nullptr);
    if (loaderMade_) tidy("ALTER ROLE " + sqlName(restoring_) + " NOLOGIN PASSWORD NULL", nullptr);
    if (!vaultStopped_ || tidy("ALTER DATABASE " + sqlName(kVaultDatabase) + " ALLOW_CONNECTIONS true", &shut)) {
      vaultStopped_ = false;
      tidy("DROP DATABASE IF EXISTS " + sqlName(restoring_) + " WITH (FORCE)", nullptr);
    }
    if (loaderMade_ && master_.isOpen()) {
      endLoadRole(master_, restoring_);
      loaderMade_ = false;
    }
  }
  const std::string left = !vaultStopped_ ? ". \"Vault\" was left as it was"
                                          : ". \"Vault\" holds what it held, but takes no new connections: giving "
                                            "them back failed (" +
                                                shut +
                                                "); the installer's next backup, setup, upgrade or rollback "
                                                "gives them back";
  fail("The vault database was not restored: " + what + " failed: " + VaultUtilities::printableText(words) + left +
           "; the backup is '" + backup_ + "'",
       ERROR_INVALID_FUNCTION);
}

bool DatabaseRestore::exists(const std::string& database) {
  Sql::Command look(master_,
                    "SELECT pg_catalog.count(*) FROM pg_catalog.pg_database WHERE datname OPERATOR(pg_catalog.=) $1",
                    kSessionTimeout);
  look.addParameter(database);
  return look.executeScalar().value_or("0") != "0";
}

void DatabaseRestore::execute(const std::string& text) {
  Sql::Command(master_, text, kSessionTimeout).executeNonQuery();
}

void DatabaseRestore::endSessions(const std::string& database) {
  // Each waited for until it is gone; those that come back meanwhile are ended too.
  for (int round = 0; round < 10; ++round) {
    Sql::Command kill(master_,
                      "SELECT pg_catalog.count(pg_catalog.pg_terminate_backend(a.pid, 5000)) FROM "
                      "pg_catalog.pg_stat_activity a WHERE a.datname OPERATOR(pg_catalog.=) $1 AND a.pid "
                      "OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid()",
                      kSessionTimeout);
    kill.addParameter(database);
    if (kill.executeScalar().value_or("0") == "0") break;
  }
}

}  // namespace Corvell
