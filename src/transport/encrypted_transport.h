#pragma once
// EncryptedTransport: wraps another transport and enciphers every frame
// from byte 4 on, in place, so the length word stays readable. The cipher
// and the inner transport are shared; the key text is held to key a cipher
// given later.

#include <memory>
#include <string>

#include "foundation/encryption_algorithm.h"
#include "transport/net_transport.h"

class EncryptedTransport final : public NetTransport {
 public:
  EncryptedTransport(const boost::shared_ptr<NetTransport>& inner,
                     const boost::shared_ptr<Encryption::Algorithm>& cipher)
      : m_inner(inner), m_cipher(cipher) {}

  // The caller's buffer stays enciphered.
  int tcpSend(char* data, unsigned length) override;
  int tcpRecv(char* buffer, unsigned length, std::uint32_t timeout) override;
  // Gives the socket to the inner transport; returns 0.
  int setSocket(const boost::shared_ptr<VSocket>& socket) override;
  boost::shared_ptr<VSocket> getSocket() override;

  boost::shared_ptr<NetTransport> getNetTransport() { return m_inner; }
  // Makes `cipher` the cipher, keyed (to encipher) with the key text held.
  void setEncryptionType(const boost::shared_ptr<Encryption::Algorithm>& cipher);
  // Keys the cipher with `key` unless it is the key text already; returns 0.
  int setEncryptionKey(const char* key);

 private:
  int lastError();

  boost::shared_ptr<NetTransport> m_inner;
  boost::shared_ptr<Encryption::Algorithm> m_cipher;
  std::string m_key;
};
