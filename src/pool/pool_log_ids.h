#pragma once
// The message ids the pool library logs under: module 54 for its own
// messages, module 1 where its classes log as the shared library does.

namespace Pool {
namespace LogIds {

constexpr int kSystemModule = 1;
constexpr int kPoolModule = 54;
constexpr int kInfo = 4097;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
constexpr int kFatal = 4100;
constexpr int kTrace = 16385;

}  // namespace LogIds
}  // namespace Pool
