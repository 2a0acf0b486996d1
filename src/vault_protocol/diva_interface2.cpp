/*
 * Opens an authorised session with a vault over one client connection. Both constructors share a
 * retry loop that asks for the protocol version, authorises by password or NTLM, then reads the
 * system information into version_, on which the later feature checks and the destructor's
 * disconnect call depend. A refused login becomes an exception that carries the vault's own error
 * text when it gives one. NTLM logins take turns under one process-wide mutex.
 */
#include "vault_protocol/diva_interface2.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <openssl/crypto.h>

#include "foundation/guid_gen.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/sspi.h"
#include "vault_protocol/diva_comm_error.h"

namespace DIVA {
namespace DIVAInterface {

// An exception here fails the library's initialisation.
const std::string DIVAInterface2::s_strClientGuid = DIVAInterface2::GetClientGUID();

// s_strClientGuid keeps one result for the life of the process, so every round of every Windows
// login sends the same identifier.
std::string DIVAInterface2::GetClientGUID() {
  try {
    return GUIDGen::getGUID();
  } catch (const std::exception&) {
    throw DIVAClient::DIVACommAuthroizeError("Failed to create client's GUID");
  }
}

namespace {

constexpr int kModuleQolt = 1;
constexpr int kModuleDiva = 84;
// A marker rather than a count: a caller passing 10 gets the number from the settings.
constexpr unsigned kRetriesFromSettings = 10;
const char kRejected[] = "User credentials were rejected.";

bool olderThan(const DIVAVersion& version, unsigned major, unsigned minor, unsigned build) {
  if (version.major != major) return version.major < major;
  if (version.minor != minor) return version.minor < minor;
  return version.build < build;
}

}  // namespace

unsigned DIVAInterface2::retryCount(unsigned retries) {
  if (retries != kRetriesFromSettings) return retries;
  // 999 doubles as the default, so reading it back counts as not set and gives 2 retries. With
  // another value "AdminServiceConnectRetries" decides.
  unsigned needPif = 999;
  sys_getconfignum("UseNeedPIF", &needPif, 999);
  if (needPif == 999) return 2;
  unsigned configured = 10;
  sys_getconfignum("AdminServiceConnectRetries", &configured, 10);
  return configured;
}

// Runs the handshake up to retries + 1 times on the connection that the Client's constructor
// already opened, so a host that cannot be reached fails without a retry. With retries at 2 there
// are three attempts, with waits of 2 and 2 seconds between them; a further wait would be 4.
template <class Authorise>
void DIVAInterface2::connectWithRetries(const std::string& host, unsigned short port, unsigned retries,
                                        Authorise authorise) {
  for (unsigned n = 0;; ++n) {
    try {
      // Must come first: the client hands this version to the coder of each later call and reply.
      client_->setPeerProtocolVersion(std::get<1>(invoke<DIVAClient::GetVersionCall>(*client_)));
      if (!authorise()) raiseRejected();
      DIVASystemInfo info;
      getSystemInfo(info);
      version_ = DIVAVersion{info.major, info.minor, info.build};
      return;
    } catch (const DIVAClient::DIVACommError&) {
      // This handler has to precede the one for std::exception, which would otherwise repeat a
      // refused login.
      throw;
    } catch (const std::exception&) {
      if (n >= retries) throw;
      const int wait = 2 * static_cast<int>(std::max(n, 1u));
      log_show(kModuleQolt, 4097, "Failed to connect to %s:%d, waiting for %d seconds ...", host.c_str(),
               static_cast<int>(port), wait);
      sys_sleep(wait);
    }
  }
}

DIVAInterface2::DIVAInterface2(const ConnectionDetails& details, unsigned retries, DivaClientEnum clientType)
    : client_(std::make_unique<DIVAClient::Client>(details.host, details.port)) {
  DIVAClient::AuthorizationRecord authorization{details.domain, details.userName, details.password, clientType};
  // The plain password goes from memory once the authorisation is done, as
  // the password encryptor's does, whether or not the connect succeeded.
  struct Wipe {
    std::string& text;
    ~Wipe() {
      // Unlike a plain memset, this is not optimised away. The guard is declared after the record,
      // so it runs while the string still exists.
      if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
  } wipe{authorization.password};
  connectWithRetries(details.host, details.port, retryCount(retries), [&] {
    // Without a user name no authorisation is sent and the login counts as accepted; otherwise a
    // negative status refuses it.
    return details.userName.empty() || invoke<DIVAClient::AuthorizeCall>(*client_, authorization).status >= 0;
  });
  // Accepts 5.1 and up; 5.0.9 fails, as does 4.x. The connect fills version_, so the check can
  // only follow it.
  if (version_.major < 5 || (version_.major == 5 && version_.minor == 0))
    throw DIVAClient::DIVACommError("The vault version " + std::to_string(version_.major) + "." +
                                    std::to_string(version_.minor) + "." + std::to_string(version_.build) +
                                    " is not supported");
}

boost::recursive_mutex DIVAInterface2::connectionMutex_;

DIVAInterface2::DIVAInterface2(const ConnectionDetailsWinAuth& details, unsigned retries, DivaClientEnum clientType)
    : client_(std::make_unique<DIVAClient::Client>(details.host, details.port)) {
  connectWithRetries(details.host, details.port, retryCount(retries), [&] {
    // Held for one token exchange only, so a retry's wait does not block other logins.
    boost::recursive_mutex::scoped_lock lock(connectionMutex_);
    return Authenticate(clientType);
  });
}

// Reads the process token's statistics, whose AuthenticationId tells the NTLM login which logon
// session's credentials to use.
std::unique_ptr<TOKEN_STATISTICS> DIVAInterface2::GetTokenStats() {
  char text[128];
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    std::snprintf(text, sizeof text, "Failed to get token for the process, err %ld", static_cast<long>(GetLastError()));
    throw DIVAClient::TextException(text);
  }
  DWORD size = 0;
  // Asks for the size only; with no buffer the call is expected to fail, so its result is not
  // looked at.
  GetTokenInformation(token, TokenStatistics, nullptr, 0, &size);
  auto stats = std::make_unique<TOKEN_STATISTICS>();
  const BOOL read = size <= sizeof(TOKEN_STATISTICS) &&
                    GetTokenInformation(token, TokenStatistics, stats.get(), sizeof(TOKEN_STATISTICS), &size);
  // Saved first, since CloseHandle may change the last error.
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!read) {
    std::snprintf(text, sizeof text, "Failed to get token information , err %ld", static_cast<long>(error));
    throw DIVAClient::TextException(text);
  }
  return stats;
}

// Each round feeds the vault's last token to the local mechanism and sends what that produces. In
// a usual NTLM login the first round sends a token and brings back a challenge, and the second
// ends with SEC_E_OK locally and status 1 from the vault. True needs both.
bool DIVAInterface2::Authenticate(DivaClientEnum clientType) {
  const std::unique_ptr<TOKEN_STATISTICS> stats = GetTokenStats();
  auto unavailable = [] {
    return DIVAClient::DIVACommAuthroizeError("Windows authentication is not available on this system: " +
                                              platform::sspi_status_text());
  };
  SecPkgInfoA* package = nullptr;
  if (QuerySecurityPackageInfoA("NTLM", &package) != SEC_E_OK) throw unavailable();
  const ULONG maxToken = package->cbMaxToken;
  FreeContextBuffer(package);
  CredHandle credentials{};
  if (AcquireCredentialsHandleA(nullptr, "NTLM", SECPKG_CRED_OUTBOUND, &stats->AuthenticationId, nullptr, nullptr,
                                nullptr, &credentials, nullptr) != SEC_E_OK)
    throw unavailable();

  CtxtHandle context{};
  bool haveContext = false;
  std::vector<char> output(maxToken);
  std::vector<char> input;
  bool complete = false;
  bool refused = false;
  std::int32_t status = -1;
  auto cleanUp = [&] {
    if (haveContext) DeleteSecurityContext(&context);
    FreeCredentialsHandle(&credentials);
  };
  try {
    for (;;) {
      // cbBuffer goes in as the capacity and comes back as the token's length, so it is rebuilt
      // each round to offer the full size again.
      SecBuffer outBuffer{maxToken, SECBUFFER_TOKEN, output.data()};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
      SecBuffer inBuffer{static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, input.data()};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
      ULONG attributes = 0;
      // The first round has neither context nor input token and passes null for both; later rounds
      // continue the same context with the vault's reply.
      const SECURITY_STATUS result = InitializeSecurityContextA(
          &credentials, haveContext ? &context : nullptr, client_->host().c_str(),
          ISC_REQ_DELEGATE | ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY, 0,
          SECURITY_NATIVE_DREP, haveContext ? &inDesc : nullptr, 0, &context, &outDesc, &attributes, nullptr);
      haveContext = true;
      // A failing mechanism refuses the exchange; the vault is not asked to judge a broken token.
      if (result != SEC_E_OK && result != SEC_I_CONTINUE_NEEDED) {
        refused = true;
        break;
      }
      complete = result == SEC_E_OK;
      DIVAClient::WinAuthRequest request;
      request.tokenLength = outBuffer.cbBuffer;
      request.token.assign(output.begin(), output.begin() + outBuffer.cbBuffer);
      request.clientType = static_cast<std::int32_t>(clientType);
      request.clientGuid = s_strClientGuid;
      const DIVAClient::WinAuthReply reply = invoke<DIVAClient::WinAuthenticationCall>(*client_, request);
      status = reply.status;
      // Status 1 while the local side still wants a round also ends the loop, but complete is then
      // false and the login is refused.
      if (result != SEC_I_CONTINUE_NEEDED || status == 1) break;
      // Another round needs a token from the vault. Raising here bypasses raiseRejected, so its
      // error list is not asked.
      if (reply.tokenLength == 0) throw DIVAClient::DIVACommAuthroizeError("User credentials were rejected.");
      // The length word may promise more than the block brought.
      input.assign(reply.token.begin(),
                   reply.token.begin() + std::min<std::size_t>(reply.tokenLength, reply.token.size()));
    }
  } catch (...) {
    cleanUp();
    throw;
  }
  cleanUp();
  return !refused && complete && status == 1;
}

// From 5.5.0 on no disconnect call is sent and the connection just closes with client_. Failures
// are logged because an exception leaving a destructor would end the process.
DIVAInterface2::~DIVAInterface2() {
  try {
    if (client_ && olderThan(version_, 5, 5, 0)) invoke<DIVAClient::DisconnectCall>(*client_);
  } catch (const std::exception& error) {
    log_show(kModuleQolt, 4099, "Error in DIVA::DIVAInterface::DIVAInterface2::~DIVAInterface2: %s", error.what());
  } catch (...) {
    log_show(nullptr, kModuleQolt, 4099,
             std::string("Unknown error in DIVA::DIVAInterface::DIVAInterface2::~DIVAInterface2"));
  }
}

void DIVAInterface2::raiseRejected() {
  ErrorList errors;
  try {
    GetErrors(1, errors);
  } catch (const DIVAClient::DIVACommError& error) {
    throw DIVAClient::DIVACommAuthroizeError(error.what());
  }
  // The count comes from the reply, so it is capped at the array's size, and 0 or less falls back
  // to the fixed text. A count of 1 picks entries[0].
  const int valid = std::min<std::int32_t>(errors.count, ErrorList::kEntries);
  throw DIVAClient::DIVACommAuthroizeError(valid > 0 ? errors.entries[valid - 1].text : std::string(kRejected));
}

long DIVAInterface2::getSystemInfo(DIVASystemInfo& info) {
  const auto reply = invoke<DIVAClient::SystemInfoCall>(*client_);
  info = toSystemInfo(reply.record);
  return reply.status;
}

long DIVAInterface2::GetErrors(unsigned number, ErrorList& errors) {
  // Cleared before the call, so that a call that raises leaves an empty list.
  errors.count = 0;
  auto reply = invoke<DIVAClient::GetErrorsCall>(*client_, {number});
  errors = reply.record;
  return reply.status;
}

void DIVAInterface2::VerifyLowerVaultVersion(const std::string& feature, std::uint16_t major, std::uint16_t minor,
                                             std::uint16_t build) const {
  if (!olderThan(version_, major, minor, build)) return;
  char text[512];
  if (build != 0)
    std::snprintf(text, sizeof text, "%s is not supported on vault versions prior %d.%d.%d", feature.c_str(), major,
                  minor, build);
  else
    std::snprintf(text, sizeof text, "%s is not supported on vault versions prior %d.%d", feature.c_str(), major,
                  minor);
  throw DIVAClient::TextException(text);
}

void DIVAInterface2::VerifyLowerVaultVersion(FeatureSet feature, std::uint16_t major, std::uint16_t minor,
                                             std::uint16_t build) const {
  // The named replication features carry their own minimum and ignore the version arguments.
  switch (feature) {
    case Replication:
      return VerifyLowerVaultVersion("Replication", 5, 6, 0);
    case Replication1To1:
      return VerifyLowerVaultVersion("Replication 1-1", 5, 6, 0);
    case ReplicationNTo1:
      return VerifyLowerVaultVersion("Replication N-1", 5, 7, 0);
    default:
      return VerifyLowerVaultVersion("Feature", std::max<std::uint16_t>(major, 5), std::max<std::uint16_t>(minor, 6),
                                     build);
  }
}

void DIVAInterface2::LogErrorAndThrow(const DIVAClient::DIVACommError& error) {
  log_show(nullptr, kModuleDiva, 4104, std::string(error.what()) + " : " + error.reason());
  // Throws a DIVACommError whatever derived type came in; kind, reason and code are kept.
  throw DIVAClient::DIVACommError(error);
}

void DIVAInterface2::LogErrorAndThrow(const std::exception& error) {
  log_show(nullptr, kModuleDiva, 4104, std::string(error.what()));
  throw DIVAClient::TextException(error.what());
}

void DIVAInterface2::makeAsynchronous(HWND window, unsigned message) {
  // Keeps a null client_ from being used; the client itself then refuses protocol versions below
  // 5500.
  if (!client_) throw DIVAClient::DIVACommError("DIVA internal error", "The connection is closed.");
  client_->makeAsynchronous(window, message);
}

}  // namespace DIVAInterface
}  // namespace DIVA
