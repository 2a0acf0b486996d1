#pragma once
// Encryption::Algorithm: every symmetric cipher of the system behind one
// interface, made from its type id by createAlgorithm. Buffers are processed
// in place and each process call stands alone: a buffer is deciphered with
// one call over exactly the bytes enciphered with one call. Results are 1
// for success and 0 for failure.

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <string>

namespace Encryption {

class Algorithm : private boost::noncopyable {
 public:
  virtual ~Algorithm() = default;

  // Set the direction, then process (AES enciphers or deciphers directly).
  virtual int encrypt(char* buffer, int length);
  virtual int decrypt(char* buffer, int length);
  // Derives the key from the text and stores it with the direction (non-zero
  // enciphers); 0, with the key state unchanged, for a null or empty text.
  virtual int setKey(int direction, const char* keyText);
  virtual int setKey(const char* keyText);
  // Runs in the stored direction; 0, with the buffer unchanged, for a
  // negative length or before any key was set.
  virtual int process(char* buffer, int length) = 0;

  int kind() const;  // 1 for the identity cipher, else 2
  int keyBits() const;
  int strengthRank() const;  // 0 (none) to 7 (strongest)
  std::string displayName() const;
  std::string shortName() const;
  int rating() const;
  int typeId() const { return typeId_; }

 protected:
  explicit Algorithm(int typeId, bool encipher = false) : typeId_(typeId), encipher_(encipher) {}

  // Turns a non-empty key text into the cipher's key state.
  virtual void deriveKey(const char* keyText) = 0;

  bool encipher() const { return encipher_; }
  void setDirection(bool encipher) { encipher_ = encipher; }

 private:
  int typeId_;
  bool encipher_;
};

// The cipher of the type id, owned by the caller: 1 DES, 2 Raze, 3 ZOduri1,
// 4 Blowfish128, 5 TripleDES, 6 Blowfish56, 8 AES, 256 none. Any other id
// throws std::runtime_error.
Algorithm* createAlgorithm(int typeId);

// The fixed initialisation vector of the chaining ciphers.
extern const unsigned char kFixedIv[8];

// 8-bit left rotation, the tail treatment of several ciphers.
inline unsigned char rotl8(unsigned char b, int n) { return static_cast<unsigned char>((b << n) | (b >> (8 - n))); }

// Copies at most 63 characters of a key text into a zeroed 64-byte buffer.
void copyKeyText(const char* keyText, char (&buffer)[64]);

}  // namespace Encryption
