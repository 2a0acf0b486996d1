/*
 * Checks that an identifier can serve as a std::map key: the type decides the order before the id,
 * and an equal pair finds the entry already there.
 */
#include "database/object_state.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(ObjectStateMap, IdentifiersOrderByTypeThenById) {
  std::map<DIVAObjectIdentifier, ObjectDisabilityState> states;
  states[{COPY_USER, 1}] = {1, 0};
  states[{COPY_TASK, 9}] = {2, 2};
  states[{COPY_TASK, 3}] = {1, 1};
  states[{COPY_CUSTOMER, 40}] = {4, 1};
  // Changes one member of the stored {1, 1}, giving {4, 1}; the map stays at 4 entries.
  states[{COPY_TASK, 3}].enabledState = 4;  // the same key again

  const DIVAObjectIdentifier expected[] = {{COPY_CUSTOMER, 40}, {COPY_TASK, 3}, {COPY_TASK, 9}, {COPY_USER, 1}};
  ASSERT_EQ(states.size(), 4u);
  auto it = states.begin();
  for (const DIVAObjectIdentifier& key : expected) {
    EXPECT_TRUE(it->first == key) << key.objectType << "/" << key.objectId;
    ++it;
  }
  EXPECT_TRUE((states[{COPY_TASK, 3}] == ObjectDisabilityState{4, 1}));
  // std::map needs a strict order, in which no key is less than itself.
  EXPECT_FALSE(DIVAObjectIdentifier{} < DIVAObjectIdentifier{});
}

}  // namespace
