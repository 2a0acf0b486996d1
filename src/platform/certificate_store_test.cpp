/*
 * Checks the certificate store and key container calls against real files and OpenSSL's own
 * decoding. Certificates go in as DER through the store calls and come back through a find loop
 * that decodes them again, so what is compared has passed through the files. The tests also look
 * behind the calls, using the paths the platform helpers answer, to plant a broken file or read a
 * file's mode. The steps inside a test build on each other: a store filled early is reopened,
 * searched and cut down further on.
 */
#include "platform/certificate_store.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "tests/support/stand_in_folder.h"
#include "tests/support/test_certificate.h"

namespace {

std::vector<BYTE> certificate(const std::vector<std::pair<std::string, std::string>>& subject, long serial) {
  return vault_test::selfSignedCertificate(subject, serial);
}

// Calls twice: a null buffer yields the size alone, then a buffer of that size receives the bytes.
// The last resize cuts the vector to the size the second call reports.
std::vector<BYTE> encodedName(const char* text) {
  DWORD size = 0;
  EXPECT_TRUE(CertStrToNameA(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr));
  std::vector<BYTE> encoded(size);
  EXPECT_TRUE(CertStrToNameA(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, encoded.data(), &size, nullptr));
  encoded.resize(size);
  return encoded;
}

// The subject names of the certificates the store holds, as OpenSSL prints them.
std::vector<std::string> subjects(HCERTSTORE store, const std::vector<BYTE>* name = nullptr) {
  std::vector<std::string> found;
  CERT_NAME_BLOB blob{name ? static_cast<DWORD>(name->size()) : 0, name ? const_cast<BYTE*>(name->data()) : nullptr};
  PCCERT_CONTEXT context = nullptr;
  // Each pass hands the previous context back to the find, which frees it, so the loop needs no
  // free of its own. Leaving the loop early would leak the current context.
  while (
      (context = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, name ? CERT_FIND_SUBJECT_NAME : CERT_FIND_ANY,
                                            name ? &blob : nullptr, context)) != nullptr) {
    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy and
    // pbCertEncoded stays at the start.
    const unsigned char* in = context->pbCertEncoded;
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &in, context->cbCertEncoded), X509_free);
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(cert.get()), text, sizeof text);
    found.push_back(text);
  }
  // Null alone does not tell the end from a failure; the last error does.
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  return found;
}

TEST(CertificateStore, NamesEncodeAsOpenSslEncodesThemMostSpecificPartLast) {
  // The text names the most specific part first; the encoding holds it last.
  const std::vector<BYTE> encoded = encodedName("CN=REPLSERVICE, O=\"Tarnex, Inc.\"; C=US");
  const unsigned char* in = encoded.data();
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(
      d2i_X509_NAME(nullptr, &in, static_cast<long>(encoded.size())), X509_NAME_free);
  ASSERT_TRUE(name);
  char text[256];
  X509_NAME_oneline(name.get(), text, sizeof text);
  // The parts come out reversed, CN, O, C becoming C, O, CN. Both the comma and the semicolon
  // separate parts, while the comma within the quotes stays in the value of O.
  EXPECT_STREQ(text, "/C=US/O=Tarnex, Inc./CN=REPLSERVICE");

  // Too small a buffer answers the size needed.
  DWORD size = 2;
  BYTE small[2];
  EXPECT_FALSE(CertStrToNameA(X509_ASN_ENCODING, "CN=REPLSERVICE", CERT_X500_NAME_STR, nullptr, small, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(size, encodedName("CN=REPLSERVICE").size());

  // The four faults are a key with no equals sign, an unknown key, a quote left open, and a
  // country of three letters where X.500 allows two. The buffer is null, so the text must be
  // refused even when only the size is asked for.
  for (const char* bad : {"CN", "XX=1", "CN=\"open", "C=USA"}) {
    const char* fault = nullptr;
    size = 0;
    EXPECT_FALSE(CertStrToNameA(X509_ASN_ENCODING, bad, CERT_X500_NAME_STR, nullptr, nullptr, &size, &fault)) << bad;
    EXPECT_EQ(GetLastError(), CRYPT_E_INVALID_X500_STRING) << bad;
    EXPECT_NE(fault, nullptr) << bad;
  }
}

TEST(CertificateStore, FindsBySubjectAsOpenSslComparesNamesAndDeletesOne) {
  // A missing store is not made when only an existing one will do.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                          CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, "My"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Opened as "my" here and as "MY" below: both must reach the one store, since names are kept in
  // upper case.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "my");
  ASSERT_NE(store, nullptr);
  const std::vector<BYTE> replication = certificate({{"CN", "REPLSERVICE"}}, 1);
  for (const auto& der : {replication, certificate({{"O", "Other"}, {"CN", "OTHER"}}, 2)}) {
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
  }
  EXPECT_FALSE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, replication.data(),
                                                static_cast<DWORD>(replication.size()), CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
  // A file that holds no certificate is no part of the store.
  const std::string folder = platform::certificate_store_folder(CERT_SYSTEM_STORE_CURRENT_USER, "MY");
  // Written behind the store's back. It starts like PEM, so the opening line must not be enough to
  // count as a certificate; the folder now holds three files, and the count below must still be
  // two.
  std::ofstream(folder + "/0000-not-a-certificate.pem") << "-----BEGIN CERTIFICATE-----\nbroken\n";
  CertCloseStore(store, 0);

  store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG,
                        "MY");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(subjects(store).size(), 2u);
  // Case and spacing of the value do not matter to the comparison.
  const std::vector<BYTE> wanted = encodedName("CN=  replservice ");
  // The wanted value is in lower case with two spaces before it and one after, so a comparison of
  // the encoded bytes would miss the certificate.
  EXPECT_EQ(subjects(store, &wanted), std::vector<std::string>{"/CN=REPLSERVICE"});

  CERT_NAME_BLOB blob{static_cast<DWORD>(wanted.size()), const_cast<BYTE*>(wanted.data())};
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME, &blob, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::vector<BYTE>(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded), replication);
  // The delete frees the context even when it fails, so found must not be used or freed after
  // this.
  EXPECT_TRUE(CertDeleteCertificateFromStore(found));
  EXPECT_TRUE(subjects(store, &wanted).empty());
  EXPECT_EQ(subjects(store), std::vector<std::string>{"/O=Other/CN=OTHER"});
  CertCloseStore(store, 0);

  // The machine's stores are apart from the user's.
  store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "MY");
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(subjects(store).empty());
  CertCloseStore(store, 0);
  // The name becomes a folder name, and one with a way up in it would lead out of the user's
  // stores.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "../MY"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Takes one machine container through its life: missing, made, refused a second time, opened,
// deleted, and missing again. The order matters, as the expectations rest on the state the earlier
// calls left.
TEST(CertificateStore, KeyContainersAreOwnerOnlyFilesAndAMissingOneFailsAsOnWindows) {
  const char* provider = "Microsoft RSA SChannel Cryptographic Provider";
  HCRYPTPROV handle = 0;
  EXPECT_FALSE(CryptAcquireContextA(&handle, "VaultService", provider, PROV_RSA_SCHANNEL, CRYPT_MACHINE_KEYSET));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);

  ASSERT_TRUE(CryptAcquireContextA(&handle, "VaultService", provider, PROV_RSA_SCHANNEL,
                                   CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
  // Releasing gives up the handle and leaves the container; the stat below still finds its file.
  EXPECT_TRUE(CryptReleaseContext(handle, 0));
  struct stat info {};
  const std::string file = platform::key_container_file(true, provider, "VaultService");
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner and
  // nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(CryptAcquireContextA(&handle, "VaultService", provider, PROV_RSA_SCHANNEL,
                                    CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
  EXPECT_EQ(GetLastError(), NTE_EXISTS);
  // The user's containers are others.
  EXPECT_FALSE(CryptAcquireContextA(&handle, "VaultService", provider, PROV_RSA_SCHANNEL, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  ASSERT_TRUE(CryptAcquireContextA(&handle, "VaultService", provider, PROV_RSA_SCHANNEL, CRYPT_MACHINE_KEYSET));
  EXPECT_TRUE(CryptReleaseContext(handle, 0));

  EXPECT_TRUE(CryptAcquireContextA(&handle, "VaultService", provider, PROV_RSA_SCHANNEL,
                                   CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET));
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
  EXPECT_FALSE(CryptAcquireContextA(&handle, "VaultService", provider, PROV_RSA_SCHANNEL,
                                    CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  // A container name becomes a file name, and this one would name the parent folder.
  EXPECT_FALSE(CryptAcquireContextA(&handle, "..", provider, PROV_RSA_SCHANNEL, CRYPT_NEWKEYSET));
  EXPECT_FALSE(CryptAcquireContextA(&handle, "x", provider, PROV_RSA_SCHANNEL, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
}

// A member's link in place of a store's or a provider's folder: root
// writes, makes and removes nothing in the folder it names. Each call fails
// with access denied, and the stand-in stays as it was.
TEST(CertificateStore, RootFollowsNoMembersLinkToAStoreOrKeyFolder) {
  vault_test::SharedVaultRoot vault;
  if (!vault.make("certificate-links")) GTEST_SKIP() << "needs root and the account nobody of nogroup";
  const char* provider = "Microsoft RSA SChannel Cryptographic Provider";
  const std::vector<BYTE> der = certificate({{"CN", "LINKED"}}, 3);
  const std::string keys = platform::key_container_file(true, provider, "x");
  // The helper answers files alone, so the provider's folder is the path of a made-up container,
  // x, cut at its last slash.
  const std::string keyFolder = keys.substr(0, keys.rfind('/'));
  const struct {
    const char* label;
    std::string folder;  // the link in place of it
    std::function<BOOL()> call;
  } kCases[] = {
      {"a certificate added to the machine's store",
       platform::certificate_store_folder(CERT_SYSTEM_STORE_LOCAL_MACHINE, "MY"),
       [&] {
         HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "MY");
         if (!store) return FALSE;
         const BOOL added = CertAddEncodedCertificateToStore(
             store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr);
         CertCloseStore(store, 0);
         return added;
       }},
      {"a key container made", keyFolder,
       [&] {
         HCRYPTPROV handle = 0;
         const BOOL made =
             CryptAcquireContextA(&handle, "made", provider, PROV_RSA_SCHANNEL, CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET);
         if (made) CryptReleaseContext(handle, 0);
         return made;
       }},
      {"a key container removed", keyFolder,
       [&] {
         HCRYPTPROV handle = 0;
         // The name is that of a file in the folder the link leads to, so a delete that followed
         // the link would remove that file.
         return CryptAcquireContextA(&handle, "passwd", provider, PROV_RSA_SCHANNEL,
                                     CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string& folder = c.folder;
    // Makes the parent only, since the link itself must take the folder's place.
    vault_test::make_dirs(folder.substr(0, folder.rfind('/')));
    ASSERT_TRUE(vault_test::link_as(vault.system, folder, vault.member.pw_uid));
    const vault_test::Seen before = vault_test::seen(vault.system);
    const vault_test::Seen passwd = vault_test::seen(vault.system + "/passwd");
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(before == vault_test::seen(vault.system));
    EXPECT_TRUE(passwd == vault_test::seen(vault.system + "/passwd"));
    // Removes the link, not the folder behind it. The last two cases use the same folder, so a
    // link left here would be in the way of the next one.
    ASSERT_EQ(0, ::unlink(folder.c_str()));
  }
}

}  // namespace
