/*
 * Builds the error texts, taking a null name or message as empty. A missing x.dat reads "x.dat :
 * File is not available: 'x.dat', OS error 2", with the name twice.
 */
#include "storage_io/file_error.h"

#include "foundation/error.h"

namespace {

std::string fileErrorText(const char* fileName, const char* message) {
  return std::string(fileName ? fileName : "") + " : " + (message ? message : "");
}

}  // namespace

FileError::FileError(const char* fileName, const char* message)
    : Error(fileErrorText(fileName, message).c_str()), fileName_(fileName ? fileName : "") {}

FileNotExistException::FileNotExistException(const std::string& fileName)
    : FileError(fileName.c_str(),
                VaultUtilities::formatMessage("File is not available: '%s', OS error %d", fileName.c_str(), 2).c_str()) {}
