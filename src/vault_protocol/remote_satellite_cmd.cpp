#include "vault_protocol/remote_satellite_cmd.h"

#include <stdexcept>

#include "platform/command_line.h"

namespace DataObjects {

const std::map<RemoteSatelliteCmd::SatelliteCommand, std::string> RemoteSatelliteCmd::commandMap = {
    {RemoteSatelliteCmd::RunReplication, "Quarlon.exe"},
};

std::string RemoteSatelliteCmd::commandLine() const {
  const auto program = commandMap.find(command);
  if (program == commandMap.end()) throw std::runtime_error("Invalid satellite command");
  std::string line = program->second;
  // The arguments come from the wire: quoted, none can split into two or
  // run into the next.
  for (const std::string& argument : arguments) line += ' ' + platform::quote_command_line_argument(argument);
  return line;
}

}  // namespace DataObjects
