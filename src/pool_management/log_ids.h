#pragma once
// The modules and catalog messages Pelmark logs with.

namespace Pelmark {
namespace log_ids {

constexpr int kFoundationModule = 1;
constexpr int kSynchModule = 5;
constexpr int kPoolModule = 54;

constexpr int kInformation = 4097;      // "%s-I-0001 %s"
constexpr int kWarning = 4098;          // "%s-W-0002 %s"
constexpr int kError = 4099;            // "%s-E-0003 %s"
constexpr int kFatal = 4100;            // "%s-F-0004 %s"
constexpr int kSubmitFailed = 4268;     // "%s-E-0172 submit request failed"
constexpr int kFeatureDisabled = 4485;  // "... disabled by local settings for task '%s'. ..."
constexpr int kTrace = 16385;           // "%s-T-1111 %s", from trace level 1

}  // namespace log_ids
}  // namespace Pelmark
