// Each cipher over 64 KiB beside OpenSSL's EVP cipher of the same primitive
// and mode (three DES passes beside one pass of DES-EDE-CBC, which does the
// same number of DES blocks). The system's own byte ciphers, which OpenSSL
// lacks, stand beside ChaCha20 as a fast software stream cipher.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/encryption_algorithm.h"
#include "openssl_cipher_reference.h"
#include "openssl_providers.h"
#include "ratio_reporter.h"

namespace {

constexpr int kSize = 64 * 1024;

void ours(benchmark::State& state, int typeId) {
  std::unique_ptr<Encryption::Algorithm> cipher(Encryption::createAlgorithm(typeId));
  cipher->setKey(1, "benchmark key text");
  std::vector<char> buffer(kSize, 'x');
  for (auto _ : state) {
    cipher->process(buffer.data(), kSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

void openssl(benchmark::State& state, const char* name) { vault_bench::opensslEncipher(state, name, kSize, kSize); }

}  // namespace

int main(int argc, char** argv) {
  const vault_bench::OpenSslProviders providers;
  struct Pair {
    int typeId;
    const char* reference;
  };
  const Pair pairs[] = {{1, "DES-ECB"},     {5, "DES-EDE-CBC"}, {6, "BF-CBC"},   {4, "BF-CBC"},
                        {8, "AES-128-CBC"}, {2, "ChaCha20"},    {3, "ChaCha20"}, {256, "ChaCha20"}};
  std::vector<std::pair<std::string, std::string>> names;
  for (const char* reference : {"DES-ECB", "DES-EDE-CBC", "BF-CBC", "AES-128-CBC", "ChaCha20"}) {
    benchmark::RegisterBenchmark((std::string("OpenSSL ") + reference).c_str(), openssl, reference);
  }
  for (const Pair& pair : pairs) {
    std::unique_ptr<Encryption::Algorithm> cipher(Encryption::createAlgorithm(pair.typeId));
    std::string name = cipher->shortName();
    benchmark::RegisterBenchmark(name.c_str(), ours, pair.typeId);
    names.emplace_back(name, std::string("OpenSSL ") + pair.reference);
  }
  return vault_bench::runWithRatios(argc, argv, names);
}
