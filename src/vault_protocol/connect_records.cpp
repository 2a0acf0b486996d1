/*
 * Handles the connection records that need more than a field table: it unpacks the system
 * information's combined numbers, writes the password authorisation and reads the vault's error
 * list.
 */
#include "vault_protocol/connect_records.h"

#include <stdexcept>

#include "foundation/checked_cast.h"
#include "foundation/string_encryption.h"

namespace DIVA {

namespace {
constexpr std::size_t kMaxUserName = 80;
// EncryptString's buffer for a password: 32 characters and the salt.
constexpr std::uint32_t kPasswordBuffer = 33;
constexpr std::uint32_t kClientTypeVersion = 5708;
}  // namespace

DIVASystemInfo toSystemInfo(const SystemInfoReply& reply) {
  DIVASystemInfo info;
  info.text1 = reply.text1;
  info.number1 = reply.number1;
  info.text2 = reply.text2;
  info.pairHigh = CHECKED_CAST(std::uint16_t, reply.pair >> 16);
  info.pairLow = CHECKED_CAST(std::uint16_t, reply.pair & 0xFFFFu);
  info.text3 = reply.text3;
  info.text4 = reply.text4;
  info.major = CHECKED_CAST(std::uint16_t, reply.packedVersion >> 16);
  // The major number decides how the low half is split. 0x00020015 gives 2.21 with build 0, while
  // 0x00050203 gives major 5, minor 2, build 3.
  if (info.major < 3) {
    info.minor = CHECKED_CAST(std::uint16_t, reply.packedVersion & 0xFFFFu);
    info.build = 0;
  } else {
    info.minor = CHECKED_CAST(std::uint16_t, (reply.packedVersion >> 8) & 0xFFu);
    info.build = CHECKED_CAST(std::uint16_t, reply.packedVersion & 0xFFu);
  }
  info.byte1 = reply.byte1;
  info.number2 = reply.number2;
  info.number3 = reply.number3;
  info.byte2 = reply.byte2;
  return info;
}

namespace DIVAClient {

void encode(RPCXDR::XDRWriter& writer, const AuthorizationRecord& record) {
  // Tested before the first field is written, so a refused name leaves the writer untouched.
  if (record.userName.size() >= kMaxUserName) throw std::runtime_error("User name is too long");
  RPCXDR::encode(writer, record.domain);
  RPCXDR::encode(writer, record.userName);
  RPCXDR::encode(writer, EncryptString(record.password, record.userName, kPasswordBuffer, true));
  if (writer.version() >= kClientTypeVersion) RPCXDR::encode(writer, static_cast<std::int32_t>(record.clientType));
}

}  // namespace DIVAClient

namespace RPCXDR {

void decode(XDRReader& reader, ErrorList& list) {
  std::int32_t count = 0;
  decode(reader, count);
  list.count = count;
  // The count is stored even when zero or negative; the entries then keep their former contents.
  if (count <= 0) return;
  // Each entry takes 8 bytes at the least: a count beyond the reply fails here.
  const auto entries = static_cast<std::uint32_t>(count);
  checkCount(reader, entries, 8);
  for (std::uint32_t i = 0; i < entries; ++i) {
    // With a count of 12, the last two entries land here. list.count still says 12, so a loop over
    // the entries must also stop at kEntries.
    ErrorList::Entry dropped;
    ErrorList::Entry& entry = i < ErrorList::kEntries ? list.entries[i] : dropped;
    decode(reader, entry.code);
    decode(reader, entry.text);
  }
}

}  // namespace RPCXDR
}  // namespace DIVA
