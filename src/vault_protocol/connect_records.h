#pragma once
// The records of connecting to a vault: the program version, the system
// information (procedure 3), the error list of the last call (procedure
// 93) and the password authorisation (procedure 4).

#include <cstdint>
#include <string>
#include <vector>

#include "vault_protocol/connection_details.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {

struct DIVAVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
};

struct DIVASystemInfo {
  std::string text1;
  std::uint32_t number1 = 0;
  std::string text2;
  std::uint16_t pairHigh = 0;
  std::uint16_t pairLow = 0;
  std::string text3;
  std::string text4;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
  std::uint8_t byte1 = 0;
  std::uint32_t number2 = 0;
  std::uint32_t number3 = 0;
  std::uint8_t byte2 = 0;
};

struct ErrorList {
  static constexpr int kEntries = 10;
  struct Entry {
    std::uint32_t code = 0;
    std::string text;
  };
  // Valid entries as the vault sent the count (it may exceed kEntries or be
  // negative); at most kEntries are kept.
  std::int32_t count = 0;
  Entry entries[kEntries];
};

// Procedure 3's reply before the status, as it travels.
struct SystemInfoReply {
  std::string text1;
  std::uint32_t number1 = 0;
  std::string text2;
  std::uint32_t pair = 0;
  std::string text3;
  std::string text4;
  std::uint32_t packedVersion = 0;
  std::uint8_t byte1 = 0;
  std::uint32_t number2 = 0;
  std::uint32_t number3 = 0;
  std::uint8_t byte2 = 0;
};

// The system information with the packed version unpacked: major in the
// high half; below major 3 the low half is the minor part, from 3 on it is
// minor and build in a byte each.
DIVASystemInfo toSystemInfo(const SystemInfoReply& reply);

namespace DIVAClient {

// Procedure 4's argument. The password is enciphered under the user name
// only as it is encoded, so the plain text never travels.
struct AuthorizationRecord {
  std::string domain;
  std::string userName;
  std::string password;
  DivaClientEnum clientType{};
};

// std::runtime_error "User name is too long" for a name of 80 characters or more.
void encode(RPCXDR::XDRWriter& writer, const AuthorizationRecord& record);

// Procedure 254's argument: one round's token of the NTLM exchange.
struct WinAuthRequest {
  std::uint32_t tokenLength = 0;
  std::vector<char> token;
  std::int32_t clientType = 0;  // above protocol 5707
  std::string clientGuid;       // above protocol 5711
};

// Procedure 254's reply: 1 once the vault completed the exchange, negative
// when it failed; the vault's token for the next round.
struct WinAuthReply {
  std::int32_t status = -1;
  std::uint32_t tokenLength = 0;
  std::vector<char> token;
};

}  // namespace DIVAClient

namespace RPCXDR {

template <>
struct XdrFields<SystemInfoReply> {
  static const auto& fields() {
    static const auto table = std::make_tuple(
        field(&SystemInfoReply::text1), field(&SystemInfoReply::number1), field(&SystemInfoReply::text2),
        field(&SystemInfoReply::pair, 2), field(&SystemInfoReply::text3, 4), field(&SystemInfoReply::text4, 4),
        field(&SystemInfoReply::packedVersion), field(&SystemInfoReply::byte1), field(&SystemInfoReply::number2),
        field(&SystemInfoReply::number3, 5), field(&SystemInfoReply::byte2, 6));
    return table;
  }
};

template <>
struct XdrFields<DIVAClient::WinAuthRequest> {
  static const auto& fields() {
    using R = DIVAClient::WinAuthRequest;
    static const auto table = std::make_tuple(field(&R::tokenLength), field(&R::token), field(&R::clientType, 5708),
                                              field(&R::clientGuid, 5712));
    return table;
  }
};

template <>
struct XdrFields<DIVAClient::WinAuthReply> {
  static const auto& fields() {
    using R = DIVAClient::WinAuthReply;
    static const auto table = std::make_tuple(field(&R::status), field(&R::tokenLength), field(&R::token));
    return table;
  }
};

// The count, then min(count, 10) entries; entries beyond ten are read and
// dropped so the reply stays in step.
void decode(XDRReader& reader, ErrorList& list);

}  // namespace RPCXDR
}  // namespace DIVA
