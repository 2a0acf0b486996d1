/*
 * Sets up the message exception, logs it under its current id, and aborts if its own operator new
 * is ever reached.
 */
#include "foundation/simple_error.h"

#include <cstdlib>

#include "foundation/log_call.h"

namespace {
constexpr unsigned kErrorMessageId = 4099;
constexpr int kPoolModule = 54;
}  // namespace

// A std::string must not be built from null.
Error::Error(const char* text) : text_(text ? text : ""), errVal(kErrorMessageId) {}

void Error::log() const { log_show(nullptr, kPoolModule, static_cast<int>(errVal), text_); }

void* Error::operator new(std::size_t) { std::abort(); }

void* Error::operator new[](std::size_t) { std::abort(); }
