#pragma once
// A command that a base vault hands to one of its satellites: the program
// to run (by code), its arguments, and a number that travels with it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace DataObjects {

class RemoteSatelliteCmd {
 public:
  enum SatelliteCommand : std::int32_t {
    NoCommand = 0,
    RunReplication = 1,  // the replication program
  };

  // The program of each command that runs one.
  static const std::map<SatelliteCommand, std::string> commandMap;

  // The program followed by the arguments, each after one blank; an
  // argument that is empty or holds a blank, tab or double quote is quoted,
  // so that the started program gets back the arguments sent. Raises
  // "Invalid satellite command" for a code without a program.
  std::string commandLine() const;

  std::vector<std::string> arguments;
  SatelliteCommand command = NoCommand;
  std::int32_t parameter = 0;
};

}  // namespace DataObjects
