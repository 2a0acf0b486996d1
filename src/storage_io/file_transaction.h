#pragma once
// The undo record of the file commands: every directory made by
// createPath and every file copied by copy / waitingCopy is recorded as a
// step in the calling thread's FileTransaction, so a host that fails half
// way can undo its own steps (rollback, newest first) or accept them (end).
// Each thread has its own transaction: one job's rollback never touches
// what another thread copied.

#include <memory>
#include <string>
#include <vector>

class UndoCommand {
 public:
  // One trailing backslash is dropped.
  explicit UndoCommand(const char* path);
  virtual ~UndoCommand() = default;
  // True when the step was undone.
  virtual bool undo() = 0;
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// Removes the directory made.
class UndoCreatePath : public UndoCommand {
 public:
  using UndoCommand::UndoCommand;
  bool undo() override;
};

// Deletes the copy, read-only or not.
class UndoFileCopy : public UndoCommand {
 public:
  using UndoCommand::UndoCommand;
  bool undo() override;
};

class FileTransaction {
 public:
  // The calling thread's transaction, made on first use.
  static FileTransaction& instance();

  // Both forget every step without undoing it.
  void begin();
  void end();
  // Takes ownership of `step`.
  void add(UndoCommand* step);
  // Undoes every step, newest first; a failed undo is logged and the rest
  // go on. An exception from an undo leaves the older steps recorded.
  void rollback();
  std::size_t size() const { return steps_.size(); }

  ~FileTransaction();
  FileTransaction(const FileTransaction&) = delete;
  FileTransaction& operator=(const FileTransaction&) = delete;

 private:
  FileTransaction();

  std::vector<std::unique_ptr<UndoCommand>> steps_;
};
