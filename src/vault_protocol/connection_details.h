#pragma once
// What a caller gives to connect to a vault: by user name and password, or
// by the process's Windows logon. Plain records.

#include <cstdint>
#include <string>
#include <utility>

namespace DIVA {

// The kind of client that connects, sent when it authorises: 0 the
// system's own processes, 1 the account management component.
enum DivaClientEnum : std::int32_t {};

namespace DIVAInterface {

struct ConnectionDetails {
  ConnectionDetails() = default;
  ConnectionDetails(std::string host, unsigned short port, std::string domain, std::string userName,
                    std::string password)
      : host(std::move(host)),
        port(port),
        domain(std::move(domain)),
        userName(std::move(userName)),
        password(std::move(password)) {}

  std::string host;
  unsigned short port = 0;
  std::string domain;
  // Empty: no authorisation is done.
  std::string userName;
  // Plain text here; it travels enciphered under the user name.
  std::string password;
};

struct ConnectionDetailsWinAuth {
  ConnectionDetailsWinAuth() = default;
  ConnectionDetailsWinAuth(std::string host, unsigned short port) : host(std::move(host)), port(port) {}

  std::string host;
  unsigned short port = 0;
};

}  // namespace DIVAInterface
}  // namespace DIVA
