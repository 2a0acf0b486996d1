#pragma once
// Settings by name: the calls through which every part of the system reads
// and writes a setting of the process's current store (the registry's
// Config key, or the shared-memory copy in a child started with
// "/regconfig:0"). Reads always take the caller's default, so a setting
// that was never stored needs no installation. The calls return 1; errors of
// the store pass as exceptions. Numbers are the 32-bit values of the store:
// a stored negative number arrives as its two's complement.
//
// _ReadRegVal and _WriteRegVal read and write one value of a key under
// HKEY_LOCAL_MACHINE directly, without the settings store.
//
// Declared here for every layer; config/settings.cpp defines them over the
// settings stores.

#include <cstdint>
#include <string>

int sys_getconfignum(const char* name, unsigned int* value, unsigned int defaultValue);
int sys_getconfigstr(const char* name, std::string& value, const char* defaultValue);
int sys_setconfignum(const char* name, unsigned int value);
int sys_setconfigstr(const char* name, const char* value);

// One number read straight from the store, without the per-thread memory of
// sys_getconfignum: `value` becomes the stored number or `defaultValue`.
void readGlobalSetting(const std::string& name, std::int32_t& value, std::int32_t defaultValue);

// The value's size in bytes (terminators included) when it was read, 0 when
// the key or the value does not exist, -1 on other failures (logged). On
// success `data` is a new array (delete[] by the caller) holding the data
// and one more zero byte, and `type` the registry type. An array `data`
// holds on entry is freed once the key opens; a missing value leaves it null.
int _ReadRegVal(const char* keyPath, const char* valueName, std::uint32_t* type, unsigned char*& data);

// 1 when the value was written (its key made when missing), -1 otherwise (logged).
int _WriteRegVal(const char* keyPath, const char* valueName, std::uint32_t type, const unsigned char* data,
                 std::uint32_t size);
