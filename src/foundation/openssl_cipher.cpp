/*
 * Encrypts or decrypts a buffer in place through one libcrypto context that lives as long as its
 * object. The constructor fetches the cipher, schedules the key and turns padding off; run() then
 * sets the IV and feeds the data through. Runs change that shared context, so two threads must not
 * use one object at once.
 */
#include "foundation/openssl_cipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <stdexcept>
#include <string>

namespace {

OSSL_LIB_CTX* cipherLibrary() {
  static OSSL_LIB_CTX* library = [] {
    OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
    if (!made || !OSSL_PROVIDER_load(made, "default") || !OSSL_PROVIDER_load(made, "legacy")) {
      throw std::runtime_error("OpenSSL's default and legacy providers could not be loaded");
    }
    return made;
  }();
  return library;
}

[[noreturn]] void fail(const char* what, const char* name) { throw std::runtime_error(std::string(what) + " " + name); }

}  // namespace

OpenSslCipher::OpenSslCipher(const char* name, const unsigned char* key, int keyLength, bool encipher)
    : context_(EVP_CIPHER_CTX_new()) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(cipherLibrary(), name, nullptr);
  // The first init picks cipher and direction without a key, because the length must be set before
  // the key is scheduled: Blowfish would otherwise read its default 16 bytes from an 8-byte key.
  // The later -1 keeps the direction.
  bool ok = context_ && cipher && EVP_CipherInit_ex2(context_, cipher, nullptr, nullptr, encipher ? 1 : 0, nullptr) &&
            EVP_CIPHER_CTX_set_key_length(context_, keyLength) &&
            EVP_CipherInit_ex2(context_, nullptr, key, nullptr, -1, nullptr) && EVP_CIPHER_CTX_set_padding(context_, 0);
  EVP_CIPHER_free(cipher);
  if (!ok) {
    // A constructor that throws gets no destructor call, so the context is released here.
    EVP_CIPHER_CTX_free(context_);
    fail("OpenSSL cannot set up the cipher", name);
  }
}

OpenSslCipher::~OpenSslCipher() { EVP_CIPHER_CTX_free(context_); }

void OpenSslCipher::run(unsigned char* data, std::size_t length, const unsigned char* iv) {
  if (length == 0) return;
  if (iv && !EVP_CipherInit_ex2(context_, nullptr, nullptr, iv, -1, nullptr)) fail("OpenSSL cannot restart", "cipher");
  while (length > 0) {
    // Whole blocks in chunks the int interface can take.
    int chunk = length > (INT_MAX & ~15) ? (INT_MAX & ~15) : static_cast<int>(length);
    int written = 0;
    // With padding off a partial last block is held back: 20 bytes of an 8-byte-block cipher give
    // written 16, which is reported as a failure.
    if (!EVP_CipherUpdate(context_, data, &written, data, chunk) || written != chunk) {
      fail("OpenSSL cannot run", "cipher");
    }
    data += chunk;
    length -= static_cast<std::size_t>(chunk);
  }
}
