#pragma once
// How the data objects send their changes: the update frame (process-wide
// "update.log", a session of its own, the error model with the object's
// class as source) and the routine of each object type, which checks what
// the vault must agree to and sends the record with change code 2.

#include <functional>

#include "platform/com_base.h"
#include "platform/dispatch.h"
#include "vault_protocol/diva_interface2.h"

namespace Tolvern {

class LogBase;

// Codes of the update routines.
constexpr HRESULT kUpdateFailed = static_cast<HRESULT>(0x80040034u);
constexpr HRESULT kBadLocationCode = static_cast<HRESULT>(0x8004001Eu);
constexpr HRESULT kBadSecondaryGroup = static_cast<HRESULT>(0x80040036u);
constexpr HRESULT kBadArchiveGroup = static_cast<HRESULT>(0x80040037u);
constexpr HRESULT kSatelliteUpdateFailed = static_cast<HRESULT>(0x80040048u);

using UpdateRoutine = std::function<void(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId)>;

// The component's update log: "update.log", every line written (mode 0).
// Its open, each write and its close are taken under one lock, so updates
// on several threads never meet inside it.
LogBase& updateLog();

// Writes "Detected update %s %d", opens a session and runs `routine`. A
// failure gives the error model's code and text, which go to the update
// log with "Request failed for update %s %d." and to the error
// information with `source`. E_POINTER for a null `vaultInfo`.
HRESULT runUpdate(IDispatch* vaultInfo, int objectType, unsigned parentId, unsigned objectId, const char* source,
                  const UpdateRoutine& routine);

// The routines; each raises ManagerException with its code and text.
void changeCustomer(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId, DIVA::DIVACustomer& record);
void changeComputer(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId,
                    DIVA::DIVALocationComputer& record);
// With `codeChanged` the location code text is checked and assigned: the
// customer's code of that exact text, or a new one.
void changeLocation(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId, DIVA::DIVACustomerLocation& record,
                    const std::string& codeText, bool codeChanged);
void changeUser(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId, DIVA::DIVAAccountUser& record);
void changeAccount(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId, DIVA::DIVAAccount& record);
void changeTask(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId, DIVA::DIVAComputerTask& record);
void changeSafeset(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId, DIVA::DIVATaskSafeset& record);
void changeSatelliteConfig(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId,
                           DIVA::DIVAReplicationGlobalConfigNto1& record);

// Every page of a paged list: the first-page flag 1, then 0, while the call
// gives 0 or more and a page that is not empty.
template <class Item, class Call>
std::vector<Item> readPages(Call call) {
  std::vector<Item> all;
  std::list<Item> page;
  for (unsigned first = 1;; first = 0) {
    page.clear();
    if (call(first, &page) < 0 || page.empty()) break;
    all.insert(all.end(), page.begin(), page.end());
  }
  return all;
}

}  // namespace Tolvern
