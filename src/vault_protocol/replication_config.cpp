/*
 * Gives a replication configuration its starting values and carries floats over the wire as their
 * 32-bit patterns.
 */
#include "vault_protocol/replication_config.h"

#include <cstring>

#include "foundation/password_encryptor.h"

namespace DIVA {

namespace {
constexpr std::uint8_t kThrottleStartHour = 8;
constexpr std::uint8_t kThrottleEndHour = 18;
}  // namespace

// Both passwords start as the encrypted form of an empty text, and throttling is preset from hour
// 8 to hour 18.
DIVAReplicationGlobalConfigBase::DIVAReplicationGlobalConfigBase()
    : node1Password(PasswordEncryptor::encrypt("", PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH)),
      node2Password(PasswordEncryptor::encrypt("", PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH)) {
  startThrottleTime.hour = kThrottleStartHour;
  endThrottleTime.hour = kThrottleEndHour;
}

namespace RPCXDR {

static_assert(sizeof(float) == sizeof(std::uint32_t), "a float is a 32-bit single");

// Copies the bits because a cast would convert the value: 1.5 travels as 0x3fc00000, not as 1.
void FloatBits::put(XDRWriter& writer, float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  encode(writer, bits);
}

void FloatBits::get(XDRReader& reader, float& value) {
  std::uint32_t bits = 0;
  decode(reader, bits);
  std::memcpy(&value, &bits, sizeof value);
}

}  // namespace RPCXDR
}  // namespace DIVA
