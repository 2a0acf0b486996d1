/*
 * Runs the undo steps of file commands. Steps wait in the calling thread's list until rollback
 * takes them from the back, so a file copied into a new directory is deleted before that directory
 * is removed. Clearing the list destroys the steps without touching the disk.
 */
#include "storage_io/file_transaction.h"

#include <exception>

#include "foundation/log_call.h"
#include "storage_io/file_services.h"

UndoCommand::UndoCommand(const char* path) : path_(path ? path : "") {
  if (!path_.empty() && path_.back() == '\\') path_.pop_back();
}

bool UndoCreatePath::undo() { return FileServices().__RemoveDirectory(path()) == 1; }

bool UndoFileCopy::undo() {
  FileServices services;
  // Windows refuses to delete a read-only file, so the attribute goes first. The result is not
  // looked at, as the delete decides.
  services.__SetFileAttributes(path(), FILE_ATTRIBUTE_NORMAL);
  return services.__DeleteFile(path()) == 1;
}

FileTransaction& FileTransaction::instance() {
  thread_local FileTransaction transaction;
  return transaction;
}

FileTransaction::FileTransaction() { begin(); }

FileTransaction::~FileTransaction() {
  try {
    steps_.clear();
  } catch (const std::exception& error) {
    log_show(1, 4099, "Error in FileTransaction::~FileTransaction: %s", error.what());
  } catch (...) {
    log_show(nullptr, 1, 4099, std::string("Unknown error in FileTransaction::~FileTransaction"));
  }
}

void FileTransaction::begin() { steps_.clear(); }

void FileTransaction::end() { steps_.clear(); }

void FileTransaction::add(UndoCommand* step) { steps_.emplace_back(step); }

void FileTransaction::rollback() {
  while (!steps_.empty()) {
    UndoCommand& step = *steps_.back();
    if (step.undo()) {
      log_show(nullptr, 1, 4097, "Deleted " + std::string(step.path()));
    } else {
      log_show(nullptr, 1, 4099, "Failed to delete " + std::string(step.path()));
    }
    // Popped after the logging, which still reads the path through the reference `step`.
    steps_.pop_back();
  }
}
