/*
 * Wraps one operating system file in an object that is closed, open for reading or open for
 * writing, and adds static helpers that work on whole files by path. Opening sets the name, handle
 * and mode; reading, writing, seeking and flushing check the handle first and turn its exceptions
 * into FileError with the file name. The delete, copy and rename helpers return false when a
 * system call fails and keep the thread's last error across their logging, because callers build
 * messages from it. Staged and batch renames build on those helpers and keep the old target aside
 * until the new file is in place.
 */
#include "storage_io/file_base.h"

#include <exception>
#include <stdexcept>

#include "foundation/crc.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/logical_names.h"
#include "foundation/mini_dumper.h"
#include "foundation/os_exception.h"
#include "foundation/settings.h"
#include "platform/file_api.h"
#include "platform/last_error.h"
#include "platform/structured_exception.h"
#include "storage_io/file_error.h"
#include "storage_io/file_services.h"
#include "storage_io/file_services_auto_handle.h"
#include "storage_io/file_services_error.h"
#include "storage_io/interrupt_checker.h"
#include "storage_io/media_calls.h"
#include "storage_io/os_file.h"
#include "storage_io/rename_roll_back.h"
#include "storage_io/volume_helpers.h"

// The suffixes are appended to the full name, so "a.dat" gives "a.dat.new", not "a.new".
const char* const FileBase::NEW_FILE_EXTENSION = ".new";
const char* const FileBase::BACKUP_FILE_EXTENSION = ".old";
const char* const FileBase::PROGRESS_BACKUP_FILE_EXTENSION = ".incomplete_old";

namespace {

constexpr int kGeneralModule = 1;
constexpr int kFileModule = 54;
constexpr int kError = 4099;
constexpr int kTrace = 16385;
// Replacing is essential: the staged rename moves onto a live target, and parking moves onto a
// placeholder file that already exists. Copying lets a move cross volumes, and write-through holds
// the call back until the move has reached the disk.
constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;

// The values are ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND, which isThere() tests by name.
bool missingFileError(DWORD error) { return error == 2 || error == 3; }

// One hook serves the whole process. Being a function-local static, it is constructed on first
// use, so it does not depend on the initialisation order of other statics.
std::function<void(const char*)>& stagedRenameHook() {
  static std::function<void(const char*)> hook;
  return hook;
}

void stagedRenameStep(const char* name) {
  if (stagedRenameHook()) stagedRenameHook()(name);
}

// Logs under module 54 without disturbing the last error the caller reads next.
void logKeepingError(int id, const std::string& text) {
  const DWORD error = GetLastError();
  log_show(nullptr, kFileModule, id, text);
  SetLastError(error);
}

}  // namespace

FileBase::FileBase() = default;

// An exception leaving a destructor would end the process, so a failed final flush is only logged
// here. Callers that need to know whether the data was flushed must call close(true) themselves.
FileBase::~FileBase() {
  try {
    close(true);
  } catch (const std::exception& error) {
    log_show(kGeneralModule, kError, "Error in FileBase::~FileBase: %s", error.what());
  } catch (...) {
    log_show(nullptr, kGeneralModule, kError, std::string("Unknown error in FileBase::~FileBase"));
  }
  // Drops the handle even when close() was left by an exception it does not handle itself.
  release();
}

void FileBase::open(const char* path, AccessMode mode, OptimizerHint hint) {
  const VFileName name(path);
  open(&name, mode, hint);
}

// Reading shares the file with other readers, while both write modes take it exclusively.
// MODE_WRITE_EXISTING needs a file that is already there; any other write mode creates it or
// empties an existing one. The object must be closed first, and after a failed open it is closed
// again and can be reused.
void FileBase::open(const VFileName* name, AccessMode mode, OptimizerHint hint) {
  if (file_) throw FileError(name_.c_str(), "Attempted to open file twice.");
  name_ = *name;
  if (name_.IsEmpty()) throw FileError(name_.c_str(), "Attempted to open file without name.");

  DWORD access = GENERIC_READ;
  DWORD share = FILE_SHARE_READ;
  DWORD disposition = OPEN_EXISTING;
  if (mode != MODE_READ) {
    access = GENERIC_WRITE;
    share = 0;
    disposition = mode == MODE_WRITE_EXISTING ? OPEN_EXISTING : CREATE_ALWAYS;
    // Both write modes are stored as MODE_WRITE, so close() needs to compare with one value only.
    // The disposition has already been chosen from the original mode.
    mode = MODE_WRITE;
  }
  const DWORD flags = hint == HINT_NONE ? 0 : hint == HINT_SEQUENTIAL ? FILE_FLAG_SEQUENTIAL_SCAN : FILE_FLAG_RANDOM_ACCESS;
  const std::string path = name_.GetPath();

  if (mode == MODE_WRITE) {
    if (dsk_credir(nullptr, path.c_str(), 0, nullptr, nullptr, 0) < 0) {
      throw std::runtime_error("Could not create directory");
    }
    // Windows refuses write access to a file with the read-only attribute, so the attribute has to
    // go before the open.
    if (exists(path) && !makeFileWritable(path.c_str())) {
      throw FileError(path.c_str(), "Could not make file writable.");
    }
  }
  try {
    file_.reset(new OsFile(path, access, share, disposition, flags, true));
    mode_ = mode;
    // Runs after file_ is set, so a failing size query also reaches the handlers below, where
    // release() closes the new handle. Only a read open records a size.
    if (mode_ == MODE_READ) physicalSize_ = static_cast<std::uint64_t>(file_->getSize().QuadPart);
  } catch (const FileNotExistException&) {
    release();
    throw FileBaseNotExistException(path);
  } catch (const std::exception& error) {
    release();
    raiseOpenFailure(error);
  }
}

// Never returns normally. By default it throws FileError; a nonzero DumpOnServerErrors setting
// switches to the dump and OsException. The name is still valid here because release() leaves
// name_ alone.
void FileBase::raiseOpenFailure(const std::exception& error) {
  log_show(kFileModule, kTrace, "Could not open file '%s': %s", name_.c_str(), error.what());
  unsigned int dump = 0;
  sys_getconfignum("DumpOnServerErrors", &dump, 0);
  if (dump != 0) {
    // What the fault of an integer division would give under the session's
    // translator: a dump of the process taken here, then OsException.
    if (MiniDumper::instance()) MiniDumper::instance()->makeMyDump();
    throw OsException(EXCEPTION_INT_DIVIDE_BY_ZERO, nullptr);
  }
  throw FileError(name_.c_str(), ("Could not open file. " + std::string(error.what())).c_str());
}

bool FileBase::isOpened() const { return file_ != nullptr; }

// Gate for the calls that need an open handle; each passes its own wording for the closed case.
OsFile& FileBase::openFile(const char* closedMessage) {
  if (!file_) throw FileError(name_.c_str(), closedMessage);
  return *file_;
}

// May return fewer bytes than asked for; getFileCrc() takes a short count as the end of the file.
unsigned int FileBase::read(void* buffer, unsigned int length) {
  OsFile& file = openFile("Attempt to read while the file was not opened.");
  if (mode_ != MODE_READ) throw FileError(name_.c_str(), "Trying to read the file, but it was opened for writing.");
  try {
    return file.read(buffer, length);
  } catch (const std::exception& error) {
    throw FileError(name_.c_str(), error.what());
  }
}

unsigned int FileBase::write(const void* data, unsigned int length) {
  OsFile& file = openFile("Attempt to write while the file was not opened.");
  if (mode_ == MODE_READ) throw FileError(name_.c_str(), "Trying to write the file, but it was opened for reading.");
  try {
    file.writeAll(data, length);
    // writeAll() reports failure by throwing, so reaching this line means the full length was
    // accepted.
    return length;
  } catch (const std::exception& error) {
    throw FileError(name_.c_str(), error.what());
  }
}

void FileBase::seek(std::uint64_t position) {
  OsFile& file = openFile("Attempted to set current file pointer, but the file was not opened.");
  try {
    file.seek(static_cast<std::int64_t>(position), FILE_BEGIN);
  } catch (const std::exception& error) {
    throw FileError(name_.c_str(), error.what());
  }
}

std::uint64_t FileBase::tell() {
  OsFile& file = openFile("Attempted to get current file pointer, but the file was not opened.");
  try {
    return static_cast<std::uint64_t>(file.tell64());
  } catch (const std::exception& error) {
    throw FileError(name_.c_str(), error.what());
  }
}

void FileBase::flush() {
  OsFile& file = openFile("Attempt to flush while the file was not opened.");
  try {
    file.flush();
  } catch (const std::exception& error) {
    throw FileError(name_.c_str(), error.what());
  }
}

// Only a file open for writing is flushed, and only on request. Calling it on a closed object is
// harmless: it just resets the mode and size again.
void FileBase::close(bool flushData) {
  if (file_) {
    if (mode_ == MODE_WRITE && flushData) {
      try {
        flush();
      } catch (const FileError&) {
        // The handle is dropped before the error travels on, so the object ends up closed even
        // when the flush failed.
        release();
        throw;
      }
    }
    file_.reset();
  }
  mode_ = MODE_CLOSED;
  physicalSize_ = 0;
}

void FileBase::release() {
  file_.reset();
  mode_ = MODE_CLOSED;
  physicalSize_ = 0;
}

// Needs a file opened for reading, since read() rejects the write mode. The sum covers the whole
// file wherever the pointer stands, and the pointer is put back afterwards. The result is the
// running value as it stands, with no final inversion applied here.
std::uint32_t FileBase::getFileCrc(Pool::InterruptChecker* checker) {
  const std::uint64_t position = tell();
  std::unique_ptr<crc, std::uint32_t (*)(crc*)> kind(crc_create(CRC_PACKET), crc_destroy);
  std::uint32_t value = 0xFFFFFFFFu;
  seek(0);
  std::unique_ptr<char[]> buffer(new char[CRC_BUFFER_SIZE]);
  unsigned int count = 0;
  do {
    if (checker) checker->checkWithInterval();
    count = read(buffer.get(), CRC_BUFFER_SIZE);
    value = crc_byte_calculate(kind.get(), buffer.get(), count, value);
  } while (count == CRC_BUFFER_SIZE);
  seek(position);
  return value;
}

// ---- Whole-file utilities ----

bool FileBase::exists(const char* path) { return qo_FileExists(nullptr, path); }

bool FileBase::exists(const std::string& path) { return qo_FileExists(nullptr, path.c_str()); }

bool FileBase::isThere(const std::string& path) {
  // Clears any stale code, so that the value read below cannot come from an earlier, unrelated
  // call.
  SetLastError(ERROR_SUCCESS);
  if (exists(path)) return true;
  // Only the two "not found" codes count as absence. Any other code, such as access denied,
  // throws, so a caller never mistakes an unreadable path for a free one.
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  throw FileServicesError(path, error, std::string("Cannot tell whether the file is there"));
}

// Call it straight after the failure, before anything else can change the last error. With the
// prefix "Could not rename file." and error 5 it gives "Could not rename file. OS reports: (5) "
// and then the system's text; without a text, only the number.
std::string FileBase::lastOsErrorText(const char* prefix) {
  const DWORD error = GetLastError();
  const char* text = platform::win_error_text(error);
  if (!text) return VaultUtilities::formatMessage("%s OS reports: %d", prefix, static_cast<int>(error));
  return VaultUtilities::formatMessage("%s OS reports: (%d) %s", prefix, static_cast<int>(error), text);
}

bool FileBase::getFileAttributes(const char* path, DWORD& attributes) {
  const DWORD found = FileServices().__GetFileAttributes(path);
  if (found != INVALID_FILE_ATTRIBUTES) {
    attributes = found;
    return true;
  }
  if (missingFileError(GetLastError())) {
    // A missing file counts as success with no attributes set. makeFileWritable() therefore finds
    // no read-only bit and returns true for it.
    attributes = 0;
    return true;
  }
  attributes = INVALID_FILE_ATTRIBUTES;
  logKeepingError(kError, VaultUtilities::formatMessage("Failed to get file attributes for file '%s'.%s", path,
                                                        lastOsErrorText("").c_str()));
  return false;
}

bool FileBase::makeFileWritable(const char* path) {
  DWORD attributes = 0;
  if (!getFileAttributes(path, attributes)) return false;
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
  // Clears one bit and keeps the others: 0x21, read-only plus archive, becomes 0x20.
  if (FileServices().__SetFileAttributes(path, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) return true;
  logKeepingError(kError, VaultUtilities::formatMessage("Failed to make file writable '%s': %s.", path,
                                                        lastOsErrorText("").c_str()));
  return false;
}

// The goal is that the file is gone, so a path that does not exist returns true.
bool FileBase::deleteFile(const char* path) {
  log_show(kGeneralModule, kTrace, "Deleting file %s ...", path);
  if (!exists(path)) {
    log_show(kGeneralModule, kTrace, "Cannot perform file deletion: file %s doesn't exist.", path);
    return true;
  }
  if (!makeFileWritable(path)) {
    // Logging the FileError could change the last error, which the caller may still want to read.
    const DWORD error = GetLastError();
    FileError(path, "Failed to make file writable").log();
    SetLastError(error);
    return false;
  }
  // The file may vanish between the check above and this call; a "not found" code is then success
  // as well.
  if (FileServices().__DeleteFile(path) || missingFileError(GetLastError())) return true;
  logKeepingError(kError,
                  VaultUtilities::formatMessage("Could not delete file '%s': %s", path, lastOsErrorText("").c_str()));
  return false;
}

bool FileBase::renameFile(const char* from, const char* to) {
  std::string source;
  std::string target;
  sys_trans(source, from);
  sys_trans(target, to);
  if (FileServices().__MoveFileEx(source.c_str(), target.c_str(), kMoveFlags)) return true;
  logKeepingError(kError, VaultUtilities::formatMessage("Could not rename file\n\t%s\n\tTo\n\t%s\n\t%s.", source.c_str(),
                                                        target.c_str(), lastOsErrorText("").c_str()));
  return false;
}

bool FileBase::renameFile(const char* fileName, const char* fromDirectory, const char* toDirectory, bool overwrite) {
  const auto inDirectory = [fileName](const char* directory) {
    std::string path(directory);
    // Drops one trailing backslash so that the join below does not double it: "C:\in\" and "C:\in"
    // both give "C:\in\a.txt".
    if (!path.empty() && path.back() == '\\') path.pop_back();
    std::string translated;
    sys_trans(translated, path + "\\" + fileName);
    return translated;
  };
  const std::string source = inDirectory(fromDirectory);
  const std::string target = inDirectory(toDirectory);
  // Without overwrite, an existing target returns true although nothing was moved and the source
  // is still in place. True therefore does not prove that a move took place.
  if (!overwrite && exists(target)) return true;
  return renameFile(source.c_str(), target.c_str());
}

bool FileBase::copyFile(const std::string& from, const std::string& to, bool failIfExists) {
  if (failIfExists && exists(to)) {
    log_show(kFileModule, kError, "Could not copy file \n\t%s\n\tTo\n\t%s\n The file %s already exists", from.c_str(),
             to.c_str(), to.c_str());
    return false;
  }
  // Beside the target: two copies of one source never share it, a
  // read-only source folder does not matter, and the final move stays on
  // the target's volume.
  const std::string temporary = to + PROGRESS_BACKUP_FILE_EXTENSION;
  const char* failedStep = nullptr;
  // FALSE lets the copy overwrite a temporary left by an interrupted run. The target is touched
  // only by the move that follows, so a copy that breaks off halfway leaves it as it was.
  if (!FileServices().__CopyFile(from.c_str(), temporary.c_str(), FALSE)) {
    failedStep = "preliminary copy";
  } else if (!renameFile(temporary.c_str(), to.c_str())) {
    failedStep = "final move";
  }
  if (!failedStep) return true;
  logKeepingError(kError, VaultUtilities::formatMessage("Could not copy file \n\t%s\n\tTo\n\t%s\n\t%s. The %s operation failed",
                                                        from.c_str(), to.c_str(), lastOsErrorText("").c_str(),
                                                        failedStep));
  // deleteFile() makes system calls of its own, so the code is saved around the cleanup;
  // stagedRename() puts it in its exception text.
  const DWORD error = GetLastError();
  deleteFile(temporary.c_str());
  SetLastError(error);
  return false;
}

// Replaces the previous hook; an empty function turns the step notifications off.
void FileBase::setStagedRenameStepHook(const std::function<void(const char* step)>& hook) { stagedRenameHook() = hook; }

void FileBase::stagedRename(const char* newFile, const char* target, const char* backup) {
  deleteFile(backup);
  stagedRenameStep("backup deleted");
  // The target is copied, not moved, so it stays in place until the new file replaces it. Since
  // the copy must not overwrite, an old backup that could not be deleted stops the operation here.
  // For "a.dat" the copy passes through "a.dat.old.incomplete_old" to "a.dat.old". A missing
  // target needs no backup.
  if (exists(target) && !copyFile(target, backup, true)) {
    throw std::runtime_error(VaultUtilities::formatMessage("Could not stage rename '%s' to '%s', %s", target, backup,
                                                           lastOsErrorText("").c_str()));
  }
  stagedRenameStep("backup made");
  try {
    if (!renameFile(newFile, target)) {
      throw std::runtime_error(VaultUtilities::formatMessage("Could not rename '%s' to '%s', %s", newFile, target,
                                                             lastOsErrorText("").c_str()));
    }
  } catch (...) {
    // Moves the backup over the target, which also uses the backup up. The original exception is
    // rethrown whether or not this works.
    if (exists(backup)) renameFile(backup, target);
    throw;
  }
  stagedRenameStep("renamed");
}

// The caller must have written and closed the new content first: for "a.dat" it is expected in
// "a.dat.new". The backup "a.dat.old" is removed only after the rename succeeded, because a
// failure throws before that point.
void FileBase::stagedRename(const char* target) {
  log_show(kGeneralModule, kTrace, "Updating file %s ...", target);
  const std::string base(target);
  const std::string backup = base + BACKUP_FILE_EXTENSION;
  stagedRename((base + NEW_FILE_EXTENSION).c_str(), target, backup.c_str());
  deleteFile(backup.c_str());
  stagedRenameStep("backup removed");
}

// Moves an existing target out of the way and returns its new path, which lies in the source's
// directory, not the target's. The flag decides whether the exception texts carry the system
// error.
std::string FileBase::parkExistingTarget(VFileName& source, const std::string& target, bool withOsText) {
  const auto text = [withOsText](const char* message) {
    return withOsText ? lastOsErrorText(message) : std::string(message);
  };
  VFileName directory(source);
  directory.SetPart(NAM_CODE_FILEPART, "");
  char parked[MAX_PATH + 1] = {};
  // A unique number of 0 makes Windows pick a free name and create an empty file under it, which
  // reserves the name. The rename below then replaces that placeholder.
  if (FileServices().__GetTempFileName(directory.c_str(), "RNM", 0, parked) == 0) {
    throw Error(text("Could not generate temporary file name.").c_str());
  }
  if (!renameFile(target.c_str(), parked)) {
    // The text is built before the placeholder is deleted, since the deletion may change the last
    // error.
    const std::string message = text("Could not rename file.");
    deleteFile(parked);
    throw Error(message.c_str());
  }
  return parked;
}

// Pairs sources and targets by index, so targets must hold at least as many entries as sources.
// Each pair goes through park, record, move, record, and the first failure stops the loop and
// starts the roll-back.
void FileBase::batchRename(std::vector<VFileName>& sources, std::vector<VFileName>& targets) {
  log_show(kGeneralModule, kTrace, "Updating %d files...", static_cast<int>(sources.size()));
  RenameRollBack rollBack;
  try {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const std::string source = sources[i].GetPath();
      const std::string target = targets[i].GetPath();
      std::string parked;
      if (exists(target)) parked = parkExistingTarget(sources[i], target, true);
      // Recorded before the move, so that if the move fails the roll-back already knows where the
      // old target went. The parked path is empty when the target name was free.
      rollBack.parked(target, parked);
      if (!renameFile(source.c_str(), target.c_str())) {
        throw Error(lastOsErrorText("Could not rename file.").c_str());
      }
      // The undo step captures both paths by value, because these locals end with the iteration
      // while the roll-back may run later.
      rollBack.moved([source, target] { return renameFile(target.c_str(), source.c_str()); }, source);
    }
  } catch (const std::exception& error) {
    rollBack.run(error);
    throw;
  }
  // Reached only when every pair has moved; until then the parked files are the only copies of the
  // old targets.
  rollBack.discardParked();
}

namespace {

// The file of a file-time call (one trailing backslash dropped), closed
// when the call ends.
class TimeFile {
 public:
  TimeFile(const std::string& path, DWORD access, DWORD share) : name(path) {
    if (!name.empty() && name.back() == '\\') name.pop_back();
    // Assigned in the body because services_ is declared after handle and is ready only once all
    // members are initialised. It is also still alive when the destructor body closes the handle.
    handle = services_.__CreateFile(name.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    FileServicesHandle());
  }
  ~TimeFile() {
    if (opened()) services_.__CloseHandle(handle);
  }
  bool opened() const { return handle != INVALID_HANDLE_VALUE; }

  std::string name;
  FileServicesHandle handle;

 private:
  FileServices services_;
};

}  // namespace

FILETIME FileBase::getLastWriteTime(const std::string& path) {
  // Zero access is enough to query times, and share value 7 combines read, write and delete
  // sharing, so the query works while others have the file open for writing.
  TimeFile file(path, 0, 7);
  if (!file.opened()) {
    throw std::runtime_error(VaultUtilities::formatMessage("getLastWriteTime failed to open the file %s, error %d",
                                                           file.name.c_str(), static_cast<int>(GetLastError())));
  }
  FILETIME creation{};
  FILETIME access{};
  FILETIME written{};
  if (!GetFileTime(file.handle, &creation, &access, &written)) {
    throw std::runtime_error(VaultUtilities::formatMessage("getLastWriteTime failed to get file time of the file %s. %s",
                                                           file.name.c_str(), lastOsErrorText("").c_str()));
  }
  return written;
}

void FileBase::setFileTime(const std::string& path, FILETIME time) {
  // No sharing is granted, so this fails while another handle holds the file open for reading or
  // writing.
  TimeFile file(path, GENERIC_WRITE, 0);
  if (!file.opened()) {
    throw std::runtime_error(VaultUtilities::formatMessage("setFileTime failed to open the file %s. %s",
                                                           file.name.c_str(), lastOsErrorText("").c_str()));
  }
  // The one given time becomes the creation, last access and last write time alike.
  if (!SetFileTime(file.handle, &time, &time, &time)) {
    throw std::runtime_error(VaultUtilities::formatMessage("setFileTime failed to set file time of the file %s. %s",
                                                           file.name.c_str(), lastOsErrorText("").c_str()));
  }
}

std::uint32_t FileBase::getFullFileCRC(const std::string& path) {
  FileBase file;
  file.open(path.c_str(), MODE_READ, HINT_SEQUENTIAL);
  file.seek(0);
  // A null checker means the calculation runs without interrupt checks. The local object closes
  // the file on return and on an exception.
  return file.getFileCrc(nullptr);
}
