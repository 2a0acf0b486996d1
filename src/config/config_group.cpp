/*
 * Keeps a tree of named values and groups in memory and reports changes to a persist manager. An
 * element uses its own manager or else asks its parent, so one manager at the root serves the
 * whole tree. Groups hold their children by value and the children point back at them, so every
 * copy or move of a group has to relink them. Additions are reported after they are made and
 * deletions before. References handed out by lookups last only until the vector behind them
 * changes.
 */
#include "config/config_group.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "foundation/error.h"

namespace VaultUtilities {

namespace {

// _stricmp: byte by byte through tolower.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Gives the first match in insertion order, or end() when there is none.
template <typename Element>
typename std::vector<Element>::iterator findNamed(std::vector<Element>& elements, const std::string& name) {
  for (auto it = elements.begin(); it != elements.end(); ++it) {
    if (sameName(it->name(), name)) return it;
  }
  return elements.end();
}

template <typename Element>
bool hasNamed(const std::vector<Element>& elements, const std::string& name) {
  for (const Element& element : elements) {
    if (sameName(element.name(), name)) return true;
  }
  return false;
}

// Copies that belong to no tree, so that changing them reports nothing.
template <typename Element>
std::vector<Element> detachedCopies(const std::vector<Element>& elements) {
  std::vector<Element> copies(elements);
  // Copying a group has already linked its children to the copy. Once the copy has neither parent
  // nor manager, a child without a manager of its own finds none either.
  for (Element& copy : copies) {
    copy.parent(nullptr);
    copy.persistManager(nullptr);
  }
  return copies;
}

}  // namespace

ConfigGroup ConfigPersistManagerBase::createConfigGroup() const { return ConfigGroup(); }

// ---- ConfigElement ----

ConfigElement::ConfigElement(const char* name) : name_(name ? name : "") {}

// Null becomes an empty name. The field is set before the report, so a manager that saves during
// the call sees the new name.
void ConfigElement::name(const char* name) {
  name_ = name ? name : "";
  changed();
}

void ConfigElement::doc(const char* doc) {
  doc_ = doc ? doc : "";
  changed();
}

// Null at the top of the tree means that nobody is listening, and callers then skip the report.
ConfigPersistManager* ConfigElement::persistManager() const {
  if (persistManager_) return persistManager_;
  return parent_ ? parent_->persistManager() : nullptr;
}

// ---- ConfigValue ----

ConfigValue::ConfigValue(const std::string& name, const boost::any& item, const std::string& doc)
    : ConfigElement(name), value_(item) {
  // doc() would report a change from an element still under construction.
  setDocQuietly(doc);
}

void ConfigValue::value(const boost::any& item) {
  value_ = item;
  changed();
}

// Throws boost::bad_any_cast unless the item is a std::string; a value created with the int 7
// fails here, and in ivalue() too.
std::string ConfigValue::svalue() const { return boost::any_cast<std::string>(value_); }

// atoi reads leading digits and raises no error: "12abc" gives 12 and "abc" gives 0.
int ConfigValue::ivalue() const { return std::atoi(svalue().c_str()); }

void ConfigValue::changed() {
  if (ConfigPersistManager* manager = persistManager()) manager->onElementChanged(*this);
}

// ---- ConfigGroup ----

ConfigGroup::ConfigGroup() : ConfigElement(nullptr) {}

ConfigGroup::ConfigGroup(const std::string& name, const std::string& doc) : ConfigElement(name) {
  setDocQuietly(doc);
}

ConfigGroup::ConfigGroup(const ConfigGroup& other)
    : ConfigElement(other), values_(other.values_), groups_(other.groups_) {
  relinkChildren();
}

// Being noexcept lets a growing std::vector move groups instead of copying whole subtrees. The
// children keep their addresses, but their parent is now this object.
ConfigGroup::ConfigGroup(ConfigGroup&& other) noexcept
    : ConfigElement(other), values_(std::move(other.values_)), groups_(std::move(other.groups_)) {
  relinkChildren();
}

ConfigGroup& ConfigGroup::operator=(const ConfigGroup& other) {
  if (this == &other) return *this;
  // Copy first: `other` may live inside this group's subtree.
  std::vector<ConfigValue> values(other.values_);
  std::vector<ConfigGroup> groups(other.groups_);
  ConfigElement::operator=(other);
  values_ = std::move(values);
  groups_ = std::move(groups);
  relinkChildren();
  return *this;
}

ConfigGroup& ConfigGroup::operator=(ConfigGroup&& other) noexcept {
  if (this == &other) return *this;
  std::vector<ConfigValue> values(std::move(other.values_));
  std::vector<ConfigGroup> groups(std::move(other.groups_));
  // `other` may be a descendant of this group, destroyed when groups_ is replaced, so its base
  // part is copied before that.
  ConfigElement::operator=(other);
  values_ = std::move(values);
  groups_ = std::move(groups);
  relinkChildren();
  return *this;
}

// Direct children are enough: a copied child group has relinked its own children, and a moved
// vector leaves its elements where they were.
void ConfigGroup::relinkChildren() {
  for (ConfigValue& value : values_) value.parent(this);
  for (ConfigGroup& group : groups_) group.parent(this);
}

// An unknown name throws, whereas operator[] creates the missing group.
ConfigValue& ConfigGroup::value(const std::string& name) {
  auto found = findNamed(values_, name);
  if (found == values_.end()) throw std::runtime_error(formatMessage("Unknown config value: %s", name.c_str()));
  found->parent(this);
  return *found;
}

// The default counts only when the name is absent. It is then added and reported, so what looks
// like a read can cause a save.
ConfigValue& ConfigGroup::value(const std::string& name, const boost::any& defaultItem) {
  if (!valueExists(name)) createValue(name, defaultItem);
  return value(name);
}

bool ConfigGroup::valueExists(const std::string& name) const { return hasNamed(values_, name); }

bool ConfigGroup::groupExists(const std::string& name) const { return hasNamed(groups_, name); }

void ConfigGroup::createValue(const std::string& name, const boost::any& item) {
  if (valueExists(name)) {
    throw std::runtime_error(formatMessage("Attempt to create config value with duplicate name: %s", name.c_str()));
  }
  values_.push_back(ConfigValue(name, item, std::string()));
  values_.back().parent(this);
  // The parent link must be set by now, as the manager may follow it. If the manager throws, the
  // value stays in the tree.
  if (ConfigPersistManager* manager = persistManager()) manager->onElementAdded(values_.back());
}

// Like createValue but without the report, so that loading a file does not save it again. The item
// is always a std::string, as svalue() needs.
ConfigValue& ConfigGroup::addLoadedValue(const std::string& name, const std::string& text, const std::string& doc) {
  if (valueExists(name)) {
    throw std::runtime_error(formatMessage("Attempt to create config value with duplicate name: %s", name.c_str()));
  }
  values_.push_back(ConfigValue(name, boost::any(text), doc));
  values_.back().parent(this);
  return values_.back();
}

void ConfigGroup::deleteValue(const std::string& name) {
  auto found = findNamed(values_, name);
  if (found == values_.end()) return;
  found->parent(this);
  // Reported first, while the element still exists. If the manager throws, nothing is erased.
  if (ConfigPersistManager* manager = persistManager()) manager->onElementDeleted(*found);
  // Looked up again because the manager's code ran in between and `found` may no longer be valid.
  values_.erase(findNamed(values_, name));
}

void ConfigGroup::deleteGroup(const std::string& name) {
  auto found = findNamed(groups_, name);
  if (found == groups_.end()) return;
  found->parent(this);
  if (ConfigPersistManager* manager = persistManager()) manager->onElementDeleted(*found);
  groups_.erase(findNamed(groups_, name));
}

// Naming an absent group creates and reports it, so even a lookup may write the file; use
// groupExists to test without that effect.
ConfigGroup& ConfigGroup::operator[](const std::string& name) {
  auto found = findNamed(groups_, name);
  if (found == groups_.end()) {
    groups_.push_back(ConfigGroup(name, std::string()));
    groups_.back().parent(this);
    if (ConfigPersistManager* manager = persistManager()) manager->onElementAdded(groups_.back());
    // push_back invalidated the earlier iterator.
    found = findNamed(groups_, name);
  }
  found->parent(this);
  return *found;
}

// The std::string picks the overload above; passing the pointer on would call this one again.
ConfigGroup& ConfigGroup::operator[](const char* name) { return (*this)[std::string(name ? name : "")]; }

std::vector<ConfigValue> ConfigGroup::enumValues() const { return detachedCopies(values_); }

std::vector<ConfigGroup> ConfigGroup::enumGroups() const { return detachedCopies(groups_); }

void ConfigGroup::changed() {
  if (ConfigPersistManager* manager = persistManager()) manager->onElementChanged(*this);
}

}  // namespace VaultUtilities
