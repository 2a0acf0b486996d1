#pragma once
// MiscelanneousUtilities: host facts and folder permissions that the
// database set-up, backup and configuration-file steps share.

#include <string>

namespace Corvell {

class MiscelanneousUtilities {
 public:
  // The computer's node name; empty when it cannot be read.
  static std::string getNodename();
  // The computer's domain; empty when none is configured.
  static std::string getDomain();
  // A new vault id: 1 to 2147 followed by a valid hhmmss, drawn from the
  // system's random source (time-based ids collide within a second).
  static std::string getNewVaultID();
  // Gives the database engine's service group of the instance named by
  // `serverName` ("computer\instance" or "instance") full control of
  // `folder`; raises unexpected_error.
  static void SetFolderPermissions(const std::string& folder, const std::string& serverName);
  // Test seam: the engine's major version for the formatted group name
  // (null: the instance's product version as GetDBEngineVersion reads it).
  static void setEngineVersionSource(unsigned (*source)(const std::string& instance));
};

}  // namespace Corvell
