#pragma once
// Sidf::SimpleVerifier: checks a safeset's SIDF stream fed in pieces: the
// order of its tables, plausible stream headers, stream headers numbered
// without gaps that add up to the size their stream announced, and each
// file's running CRC (the XOR of the CRC-32 of its delta blocks) against
// the CRC its trailer records. Derived verifiers hook in through the
// virtual steps.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/sidf.h"
#include "formats/sidf_stream_parser.h"

namespace Sidf {

class SimpleVerifier {
 public:
  // Reads "SkipFileCrcCheck", "SsiVerPrintMode", "VerifyStreamHeaderFields"
  // and "StreamHeaderMaxLimits"; a malformed limit number raises
  // boost::bad_lexical_cast.
  SimpleVerifier();
  virtual ~SimpleVerifier() = default;
  SimpleVerifier(const SimpleVerifier&) = delete;
  SimpleVerifier& operator=(const SimpleVerifier&) = delete;

  virtual void init(const fset_hdr& header);
  // Processes the next step of the stream in `bytes` (the stream from its
  // first byte not yet consumed). False only for a file CRC mismatch;
  // `needMore` asks for more of the stream.
  bool verifyNextFid(const char* bytes, std::uint32_t length, std::uint32_t* consumed, bool* needMore);
  void skipBulkData(bool skip) { skipBulk = skip; }

  std::uint32_t getLastFid() const { return lastFid; }
  std::uint32_t getLastFileActualCrc() const { return runningCrc; }
  std::uint32_t getLastFileRecordedCrc() const { return recordedCrc; }
  std::int32_t GetTotalTrailers() const { return totalTrailers; }
  std::int32_t GetBlockHashTrailers() const { return blockHashTrailers; }
  // The stream header value limits ("type", "format", "compression", ...).
  const std::map<std::string, std::int32_t>& limits() const { return maxLimits; }

 protected:
  virtual void checkStateTransition(std::uint32_t newFid);
  virtual void processNewFid(std::uint32_t, std::uint32_t, bool) {}
  virtual void processNewData(std::uint32_t, bool) {}
  virtual void joinBuffers(const char*) {}
  virtual void verifySmhFields(const std::shared_ptr<sidf>& state);
  virtual void parseStreamHeaderMaxLimits(const std::string& text);

  std::uint32_t getStreamHeaderDataSize() const;
  bool readFidData(std::uint32_t* consumed, bool* needMore, std::uint32_t* fid);
  bool readStreamData(std::uint32_t* consumed, bool* needMore, std::uint32_t* remaining);

 private:
  bool streamHeader(std::uint32_t* consumed, bool* needMore);
  bool checkFileCrc(std::uint32_t fid);
  bool olderClient() const;
  void addBlockCrc(const unsigned char* bytes, std::uint32_t size);

  StreamHeaderFix fix;
  std::shared_ptr<sidf> coder;
  std::uint32_t lastFid = 0;
  fset_hdr fileSet{};
  std::string path;
  std::uint32_t pendingData = 0;
  std::uint32_t expectedSequence = 0;
  std::uint64_t reportedSize = ~std::uint64_t{0};
  std::uint64_t accumulatedSize = 0;
  std::uint32_t currentType = 18;
  std::string currentName;
  std::uint32_t deltaHeld = 0;
  std::uint32_t deltaIndex = 0;
  std::vector<unsigned char> delta;
  std::uint32_t runningCrc = 0;
  std::uint32_t recordedCrc = 0;
  bool crcCheck = true;
  bool skipBulk = false;
  bool lenientSequence = false;
  bool requestSeen = false;
  std::int32_t totalTrailers = 0;
  std::int32_t blockHashTrailers = 0;
  std::uint32_t verifyFields = 1;
  std::map<std::string, std::int32_t> maxLimits;
  std::uint32_t printMode = 0;
};

}  // namespace Sidf
