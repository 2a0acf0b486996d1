/*
 * Wraps one cipher object in an opaque handle behind plain functions. enc_create picks the cipher,
 * enc_setkey fixes key and direction, and enc_crypt then works on the buffer in place.
 */
#include "foundation/encryption_handle.h"

#include <memory>

#include "foundation/checked_cast.h"
#include "foundation/encryption_algorithm.h"

struct EncryptionHandle {
  std::unique_ptr<Encryption::Algorithm> algorithm;
};

EncryptionHandle* enc_create(int typeId, int) {
  return new EncryptionHandle{std::unique_ptr<Encryption::Algorithm>(Encryption::createAlgorithm(typeId))};
}

int enc_setkey(EncryptionHandle* handle, const char* keyText, int direction) {
  if (!handle || !keyText || !*keyText) return 0;
  return handle->algorithm->setKey(direction == 1 ? 1 : 0, keyText);
}

int enc_crypt(EncryptionHandle* handle, char* buffer, std::size_t length) {
  // The cast comes before process, so an oversized length throws with the buffer untouched.
  return handle->algorithm->process(buffer, CHECKED_CAST(int, length));
}

int enc_destroy(EncryptionHandle* handle) {
  delete handle;
  return 0;
}
