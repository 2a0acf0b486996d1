#include "vault_protocol/diva_interface2.h"

#include <exception>

#include "foundation/guid_gen.h"
#include "vault_protocol/diva_comm_error.h"

namespace DIVA {
namespace DIVAInterface {

// An exception here fails the library's initialisation.
const std::string DIVAInterface2::s_strClientGuid = DIVAInterface2::GetClientGUID();

std::string DIVAInterface2::GetClientGUID() {
  try {
    return GUIDGen::getGUID();
  } catch (const std::exception&) {
    throw DIVAClient::DIVACommAuthroizeError("Failed to create client's GUID");
  }
}

}  // namespace DIVAInterface
}  // namespace DIVA
