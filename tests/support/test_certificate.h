/*
 * Builds an X.509 certificate in memory with a fresh P-256 key, valid for one hour from now, signs
 * it with that same key and returns the DER bytes. The key is freed on return, so a caller cannot
 * sign anything further with it.
 */
#pragma once
// Self-signed certificates made by OpenSSL, for the certificate store's tests.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vault_test {

// A certificate whose subject (and issuer) holds `subject`'s entries in
// encoding order ({"O", "Example"}, {"CN", "name"}), as DER.
inline std::vector<std::uint8_t> selfSignedCertificate(const std::vector<std::pair<std::string, std::string>>& subject,
                                                       long serial) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("cannot make a key or a certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& entry : subject) {
    X509_NAME_add_entry_by_txt(name, entry.first.c_str(), MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(entry.second.c_str()), -1, -1, 0);
  }
  // The issuer is a copy of the subject, so this has to follow the loop that fills the subject.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("cannot sign the certificate");
  // The first call only measures. The second moves `out` past the bytes it writes, hence a pointer
  // apart from der.data().
  const int size = i2d_X509(cert.get(), nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

}  // namespace vault_test
