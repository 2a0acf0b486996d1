#pragma once
// DIVAInterface2, the management API of one vault. What exists of it so far
// is what every process has from the moment the library loads: the client
// GUID it sends when it authenticates, one value per process.

#include <string>

namespace DIVA {
namespace DIVAInterface {

class DIVAInterface2 {
 public:
  // Made once at load; a process keeps it for its life.
  static const std::string s_strClientGuid;

 private:
  // A new GUID as text, without braces; raises
  // DIVAClient::DIVACommAuthroizeError when none can be made.
  static std::string GetClientGUID();
};

}  // namespace DIVAInterface
}  // namespace DIVA
