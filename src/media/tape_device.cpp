/*
 * Runs tape drives through the Windows tape calls, with a process-wide table of slots whose index,
 * cast to a pointer, is the context callers hold. nttape_assign opens the drive and claims a slot,
 * nttape_mount loads the tape and reads its label, and nttape_fsearch or nttape_create positions
 * the tape before nttape_read and nttape_write move blocks through the slot's handle. The slot
 * keeps the shared state: fileNumber counts filemarks passed, and endOfMedium blocks transfers
 * until a rewind or a fresh mount. The mutex covers assignment, release and the registry-built
 * device map, not the tape operations.
 */
#include "media/tape_device.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "foundation/logical_names.h"
#include "foundation/name_engine.h"
#include "logging/log_show.h"
#include "platform/file_api.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/tape_api.h"

namespace {

constexpr int kTapeModule = 33;
constexpr int kOsError = 4101;
constexpr int kTapeError = 4102;
constexpr int kAllocationError = 4109;
constexpr int kCloseError = 4148;
constexpr int kEndOfMedia = 4376;
constexpr DWORD kBlockSize = 32768;

struct DeviceMapEntry {
  char identifier[33];
  char deviceName[33];
};

struct Tables {
  std::mutex mutex;  // assignment, release and map rebuilds
  TapeSlot slots[kTapeSlots];
  DeviceMapEntry map[kTapeDeviceMapSize];
  int mapCount = 0;
  int mapUsers = 0;
};

Tables& tables() {
  static Tables* all = new Tables();  // slots may be released from static destructors
  return *all;
}

// The context must come from nttape_assign and still be assigned; a null context is the valid slot
// 0.
TapeSlot& slotOf(void* context) { return tables().slots[reinterpret_cast<std::uintptr_t>(context)]; }

// Message 4102 with the text, then the O/S error when the call gave one.
void tapeError(const char* text, DWORD error) {
  log_show(nullptr, kTapeModule, kTapeError, std::string(text));
  if (error) log_sys(nullptr, kTapeModule, kOsError, error);
}

void endOfMediaMessage() { log_show(nullptr, kTapeModule, kEndOfMedia, std::string()); }

// A short text is never read past its end: its terminator fails the comparison, so text[4] is
// reached only after four matching letters.
bool startsWithTapeDigit(const char* text) {
  static const char kTape[] = "tape";
  for (int i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kTape[i]) return false;
  }
  return std::isdigit(static_cast<unsigned char>(text[4])) != 0;
}

// Cuts the text to fit and always terminates it: size 33 keeps at most 32 characters. size must be
// at least 1, or size - 1 wraps.
void copyText(char* to, std::size_t size, const std::string& text) {
  const std::size_t length = std::min(size - 1, text.size());
  std::memcpy(to, text.data(), length);
  to[length] = '\0';
}

// --- the drive ---

int writeFileMarks(TapeSlot& slot, DWORD count) {
  DWORD error = WriteTapemark(slot.handle, TAPE_LONG_FILEMARKS, count, FALSE);
  // A drive without long filemarks rejects the first form, so the plain form is tried before the
  // call counts as failed.
  if (error == ERROR_INVALID_FUNCTION) error = WriteTapemark(slot.handle, TAPE_FILEMARKS, count, FALSE);
  if (!error) {
    slot.fileNumber += static_cast<std::int32_t>(count);
    return 1;
  }
  if (count == 0) return 1;  // no marks only flush the drive's buffer
  tapeError("error writing tapemark", error);
  return 0;
}

// The counters are cleared before the tape moves, and stay cleared if the rewind fails. The
// zero-count write flushes buffered data while the tape is still in position.
int rewindTape(TapeSlot& slot, BOOL immediate) {
  slot.fileNumber = 0;
  slot.endOfMedium = 0;
  writeFileMarks(slot, 0);
  const DWORD error = SetTapePosition(slot.handle, TAPE_REWIND, 0, 0, 0, immediate);
  if (!error) return 1;
  tapeError("error rewinding tape", error);
  return 0;
}

// The position is a 64-bit value in two halves, so a negative count needs its high half filled
// with ones: -1 would otherwise mean 4294967295 marks forward. Running into the end of the media
// or of the data returns 0 with no log entry and fileNumber unchanged.
int spaceTape(TapeSlot& slot, std::int32_t count) {
  const DWORD error = SetTapePosition(slot.handle, TAPE_SPACE_FILEMARKS, 0, static_cast<DWORD>(count),
                                      count < 0 ? ~DWORD{0} : 0, FALSE);
  if (error == ERROR_END_OF_MEDIA || error == ERROR_NO_DATA_DETECTED) return 0;
  slot.fileNumber += count;
  if (!error) return 1;
  log_sys(nullptr, kTapeModule, kOsError, error);
  return 0;
}

int readTapeBlock(TapeSlot& slot, void* buffer, DWORD length, DWORD& count) {
  count = 0;
  DWORD done = 0;
  if (ReadFile(slot.handle, buffer, length, &done, nullptr)) {
    count = done;
    return 1;
  }
  const DWORD error = GetLastError();
  // A blank tape is no error here: the result is 1 with count 0, which nttape_mount reports as 2.
  if (error == ERROR_END_OF_MEDIA || error == ERROR_NO_DATA_DETECTED) return 1;
  tapeError("error reading from tape", error);
  return 0;
}

int writeTapeBlock(TapeSlot& slot, const void* buffer, DWORD length, DWORD& count) {
  count = 0;
  DWORD done = 0;
  if (WriteFile(slot.handle, buffer, length, &done, nullptr)) {
    count = done;
    return 1;
  }
  tapeError("error writing to tape", GetLastError());
  return 0;
}

// The caller owns the record until nttape_close deletes it.
TapeFile* newFile(int slot, int written) {
  TapeFile* file = new (std::nothrow) TapeFile;
  if (!file) {
    log_show(kTapeModule, kAllocationError, "%ld", static_cast<long>(sizeof(TapeFile)));
    return nullptr;
  }
  file->slot = slot;
  file->written = written;
  return file;
}

// --- the device map ---

void scanDeviceMap(Tables& t, HKEY key) {
  // Both values are written into the entry at mapCount, in whichever order the key lists them. The
  // entry is kept only if a tape DeviceName was seen; otherwise mapCount stays and the next key
  // reuses the place.
  bool holdsDevice = false;
  for (DWORD index = 0; t.mapCount < kTapeDeviceMapSize; ++index) {
    char name[256];
    DWORD nameLength = sizeof name;
    DWORD type = 0;
    BYTE data[512];
    // One byte is held back for the terminator added below, as registry strings need not end in
    // one.
    DWORD size = sizeof data - 1;
    const LONG rc = RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &size);
    // A value too big for the buffers is skipped; ending the loop here would lose the values after
    // it.
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) break;
    if (type != REG_SZ) continue;
    data[size] = '\0';
    const char* text = reinterpret_cast<const char*>(data);
    DeviceMapEntry& entry = t.map[t.mapCount];
    if (strcasecmp(name, "DeviceName") == 0 && startsWithTapeDigit(text)) {
      copyText(entry.deviceName, sizeof entry.deviceName, std::string(text) + ":");
      holdsDevice = true;
    } else if (strcasecmp(name, "Identifier") == 0) {
      // Keeps at most 24 characters, then drops trailing blanks: "ABC DRIVE  " becomes "ABC
      // DRIVE".
      std::string identifier(text, strnlen(text, 24));
      while (!identifier.empty() && identifier.back() == ' ') identifier.pop_back();
      copyText(entry.identifier, sizeof entry.identifier, identifier);
    }
  }
  if (holdsDevice) {
    ++t.mapCount;
    return;
  }
  // A key that held a tape has returned above, so only other keys are searched deeper. Subkeys
  // that cannot be opened are passed over, and a full map ends the walk at each level.
  for (DWORD index = 0; t.mapCount < kTapeDeviceMapSize; ++index) {
    char name[256];
    DWORD nameLength = sizeof name;
    if (RegEnumKeyExA(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY child = nullptr;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    scanDeviceMap(t, child);
    RegCloseKey(child);
  }
}

// The caller must hold the mutex. The map is emptied first, so a key that cannot be opened leaves
// no entries rather than old ones.
void rebuildDeviceMap(Tables& t) {
  t.mapCount = 0;
  std::memset(t.map, 0, sizeof t.map);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP", 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  scanDeviceMap(t, key);
  RegCloseKey(key);
}

}  // namespace

const TapeSlot& nttape_slot(int slot) { return tables().slots[slot]; }

int nttape_assign(const char* name, void** context) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  int free = 0;
  while (free < kTapeSlots && t.slots[free].inUse) ++free;
  // A full table fails without a log entry of its own.
  if (free == kTapeSlots) return 0;
  std::string translated;
  sys_trans(translated, name ? name : "");
  std::string device;
  nam_fmtextr(device, NAM_CODE_VOLUME, translated.c_str(), 8);
  // A device part "Tape0" opens \\.\Tape0. Share mode 0 makes the open exclusive, so it fails
  // while another handle to the drive is open.
  HANDLE handle = CreateFileA(("\\\\.\\" + device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    tapeError("error assigning handle to tape", GetLastError());
    return 0;
  }
  TapeSlot& slot = t.slots[free];
  // Reset only once the drive is open: a failed open leaves the slot free, and a good one starts
  // with nothing from the previous user.
  slot = TapeSlot{};
  slot.handle = handle;
  slot.inUse = 1;
  *context = reinterpret_cast<void*>(static_cast<std::uintptr_t>(free));
  return 1;
}

int nttape_dassgn(void* context) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  TapeSlot& slot = slotOf(context);
  // If the close fails, the slot stays in use with its handle, so nttape_assign will not hand out
  // its index. Resetting the slot is what frees it.
  if (!CloseHandle(slot.handle)) {
    tapeError("error closing handle to tape", GetLastError());
    return 0;
  }
  slot = TapeSlot{};
  return 1;
}

// Codes 1 and 11 report what nttape_mount stored, so both give 0 before the first mount. An
// unknown code returns 0 and leaves value alone.
int nttape_getinfo(void* context, int code, std::uint32_t* value) {
  TapeSlot& slot = slotOf(context);
  switch (code) {
    case 1:
      *value = slot.loaded ? 1 : 0;
      return 1;
    case 5:
      *value = 2;
      return 1;
    case 8:
      *value = 0;
      return 1;
    case 10:
      *value = 5;
      return 1;
    case 11:
      *value = slot.logicalBlock ? 1 : 0;
      return 1;
    case 9: {
      TAPE_GET_DRIVE_PARAMETERS drive{};
      DWORD size = 32;
      // The query gets a second try. If that fails too, the result is still 1 and the caller's
      // bytes stay as they were.
      if (GetTapeParameters(slot.handle, GET_TAPE_DRIVE_INFORMATION, &size, &drive) != 0) {
        size = 32;
        if (GetTapeParameters(slot.handle, GET_TAPE_DRIVE_INFORMATION, &size, &drive) != 0) return 1;
      }
      auto has = [&](DWORD feature) -> std::uint8_t {
        // The top bit of these constants only marks them as belonging to FeaturesHigh, so it is
        // removed before the test: 0x80000100 is checked as 0x100.
        const DWORD bits = feature & 0x7FFFFFFF;
        return (drive.FeaturesHigh & bits) == bits ? 1 : 0;
      };
      // Writes bytes 48 to 59 counted from value, so for code 9 the caller must pass a buffer of
      // at least 60 bytes, not a single number.
      unsigned char* record = reinterpret_cast<unsigned char*>(value) + 48;
      const std::uint8_t endOfData = has(TAPE_DRIVE_END_OF_DATA);
      const std::uint8_t fields[12] = {drive.ECC,           has(TAPE_DRIVE_SET_ECC),
                                       drive.Compression,   has(TAPE_DRIVE_SET_COMPRESSION),
                                       drive.DataPadding,   has(TAPE_DRIVE_SET_PADDING),
                                       drive.ReportSetmarks, 0,
                                       endOfData,           endOfData,
                                       has(TAPE_DRIVE_LOGICAL_BLK), 0};
      std::memcpy(record, fields, sizeof fields);
      return 1;
    }
    default:
      return 0;
  }
}

// Lists the map one entry per call: start with a null index and pass each result back in. With two
// entries the results are 1, 2 and then null. A null node rebuilds the map instead.
void* nttape_getdev(void* index, deviceNode* node) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!node) {
    rebuildDeviceMap(t);
    return nullptr;
  }
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(index);
  if (at >= static_cast<std::uintptr_t>(t.mapCount)) return nullptr;
  copyText(node->identifier, 25, t.map[at].identifier);
  copyText(node->deviceName, sizeof node->deviceName, t.map[at].deviceName);
  return reinterpret_cast<void*>(at + 1);
}

void nttape_register_user() {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Only the first user scans the registry; later ones share that map until the count is back at
  // 0.
  if (t.mapUsers++ == 0) rebuildDeviceMap(t);
}

int nttape_afterDassgn() {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.mapUsers > 0) --t.mapUsers;
  return 1;
}

int nttape_map_users() {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.mapUsers;
}

// --- operations ---

int nttape_init(void* context, const char* label, int length) {
  TapeSlot& slot = slotOf(context);
  // The label must be the first block on the tape, where nttape_mount reads it.
  if (!rewindTape(slot, FALSE)) return 0;
  DWORD done = 0;
  if (!WriteFile(slot.handle, label, static_cast<DWORD>(length), &done, nullptr)) {
    // Fetched before logging, which could replace the last error. A write-protected tape gives 2,
    // so callers can tell it from other failures.
    const DWORD error = GetLastError();
    tapeError("error writing to tape", error);
    return error == ERROR_WRITE_PROTECT ? 2 : 0;
  }
  writeFileMarks(slot, 0);
  return 1;
}

int nttape_mount(void* context, unsigned, char* label, int length) {
  TapeSlot& slot = slotOf(context);
  // An already loaded tape returns 1 without reading, so label is left unchanged.
  if (slot.loaded) return 1;
  slot.fileNumber = 0;
  slot.endOfMedium = 0;
  for (;;) {
    const DWORD error = PrepareTape(slot.handle, TAPE_LOAD, FALSE);
    // A changed tape or a bus reset is a notice about the drive's state, so the load is simply
    // repeated.
    if (error == ERROR_MEDIA_CHANGED || error == ERROR_BUS_RESET) continue;
    if (error == ERROR_NO_MEDIA_IN_DRIVE) return 0;
    if (error) {
      tapeError("error loading tape", error);
      return 0;
    }
    break;
  }
  TAPE_GET_DRIVE_PARAMETERS drive{};
  DWORD size = 32;
  const DWORD error = GetTapeParameters(slot.handle, GET_TAPE_DRIVE_INFORMATION, &size, &drive);
  if (!error) {
    slot.logicalBlock = (drive.FeaturesLow & TAPE_DRIVE_GET_LOGICAL_BLK) ? 1 : 0;
  } else if (error == ERROR_MEDIA_CHANGED) {
    slot.logicalBlock = 1;
  } else {
    tapeError("error getting tape parameters", error);
  }
  TAPE_SET_MEDIA_PARAMETERS media{kBlockSize};
  // The block size is 32768 unless the drive reports a smaller nonzero maximum: 16384 gives 16384.
  // After a failed query drive holds no data, hence the check of error.
  if (!error && drive.MaximumBlockSize && drive.MaximumBlockSize < kBlockSize) media.BlockSize = drive.MaximumBlockSize;
  const DWORD set = SetTapeParameters(slot.handle, SET_TAPE_MEDIA_INFORMATION, &media);
  // A drive that rejects the block size as an invalid parameter is still used, with the size it
  // has.
  if (set && set != ERROR_INVALID_PARAMETER) {
    tapeError("error setting tape parameters", set);
    return 0;
  }
  slot.loaded = 1;
  DWORD count = 0;
  if (!readTapeBlock(slot, label, static_cast<DWORD>(length), count)) return 0;
  if (count == 0) {
    std::memset(label, 0, static_cast<std::size_t>(length));
    return 2;
  }
  return 1;
}

int nttape_dismount(void* context, int flag, int immediate) {
  TapeSlot& slot = slotOf(context);
  slot.fileNumber = 0;
  slot.loaded = 0;
  // Flag 0 rewinds and leaves the tape in the drive, trying twice; other flags unload it. With
  // loaded cleared above, the next mount loads the tape and reads its label again.
  if (flag == 0) return rewindTape(slot, immediate) ? 1 : rewindTape(slot, immediate);
  DWORD error = PrepareTape(slot.handle, TAPE_UNLOAD, immediate);
  if (error) error = PrepareTape(slot.handle, TAPE_UNLOAD, FALSE);
  if (!error || error == ERROR_NO_MEDIA_IN_DRIVE) return 1;
  log_sys(nullptr, kTapeModule, kOsError, error);
  return 0;
}

// count has two meanings: with a trailer it is the trailer's length in bytes, written as one block
// after a filemark; without one it is the number of filemarks. A null trailer with count 2 writes
// two marks, and with 0 it only flushes.
int nttape_finish(void* context, const char* trailer, int count) {
  TapeSlot& slot = slotOf(context);
  if (trailer) {
    DWORD done = 0;
    if (!writeFileMarks(slot, 1) || !writeTapeBlock(slot, trailer, static_cast<DWORD>(count), done)) return 0;
  }
  if (!writeFileMarks(slot, 0)) return 0;
  return trailer || count <= 0 || writeFileMarks(slot, static_cast<DWORD>(count));
}

void* nttape_fsearch(void* context, void* handle, const char* pattern, char* outName) {
  if (pattern || outName) {
    // outName is emptied before pattern is read, so the two must not share a buffer.
    if (outName) *outName = '\0';
  }
  // Passing neither pattern nor outName closes the search and frees its handle.
  if (!pattern && !outName) {
    delete[] static_cast<std::int32_t*>(handle);
    return nullptr;
  }
  std::int32_t* search = static_cast<std::int32_t*>(handle);
  if (!search) {
    if (!pattern) return nullptr;
    search = new (std::nothrow) std::int32_t[4]();
    if (!search) {
      log_show(nullptr, kTapeModule, kAllocationError, 4ULL);
      return nullptr;
    }
    // nttape_access receives only this handle and takes the slot number from its first element.
    search[0] = static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(context));
  }
  std::string level;
  const bool named = pattern && nam_fmtextr(level, NAM_CODE_LASTDIR, pattern, 8) > 0 && !level.empty();
  // Each successful call moves one filemark forward and so stands at the next file. No name is
  // read from the tape: outName gets the pattern back and must have room for it.
  if (named && spaceTape(slotOf(context), 1)) {
    if (outName) std::strcpy(outName, pattern);
    return search;
  }
  // Any failure ends the search and frees the handle, so the caller must not use it again.
  delete[] search;
  return nullptr;
}

void* nttape_create(void* context, const char* name, int flags, const void*, char* outName) {
  TapeSlot& slot = slotOf(context);
  // Allocated before the tape moves, so running out of memory leaves the position unchanged.
  TapeFile* file = newFile(static_cast<int>(reinterpret_cast<std::uintptr_t>(context)), 1);
  if (!file) return nullptr;
  bool placed = false;
  if (flags & kTapeWriteAtCurrentFile) {
    const std::int32_t before = slot.fileNumber;
    // Steps back over the mark before the current file and writes it anew, so fileNumber goes from
    // 3 to 2 and back to 3. If that write fails, spacing forward crosses the old mark instead.
    if (spaceTape(slot, -1)) {
      if (writeFileMarks(slot, 1)) {
        placed = true;
      } else {
        placed = spaceTape(slot, 1) == 1;
      }
    } else {
      // Back at the beginning or on blank tape: go back to where we were.
      slot.fileNumber = before;
      // The rewind sets fileNumber to 0 and the spacing adds before back to it; at 0 there is
      // nothing to space over.
      placed = rewindTape(slot, FALSE) && (before == 0 || spaceTape(slot, before));
    }
  } else {
    const DWORD error = SetTapePosition(slot.handle, TAPE_SPACE_END_OF_DATA, 0, 0, 0, FALSE);
    if (error) {
      log_sys(nullptr, kTapeModule, kOsError, error);
    } else {
      placed = writeFileMarks(slot, 1) == 1;
    }
  }
  if (!placed) {
    delete file;
    return nullptr;
  }
  if (outName && name) std::strcpy(outName, name);
  return file;
}

// The tape does not move here; nttape_fsearch has already placed it. The search handle stays
// separate and still has to be closed.
void* nttape_access(void* search, int, void*, void*, void*) {
  if (!search) return nullptr;
  return newFile(*static_cast<std::int32_t*>(search), 0);
}

namespace {

// read and write: the slot's sticky end of medium, then one block.
template <class Transfer>
int transfer(TapeFile* file, int length, int* count, Transfer move, const char* failure) {
  // A null failure text marks a read. The slot's endOfMedium outlives the file, so other files on
  // this slot are refused as well.
  TapeSlot& slot = tables().slots[file->slot];
  file->lastError = 0;
  if (count) *count = 0;
  if (slot.endOfMedium) {
    endOfMediaMessage();
    file->endOfMedium = 1;
    return 0;
  }
  DWORD done = 0;
  if (move(slot, done)) {
    if (count) *count = static_cast<int>(done);
    return 1;
  }
  // Must directly follow the failed move, before another system call can replace the error.
  const DWORD error = GetLastError();
  if (error == ERROR_END_OF_MEDIA || error == ERROR_NO_DATA_DETECTED) {
    slot.endOfMedium = 1;
    // A block moved in full still succeeds at the end of the medium: 32768 of 32768 bytes returns
    // 1, and the next call fails on the flag just set.
    if (done == static_cast<DWORD>(length)) {
      if (count) *count = static_cast<int>(done);
      return 1;
    }
    endOfMediaMessage();
    file->endOfMedium = 1;
    return 0;
  }
  // For a read, a filemark is the normal end of the file: result 2 with count 0. A write goes on
  // to the error below.
  if (failure == nullptr && error == ERROR_FILEMARK_DETECTED) return 2;
  // Passing 0 logs the text alone; the code is kept in lastError for nttape_error to log and
  // return.
  tapeError(failure ? failure : "error reading from tape", 0);
  file->lastError = static_cast<std::int32_t>(error);
  return 0;
}

}  // namespace

int nttape_read(void* file, void* buffer, int length, int* count) {
  return transfer(
      static_cast<TapeFile*>(file), length, count,
      [&](TapeSlot& slot, DWORD& done) {
        return ReadFile(slot.handle, buffer, static_cast<DWORD>(length), &done, nullptr) != FALSE;
      },
      nullptr);
}

int nttape_write(void* file, const void* buffer, int length, int* count) {
  return transfer(
      static_cast<TapeFile*>(file), length, count,
      [&](TapeSlot& slot, DWORD& done) {
        return WriteFile(slot.handle, buffer, static_cast<DWORD>(length), &done, nullptr) != FALSE;
      },
      "error writing to tape");
}

int nttape_close(void* file, void*) {
  if (!file) {
    log_show(nullptr, kTapeModule, kCloseError, std::string());
    return 0;
  }
  // Frees the record only; no filemark is written and no buffer flushed, which is left to
  // nttape_finish or the next nttape_create.
  delete static_cast<TapeFile*>(file);
  return 1;
}

// The code is not cleared here, so it is logged on each call until the next transfer resets it.
int nttape_error(void* file) {
  const std::int32_t error = static_cast<TapeFile*>(file)->lastError;
  if (error) log_sys(nullptr, kTapeModule, kOsError, static_cast<unsigned>(error));
  return error;
}

// Set by a transfer refused or cut short at the end of the medium, not by a last block that fitted
// in full.
int nttape_eom(void* file) { return static_cast<TapeFile*>(file)->endOfMedium; }
