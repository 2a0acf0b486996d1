#pragma once
// The child-process information exchange: a job that the queue manager
// starts tells the process that submitted it its process and thread ids.
// The waiting side creates a named 256-byte mapping and an auto-reset event
// (the name followed by "_EVENT") under an agreed name (a GUID) before the
// job starts; the job, given the name with "/needpif:", joins them, writes
// its ids and signals the event; the waiting side's read returns once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/big_int.h"
#include "platform/win_types.h"

class ChildProcessInformationRequest {
 public:
  static constexpr DWORD ONE_MINUTE = 60000;

  // One record, version 1. In the mapping, little-endian: version, thread
  // id, process id; the rest of the 256 bytes zero.
  class ChildProcessInformation {
   public:
    static constexpr std::uint32_t VERSION = 1;
    static constexpr std::size_t RECORD_BYTES = 12;

    // With `current` the calling process's and thread's ids, else zeros.
    explicit ChildProcessInformation(bool current = true);
    ChildProcessInformation(const ChildProcessInformation&) = default;
    ChildProcessInformation& operator=(const ChildProcessInformation&) = default;
    virtual ~ChildProcessInformation() = default;

    // The size of the mapping, 256.
    virtual VBigInt getSize() const;
    // Write or read the 12 bytes; std::runtime_error when `length` is
    // under 12 or (reading) the version is not 1.
    virtual std::size_t toMemory(unsigned char* memory, std::size_t length) const;
    virtual std::size_t fromMemory(const unsigned char* memory, std::size_t length);

    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;
    std::uint32_t version = VERSION;
  };

  // Creates or joins the exchange `name` and makes it this process's
  // process-information GUID. Throws std::runtime_error when the name is
  // not fit for an object name (letters, digits, "{}-_.", no "..") or an
  // object cannot be made.
  explicit ChildProcessInformationRequest(const std::string& name);
  // Copies share the handles; the last one closes them.
  ChildProcessInformationRequest(const ChildProcessInformationRequest&) = default;
  ChildProcessInformationRequest& operator=(const ChildProcessInformationRequest&) = default;
  ~ChildProcessInformationRequest() = default;

  // Posts `record` (or this process and thread) to the waiting side and
  // returns 12; returns 0 without writing when this object created the
  // exchange. Throws std::runtime_error on failure.
  std::size_t write();
  std::size_t write(const ChildProcessInformation& record);

  // Waits up to `milliseconds` for a record and reads it; returns 12.
  // Throws std::runtime_error on a time-out, a failed wait or a bad record.
  std::size_t read(ChildProcessInformation& record, DWORD milliseconds);

  bool created() const { return created_; }
  const std::string& name() const { return name_; }

  // The name of the most recent exchange made in this process; empty
  // before the first.
  static std::string getGuid();

 private:
  struct Handles;

  std::string name_;
  bool created_ = true;
  std::shared_ptr<Handles> handles_;
};
