/*
 * Enciphers a frame in place before handing it to the inner transport and deciphers in place after
 * receiving one. The first four bytes are left alone on both ways, so a 20-byte frame has 16 bytes
 * ciphered. Failures leave as TransportError with a code for the stage that failed.
 */
#include "transport/encrypted_transport.h"

#include "foundation/checked_cast.h"

namespace {
constexpr unsigned kLengthWord = 4;
}

int EncryptedTransport::lastError() {
  // Without an inner transport or a socket there is no error to ask for, and -1 stands in.
  boost::shared_ptr<VSocket> socket = getSocket();
  return socket ? socket->getLastError() : -1;
}

int EncryptedTransport::setSocket(const boost::shared_ptr<VSocket>& socket) {
  if (m_inner) m_inner->setSocket(socket);
  return 0;
}

boost::shared_ptr<VSocket> EncryptedTransport::getSocket() {
  return m_inner ? m_inner->getSocket() : boost::shared_ptr<VSocket>();
}

void EncryptedTransport::setEncryptionType(const boost::shared_ptr<Encryption::Algorithm>& cipher) {
  m_cipher = cipher;
  if (m_cipher) m_cipher->setKey(1, m_key.c_str());
}

int EncryptedTransport::setEncryptionKey(const char* key) {
  const std::string text = key ? key : "";
  // The same text again leaves the cipher untouched; a null key counts as empty text.
  if (text == m_key) return 0;
  m_key = text;
  if (m_cipher) m_cipher->setKey(m_key.c_str());
  return 0;
}

int EncryptedTransport::tcpSend(char* data, unsigned length) {
  // A frame without its length word must not reach the cipher.
  if (length < kLengthWord) throw TransportError{100, lastError(), static_cast<int>(length)};
  const int bodyLength = checkedCast<int>(length - kLengthWord, __LINE__, __FILE__);
  // A cipher that refuses (0) would leave the frame in plain text: that is
  // a failure as much as an exception is.
  int enciphered = 0;
  try {
    enciphered = m_cipher ? m_cipher->encrypt(data + kLengthWord, bodyLength) : 0;
  } catch (...) {
    enciphered = 0;
  }
  if (!enciphered) throw TransportError{108, 0, static_cast<int>(length)};
  const int sent = m_inner->tcpSend(data, length);
  // A short send is a failure too, and the error carries the count that did go out.
  if (sent != checkedCast<int>(length, __LINE__, __FILE__)) throw TransportError{107, sent, static_cast<int>(length)};
  return sent;
}

int EncryptedTransport::tcpRecv(char* buffer, unsigned length, std::uint32_t timeout) {
  const int frame = m_inner->tcpRecv(buffer, length, timeout);
  int deciphered = 0;
  try {
    deciphered = m_cipher ? m_cipher->decrypt(buffer + kLengthWord, frame - static_cast<int>(kLengthWord)) : 0;
  } catch (...) {
    // An exception and a refusal end alike, as error 109 below.
    deciphered = 0;
  }
  if (!deciphered) throw TransportError{109, frame, static_cast<int>(length)};
  return frame;
}
