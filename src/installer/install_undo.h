#pragma once
// What an install of the database instance has made, recorded in its
// journal on disk before each change, so that a failed install takes it
// back (newest first) and one cut short by a kill or a power loss leaves it
// for the next install or uninstall to take back (database_removal.h). A
// step that cannot be taken back is logged; the install's own failure is
// the one reported.

#include <string>

#include "installer/install_journal.h"

namespace Corvell {
namespace engine {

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

}  // namespace engine
}  // namespace Corvell
