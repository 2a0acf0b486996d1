#pragma once
// The restore of the vault database from a backup the installer made
// (BackupRestoreManager::BackupDatabaseImpl), run by the rollback, and
// what an uninstall drops of the databases a restore works with.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "installer/dump_contents.h"
#include "installer/sql_client.h"

namespace Corvell {

// A dump's restore that leaves "Vault" as it was until the dump is loaded
// whole beside it, and gives back every object to the role that owned it
// in the dump, with its grants, none of them passing through another
// role's hands. The administrative role makes the database it is loaded
// into as the dump has it, its own, which only the restore's sessions may
// reach (no CONNECT for PUBLIC, no connection for a role that is no
// superuser); then it restores, under their owners, the entries of every
// role whose rights the owner does not hold, before anything of the
// owner's is there, so that none of the owner's code runs with its rights.
// The owner's entries and those of the roles it is a member of are loaded
// by a login role of the restore's own, named as the database, which takes
// the owner's role for the whole load: a member of the owner with a random
// password held only here, the one role that may connect to the database,
// dropped once the load is done or failed. The owner itself may not
// connect; it is lent only what makes its objects there (CREATE on the
// database and on its schema public, checked on the role that owns what is
// made), which no session but the load's can use. What the loaded database
// then holds is read back (pg_dump) and refused where it holds anything the
// backup does not (what the owner's code made while it ran in the load). The
// administrative role gives the grants on them (some made by other
// grantors), the large objects' data, the other roles' default privileges,
// the publications and, last, the event triggers, which fire on each
// statement after them. Then both databases stop taking connections, their
// sessions are ended (a prepared transaction on either is named, not waited
// for), and one transaction renames "Vault" away, the loaded database in,
// gives it to the owner with the database's own entries as the dump has
// them (its settings, the owner's settings in it, connection limit,
// template mark, comment, grants and labels) and its connections back: a
// kill before its commit leaves "Vault" as it was (its connections given
// back by the next run, which the database loaded marks), after it the
// restored one. The one replaced is dropped last. No statement waits for
// another session's lock longer than the lock wait; one that gave up names
// who holds the databases.
//
// An entry that cannot be restored so stops the restore before anything is
// made: one of another role that depends on one of the owner's (so that the
// owner could change what it runs), an event trigger that would run the
// owner's function, an entry whose role is gone.
class DatabaseRestore {
 public:
  // `backup` names the dump as the backup made it; `dump` is where to read
  // it (a private copy of it), by default at that name.
  explicit DatabaseRestore(const std::string& backup, const std::string& dump = std::string());
  ~DatabaseRestore();
  DatabaseRestore(const DatabaseRestore&) = delete;
  DatabaseRestore& operator=(const DatabaseRestore&) = delete;

  void run();

  // Test seam: how long a statement waits for another session's lock
  // (10 s); answers the previous wait.
  static std::chrono::milliseconds setLockWait(std::chrono::milliseconds wait);

 private:
  // The dump's contents: what makes the database itself, its own entries,
  // its owner.
  void readBackup();
  // The dump's other entries split among the steps by their owners.
  void splitEntries();

  // What an earlier try of this backup cut short left: its database and its
  // load's role dropped ("Vault"'s connections were given back with the
  // session's opening).
  void dropEarlierTry();

  // Writes a list of entries for pg_restore -L beside the dump: its path.
  std::string writeList(const std::vector<int>& entries);

  // Restores the listed entries into the database being loaded, by the
  // load's role as the owner (`asOwner`) or by the administrative role,
  // under the owners the dump records: the run's exit code and words.
  std::pair<bool, std::string> restoreAs(bool asOwner, const std::vector<int>& entries);

  // The owner's load, by the load's role, and what it made checked.
  void loadOwnersEntries();
  // The load's role made and let into the database being loaded with what
  // the owner's objects need there, and all of it taken back.
  void openToLoad();
  void closeToLoad();
  // Refuses a database loaded that holds what the backup does not.
  void checkLoaded();
  // A session of the administrative role in the database being loaded.
  std::unique_ptr<Sql::Connection> loadedSession();

  // One transaction: "Vault" renamed away (where there is one), the loaded
  // database renamed in, and the database's own entries given to it.
  void swap();
  // Both databases shut to new sessions, "Vault" marked on the loaded one first.
  void stopConnections();
  // The prepared transactions that hold either database, for a failure:
  // empty where none does.
  std::string preparedTransactions();
  // Who holds a lock on either database, for a failure: empty where none.
  std::string lockHolders();

  // The database replaced: none of its entries stops its drop.
  void dropReplaced();

  // Drops what this restore made, gives "Vault" its connections back (in a
  // session opened again where it was lost), and raises the failure:
  // "Vault" is as it was, or said to take no connections where they could
  // not be given back.
  [[noreturn]] void failAt(const std::string& what, const std::string& words);

  // The administrative session opened, its settings made.
  void openMaster();

  bool exists(const std::string& database);

  void execute(const std::string& text);

  // Ends the sessions of `database` but this one, and waits until they are gone.
  void endSessions(const std::string& database);

  std::string backup_;  // the dump (Windows path)
  std::string dump_;    // its POSIX path
  std::string restoring_;
  std::string replaced_;
  std::string owner_;
  std::string secret_;  // the load's role's password
  std::string createOptions_;            // of the dump's CREATE DATABASE, after the name
  std::vector<std::string> properties_;  // the database's own entries but its making
  std::vector<DumpEntry> entries_;       // the dump's other entries
  // The entries of each step: the other roles', the owner's, the administrative role's last.
  std::vector<int> others_, owners_, after_;
  bool lentPublic_ = false;    // whether the owner was lent CREATE on the schema public
  bool loaderMade_ = false;    // whether the load's role stands
  bool vaultStopped_ = false;  // whether "Vault" was shut to new sessions here
  bool opened_ = false;        // whether the administrative session was opened
  Sql::Connection master_;
};

// What the swap does with a statement of the dump's entries for the
// database itself: runs one about "Vault" itself (a setting, its connection
// limit, template mark, comment, a grant on it, a label) or a setting of
// `owner` in it, leaves out a setting of another role in it, and refuses
// anything else (another database or a role itself, a rename, a new owner).
enum class DatabaseStatement { kRun, kLeftOut, kRefused };
DatabaseStatement judgeDatabaseStatement(const std::string& statement, const std::string& owner);

// Drops what restores cut short left on the server `master` reaches: the
// databases "Vault-restore-<GUID>" and "Vault-replaced-<GUID>", known by
// their names alone, and the load's roles "Vault-restore-<GUID>", known by
// their names and by a membership that a superuser granted. A load's role
// that cannot be dropped is logged and left without its login.
void dropRestoreLeftovers(Sql::Connection& master);

// What the installer's next use of the instance `master` reaches does
// first: "Vault" given back the connections that a restore cut short
// stopped (where its database loaded, a superuser's, still bears the
// mark), the mark taken off, and the load's roles such restores left
// ended, as dropRestoreLeftovers ends them.
void giveBackStoppedConnections(Sql::Connection& master);

// Why the administrative role cannot open a session in "Vault" (the
// server's words, as a failure may show them): empty where it can.
std::string whyVaultIsUnreachable();

}  // namespace Corvell
