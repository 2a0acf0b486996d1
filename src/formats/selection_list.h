#pragma once
// A backup job's selection: an ordered list of name patterns, each an
// include, exclude or override; whether a name is selected; and the flat
// 512-byte pattern arrays that older code reads.

#include <cstddef>
#include <vector>

#include "foundation/file_name.h"

class full_pth;

// One entry of a flat array: a zero-terminated name. The entry whose first
// byte is zero ends the array. Arrays are new[]ed and freed by the caller.
typedef char filelst[512];

enum VSORT_ORDER { VSORT_NONE = 0, VSORT_ASCENDING = 1, VSORT_DESCENDING = 2 };

class VSelectionItem {
 public:
  enum SelType { NONE = 0, INCLUDE = 1, EXCLUDE = 2, OVERRIDE = 3 };

  VSelectionItem() = default;
  // A kind other than NONE needs a name.
  VSelectionItem(SelType kind, const VFileName& name);

  void SetSelName(const VFileName& newName) { name = newName; }
  SelType GetSelType() const { return kind; }
  const VFileName& GetSelName() const { return name; }

  // Same name text, case ignored; kinds are not compared.
  bool operator==(const VSelectionItem& other) const;
  // True when the kinds are not comparable or this does not sort before `other`.
  bool operator>=(const VSelectionItem& other) const;
  // Comparable kinds, and this pattern is less specific (an exclude first on a tie).
  bool sortsBefore(const VSelectionItem& other) const;
  // An override is not comparable with an item of another kind.
  bool comparableWith(const VSelectionItem& other) const;

  SelType kind = NONE;
  VFileName name;
};

class VSelectionList {
 public:
  void Add(VSelectionItem item, VSORT_ORDER order, bool reduce);
  void Insert(std::size_t index, const VSelectionItem& item);
  void Remove(const VSelectionItem& item);

  // An exclude that matches wins wherever it stands. When selected, `kind`
  // gets the kind of the first include or override that matched.
  bool IsSelected(VFileName name, VSelectionItem::SelType* kind, bool plainNames) const;
  // Tests the path's first name block.
  bool IsSelected(full_pth& path) const;
  bool IsOverrideFile(VFileName name) const;
  // The pattern of the first matching item when it includes; empty otherwise.
  VFileName GetMatchedSelection(VFileName name) const;

  // Any of the pointers may be null; arrays not produced leave theirs as it
  // was. Without `rawOverrides` overrides go among the includes. A name over
  // 511 characters (or one whose processed form would not fit) throws
  // std::length_error and leaves every output as it was.
  void MakeRawLists(filelst** processedIncludes, filelst** rawIncludes, filelst** excludes, filelst** rawOverrides,
                    filelst** processedOverrides) const;

  void DumpList() const;

  const std::vector<VSelectionItem>& items() const { return list; }
  std::size_t size() const { return list.size(); }

 private:
  std::vector<VSelectionItem> list;
};
