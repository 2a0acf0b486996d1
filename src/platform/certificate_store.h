#pragma once
// The certificate store and the key containers of the cryptography
// provider, as the installer uses them, over files under VAULT_ROOT:
//
//   certificates/users/<user>/<STORE>/<SHA-1 thumbprint>.pem   a user's stores
//   certificates/machine/<STORE>/...                          the machine's
//   keys/users/<user>/<provider>/<container>                  key containers
//   keys/machine/<provider>/<container>                       machine containers
//
// Store names are kept in upper case ("MY"), as Windows compares them.
// A store is a folder of PEM certificates; a file in it that holds no
// certificate is skipped. A key container is a file of mode 0600. Names
// are compared as OpenSSL compares X.500 names (X509_NAME_cmp). Failures
// answer FALSE or nullptr with the Windows error code as the last error.
// Folders and files are reached by descriptors (platform/vault_folder.h):
// a store keeps the folder it opened; a link on the way that another
// account could have made fails the call (ERROR_ACCESS_DENIED) with an
// event naming it, and a link in a file's place is never followed (a
// removal removes the link).

#include <string>

#include "platform/win_types.h"

typedef void* HCERTSTORE;
typedef std::uintptr_t HCRYPTPROV;

struct CERT_NAME_BLOB {
  DWORD cbData;
  BYTE* pbData;
};

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;  // the DER encoding
  DWORD cbCertEncoded;
  HCERTSTORE hCertStore;
};
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
constexpr DWORD CERT_X500_NAME_STR = 3;

constexpr DWORD PROV_RSA_SCHANNEL = 12;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;
constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010;
constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020;

// CertOpenStore's provider, with a store name (char*) as its parameter.
constexpr const char* CERT_STORE_PROV_SYSTEM_A = "System";
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;

constexpr DWORD CERT_FIND_ANY = 0;
constexpr DWORD CERT_FIND_SUBJECT_NAME = 0x00020007;  // (CERT_COMPARE_NAME << 16) | CERT_INFO_SUBJECT_FLAG

constexpr DWORD CERT_STORE_ADD_NEW = 1;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;

// Encodes an X.500 name ("CN=REPLSERVICE, O=Example") as DER. With `encoded`
// null only the size is answered; a buffer that is too small fails with
// ERROR_MORE_DATA and the size needed. A malformed text fails with
// CRYPT_E_INVALID_X500_STRING and `error` (when given) at the fault. As on
// Windows, the text names the most specific part first: the encoding holds
// the parts in the opposite order.
BOOL CertStrToNameA(DWORD encodingType, const char* x500, DWORD strType, void* reserved, BYTE* encoded,
                    DWORD* encodedSize, const char** error);

// Opens (CRYPT_NEWKEYSET: makes, failing with NTE_EXISTS when it is there;
// CRYPT_DELETEKEYSET: deletes) the key container `container` of `provider`,
// the machine's with CRYPT_MACHINE_KEYSET. A missing container fails with
// NTE_BAD_KEYSET. A null container names the account's default one
// ("default"); CRYPT_VERIFYCONTEXT opens no container. With
// CRYPT_DELETEKEYSET no handle is given back.
BOOL CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName, DWORD providerType,
                          DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

// `storeProvider` must be CERT_STORE_PROV_SYSTEM_A and `parameter` the
// store's name. A store that is not there is made, unless
// CERT_STORE_OPEN_EXISTING_FLAG asks for an existing one (ERROR_FILE_NOT_FOUND).
HCERTSTORE CertOpenStore(const char* storeProvider, DWORD encodingType, HCRYPTPROV provider, DWORD flags,
                         const void* parameter);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);

// The next certificate after `previous` (which it frees; null: the first)
// that matches: CERT_FIND_ANY every one, CERT_FIND_SUBJECT_NAME those whose
// subject is the CERT_NAME_BLOB `findPara`. Null with CRYPT_E_NOT_FOUND after the last.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encodingType, DWORD findFlags, DWORD findType,
                                          const void* findPara, PCCERT_CONTEXT previous);
// Adds a DER certificate; ADD_NEW fails with CRYPT_E_EXISTS when the same
// certificate is there. `added` (may be null) receives its context.
BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encodingType, const BYTE* encoded, DWORD size,
                                      DWORD disposition, PCCERT_CONTEXT* added);
// Removes the certificate from its store and frees the context, whether or not it succeeds.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

namespace platform {

// The folder of a system store (CERT_SYSTEM_STORE_CURRENT_USER or _LOCAL_MACHINE).
std::string certificate_store_folder(DWORD location, const std::string& store);
// The file of a key container, as CryptAcquireContextA finds it.
std::string key_container_file(bool machine, const std::string& provider, const std::string& container);

}  // namespace platform
