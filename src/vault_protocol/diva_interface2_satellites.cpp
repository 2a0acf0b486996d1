// DIVAInterface2's satellites, satellite requests and another vault's
// system information. The satellite operations need program version 5.7.0
// and check it before anything is sent.

#include "foundation/password_encryptor.h"
#include "vault_protocol/diva_interface2.h"
#include "vault_protocol/diva_replication_session_calls.h"

namespace DIVA {
namespace DIVAInterface {

namespace {

using namespace DIVAClient;

}  // namespace

long DIVAInterface2::getSatellitesVector(std::vector<DataObjects::ReplicationSatelliteDataObject>& satellites) {
  VerifyLowerVaultVersion(ReplicationNTo1, 5, 7, 0);
  const auto reply = invoke<GetSatellitesCall>(*client_);
  satellites = reply.record;
  return reply.status;
}

long DIVAInterface2::getSatellite(unsigned id, DIVAReplicationGlobalConfigNto1& config) {
  VerifyLowerVaultVersion(ReplicationNTo1, 5, 7, 0);
  const auto reply = invoke<GetSatelliteCall>(*client_, {id});
  // As the vault sent it: the pre-7 rule of getReplicationConfig is not applied here.
  config = reply.record;
  return reply.status;
}

long DIVAInterface2::updateSatellite(const DIVAReplicationGlobalConfigNto1& config) {
  VerifyLowerVaultVersion(ReplicationNTo1, 5, 7, 0);
  return invoke<UpdateSatelliteCall>(*client_, config).status;
}

long DIVAInterface2::deleteSatellite(unsigned id) {
  VerifyLowerVaultVersion(ReplicationNTo1, 5, 7, 0);
  return invoke<DeleteSatelliteCall>(*client_, {id}).status;
}

long DIVAInterface2::createSatelliteReplRequest(const DIVAReplicationReport& report,
                                                DIVASatDiffReportRequest& request) {
  VerifyLowerVaultVersion(ReplicationNTo1, 5, 7, 0);
  const auto reply = invoke<CreateSatelliteReplRequestCall>(*client_, report);
  request = reply.record;
  return reply.status;
}

long DIVAInterface2::submitSatelliteReplRequest(const DIVASatDiffReportRequest& request) {
  VerifyLowerVaultVersion(ReplicationNTo1, 5, 7, 0);
  return invoke<SubmitSatelliteReplRequestCall>(*client_, request).status;
}

long DIVAInterface2::submitSatelliteCommand(DataObjects::RemoteSatelliteCmd command) {
  VerifyLowerVaultVersion(ReplicationNTo1, 5, 7, 0);
  return invoke<SubmitSatelliteCommandCall>(*client_, command).status;
}

long DIVAInterface2::getRemoteSystemInfo(const ConnectionDetails& details, DIVARemoteSystemInfo& info) {
  // The peer expects the stored form; a password too long for it raises here.
  const std::string storedPassword =
      PasswordEncryptor::encrypt(details.password, PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH);
  invoke<GetRemoteSystemInfoCall>(
      *client_,
      {details.host, static_cast<std::uint16_t>(details.port), details.domain, details.userName, storedPassword}, info);
  return info.status;
}

}  // namespace DIVAInterface
}  // namespace DIVA
