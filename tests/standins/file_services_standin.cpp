// A file-services plug-in for tests, built as the UNC one ("Zimbrel.dll")
// and the cloud one ("Nephtor.dll"): it serves its paths with the local
// implementation (the platform maps \\server\share to its UNC root) and
// answers its own kind, so tests see which provider served a call.
#include "storage_io/local_file_services.h"

namespace {

class StandinFileServices : public VaultStorageApi::LocalFileServices {
 public:
  int getMode() override { return VAULT_STANDIN_KIND; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) VaultStorageApi::FileServicesIf* createFileServices() {
  return new StandinFileServices();
}
