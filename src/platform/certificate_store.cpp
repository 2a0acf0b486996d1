/*
 * Implements certificate stores and key containers as folders and files under the vault root. A
 * store is a folder of PEM files named by thumbprint; opening it keeps a descriptor to the folder,
 * and finding, adding and deleting work relative to that descriptor. Contexts handed out own their
 * encoded bytes but only point back to their store, so the store must stay open while a context is
 * used to delete. A key container is a file whose presence is what acquiring checks. Failures set
 * the last error and return FALSE or null.
 */
#include "platform/certificate_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/environment.h"
#include "platform/event_log.h"
#include "platform/folder_listing.h"
#include "platform/last_error.h"
#include "platform/unique_fd.h"
#include "platform/vault_folder.h"

namespace {

// These deleters pair each OpenSSL type with its own free function, so early returns release what
// was parsed.
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Returns FALSE so that a caller can set the error and leave in one statement.
BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL failFromErrno(int err) {
  platform::set_last_error_from_errno(err);
  return FALSE;
}

// A name used as one folder or file name: not empty, no separator, not "." or "..".
bool isComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string upper(std::string text) {
  // The lambda takes an unsigned char because toupper is undefined for negative values, which
  // UTF-8 bytes can be in a plain char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string currentUser() {
  // The effective user decides the folder; an account without a passwd entry gets its number as
  // the folder name.
  const uid_t uid = ::geteuid();
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return std::to_string(uid);
}

// The folder `path`, reached by descriptors (platform/vault_folder.h) and
// made with `mode` where missing when `make`: a link on the way that
// another account could have made is refused, with an event naming it
// (the caller's answer is only a number). -1 with errno set.
int openFolder(const std::string& path, mode_t mode, bool make) {
  std::string why;
  const int fd = platform::open_walked_folder(path, mode, make, why);
  // A folder that is missing or not a folder is an ordinary answer for the callers, so it raises
  // no event.
  if (fd < 0 && errno != ENOENT && errno != ENOTDIR) {
    // Saved because writing the event may change errno, which the callers turn into their error
    // code.
    const int error = errno;
    platform::report_event_text("VaultCertificates", EVENTLOG_ERROR_TYPE, 1, why);
    errno = error;
  }
  return fd;
}

// ---- X.500 names ----

// The OpenSSL name of a key of the X.500 text, or its OID.
ASN1_OBJECT* nameKey(const std::string& key) {
  static const struct {
    const char* key;
    const char* openssl;
  } kKeys[] = {
      {"CN", "CN"},   {"O", "O"},   {"OU", "OU"},          {"L", "L"},        {"C", "C"},
      {"S", "ST"},    {"ST", "ST"}, {"E", "emailAddress"}, {"DC", "DC"},      {"STREET", "street"},
      {"T", "title"}, {"G", "GN"},  {"SN", "SN"},          {"I", "initials"}, {"SERIALNUMBER", "serialNumber"}};
  // Keys match in any case, since the table is in capitals.
  const std::string wanted = upper(key);
  for (const auto& entry : kKeys) {
    if (wanted == entry.key) return OBJ_txt2obj(entry.openssl, 0);
  }
  std::string oid = key;
  if (wanted.compare(0, 4, "OID.") == 0) oid = key.substr(4);
  if (oid.empty() || !std::isdigit(static_cast<unsigned char>(oid[0]))) return nullptr;
  // The 1 accepts only the dotted number form, where the 0 above lets OpenSSL look up a name.
  return OBJ_txt2obj(oid.c_str(), 1);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Parses "K=V, K=V; K=\"V\"" into a name, the last part first. On a fault,
// `fault` points at the part that is wrong.
NamePtr parseName(const char* text, const char*& fault) {
  struct Part {
    ASN1_OBJECT* key;
    std::string value;
  };
  std::vector<Part> parts;
  // The parts hold raw OpenSSL objects, so each return after this point has to call release first.
  const auto release = [&parts] {
    for (Part& part : parts) ASN1_OBJECT_free(part.key);
  };
  const char* at = text;
  while (true) {
    while (isBlank(*at)) ++at;
    if (*at == '\0') break;
    // Set at the start of each part, so a later failure points at the whole part and not at the
    // character where parsing stopped.
    fault = at;
    const char* keyStart = at;
    while (*at && *at != '=' && *at != ',' && *at != ';') ++at;
    if (*at != '=') {
      release();
      return nullptr;
    }
    std::string key(keyStart, at);
    while (!key.empty() && isBlank(key.back())) key.pop_back();
    ++at;
    while (isBlank(*at)) ++at;
    std::string value;
    if (*at == '"') {
      for (++at;; ++at) {
        if (*at == '\0') {
          release();
          return nullptr;
        }
        if (*at == '"') {
          // A doubled quote inside quotes stands for one quote: "a""b" gives a"b.
          if (at[1] != '"') break;
          ++at;
        }
        value += *at;
      }
      ++at;
      while (isBlank(*at)) ++at;
      // After the closing quote only a separator or the end may follow.
      if (*at && *at != ',' && *at != ';') {
        release();
        return nullptr;
      }
    } else {
      while (*at && *at != ',' && *at != ';') value += *at++;
      while (!value.empty() && isBlank(value.back())) value.pop_back();
    }
    ASN1_OBJECT* object = nameKey(key);
    if (!object) {
      release();
      return nullptr;
    }
    parts.push_back(Part{object, value});
    // A separator at the very end is accepted, because the next round finds the end of the text
    // and stops.
    if (*at) ++at;  // the separator
  }
  NamePtr name(X509_NAME_new());
  bool ok = name != nullptr;
  // Added in reverse: "CN=host, O=Org" puts O first and CN last. The -1 appends each entry and the
  // 0 makes it a component of its own.
  for (auto part = parts.rbegin(); ok && part != parts.rend(); ++part) {
    ok = X509_NAME_add_entry_by_OBJ(name.get(), part->key, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(part->value.data()),
                                    static_cast<int>(part->value.size()), -1, 0) == 1;
  }
  release();
  if (!ok) {
    // The failure came while building the name, so no single part can be blamed and the fault is
    // the start of the text.
    fault = text;
    return nullptr;
  }
  return name;
}

// ---- Stores and their certificates ----

struct Store {
  std::string folder;
  int dir = -1;  // the folder, as reached when the store was opened
  // Checked by the calls that add and delete; reading ignores it.
  bool readOnly = false;
};

// Callers see only the CERT_CONTEXT base. The functions here cast back to reach the file name, so
// a context passed in must be one that newContext made.
struct Context : CERT_CONTEXT {
  std::vector<BYTE> der;
  std::string file;  // its name in the store's folder
};

Context* newContext(Store* store, const std::string& file, const std::vector<BYTE>& der) {
  Context* context = new Context();
  context->der = der;
  context->file = file;
  context->dwCertEncodingType = X509_ASN_ENCODING;
  // Points into the context's own copy, so der must be filled before this line and not changed
  // after it.
  context->pbCertEncoded = context->der.data();
  context->cbCertEncoded = static_cast<DWORD>(context->der.size());
  context->hCertStore = store;
  return context;
}

// The certificate files of a store, sorted by name; false with errno set
// where its folder cannot be listed whole.
bool storeFiles(const Store& store, std::vector<std::string>& names) {
  platform::FolderListing listing(store.dir);
  while (const dirent* entry = listing.next()) {
    const std::string name = entry->d_name;
    // The size check leaves out a file called just ".pem", and names with a leading dot are
    // skipped.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0 && name[0] != '.') names.push_back(name);
  }
  // next() returns null at the end and on a failure alike, so the error is looked at after the
  // loop.
  if (listing.error() != 0) {
    errno = listing.error();
    return false;
  }
  // CertFindCertificateInStore resumes by comparing names, which visits each file once only in
  // sorted order.
  std::sort(names.begin(), names.end());
  return true;
}

// The certificate in a store file; null for a file that holds none, or
// for a link or anything but a plain file in its place.
X509Ptr readCertificate(const Store& store, const std::string& file) {
  const int fd = platform::open_in_folder(store.dir, file.c_str(), O_RDONLY);
  std::FILE* stream = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
  if (!stream) {
    // Without a stream nothing else owns the descriptor, so it is closed here.
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  // BIO_CLOSE hands the stream to the BIO, which closes it and its descriptor when freed.
  BioPtr bio(BIO_new_fp(stream, BIO_CLOSE));
  if (!bio) {
    std::fclose(stream);
    return nullptr;
  }
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::vector<BYTE> derOf(X509* certificate) {
  // The first call only measures; the second writes into a buffer of that size.
  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return {};
  std::vector<BYTE> der(static_cast<std::size_t>(size));
  // i2d_X509 moves this pointer past the bytes it writes, so it gets a copy and not the vector's
  // own address.
  unsigned char* out = der.data();
  i2d_X509(certificate, &out);
  return der;
}

std::string thumbprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1) return "";
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Each byte gives two digits, high half first, so a SHA-1 digest of 20 bytes becomes 40
  // characters.
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

// ---- Key containers ----

struct Provider {
  std::string file;  // empty for a verify context
};

// Used when the caller passes no container name.
constexpr const char* kDefaultContainer = "default";

}  // namespace

namespace platform {

std::string certificate_store_folder(DWORD location, const std::string& store) {
  const std::string base = vault_root() + "/certificates/";
  // Store names are folded to capitals, so "My" and "MY" open the same folder. Container names
  // below keep their case.
  if (location == CERT_SYSTEM_STORE_LOCAL_MACHINE) return base + "machine/" + upper(store);
  return base + "users/" + currentUser() + "/" + upper(store);
}

std::string key_container_file(bool machine, const std::string& provider, const std::string& container) {
  const std::string base = vault_root() + "/keys/";
  return (machine ? base + "machine/" : base + "users/" + currentUser() + "/") + provider + "/" + container;
}

}  // namespace platform

BOOL CertStrToNameA(DWORD encodingType, const char* x500, DWORD strType, void*, BYTE* encoded, DWORD* encodedSize,
                    const char** error) {
  if (error) *error = nullptr;
  // Only the low byte of strType selects the text form; the higher bits are ignored.
  if (!x500 || !encodedSize || (encodingType & X509_ASN_ENCODING) == 0 || (strType & 0xFF) != CERT_X500_NAME_STR) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const char* fault = x500;
  NamePtr name = parseName(x500, fault);
  if (!name) {
    if (error) *error = fault;
    return fail(CRYPT_E_INVALID_X500_STRING);
  }
  const int size = i2d_X509_NAME(name.get(), nullptr);
  if (size <= 0) return fail(CRYPT_E_INVALID_X500_STRING);
  const DWORD needed = static_cast<DWORD>(size);
  // Without a buffer the call only reports the size needed.
  if (!encoded) {
    *encodedSize = needed;
    return TRUE;
  }
  // The needed size is stored on failure too, so the caller can allocate and try again.
  if (*encodedSize < needed) {
    *encodedSize = needed;
    return fail(ERROR_MORE_DATA);
  }
  // A copy, because i2d_X509_NAME advances the pointer it is given.
  unsigned char* out = encoded;
  i2d_X509_NAME(name.get(), &out);
  *encodedSize = needed;
  return TRUE;
}

BOOL CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName, DWORD providerType,
                          DWORD flags) {
  constexpr DWORD kKnownFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET;
  if ((flags & ~kKnownFlags) != 0 || ((flags & CRYPT_NEWKEYSET) && (flags & CRYPT_DELETEKEYSET))) {
    return fail(NTE_BAD_FLAGS);
  }
  if (!provider && (flags & CRYPT_DELETEKEYSET) == 0) return fail(ERROR_INVALID_PARAMETER);
  if (providerType == 0) return fail(NTE_BAD_PROV_TYPE);
  const std::string providerText = providerName ? providerName : "";
  const std::string containerText = container ? container : kDefaultContainer;
  if (!isComponent(providerText) || !isComponent(containerText)) return fail(NTE_BAD_KEYSET);
  // Cleared before the steps that can fail, so a refused call leaves no stale handle.
  if (provider) *provider = 0;
  // A verify context has no container, so nothing on disk is looked up or made.
  if (flags & CRYPT_VERIFYCONTEXT) {
    *provider = reinterpret_cast<HCRYPTPROV>(new Provider());
    return TRUE;
  }
  const std::string file =
      platform::key_container_file((flags & CRYPT_MACHINE_KEYSET) != 0, providerText, containerText);
  const std::string folder = file.substr(0, file.rfind('/'));
  // Key material is for its owner only.
  const int dir = openFolder(folder, 0700, (flags & CRYPT_NEWKEYSET) != 0);
  // A missing folder means that the container does not exist, so it gets the same error as a
  // missing file.
  if (dir < 0) return errno == ENOENT || errno == ENOTDIR ? fail(NTE_BAD_KEYSET) : failFromErrno(errno);
  // Closes the folder on every return below; the error code is worked out before that happens.
  const platform::UniqueFd folderFd(dir);
  if (flags & CRYPT_DELETEKEYSET) {
    // A link in its place goes as a link: nothing it names is touched.
    if (::unlinkat(dir, containerText.c_str(), 0) != 0)
      return errno == ENOENT ? fail(NTE_BAD_KEYSET) : failFromErrno(errno);
    return TRUE;
  }
  if (flags & CRYPT_NEWKEYSET) {
    // O_EXCL makes the existence check and the creation one step, so two callers cannot both
    // create the container.
    const int fd = platform::open_in_folder(dir, containerText.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return errno == EEXIST ? fail(NTE_EXISTS) : failFromErrno(errno);
    const bool synced = ::fsync(fd) == 0;
    const int syncError = errno;
    // close comes first in the condition so that it runs even when fsync failed. The earlier error
    // is the one reported, and the new file is removed so that a retry does not meet NTE_EXISTS.
    if (::close(fd) != 0 || !synced) {
      const int closeError = synced ? errno : syncError;
      ::unlinkat(dir, containerText.c_str(), 0);
      return failFromErrno(closeError);
    }
  } else {
    // Opening an existing container only checks that the entry is there; its contents are not
    // read.
    struct stat seen;
    if (::fstatat(dir, containerText.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? fail(NTE_BAD_KEYSET) : failFromErrno(errno);
  }
  *provider = reinterpret_cast<HCRYPTPROV>(new Provider{file});
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
  if (!provider) return fail(ERROR_INVALID_HANDLE);
  // Refused before the delete, so the handle stays valid after this error.
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  // Frees the handle only; the container's file stays until it is deleted with CRYPT_DELETEKEYSET.
  delete reinterpret_cast<Provider*>(provider);
  return TRUE;
}

HCERTSTORE CertOpenStore(const char* storeProvider, DWORD, HCRYPTPROV, DWORD flags, const void* parameter) {
  const char* name = static_cast<const char*>(parameter);
  if (!storeProvider || std::strcmp(storeProvider, CERT_STORE_PROV_SYSTEM_A) != 0 || !name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Bits 16 to 23 of the flags hold the store location.
  const DWORD location = flags & 0x00FF0000;
  if ((location != CERT_SYSTEM_STORE_CURRENT_USER && location != CERT_SYSTEM_STORE_LOCAL_MACHINE) ||
      !isComponent(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string folder = platform::certificate_store_folder(location, name);
  // The folder is made when missing unless the caller asked for an existing store.
  const int dir = openFolder(folder, 0755, (flags & CERT_STORE_OPEN_EXISTING_FLAG) == 0);
  if (dir < 0) {
    // A store that is not a folder is none.
    if (errno == ENOTDIR) {
      SetLastError(ERROR_FILE_NOT_FOUND);
    } else {
      platform::set_last_error_from_errno(errno);
    }
    return nullptr;
  }
  // The store takes over the descriptor, which CertCloseStore closes.
  return new Store{folder, dir, (flags & CERT_STORE_READONLY_FLAG) != 0};
}

BOOL CertCloseStore(HCERTSTORE handle, DWORD) {
  Store* store = static_cast<Store*>(handle);
  // Contexts still held keep a bare pointer to this store, so deleting a certificate through one
  // after this point would read freed memory.
  if (store && store->dir >= 0) ::close(store->dir);
  delete store;
  return TRUE;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE handle, DWORD, DWORD, DWORD findType, const void* findPara,
                                          PCCERT_CONTEXT previous) {
  Store* store = static_cast<Store*>(handle);
  std::string after;
  if (previous) {
    // The name is copied first because the next line frees the context. The previous context is
    // used up even when the call then fails, so the caller must not free it again.
    after = static_cast<const Context*>(previous)->file;
    CertFreeCertificateContext(previous);
  }
  NamePtr wanted;
  if (!store || (findType != CERT_FIND_ANY && findType != CERT_FIND_SUBJECT_NAME)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (findType == CERT_FIND_SUBJECT_NAME) {
    const CERT_NAME_BLOB* blob = static_cast<const CERT_NAME_BLOB*>(findPara);
    const unsigned char* in = blob ? blob->pbData : nullptr;
    // The blob holds an encoded name, as CertStrToNameA writes it; one that does not parse is an
    // invalid parameter.
    if (in) wanted.reset(d2i_X509_NAME(nullptr, &in, static_cast<long>(blob->cbData)));
    if (!wanted) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  std::vector<std::string> files;
  if (!storeFiles(*store, files)) {
    failFromErrno(errno);
    return nullptr;
  }
  for (const std::string& file : files) {
    // Resumes by name: after B.pem the next candidate is C.pem, even if B.pem has been removed in
    // the meantime.
    if (!after.empty() && file <= after) continue;
    X509Ptr certificate = readCertificate(*store, file);
    if (!certificate) continue;  // not a certificate: not part of the store
    // The order of the parts counts in this comparison, so a search name must list them in the
    // certificate's order.
    if (wanted && X509_NAME_cmp(X509_get_subject_name(certificate.get()), wanted.get()) != 0) continue;
    return newContext(store, file, derOf(certificate.get()));
  }
  // The normal end of an enumeration is reported this way too.
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE handle, DWORD encodingType, const BYTE* encoded, DWORD size,
                                      DWORD disposition, PCCERT_CONTEXT* added) {
  if (added) *added = nullptr;
  Store* store = static_cast<Store*>(handle);
  if (!store || !encoded || (encodingType & X509_ASN_ENCODING) == 0 ||
      (disposition != CERT_STORE_ADD_NEW && disposition != CERT_STORE_ADD_REPLACE_EXISTING &&
       disposition != CERT_STORE_ADD_ALWAYS)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (store->readOnly) return fail(ERROR_ACCESS_DENIED);
  const unsigned char* in = encoded;
  X509Ptr certificate(d2i_X509(nullptr, &in, static_cast<long>(size)));
  if (!certificate) return fail(ERROR_INVALID_DATA);
  // The name comes from the certificate itself, so adding the same one again reaches the same
  // file.
  const std::string file = thumbprint(certificate.get()) + ".pem";
  struct stat seen;
  // Only CERT_STORE_ADD_NEW refuses a name that is taken; the other two dispositions replace the
  // file.
  if (disposition == CERT_STORE_ADD_NEW && ::fstatat(store->dir, file.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(CRYPT_E_EXISTS);
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1) return fail(ERROR_NOT_ENOUGH_MEMORY);
  char* text = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied into a string while the
  // BIO is alive.
  const long length = BIO_get_mem_data(bio.get(), &text);
  // Certificates are public; the store's folder is the user's own.
  if (!platform::replace_file_at(store->dir, file, std::string(text, static_cast<std::size_t>(length)), 0644)) {
    return failFromErrno(errno);
  }
  // The caller owns this context and has to free it.
  if (added) *added = newContext(store, file, derOf(certificate.get()));
  return TRUE;
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT handle) {
  if (!handle) return fail(ERROR_INVALID_PARAMETER);
  const Context* context = static_cast<const Context*>(handle);
  const Store* store = static_cast<const Store*>(context->hCertStore);
  // Everything needed from the context is copied out before it is freed.
  const std::string file = context->file;
  const int dir = store->dir;
  const bool readOnly = store->readOnly;
  // The context is used up whatever the outcome, even for a read-only store.
  CertFreeCertificateContext(handle);
  if (readOnly) return fail(ERROR_ACCESS_DENIED);
  if (::unlinkat(dir, file.c_str(), 0) != 0) {
    return errno == ENOENT ? fail(CRYPT_E_NOT_FOUND) : failFromErrno(errno);
  }
  return TRUE;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  // The cast makes the delete run Context's destructor, which frees the encoded bytes and the file
  // name. A null context is accepted.
  delete static_cast<const Context*>(context);
  return TRUE;
}
