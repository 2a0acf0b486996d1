#pragma once
// The take-back of what an install of the database instance made, and the
// removal of the instance: both run from a journal (install_journal.h) that
// is on disk before their first change, so that one cut short by a kill or
// a power loss is finished by the next install or uninstall. They remove
// only what the journal proves the install made, by descriptors where the
// cluster's account may change what lies there. The uninstall itself
// (DBConfigurator::UninstallDatabaseInstanceImpl) is here too.

#include <string>

#include "installer/install_journal.h"

namespace Corvell {
namespace engine {

// What an install has made, recorded in its journal on disk before each
// change, so that a failed install takes it back (newest first) and one cut
// short by a kill or a power loss leaves it for the next install or
// uninstall to take back. A step that cannot be taken back is logged; the
// install's own failure is the one reported.
class InstallUndo {
 public:
  explicit InstallUndo(const std::string& journalPath);
  InstallUndo(const InstallUndo&) = delete;
  InstallUndo& operator=(const InstallUndo&) = delete;
  ~InstallUndo();
  // Records a step on disk before its change is made.
  void add(InstallStep::Kind kind, const std::string& path = std::string());
  // The last step's change was not made after all.
  void dropLast();
  // Records the identity of the folder or file (open at `fd`) that the
  // newest step of `path` made.
  void made(int fd, const std::string& path);
  // The install succeeded: everything stays, its record (the journal's
  // steps, with the identities of what it made) is kept for the removal,
  // and the journal goes.
  void keep();

 private:
  std::string path_;
  InstallJournal journal_;
  bool saved_ = false;
  bool kept_ = false;
};

// The cluster's configuration folder at `path`, opened by descriptors from
// "/" as its removal reaches it: no link on the way, each folder root's or
// the cluster account's. -1 with the reason in `why`, or with `why` empty
// where the folder is not there.
int openConfiguration(const std::string& path, std::string& why);

// Takes back an install that a kill or a power loss cut short, or
// finishes such a removal, as the journal at `path` records it, newest
// first, then removes the journal. A journal that cannot be trusted is
// refused whole, and nothing is taken back. Answers the engine type of the
// removal it finished, else 0.
int finishInterruptedWork(const std::string& path);

}  // namespace engine
}  // namespace Corvell
