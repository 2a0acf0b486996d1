#pragma once
// How the manager deletes vault objects: one DeleteObject on vaults from
// 5.2.0 (the vault removes the children); on older vaults each object's
// children first, depth first, each child list read to its end before its
// children go, then the object by its change request with code 3. A
// child's failure ends the walk with its own exception; what was deleted
// stays deleted. Safesets and location codes are deleted by submitted
// maintenance jobs.

#include "platform/com_base.h"

namespace DIVA {
namespace DIVAInterface {
class DIVAInterface2;
}
}  // namespace DIVA

namespace Tolvern {

constexpr HRESULT kDeleteTaskFailed = static_cast<HRESULT>(0x8004002Bu);
constexpr HRESULT kDeleteComputerFailed = static_cast<HRESULT>(0x8004002Cu);
constexpr HRESULT kDeleteUserFailed = static_cast<HRESULT>(0x8004002Du);
constexpr HRESULT kDeleteCustomerFailed = static_cast<HRESULT>(0x8004002Eu);
constexpr HRESULT kDeleteLocationFailed = static_cast<HRESULT>(0x8004002Fu);
constexpr HRESULT kDeleteSafesetFailed = static_cast<HRESULT>(0x80040030u);
constexpr HRESULT kDeleteAccountFailed = static_cast<HRESULT>(0x80040031u);
constexpr HRESULT kEnableFailed = static_cast<HRESULT>(0x80040032u);
constexpr HRESULT kBillingCodeInUse = static_cast<HRESULT>(0x80040035u);

// Deletes the object of type OTE_CUSTOMER to OTE_USER.
void deleteVaultObject(DIVA::DIVAInterface::DIVAInterface2& session, int objectType, unsigned parentId,
                       unsigned objectId);
// Submits "qomigrat delete <task> <safeset>" to QO_BATCH (vaults from 5.5.0).
void deleteSafesetByJob(DIVA::DIVAInterface::DIVAInterface2& session, unsigned taskId, unsigned synchNum);
// Refuses a code still assigned to a location; else saves the parameter
// file of the delete on the vault and submits the job that reads it.
void deleteBillingCodeByJob(DIVA::DIVAInterface::DIVAInterface2& session, unsigned billingId);
// EnableObject with the flag for VARIANT_TRUE alone; 0x80040032 when refused.
void enableVaultObject(DIVA::DIVAInterface::DIVAInterface2& session, int objectType, unsigned objectId, bool enable);

}  // namespace Tolvern
