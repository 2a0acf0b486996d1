/*
 * Holds a copy of one vault computer record and exposes its fields as COM properties. The record
 * comes in whole through fill, the getters read from it, and update passes it on to the vault. A
 * changed agent type therefore stays local until update is called.
 */
#pragma once
// CComputer: one backup computer of a location. Read-only but for the
// agent type, which update sends.

#include "account_component/data_object_text.h"
#include "account_component/tolvern_types.h"
#include "vault_protocol/computer_records.h"

namespace Tolvern {

class CComputer : public CComputerSurface {
 public:
  explicit CComputer(platform::ModuleCount* module = nullptr) : CComputerSurface(module) {}

  TOLVERN_TEXT_GETTER(Name, record_.name)
  TOLVERN_TEXT_GETTER(IpAddress, record_.ipAddress)
  HRESULT get_Id(ULONG* value) override { return getValue(record_.id, value); }
  TOLVERN_TEXT_GETTER(Domain, record_.domain)
  TOLVERN_TEXT_GETTER(OsType, record_.osType)
  TOLVERN_TEXT_GETTER(OsVersion, record_.osVersion)
  TOLVERN_TEXT_GETTER(AgentVersion, record_.agentVersion)
  HRESULT get_AgentType(AGENT_TYPE_ENUM* value) override { return getValue(record_.agentType, value); }
  // Takes any number unchecked; a value outside the enumeration is stored as it is.
  HRESULT put_AgentType(AGENT_TYPE_ENUM value) override {
    record_.agentType = static_cast<std::uint32_t>(value);
    return S_OK;
  }
  HRESULT get_LocationId(ULONG* value) override { return getValue(record_.locationId, value); }
  TOLVERN_TEXT_GETTER(GUID, record_.guid)
  HRESULT update(IDispatch* vaultInfo) override;

  // Replaces the whole record, including an agent type that was put but not yet sent.
  void fill(const DIVA::DIVALocationComputer& record) { record_ = record; }
  const DIVA::DIVALocationComputer& record() const { return record_; }

 private:
  DIVA::DIVALocationComputer record_;
};

}  // namespace Tolvern
