#pragma once
// The OpenSSL reference of the cipher benchmarks: EVP enciphering `bytes`
// bytes in place per iteration (restarted each time, as every call of the
// system's ciphers starts afresh), counted as `counted` bytes. Load the
// "default" and "legacy" providers first for DES and Blowfish
// (openssl_providers.h).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace vault_bench {

inline void opensslEncipher(benchmark::State& state, const char* name, int bytes, int counted) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> key(static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)), 0x42);
  std::vector<unsigned char> iv(16, 0x5A);
  EVP_EncryptInit_ex2(context, cipher, key.data(), iv.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(context, 0);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(bytes), 'x');
  int written = 0;
  for (auto _ : state) {
    EVP_EncryptInit_ex2(context, nullptr, nullptr, iv.data(), nullptr);
    EVP_EncryptUpdate(context, buffer.data(), &written, buffer.data(), bytes);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * counted);
}

}  // namespace vault_bench
