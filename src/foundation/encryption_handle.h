#pragma once
// enc_ family: the plain-function face of the ciphers, for the RPC runtime's
// secure mode. Order of calls: enc_create, enc_setkey, any number of
// enc_crypt, enc_destroy.

#include <cstddef>

struct EncryptionHandle;

// A new handle holding the cipher of the type id; an unknown id throws as
// Encryption::createAlgorithm does.
EncryptionHandle* enc_create(int typeId, int unused);

// 0 for a null handle or a null or empty key text; else the cipher's
// setKey. Only direction 1 enciphers.
int enc_setkey(EncryptionHandle* handle, const char* keyText, int direction);

// Processes the buffer in the direction of the last enc_setkey; a length
// beyond the int range throws std::out_of_range.
int enc_crypt(EncryptionHandle* handle, char* buffer, std::size_t length);

// Frees the handle and its cipher (null allowed); returns 0.
int enc_destroy(EncryptionHandle* handle);
