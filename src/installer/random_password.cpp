/*
 * Draws passwords by rejection sampling from OpenSSL's random bytes and offers them to C callers
 * as an export. randomPassword throws when the generator fails; GenerateRandomPassword lets no
 * exception cross the C boundary, and after such a failure its caller finds only zeros in the
 * buffer.
 */
#include "installer/random_password.h"

#include <openssl/rand.h>
#include <string.h>

#include <cstring>
#include <stdexcept>

#include "installer/corvell_exports.h"
#include "installer/loggable.h"

namespace Corvell {

const char kPasswordAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!?~.^()@";
static_assert(sizeof kPasswordAlphabet - 1 == kPasswordAlphabetSize, "the alphabet has 70 characters");

namespace {

// Bytes at or above the largest multiple of 70 below 256 are drawn again,
// so that every character is equally likely.
constexpr unsigned kAcceptedBytes = 256 / kPasswordAlphabetSize * kPasswordAlphabetSize;  // 210

}  // namespace

std::string randomPassword(std::size_t length) {
  std::string password;
  password.reserve(length);
  unsigned char bytes[64];
  while (password.size() < length) {
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("The random generator failed");
    for (unsigned char byte : bytes) {
      // Byte 209 gives index 69, the final '@'; 210 to 255 are skipped, as they would favour the
      // first 46 characters. The size test drops what is left of a batch once the password is
      // full.
      if (byte < kAcceptedBytes && password.size() < length)
        password += kPasswordAlphabet[byte % kPasswordAlphabetSize];
    }
  }
  ::explicit_bzero(bytes, sizeof bytes);
  return password;
}

}  // namespace Corvell

extern "C" void GenerateRandomPassword(char* buffer, int length) {
  if (!buffer || length < 0) return;
  // The buffer must hold length + 1 bytes; the cast comes before the addition so that the largest
  // int cannot overflow.
  std::memset(buffer, 0, static_cast<std::size_t>(length) + 1);
  try {
    std::string password = Corvell::randomPassword(static_cast<std::size_t>(length));
    std::memcpy(buffer, password.data(), password.size());
    ::explicit_bzero(&password[0], password.size());
    Corvell::logger().printLog("Generated vault random password");
  } catch (const std::exception& error) {
    try {
      Corvell::logger().printMessage("Could not generate a vault random password: %s", error.what());
    } catch (...) {
    }
  } catch (...) {
  }
}
