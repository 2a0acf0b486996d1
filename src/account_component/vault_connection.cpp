/*
 * Keeps the connection settings as owned BSTRs beside a port and an authentication mode. The
 * constructor gives the texts their defaults, put stores a copy of the caller's text, and get and
 * getRequired hand out new copies that the caller must free. Password characters are overwritten
 * before destruction and before any put marked secret.
 */
#include "account_component/vault_connection.h"

#include <string.h>

#include <new>

#include "account_component/error_model.h"
#include "platform/bstr.h"
#include "platform/error_info.h"

namespace Tolvern {
namespace {

// Throws on a failed allocation, so a null here is never mistaken for an empty text.
BSTR text(const char* value) {
  BSTR made = platform::bstr_from_utf8(value);
  if (!made) throw std::bad_alloc();
  return made;
}

}  // namespace

CVaultConnection::CVaultConnection(platform::ModuleCount* module)
    : CVaultConnectionSurface(module),
      userName_(text("")),
      password_(text("")),
      domain_(text("")),
      description_(text("")),
      address_(text("localhost")),
      defaultWorkArea_(text("QO_WORK1")),
      defaultRaidArea_(text("SG01")) {}

// The members are still alive in the destructor's body, so the wipe reaches the buffer before it
// is released.
CVaultConnection::~CVaultConnection() { wipeSecret(password_.get()); }

void wipeSecret(BSTR text) noexcept {
  // explicit_bzero, since a plain fill before the free may be left out by the compiler.
  if (text) explicit_bzero(text, SysStringByteLen(text));
}

HRESULT CVaultConnection::get(BSTR held, BSTR* value) {
  if (!value) return pointerFailure();
  *value = nullptr;
  if (!held) return S_OK;
  *value = SysAllocStringLen(held, SysStringLen(held));
  return *value ? S_OK : E_OUTOFMEMORY;
}

// Only a null BSTR counts as missing; an allocated empty one is returned as a normal value.
HRESULT CVaultConnection::getRequired(BSTR held, BSTR* value) {
  if (!value) return pointerFailure();
  if (!held) {
    *value = nullptr;
    return reportFailure({kMissingString, kMissingStringText});
  }
  return get(held, value);
}

HRESULT CVaultConnection::put(platform::ScopedBstr& held, BSTR value, bool secret) {
  BSTR copy = nullptr;
  // The copy is made before the held text is touched, so running out of memory leaves the old
  // value whole, and passing in the held BSTR itself also works.
  if (value && !(copy = SysAllocStringLen(value, SysStringLen(value)))) return E_OUTOFMEMORY;
  if (secret) wipeSecret(held.get());
  held.reset(copy);
  return S_OK;
}

HRESULT CVaultConnection::get_Port(SHORT* value) {
  if (!value) return pointerFailure();
  *value = port_;
  return S_OK;
}

HRESULT CVaultConnection::put_Port(SHORT value) {
  port_ = value;
  return S_OK;
}

HRESULT CVaultConnection::get_AuthenticationMode(AuthenticationModeEnum* value) {
  if (!value) return pointerFailure();
  *value = authenticationMode_;
  return S_OK;
}

HRESULT CVaultConnection::put_AuthenticationMode(AuthenticationModeEnum value) {
  authenticationMode_ = value;
  return S_OK;
}

}  // namespace Tolvern
