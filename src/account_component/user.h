/*
 * Holds one user record and exposes it through COM property calls. A record is copied in by fill;
 * the getters read that copy and the setters change only it, so an edit stays local until update
 * is called. The name and password setters hand their length limits and failure codes to putText.
 */
#pragma once
// CUser: one user of an account. Names hold 1 to 40 UTF-16 units,
// passwords at most 31; update sends password, restriction, secondary
// group and archive path.

#include "account_component/data_object_text.h"
#include "account_component/tolvern_types.h"
#include "vault_protocol/account_records.h"

namespace Tolvern {

class CUser : public CUserSurface {
 public:
  explicit CUser(platform::ModuleCount* module = nullptr) : CUserSurface(module) {}

  HRESULT get_Name(BSTR* value) override { return getText(record_.name, value); }
  HRESULT put_Name(BSTR value) override { return putText(record_.name, value, 1, 40, kEmptyName, kLongName); }
  HRESULT get_Password(BSTR* value) override { return getText(record_.password, value); }
  // With a lower bound of 0 no text is too short, so S_OK only fills the place of that code.
  HRESULT put_Password(BSTR value) override { return putText(record_.password, value, 0, 31, S_OK, kLongPassword); }
  HRESULT get_Id(ULONG* value) override { return getValue(record_.id, value); }
  HRESULT get_RestrictionTypeId(RESTRICTION_TYPE_ENUM* value) override {
    return getValue(record_.restrictionType, value);
  }
  // The value is not checked against the enum, so this setter always succeeds.
  HRESULT put_RestrictionTypeId(RESTRICTION_TYPE_ENUM value) override {
    record_.restrictionType = static_cast<std::uint32_t>(value);
    return S_OK;
  }
  TOLVERN_TEXT_PROPERTY(RestrictionValue, record_.restrictionValue)
  TOLVERN_TEXT_PROPERTY(SecondaryGroup, record_.secondaryGroup)
  TOLVERN_TEXT_PROPERTY(ArchivePath, record_.archivePath)
  TOLVERN_TEXT_GETTER(WorkPath, record_.workPath)
  TOLVERN_TEXT_GETTER(RaidPath, record_.raidPath)
  HRESULT get_accountId(ULONG* value) override { return getValue(record_.accountId, value); }
  HRESULT get_IsActive(VARIANT_BOOL* value) override { return getActive(record_.active, value); }
  HRESULT update(IDispatch* vaultInfo) override;

  // Replaces the whole record, so edits not yet sent by update are lost.
  void fill(const DIVA::DIVAAccountUser& record) { record_ = record; }
  const DIVA::DIVAAccountUser& record() const { return record_; }

  // The casts are needed because these codes have the top bit set, which marks a failure, and do
  // not fit a signed 32-bit literal.
  static constexpr HRESULT kLongName = static_cast<HRESULT>(0x80040027u);
  static constexpr HRESULT kEmptyName = static_cast<HRESULT>(0x80040028u);
  static constexpr HRESULT kLongPassword = static_cast<HRESULT>(0x80040029u);

 private:
  DIVA::DIVAAccountUser record_;
};

}  // namespace Tolvern
