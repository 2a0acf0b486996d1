// The exports of the installation log and the error list.

#include <sys/types.h>

#include <cstring>
#include <exception>
#include <string>

#include "installer/corvell_exports.h"
#include "installer/dll_error.h"
#include "installer/loggable.h"
#include "logging/log_show.h"
#include "platform/creation_mode.h"
#include "platform/file_types.h"

namespace {

// The batch log SetInstallationLogFile opened last; replaced by the next one.
LogOpenHandle* g_batchLog = nullptr;

constexpr std::size_t kLogSuffixLength = 4;  // ".log"
constexpr mode_t kBatchLogMode = 0640;       // as the installation log's

}  // namespace

extern "C" int SetInstallationLogFile(const char* path, bool openBatchLog) {
  using Corvell::g_DLLErrors;
  using Corvell::logger;
  try {
    g_DLLErrors.clear();
    const std::string logPath = path ? path : "";
    logger().setPath(logPath);
    try {
      logger().printLog("Corvell maintenance library initialized");
    } catch (const std::exception& error) {
      g_DLLErrors.append(error.what());  // the log is in fallback from here on
    }
    // A shorter path has no suffix to cut.
    if (openBatchLog && logPath.size() >= kLogSuffixLength) {
      if (g_batchLog) log_close(g_batchLog, 0, nullptr);
      const platform::ScopedCreationMode groupReadable(kBatchLogMode);
      // A link left in its place is refused: "w" would empty its target.
      g_batchLog =
          log_open(logPath.substr(0, logPath.size() - kLogSuffixLength) + "_2.LOG", "w", FILE_FLAG_OPEN_REPARSE_POINT);
    }
  } catch (...) {
  }
  return 0;
}

extern "C" void GetUpgradeError(char* msgBuffer, int msgBufferMaxLen, std::uint32_t* requiredBufferSize) {
  try {
    const Corvell::DLLError& errors = Corvell::g_DLLErrors;
    if (requiredBufferSize) *requiredBufferSize = static_cast<std::uint32_t>(errors.totalLength());
    if (!msgBuffer || msgBufferMaxLen <= 0) return;
    const std::size_t limit = static_cast<std::size_t>(msgBufferMaxLen);
    std::size_t copied = 0;
    for (const std::string& text : errors.texts()) {
      const std::size_t room = limit - copied;
      const std::size_t length = text.size() < room ? text.size() : room;
      std::memcpy(msgBuffer + copied, text.data(), length);
      copied += length;
      if (copied == limit) break;
    }
  } catch (...) {
  }
}
