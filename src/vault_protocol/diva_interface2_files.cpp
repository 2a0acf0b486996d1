// DIVAInterface2's file transfers and the vault's configuration files.

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "formats/lzw_compressor.h"
#include "vault_protocol/diva_config_calls.h"
#include "vault_protocol/diva_interface2.h"

namespace DIVA {
namespace DIVAClient {

namespace {
// The compressor the vault's compressed loads use: LZW, codes up to 15 bits.
constexpr unsigned kLoadCompressor = 3;
}  // namespace

// Expands one received block into the caller's buffer. *loaded is written after a successful
// expansion only; a missing compressor or a failed expansion leaves by exception, so callers
// cannot take an old count for a new one without noticing.
void expandLoaded(const std::vector<char>& data, unsigned char* buffer, unsigned bufferSize, unsigned* loaded) {
  // Ownership sits in the unique_ptr, so the compressor is released on the throwing paths as well.
  const std::unique_ptr<VCompressor> compressor(cmp_create(kLoadCompressor));
  if (!compressor) throw std::runtime_error("Can not create the compressor for a compressed load");
  // The buffer's size bounds the expansion: a stream that would grow past
  // it fails instead of writing on.
  int expanded = 0;
  // Expand takes its capacity as an int. Without the cap, a buffer size of 3000000000 would
  // typically turn into -1294967296; with it, the capacity becomes 2147483647, which still lies
  // inside the buffer.
  const int capacity = static_cast<int>(std::min<unsigned>(bufferSize, std::numeric_limits<int>::max()));
  if (!compressor->Expand(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()), buffer,
                          capacity, expanded))
    throw std::runtime_error("Expanding " + std::to_string(data.size()) +
                             " received bytes failed or needs more than the buffer's " + std::to_string(bufferSize) +
                             " bytes");
  *loaded = static_cast<unsigned>(expanded);
}

}  // namespace DIVAClient

namespace DIVAInterface {

namespace {

using namespace DIVAClient;

// Reports both sizes in the message. Marked noreturn because it leaves by exception on every call.
[[noreturn]] void tooLong(std::size_t received, unsigned bufferSize) {
  throw std::runtime_error("Received " + std::to_string(received) + " bytes for a buffer of " +
                           std::to_string(bufferSize) + " bytes");
}

// The received block into the caller's buffer, never past its size.
void copyLoaded(const std::vector<char>& data, unsigned char* buffer, unsigned bufferSize, unsigned* loaded) {
  // Tested before anything is written, so a block that is too long leaves both the buffer and
  // *loaded untouched. An exact fit is accepted: 100 bytes go into a buffer of 100, while 101
  // throw.
  if (data.size() > bufferSize) tooLong(data.size(), bufferSize);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes. *loaded still becomes 0 in that case.
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  *loaded = static_cast<unsigned>(data.size());
}

// Makes an owned copy of exactly length bytes for the save requests. The casts change the pointer
// type but not the bytes, so data must be readable for the full length.
std::vector<char> bytes(const unsigned char* data, unsigned length) {
  return std::vector<char>(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + length);
}

}  // namespace

long DIVAInterface2::FileLoad(std::string directory, std::string name, unsigned firstNumber, int secondNumber,
                              unsigned char* buffer, unsigned bufferSize, unsigned* loaded) {
  // The buffer size is sent with the request, yet the received block is measured against it again
  // in copyLoaded, so the copy does not depend on the vault having kept to it.
  const auto reply = invoke<FileLoadCall>(
      *client_, {std::move(directory), std::move(name), firstNumber, secondNumber, bufferSize});
  // The copy is made whatever the status is. A block that is too long surfaces as an exception,
  // and the reply's status is then lost to the caller.
  copyLoaded(reply.record, buffer, bufferSize, loaded);
  return reply.status;
}

long DIVAInterface2::CompressedFileLoad(std::string directory, std::string name, unsigned firstNumber,
                                        int secondNumber, unsigned char* buffer, unsigned bufferSize,
                                        unsigned* loaded) {
  const auto reply = invoke<CompressedFileLoadCall>(
      *client_, {std::move(directory), std::move(name), firstNumber, secondNumber, bufferSize});
  // With no data there is nothing to expand, so the compressor is not created and the vault's
  // status still reaches the caller with a count of 0.
  if (reply.record.empty()) {
    *loaded = 0;
    return reply.status;
  }
  // The buffer size limits the expanded length here, not the received one: a small block can still
  // fail if it expands past the buffer.
  expandLoaded(reply.record, buffer, bufferSize, loaded);
  return reply.status;
}

long DIVAInterface2::FileLoadByID(unsigned firstId, unsigned secondId, std::string name, unsigned firstNumber,
                                  int secondNumber, unsigned char* buffer, unsigned bufferSize, unsigned* loaded) {
  *loaded = 0;
  // *loaded was zeroed first, so it reads 0 if the call or the copy throws; FileLoad leaves the
  // old count standing in that case.
  const auto reply = invoke<FileLoadByIdCall>(
      *client_, {firstId, secondId, std::move(name), firstNumber, secondNumber, bufferSize});
  copyLoaded(reply.record, buffer, bufferSize, loaded);
  return reply.status;
}

long DIVAInterface2::FileSave(std::string directory, std::string name, VBigInt size, isotime time,
                              unsigned char* data, unsigned length) {
  // The size and the length are separate values and are not compared here: the length decides how
  // many bytes are copied into the request, while the size is passed on as given.
  return invoke<FileSaveCall>(*client_, {std::move(directory), std::move(name), size, time, bytes(data, length)})
      .status;
}

long DIVAInterface2::FileSaveById(unsigned firstId, unsigned secondId, std::string name, VBigInt size, isotime time,
                                  unsigned char* data, unsigned length) {
  // Like FileSave, except that two ids take the place of the directory; the data is copied in the
  // same way.
  return invoke<FileSaveByIdCall>(*client_, {firstId, secondId, std::move(name), size, time, bytes(data, length)})
      .status;
}

long DIVAInterface2::FileDelete(std::string directory, std::string name, isotime time) {
  // The time is part of the request beside the directory and name, so a caller has to supply it as
  // well as the file's name.
  return invoke<FileDeleteCall>(*client_, {std::move(directory), std::move(name), time}).status;
}

long DIVAInterface2::FileDeleteById(unsigned firstId, unsigned secondId, std::string name, isotime time) {
  return invoke<FileDeleteByIdCall>(*client_, {firstId, secondId, std::move(name), time}).status;
}

void DIVAInterface2::GetVaultDBConfigFile(DIVAVaultDBConfigFile& file) {
  // The call works on a copy that starts with the caller's values, and the copy is written back
  // afterwards. If the call throws, the caller's file is unchanged. This overload reports no
  // status.
  DIVAVaultDBConfigFile received = file;
  invoke<GetVaultDBConfigFileRecordCall>(*client_, {}, received);
  file = received;
}

long DIVAInterface2::GetVaultDBConfigFile(DIVAVaultDBConfigFile* file) {
  GetVaultDBConfigFileCall::Result reply;
  // Starts from the caller's record as the reference overload does, but uses a different call
  // type, one that also yields a status. The pointer must refer to an initialised structure.
  reply.record = *file;
  invoke<GetVaultDBConfigFileCall>(*client_, {0}, reply);
  *file = reply.record;
  return reply.status;
}

long DIVAInterface2::SetVaultDBConfigFile(DIVAVaultDBConfigFile* file) {
  // The copy keeps the caller's structure out of the call, as in SetServerConfig.
  const DIVAVaultDBConfigFile copy = *file;
  return invoke<SetVaultDBConfigFileCall>(*client_, copy).status;
}

long DIVAInterface2::GetWebAppConfigFile(DIVAWebAppConfigFile* file) {
  // The record is not seeded from the caller here, so the whole of *file is replaced by the reply,
  // whatever the status.
  const auto reply = invoke<GetWebAppConfigFileCall>(*client_, {0});
  *file = reply.record;
  return reply.status;
}

long DIVAInterface2::SetWebAppConfigFile(DIVAWebAppConfigFile* file) {
  // Reads the caller's structure once, into a copy; the pointer must not be null, and nothing is
  // written back through it.
  const DIVAWebAppConfigFile copy = *file;
  return invoke<SetWebAppConfigFileCall>(*client_, copy).status;
}

}  // namespace DIVAInterface
}  // namespace DIVA
