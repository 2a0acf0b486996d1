/*
 * Turns a client's connection object into a connected vault session and orders vault versions.
 * openSession obtains the connection interface, reads address, port and mode, connects in the way
 * the mode asks for, and then checks the version the vault reports. Failures leave as exceptions:
 * a ManagerException where there is a text to give, a plain HRESULT where a getter failed. Local
 * objects release the interface and wipe the password on normal and exceptional exits alike.
 */
#include "account_component/vault_session.h"

#include <string.h>

#include <string>
#include <tuple>

#include "account_component/error_model.h"
#include "account_component/manager_exception.h"
#include "account_component/tolvern_types.h"
#include "account_component/vault_connection.h"
#include "foundation/error.h"

namespace Tolvern {
namespace {

// Tuples compare from left to right: 7.1.0 is newer than 7.0.1 because the minor numbers differ,
// and the builds are then not looked at.
auto fields(const DIVA::DIVAVersion& v) { return std::make_tuple(v.major, v.minor, v.build); }

// Raises what a failing getter of the connection object returned.
void check(HRESULT hr) {
  // The HRESULT itself is thrown, so a handler must catch that type as well as ManagerException.
  if (FAILED(hr)) throw hr;
}

std::string readText(IVaultConnection* connection, HRESULT (IVaultConnection::*getter)(BSTR*)) {
  platform::ScopedBstr value;
  check((connection->*getter)(value.receive()));
  return value.utf8();
}

// The same for a secret: the getter's copy is wiped before it is freed.
std::string readSecret(IVaultConnection* connection, HRESULT (IVaultConnection::*getter)(BSTR*)) {
  platform::ScopedBstr value;
  check((connection->*getter)(value.receive()));
  // Declared after value, so it is destroyed first and wipes the text while the BSTR is still
  // allocated. The returned string is built before either destructor runs.
  struct Wipe {
    BSTR text;
    ~Wipe() { wipeSecret(text); }
  } wipe{value.get()};
  return value.utf8();
}

// The client's connection object, released when the session is open.
struct Connection {
  explicit Connection(IDispatch* vaultInfo) {
    const HRESULT hr = vaultInfo->QueryInterface(IID_IVaultConnection, reinterpret_cast<void**>(&object));
    // Throwing from the constructor means the destructor does not run, so the destructor can call
    // Release without testing for null.
    if (FAILED(hr) || !object) {
      throw ManagerException(VaultUtilities::formatMessage(kNoVaultConnectionText, static_cast<unsigned>(hr)),
                             kNoVaultConnection);
    }
  }
  ~Connection() { object->Release(); }
  IVaultConnection* object = nullptr;
};

const DIVA::DivaClientEnum kComponentClient{1};
constexpr unsigned kRetries = 10;

}  // namespace

std::string versionText(const DIVA::DIVAVersion& version) {
  // For display only: 7.1.12 and 7.11.2 both read "7.112", so comparisons must use the fields.
  return std::to_string(version.major) + "." + std::to_string(version.minor) + std::to_string(version.build);
}

bool olderThan(const DIVA::DIVAVersion& version, const DIVA::DIVAVersion& reference) {
  return fields(version) < fields(reference);
}

bool newerThan(const DIVA::DIVAVersion& version, const DIVA::DIVAVersion& reference) {
  return fields(version) > fields(reference);
}

bool atLeast(const DIVA::DIVAVersion& version, const DIVA::DIVAVersion& reference) {
  return fields(version) >= fields(reference);
}

boost::shared_ptr<DIVA::DIVAInterface::DIVAInterface2> openSession(IDispatch* vaultInfo) {
  // Must come before Connection, which calls through the pointer. The text shows E_POINTER, but
  // the raised code is the same as for a foreign object.
  if (!vaultInfo)
    throw ManagerException(VaultUtilities::formatMessage(kNoVaultConnectionText, 0x80004003u), kNoVaultConnection);
  Connection connection(vaultInfo);
  IVaultConnection* c = connection.object;
  const std::string host = readText(c, &IVaultConnection::get_Address);
  SHORT port = 0;
  check(c->get_Port(&port));
  AuthenticationModeEnum mode = AmeCredentials;
  check(c->get_AuthenticationMode(&mode));
  // The port's 16 bits as the client's unsigned port: -32767 is 32769.
  const unsigned short wire_port = static_cast<unsigned short>(port);

  boost::shared_ptr<DIVA::DIVAInterface::DIVAInterface2> session;
  if (mode == AmeWinAuthentication) {
    // This mode does not read domain, user name or password, so a null in those does not stop the
    // connect.
    session.reset(new DIVA::DIVAInterface::DIVAInterface2(
        DIVA::DIVAInterface::ConnectionDetailsWinAuth(host, wire_port), kRetries, kComponentClient));
  } else if (mode == AmeCredentials) {
    // The password starts empty so that the wipe guard is in place before the secret is read into
    // the record.
    DIVA::DIVAInterface::ConnectionDetails details(host, wire_port, readText(c, &IVaultConnection::get_Domain),
                                                   readText(c, &IVaultConnection::get_userName), std::string());
    // The secret lives no longer than the connect, whether or not it succeeded.
    struct Wipe {
      std::string& text;
      ~Wipe() {
        if (!text.empty()) explicit_bzero(&text[0], text.size());
      }
    } wipe{details.password};
    details.password = readSecret(c, &IVaultConnection::get_Password);
    session.reset(new DIVA::DIVAInterface::DIVAInterface2(details, kRetries, kComponentClient));
  } else {
    throw ManagerException("Failed to create diva connection object - unknown authentication mode", E_FAIL);
  }

  const DIVA::DIVAVersion version = session->getVersion();
  // The version is known only once connected. 7.0.1 itself passes; 7.0.2 is refused.
  if (newerThan(version, kNewestVault)) {
    session.reset();  // disconnects before the failure is reported
    throw ManagerException(
        VaultUtilities::formatMessage("Version '%s' of the Vault is not supported by this version of Ostbridge. "
                                      "Please install newer Ostbridge version.",
                                      versionText(version).c_str()),
        kVaultVersionTooNew);
  }
  return session;
}

}  // namespace Tolvern
