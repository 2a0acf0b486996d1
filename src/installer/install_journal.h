#pragma once
// InstallJournal: what an install of the database instance has made so far,
// kept on disk from before its first change until it has finished, so that
// an install cut short (killed, power lost) is taken back by the next
// install or uninstall instead of leaving a cluster that blocks them both.
//
// The file (in `folder()`, root's and closed to others) is text, replaced whole at each step:
//   Vault database instance installation journal 1
//   id=<32 hex digits, this install's own>
//   instance=<instance name>
//   configuration=<the cluster's configuration folder>
//   step=<kind> <device>:<inode>|- [<absolute path>]     one per step, oldest first
//   end=<number of steps> <CRC-32 of every byte before "end=", 8 hex digits>
// A step is written before its change is made; the identity of a folder or
// file follows once it is made ("-" until then), that of the configuration
// folder once the cluster's tools have made it. A file that is cut,
// damaged or not the installer's own is refused whole.
//
// A removal of the instance keeps the same file, written whole before its
// first change, so that one cut short is finished by the next install or
// uninstall: its first line is "Vault database instance removal journal 1",
// a line "engine=<engine type, 1 to 4>" follows "configuration=", and its
// steps are what it removes (with the identity the install recorded, or
// that each had when it began), taken in the same order, newest first.
//
// An install that succeeds keeps its journal's text as its record
// ("database-instance.installed" beside the journal), from which the
// removal takes the install's own folders and their identities.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Corvell {

struct InstallStep {
  enum class Kind {
    Folder,         // an empty folder (rmdir)
    Tree,           // a folder with what the cluster put in it; the first is its data folder
    File,           // a file
    Configuration,  // the cluster's configuration folder, made by its tools
    Cluster,        // the cluster itself (its tools drop it)
    Registry,       // the instance's registry entries
    Service,        // the instance's service
  };
  Kind kind = Kind::Folder;
  std::string path;   // absolute POSIX path for the first four kinds, else empty
  bool made = false;  // the identity below is known
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool hasPath() const {
    return kind == Kind::Folder || kind == Kind::Tree || kind == Kind::File || kind == Kind::Configuration;
  }
  bool operator==(const InstallStep& other) const;
};

struct InstallJournal {
  std::string id;
  std::string instance;
  std::string configuration;
  // The engine type of the instance that a removal's journal removes (1 to
  // 4); 0 for an install's journal.
  int removedEngineType = 0;
  std::vector<InstallStep> steps;

  // A fresh journal with an id of its own (from the kernel's random source).
  static InstallJournal begin(const std::string& instance, const std::string& configuration);

  // The folder of the installer's journals, "$VAULT_ROOT/installer": made
  // (0700) when it is missing; one that is a link, not this account's own
  // or open to others' writes is refused. Raises std::system_error.
  static std::string folder();

  // Whether a step can name `path`: absolute, without control characters
  // and without empty, "." or ".." parts.
  static bool canName(const std::string& path);

  // The file's text; raises std::runtime_error for a text holding a control
  // character or a path that is not absolute or has "." or ".." parts.
  std::string text() const;
  // Replaces the file at `path` durably (owner-only). Raises std::system_error.
  void save(const std::string& path) const;
  // Removes the file durably; a missing file is fine. Raises std::system_error.
  static void remove(const std::string& path);
  // The journal at `path`, or none when there is no file. A file that
  // cannot be read, is no regular file, is not this account's own and
  // closed to others, is too large, is cut or damaged raises
  // std::runtime_error: it is never taken as "nothing to do".
  static std::optional<InstallJournal> load(const std::string& path);
  // The journal in `text`, read from `path`; raises as load does.
  static InstallJournal parse(const std::string& text, const std::string& path);
};

}  // namespace Corvell
