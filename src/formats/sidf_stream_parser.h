#pragma once
// Walking a SIDF stream table by table (SidfStreamParser over a caller's
// reader), the error the stream walkers raise, and StreamHeaderFix, which
// tells apart the data streams of one file that share a type and a name.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error.h"

struct sidf;

namespace Sidf {

// Module 17, message 4099, with a code: 0 undecodable data, 2 wrong order,
// 9 memory or buffer limits, 17 / 18 wrong size of a file's last / other stream.
class Exception : public VaultUtilities::Error {
 public:
  Exception(int code, const std::string& text);
  Exception(const Exception&) = default;
  ~Exception() override = default;

  int getCode() const { return code; }

 private:
  std::int32_t code;
};

class SidfStreamReader {
 public:
  virtual ~SidfStreamReader() = default;
  // Up to `capacity` further bytes of the stream; *count 0 at its end.
  virtual int read(char* buffer, std::uint32_t capacity, std::uint32_t* count) = 0;
};

// Each parseNextFid delivers the next table, re-encoded by the coder, or
// after a stream header its raw data (FID 0). A stream that ends inside a
// table or its data raises Sidf::Exception; a stream that ends between
// tables delivers -1 (the end-of-data FID 0xFFFFFFFF) with no data.
class SidfStreamParser {
 public:
  explicit SidfStreamParser(SidfStreamReader* reader);
  SidfStreamParser(const SidfStreamParser&) = delete;
  SidfStreamParser& operator=(const SidfStreamParser&) = delete;
  ~SidfStreamParser();

  int parseNextFid();
  int getLastFid() const { return lastFid; }
  const char* getLastFidData() const { return data.data(); }
  std::uint32_t getLastFidDataSize() const { return dataSize; }
  // The coder, holding the decoded content of the last table of each kind.
  const sidf* coder() const { return state; }

 private:
  void copyTable();
  void copyStream(std::uint32_t size);
  void ensureData(std::uint32_t size);
  std::uint32_t refill(std::uint32_t offset);

  sidf* state;
  SidfStreamReader* reader;
  std::int32_t lastFid = -1;
  std::uint32_t dataSize = 0;
  std::vector<char> data;
  std::int32_t inputRemaining = 0;
  std::vector<char> input;
};

class StreamHeaderFix {
 public:
  StreamHeaderFix() = default;
  // Empties the names seen; the last header's type, name and sequence stay.
  void clear() { names.clear(); }
  // The name under which the header's stream is told apart, in `output`
  // (260 bytes, names cut to 259): continuation headers of a stream get its
  // first name, later streams of an existing type and name "1", "2", ...
  char* fixStreamName(std::uint32_t type, const char* name, std::uint32_t sequence, char* output, bool flag);

 private:
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> names;  // key: last sequence, duplicate number
  std::uint32_t lastType = 0xFFFFFFFFu;
  std::string lastName;
  std::uint32_t lastSequence = 0xFFFFFFFFu;
};

}  // namespace Sidf
