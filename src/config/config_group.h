#pragma once
// The configuration tree: groups of named values and child groups. The tree
// does not store itself; its root carries a ConfigPersistManager that is
// told of every addition, change and deletion anywhere below it (the nested
// configuration file rewrites itself on each report).
//
// Names within a group match without regard to letter case; values and
// child groups are separate name spaces. References returned by `value` and
// `operator[]` stay valid until the next addition to or removal from the
// same group. Every element's parent pointer names the group that holds it
// now: copies and moves re-link their children, so a report never walks a
// stale pointer.

#include <string>
#include <vector>

#include <boost/any.hpp>

namespace VaultUtilities {

class ConfigGroup;
class ConfigValue;

// The storage of a tree. Slots in this order; no virtual destructor (an
// owner deletes a manager through its own type).
class ConfigPersistManager {
 public:
  virtual ConfigGroup getConfig() = 0;
  virtual void onElementAdded(const ConfigValue& value) = 0;
  virtual void onElementAdded(const ConfigGroup& group) = 0;
  virtual void onElementChanged(const ConfigValue& value) = 0;
  virtual void onElementChanged(const ConfigGroup& group) = 0;
  virtual void onElementDeleted(const ConfigValue& value) = 0;
  virtual void onElementDeleted(const ConfigGroup& group) = 0;

 protected:
  ConfigPersistManager() = default;
  ConfigPersistManager(const ConfigPersistManager&) = default;
  ConfigPersistManager& operator=(const ConfigPersistManager&) = default;
  ~ConfigPersistManager() = default;
};

class ConfigPersistManagerBase : public ConfigPersistManager {
 protected:
  ConfigPersistManagerBase() = default;
  ConfigPersistManagerBase(const ConfigPersistManagerBase&) = default;
  ConfigPersistManagerBase& operator=(const ConfigPersistManagerBase&) = default;
  ~ConfigPersistManagerBase() = default;

  // A new empty root: no name, no doc, no parent, no persist manager.
  ConfigGroup createConfigGroup() const;
};

class ConfigElement {
 public:
  explicit ConfigElement(const char* name);
  ConfigElement(const ConfigElement&) = default;
  ConfigElement& operator=(const ConfigElement&) = default;
  virtual ~ConfigElement() = default;

  const std::string& name() const { return name_; }
  // Setters report a change.
  void name(const char* name);
  std::string doc() const { return doc_; }
  void doc(const char* doc);

  const ConfigGroup* parent() const { return parent_; }
  void parent(ConfigGroup* parent) { parent_ = parent; }

  void persistManager(ConfigPersistManager* manager) { persistManager_ = manager; }
  // This element's own manager, else the nearest one up the parent links.
  ConfigPersistManager* persistManager() const;

 protected:
  // Names read from files may hold any byte, a zero byte included.
  explicit ConfigElement(const std::string& name) : name_(name) {}
  void setDocQuietly(const std::string& doc) { doc_ = doc; }

 private:
  virtual void changed() = 0;

  ConfigPersistManager* persistManager_ = nullptr;
  ConfigGroup* parent_ = nullptr;
  std::string doc_;
  std::string name_;
};

class ConfigValue : public ConfigElement {
 public:
  ConfigValue(const ConfigValue&) = default;
  ConfigValue& operator=(const ConfigValue&) = default;
  ~ConfigValue() override = default;

  boost::any value() const { return value_; }
  // Replaces the item and reports a change.
  void value(const boost::any& item);
  // The item as text; boost::bad_any_cast for any other item or none.
  std::string svalue() const;
  // svalue through atoi.
  int ivalue() const;

 private:
  friend class ConfigGroup;
  ConfigValue(const std::string& name, const boost::any& item, const std::string& doc);
  void changed() override;

  boost::any value_;
};

class ConfigGroup : public ConfigElement {
 public:
  ConfigGroup();
  ConfigGroup(const ConfigGroup& other);
  ConfigGroup(ConfigGroup&& other) noexcept;
  ConfigGroup& operator=(const ConfigGroup& other);
  ConfigGroup& operator=(ConfigGroup&& other) noexcept;
  ~ConfigGroup() override = default;

  // Raises "Unknown config value: %s" when there is none.
  ConfigValue& value(const std::string& name);
  // The existing value (the default unused), else a new one holding the default.
  ConfigValue& value(const std::string& name, const boost::any& defaultItem);
  bool valueExists(const std::string& name) const;
  bool groupExists(const std::string& name) const;

  // Raises "Attempt to create config value with duplicate name: %s".
  void createValue(const std::string& name, const boost::any& item);
  void deleteValue(const std::string& name);
  void deleteGroup(const std::string& name);

  // The child group of that name, added (and reported) when there is none.
  ConfigGroup& operator[](const char* name);
  ConfigGroup& operator[](const std::string& name);

  // Copies, detached from the tree: changing them reports nothing.
  std::vector<ConfigValue> enumValues() const;
  std::vector<ConfigGroup> enumGroups() const;

  // Read-only walks for storages, in stored order.
  const std::vector<ConfigValue>& values() const { return values_; }
  const std::vector<ConfigGroup>& groups() const { return groups_; }

 private:
  friend class ConfigPersistManagerBase;
  friend class ConfigFilePersistManager;
  ConfigGroup(const std::string& name, const std::string& doc);
  void changed() override;
  void relinkChildren();
  // Adds a value read from storage: duplicate check, doc set, nothing reported.
  ConfigValue& addLoadedValue(const std::string& name, const std::string& text, const std::string& doc);

  std::vector<ConfigValue> values_;
  std::vector<ConfigGroup> groups_;
};

}  // namespace VaultUtilities
