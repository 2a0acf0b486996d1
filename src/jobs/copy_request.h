#pragma once
// The values that describe a copy between vaults: what to copy, where to,
// how storage classes map, which copied objects get new names and which
// object ids were replaced on the target. Four of them have a one-line text
// form, "<LABEL>=<values>"; labels read without regard to case.

#include <cstdint>
#include <string>

// The kind of a vault object: 1 vault, 2 customer, 3 location, 4 computer,
// 5 task, 6 account, 7 user, 8 billing code.
enum CopyObjectType : std::uint32_t {};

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
