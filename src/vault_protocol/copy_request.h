#pragma once
// The values that describe a copy between vaults: what to copy, where to,
// how storage classes map, which copied objects get new names and which
// object ids were replaced on the target. Four of them have a one-line text
// form, "<LABEL>=<values>"; labels read without regard to case.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "database/object_state.h"
#include "database/task_data_object.h"
#include "formats/synch_entry.h"
#include "vault_protocol/totals.h"

struct CopySource {
  static const CopyObjectType types1[8];
  static const char* const typeLabels1[8];

  CopyObjectType type{};
  std::uint32_t id = 0;

  // "COPY_TASK=42"; std::runtime_error for a type without a label.
  std::string toString() const;
  // False when no label begins the text.
  bool fromString(const char* text);
};

// The substitute pair of a copied computer (type 4) or task (type 5).
struct CopiedObjectMap {
  static const char* const TASK_LABEL;
  static const char* const COMPUTER_LABEL;

  CopyObjectType type{};
  std::uint32_t firstId = 0;
  std::uint32_t secondId = 0;

  // "TASK_ID_SUBSTITUTE=7,9"; std::runtime_error "Unsupported type for
  // CopiedObjectMap." for other types.
  std::string toString() const;
  // False without a label or a second id; what was read stays.
  bool fromString(const char* text);
};

struct NameResolution {
  static const CopyObjectType types[7];
  static const char* const typeLabels[7];

  CopyObjectType type{};
  std::uint32_t id = 0;
  std::string newName;

  // "CUSTOMER_NEW_NAME=3,<new name>"; std::runtime_error for a type
  // without a label.
  std::string toString() const;
  // The new name is everything after the first comma, commas included.
  bool fromString(const char* text);
};

struct StorageMap {
  static const char* const ONLINE_STORAGE_LABEL;
  static const char* const WORKAREA_STORAGE_LABEL;
  static const char* const OFFLINE_STORAGE_LABEL;
  static const char* const SECONDARY_STORAGE_LABEL;

  std::uint32_t storageClass = 0;  // 1 online, 2 work area, 3 offline, 4 secondary
  std::string firstName;
  std::string secondName;

  // "ONLINE_STORAGE=<first>|<second>"; a class beyond 3 is written as
  // secondary.
  std::string toString() const;
  // True only with both names.
  bool fromString(const char* text);
};

// A vault server, as the vault names it; carried, not interpreted.
struct ServerInfo {
  std::string text1;
  std::string text2;
  std::string text3;
  std::string text4;
  std::string text5;
};

// A vault database server; carried, not interpreted.
struct DbServerInfo {
  std::string text1;
  std::string text2;
  std::string text3;
  std::string text4;
  std::string text5;
  std::string text6;
};

// Where a copy goes. The three numbers are the caller's to set; zero until
// then, so a copy never carries stray values.
struct CopyTarget {
  ServerInfo server;
  std::uint32_t number1 = 0;
  DbServerInfo database;
  std::uint32_t number2 = 0;
  std::uint32_t number3 = 0;
};

// The state of a copy job as a request carries it; carried, not interpreted.
struct CopyRequestStatus {
  std::uint32_t values[5] = {};
  char text1[260] = {};
  char text2[260] = {};
  bool flag1 = false;
  bool flag2 = false;
};

// A copy job's request: its texts, status, safeset entry, totals and task in
// a fixed layout, zero by default. Copies copy every field; the shared
// object is shared by the copies, not duplicated.
struct CopyRequest {
  std::uint32_t number1 = 0;
  char text1[255] = {};
  char text2[513] = {};
  char text3[51] = {};
  char text4[51] = {};
  char text5[51] = {};
  char text6[86] = {};
  char text7[513] = {};
  char text8[513] = {};
  char text9[513] = {};
  char text10[513] = {};
  std::uint32_t number2 = 0;
  std::uint32_t numbers1[8] = {};   // 32 bytes
  std::uint32_t numbers2[11] = {};  // 44 bytes
  CopyRequestStatus status;
  unsigned char block1[464] = {};
  unsigned char block2[464] = {};
  unsigned char block3[988] = {};
  unsigned char block4[988] = {};
  VSynchEntry entry;
  Totals totals;
  boost::shared_ptr<void> shared;
  std::uint32_t number3 = 0;
  std::uint32_t numbers3[17] = {};  // 68 bytes
  bool flag = false;
  DataObjects::TaskDataObject task;
};
