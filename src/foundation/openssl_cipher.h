#pragma once
// OpenSslCipher: one keyed block cipher of OpenSSL's libcrypto in one mode and
// direction. The key schedule is built once, at construction; each run
// restarts the mode from the IV it is given, so no chaining value carries
// over between runs. DES and Blowfish come from OpenSSL's legacy provider,
// loaded into a library context of our own so that the process's default
// context is left as it was.

#include <boost/noncopyable.hpp>

#include <cstddef>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

class OpenSslCipher : private boost::noncopyable {
 public:
  // `name` is OpenSSL's cipher name ("DES-ECB", "BF-CBC", "AES-128-CBC", ...).
  OpenSslCipher(const char* name, const unsigned char* key, int keyLength, bool encipher);
  ~OpenSslCipher();

  // Runs the mode in place over `length` bytes, a multiple of the block size;
  // `iv` is ignored by ECB and may then be null.
  void run(unsigned char* data, std::size_t length, const unsigned char* iv);

 private:
  EVP_CIPHER_CTX* context_;
};
