/*
 * Plays a tape drive over a folder of ordinary files. A call that moves the head or transfers data
 * checks the switch files, loads the whole cartridge into a vector of records and works on it by
 * index; a write then saves the whole vector back. The head is an index into that vector, kept in
 * a process-wide table by drive number, so all handles to one drive move the same head.
 * configure_emulated_tape lays down the files and resets the head, and open_emulated_tape then
 * gives a drive holding the folder's descriptor.
 */
#include "platform/emulated_tape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/coding.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "platform/vault_folder.h"

namespace platform {

namespace {

constexpr std::uint8_t kBlock = 0;
constexpr std::uint8_t kFileMark = 1;

// The unit of head movement: positions count records, not bytes, so a mark and a 64 KB block each
// take one step.
struct Record {
  bool mark;
  std::string data;
};

// Drive positions outlive handles, as a drive's own head does.
struct Positions {
  std::mutex mutex;
  std::map<int, std::size_t> at;
};

Positions& positions() {
  static Positions* all = new Positions();  // outlives static destructors
  return *all;
}

// The drive's folder and its files are reached by descriptors: a link that
// another account put on the way, or in a file's place, is never followed
// (platform/vault_folder.h), so that a drive used by root writes nowhere else.
bool exists(int dir, const char* name) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Gives an empty string when the file cannot be opened, so a missing cartridge reads as a blank
// tape. An interrupted read is retried; another read error ends the loop with the bytes got so
// far.
std::string read_whole(int dir, const char* name) {
  const UniqueFd fd(open_in_folder(dir, name, O_RDONLY));
  std::string bytes;
  char buffer[65536];
  ssize_t got = 0;
  while (fd.get() >= 0 && ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))) {
    if (got > 0) bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

bool write_whole(int dir, const char* name, const std::string& bytes) {
  const UniqueFd fd(open_in_folder(dir, name, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  return fd.get() >= 0 && io::write_all(fd.get(), bytes.data(), bytes.size());
}

class EmulatedTape : public TapeDrive {
 public:
  EmulatedTape(int number, int dir) : number_(number), dir_(dir) {}

  DWORD drive_parameters(TAPE_GET_DRIVE_PARAMETERS& out) override {
    out = TAPE_GET_DRIVE_PARAMETERS{};
    out.Compression = 1;
    out.DefaultBlockSize = 32768;
    out.MaximumBlockSize = 65536;
    out.MinimumBlockSize = 1;
    out.MaximumPartitionCount = 1;
    out.FeaturesLow = TAPE_DRIVE_GET_LOGICAL_BLK;
    out.FeaturesHigh = TAPE_DRIVE_LOAD_UNLOAD | TAPE_DRIVE_SET_BLOCK_SIZE | TAPE_DRIVE_SET_COMPRESSION |
                       TAPE_DRIVE_LOGICAL_BLK | TAPE_DRIVE_END_OF_DATA | TAPE_DRIVE_FILEMARKS |
                       TAPE_DRIVE_WRITE_FILEMARKS;
    if (!on("no_long_filemarks")) out.FeaturesHigh |= TAPE_DRIVE_WRITE_LONG_FMKS;
    return media_changed();
  }

  // An accepted size is not stored: each block keeps the length it was written with.
  DWORD set_block_size(DWORD size) override {
    if (DWORD error = ready()) return error;
    if (size == 0 || size > 65536 || on("fixed_block_size")) return ERROR_INVALID_PARAMETER;
    return 0;
  }

  DWORD load() override {
    if (DWORD error = ready()) return error;
    set_position(0);
    return 0;
  }

  DWORD unload() override {
    if (DWORD error = ready()) return error;
    set_position(0);
    return 0;
  }

  DWORD rewind() override { return load(); }

  // Going forward leaves the head just after the last mark crossed, going back just before it. On
  // block, mark, block with the head at 3, a count of -1 steps to 2, finds the mark at index 1 and
  // ends at 1; a count of 1 from there ends at 2. When the marks run out, the head is stored at
  // the end or start it reached, along with the error.
  DWORD space_file_marks(std::int32_t count) override {
    if (DWORD error = ready()) return error;
    const std::vector<Record> tape = records();
    // The stored position is independent of the cartridge file and may lie past its end; the clamp
    // keeps the backward loop's index in range.
    std::size_t at = std::min(position(), tape.size());
    DWORD error = 0;
    for (; count > 0 && !error; --count) {
      while (at < tape.size() && !tape[at].mark) ++at;
      if (at == tape.size()) {
        error = ERROR_NO_DATA_DETECTED;
      } else {
        ++at;
      }
    }
    for (; count < 0 && !error; ++count) {
      // Back over a mark leaves the head before it.
      while (at > 0 && !tape[at - 1].mark) --at;
      if (at == 0) {
        error = ERROR_BEGINNING_OF_MEDIA;
      } else {
        --at;
      }
    }
    set_position(at);
    return error;
  }

  DWORD space_end_of_data() override {
    if (DWORD error = ready()) return error;
    set_position(records().size());
    return 0;
  }

  DWORD write_file_marks(DWORD count, bool long_marks) override {
    if (DWORD error = ready()) return error;
    if (long_marks && on("no_long_filemarks")) return ERROR_INVALID_FUNCTION;
    // Returns before the tape is cut at the head, so asking for zero marks loses no records.
    if (count == 0) return 0;
    if (on("write_protected")) return ERROR_WRITE_PROTECT;
    std::vector<Record> tape = records_to_here();
    for (DWORD i = 0; i < count; ++i) tape.push_back(Record{true, std::string()});
    if (!save(tape)) return ERROR_WRITE_FAULT;
    set_position(tape.size());
    return 0;
  }

  DWORD read_block(void* buffer, DWORD length, DWORD& done) override {
    done = 0;
    if (DWORD error = ready()) return error;
    const std::vector<Record> tape = records();
    const std::size_t at = position();
    if (at >= tape.size()) return ERROR_NO_DATA_DETECTED;
    // The head moves before the record is judged, so a mark is passed once reported and the rest
    // of a long block is skipped. A 10-byte block read with length 4 gives done = 4 and
    // ERROR_MORE_DATA, and the next read starts at the following record.
    set_position(at + 1);
    if (tape[at].mark) return ERROR_FILEMARK_DETECTED;
    const std::string& data = tape[at].data;
    done = static_cast<DWORD>(std::min<std::size_t>(length, data.size()));
    std::copy(data.begin(), data.begin() + done, static_cast<char*>(buffer));
    return done < data.size() ? ERROR_MORE_DATA : 0;
  }

  DWORD write_block(const void* buffer, DWORD length, DWORD& done) override {
    done = 0;
    if (DWORD error = ready()) return error;
    if (on("write_protected")) return ERROR_WRITE_PROTECT;
    std::vector<Record> tape = records_to_here();
    // Counts only the data bytes before the head: marks and record headers cost nothing, and
    // writing from the start has the full capacity again.
    std::uint64_t used = 0;
    for (const Record& r : tape) used += r.data.size();
    // The leading "0" keeps stoull from throwing on a missing or empty file, which then means
    // capacity 0; "0500" still parses as decimal 500.
    const std::uint64_t capacity = std::stoull("0" + read_whole(dir_.get(), "capacity"));
    const std::uint64_t room = used < capacity ? capacity - used : 0;
    // With capacity 100 and 90 used, a 20-byte write stores 10 and returns ERROR_END_OF_MEDIA. A
    // 10-byte write is stored whole and returns the same code, so only done tells the two apart.
    done = static_cast<DWORD>(std::min<std::uint64_t>(length, room));
    if (done > 0) {
      tape.push_back(Record{false, std::string(static_cast<const char*>(buffer), done)});
      if (!save(tape)) {
        done = 0;
        return ERROR_WRITE_FAULT;
      }
      set_position(tape.size());
    }
    // The medium is full once the last byte is taken.
    return used + done >= capacity ? ERROR_END_OF_MEDIA : 0;
  }

 private:
  bool on(const char* name) const { return exists(dir_.get(), name); }

  DWORD media_changed() {
    if (on("media_changed")) {
      ::unlinkat(dir_.get(), "media_changed", 0);
      return ERROR_MEDIA_CHANGED;
    }
    return 0;
  }

  // no_medium is tested first, so a pending media_changed is not used up while the drive is empty.
  DWORD ready() {
    if (on("no_medium")) return ERROR_NO_MEDIA_IN_DRIVE;
    return media_changed();
  }

  std::size_t position() {
    std::lock_guard<std::mutex> lock(positions().mutex);
    // operator[] creates a missing entry as 0, so a drive not seen before starts at the beginning.
    return positions().at[number_];
  }

  void set_position(std::size_t at) {
    std::lock_guard<std::mutex> lock(positions().mutex);
    positions().at[number_] = at;
  }

  // The bytes 00 03 00 00 00 61 62 63 01 become the block "abc" followed by a mark; save() writes
  // the same layout.
  std::vector<Record> records() const {
    const std::string bytes = read_whole(dir_.get(), "cartridge");
    coding::ByteReader in(bytes);
    std::vector<Record> tape;
    std::uint8_t kind = 0;
    while (in.try_le(&kind)) {
      if (kind == kFileMark) {
        tape.push_back(Record{true, std::string()});
        continue;
      }
      std::uint32_t length = 0;
      if (!in.try_le(&length) || in.remaining() < length) break;  // a torn record ends the tape
      tape.push_back(Record{false, in.bytes(length)});
    }
    return tape;
  }

  // Writing ends the tape at the head: what lay beyond is gone.
  std::vector<Record> records_to_here() {
    std::vector<Record> tape = records();
    if (position() < tape.size()) tape.resize(position());
    return tape;
  }

  bool save(const std::vector<Record>& tape) const {
    std::string bytes;
    for (const Record& r : tape) {
      bytes.push_back(static_cast<char>(r.mark ? kFileMark : kBlock));
      if (r.mark) continue;
      coding::append_le32(bytes, static_cast<std::uint32_t>(r.data.size()));
      bytes += r.data;
    }
    return write_whole(dir_.get(), "cartridge", bytes);
  }

  const int number_;
  // Takes ownership of the descriptor given to the constructor and closes it with the drive.
  const UniqueFd dir_;
};

}  // namespace

std::string emulated_tape_directory(int number) { return vault_root() + "/tapes/" + std::to_string(number); }

// Switch files already in the folder stay as they are; only the cartridge, the capacity and the
// head are reset.
void configure_emulated_tape(int number, std::uint64_t capacity) {
  std::string why;
  const UniqueFd dir(open_vault_folder("tapes/" + std::to_string(number), 0755, true, why));
  if (dir.get() >= 0) {
    write_whole(dir.get(), "cartridge", std::string());
    write_whole(dir.get(), "capacity", std::to_string(capacity));
  }
  std::lock_guard<std::mutex> lock(positions().mutex);
  positions().at[number] = 0;
}

void set_emulated_tape_switch(int number, const std::string& name, bool on) {
  std::string why;
  const UniqueFd dir(open_vault_folder("tapes/" + std::to_string(number), 0755, false, why));
  if (dir.get() < 0) return;
  if (on) {
    write_whole(dir.get(), name.c_str(), std::string());
  } else {
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

std::shared_ptr<TapeDrive> open_emulated_tape(int number) {
  std::string why;
  const int dir = open_vault_folder("tapes/" + std::to_string(number), 0755, false, why);
  if (dir < 0) return nullptr;
  return std::make_shared<EmulatedTape>(number, dir);
}

}  // namespace platform
