// DIVAInterface2's safeset lists, secondary-location queries and browse
// lists of the vault's files.

#include "vault_protocol/diva_interface2.h"
#include "vault_protocol/diva_storage_calls.h"

namespace DIVA {
namespace DIVAInterface {

using namespace DIVAClient;

namespace {

// The secondary-location request's leading word, the vault's.
constexpr std::uint32_t kSecondaryLocationRequest = 1;
// MountPointList's fixed request.
constexpr std::uint32_t kMountPointNumber = 1;
// Stands in for a path in MountPointList, whose callers supply no name of their own.
const char kAllFiles[] = "*.*";

}  // namespace

// ---- Safesets and secondary locations ----

long DIVAInterface2::TaskSafesetList(unsigned firstBatch, unsigned taskId, std::list<DIVATaskSafeset>* safesets) {
  // Listing methods that take a first batch number pass it as the leading request value; listPage
  // runs the call for the caller's list and gives the status.
  return listPage<TaskSafesetListCall>({firstBatch, taskId}, safesets);
}

// The safeset is dereferenced unchecked, so it must not be null. The result handed back is the
// status alone; this method stores nothing into the safeset itself.
long DIVAInterface2::ChangeTaskSafeset(DIVATaskSafeset* safeset, unsigned action) {
  return invoke<ChangeTaskSafesetCall>(*client_, {*safeset, action}).status;
}

// Same arguments and order as ChangeTaskSafeset; the call type is what makes this act on the
// secondary one.
long DIVAInterface2::ChangeSecondaryTaskSafeset(DIVATaskSafeset* safeset, unsigned action) {
  return invoke<ChangeSecondaryTaskSafesetCall>(*client_, {*safeset, action}).status;
}

long DIVAInterface2::GetSecondaryStorageLocationTasks(StorageGroupsLocations::UNCStorageLocation location,
                                                      std::list<SecondaryPoolInfo>& pools) {
  // The list arrives by reference but the result type wants a pointer, hence the address. The page
  // refers to the caller's list and owns no entries itself.
  SecondaryLocationTasksCall::Result page{&pools};
  invoke<SecondaryLocationTasksCall>(*client_, {kSecondaryLocationRequest, std::move(location)}, page);
  return page.status;
}

long DIVAInterface2::GetSecondaryStorageLocationSafesets(StorageGroupsLocations::UNCStorageLocation location,
                                                         std::list<DIVATaskSafeset>& safesets) {
  SecondaryLocationSafesetsCall::Result page{&safesets};
  // Sends the same leading word and location as the task query above; the call type alone selects
  // safesets instead of pools.
  invoke<SecondaryLocationSafesetsCall>(*client_, {kSecondaryLocationRequest, std::move(location)}, page);
  return page.status;
}

long DIVAInterface2::MoveCommand(std::string, std::string, unsigned, unsigned) { return -1; }

// ---- Browse lists ----

long DIVAInterface2::PathList(unsigned firstBatch, VFileName path, std::list<DIVAFileEntry>* entries) {
  return listPage<PathListCall>({firstBatch, std::move(path)}, entries);
}

// Starts the same call as PathList but returns no status and no entries. The window and message go
// along with the request, and the entries are collected later through PathListReceive.
void DIVAInterface2::PathListAsync(unsigned firstBatch, VFileName path, HWND window, unsigned message) {
  invokeAsync<PathListCall>(*client_, {firstBatch, std::move(path)}, window, message);
}

// Must name the same call type as PathListAsync, since that type is what ties the received page to
// the request.
long DIVAInterface2::PathListReceive(std::list<DIVAFileEntry>& entries) { return receivePage<PathListCall>(entries); }

long DIVAInterface2::MountPointList(std::list<DIVAMountPointEntry>& mounts) {
  MountPointListCall::Result page{&mounts};
  // Nothing in the request depends on the caller: the number and the file pattern are both fixed,
  // and the caller's list is just the destination.
  invoke<MountPointListCall>(*client_, {kMountPointNumber, VFileName(kAllFiles, -1, false)}, page);
  return page.status;
}

long DIVAInterface2::FileList(unsigned number, std::string first, std::string second,
                              std::list<DIVAFileEntry>& entries) {
  // A StorageMap serves as the request here. The number travels as its storage class and the two
  // strings as its names; its other fields stay as default construction leaves them.
  StorageMap request;
  request.storageClass = number;
  request.firstName = std::move(first);
  request.secondName = std::move(second);
  FileListCall::Result page{&entries};
  invoke<FileListCall>(*client_, {std::move(request)}, page);
  return page.status;
}

// The first batch number leads, followed by the two ids and the text. FileListByIDAsync builds its
// request in the same order, so a change to one belongs in the other too.
long DIVAInterface2::FileListByID(unsigned firstBatch, unsigned first, unsigned second, std::string text,
                                  std::list<DIVAFileEntry>* entries) {
  return listPage<FileListByIdCall>({firstBatch, first, second, std::move(text)}, entries);
}

void DIVAInterface2::FileListByIDAsync(unsigned firstBatch, unsigned first, unsigned second, std::string text,
                                       HWND window, unsigned message) {
  invokeAsync<FileListByIdCall>(*client_, {firstBatch, first, second, std::move(text)}, window, message);
}

// Collects what FileListByIDAsync asked for; the call type has to match the one used there, not
// the one for path lists.
long DIVAInterface2::FileListByIDReceive(std::list<DIVAFileEntry>& entries) {
  return receivePage<FileListByIdCall>(entries);
}

long DIVAInterface2::getTroubleShootingListByID(unsigned firstBatch, unsigned first, unsigned second, std::string text,
                                                std::list<DIVAFileEntry>* entries) {
  // Takes the same four request values as FileListByID but goes out as its own call, so the two
  // lists can differ for equal arguments.
  return listPage<TroubleShootingListByIdCall>({firstBatch, first, second, std::move(text)}, entries);
}

long DIVAInterface2::ServerFileList(unsigned number, std::string first, std::string second, std::string third,
                                    std::string fourth, std::list<DIVAFileEntry>& entries) {
  ServerFileListCall::Result page{&entries};
  // The number and four strings fill the request by position, so swapping two strings would still
  // compile and send a different request.
  invoke<ServerFileListCall>(*client_,
                             {number, std::move(first), std::move(second), std::move(third), std::move(fourth)}, page);
  return page.status;
}

long DIVAInterface2::EncryptList(unsigned number, DIVAEncryptList& list) {
  // The result points at the caller's object, which the call fills in place; the status is kept
  // beside it in the result.
  EncryptListCall::Result result{&list};
  invoke<EncryptListCall>(*client_, {number}, result);
  return result.status;
}

long DIVAInterface2::CreatePath(const char* path) {
  // A null path is turned into an empty string, because constructing std::string from a null
  // pointer is undefined. The request is still sent in that case.
  return invoke<CreatePathCall>(*client_, {path ? std::string(path) : std::string()}).status;
}

}  // namespace DIVAInterface
}  // namespace DIVA
