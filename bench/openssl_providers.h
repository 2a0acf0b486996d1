#pragma once
// OpenSSL's "default" and "legacy" providers in the default library context,
// which the references' DES and Blowfish need, held for the life of main.
// They are unloaded at its end: what the legacy provider made is otherwise
// still held when the sanitizer's leak check runs, and reported as a leak.

#include <openssl/provider.h>

namespace vault_bench {

class OpenSslProviders {
 public:
  OpenSslProviders()
      : default_(OSSL_PROVIDER_load(nullptr, "default")), legacy_(OSSL_PROVIDER_load(nullptr, "legacy")) {}
  ~OpenSslProviders() {
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
  }
  OpenSslProviders(const OpenSslProviders&) = delete;
  OpenSslProviders& operator=(const OpenSslProviders&) = delete;

 private:
  OSSL_PROVIDER* default_;
  OSSL_PROVIDER* legacy_;
};

}  // namespace vault_bench
