// Lists shared by many molecule records: growing one record's list never
// changes what the others see.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vorn-pack/src/shared_list.hpp"

namespace {

using vorn_pack::SharedList;

TEST(SharedListTest, WindowsOnOneStorage) {
  auto storage = std::make_shared<std::vector<int>>(std::vector<int>{1, 2, 3, 4, 5});
  SharedList<int> first(storage, 0, 2), second(storage, 2, 3);
  EXPECT_EQ(first, (std::vector<int>{1, 2}));
  EXPECT_EQ(second, (std::vector<int>{3, 4, 5}));

  // Growing a window copies it out: the next window and the storage keep their items.
  first.push_back(9);
  EXPECT_EQ(first, (std::vector<int>{1, 2, 9}));
  EXPECT_EQ(second, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(*storage, (std::vector<int>{1, 2, 3, 4, 5}));

  // So does growing the last window, which ends where the storage ends.
  second.push_back(6);
  EXPECT_EQ(second, (std::vector<int>{3, 4, 5, 6}));
  EXPECT_EQ(*storage, (std::vector<int>{1, 2, 3, 4, 5}));

  // A window that alone holds its storage still grows from its own items only.
  SharedList<int> lone(std::make_shared<std::vector<int>>(std::vector<int>{1, 2, 3, 4}), 1, 2);
  lone.push_back(9);
  EXPECT_EQ(lone, (std::vector<int>{2, 3, 9}));
}

TEST(SharedListTest, CopiesShareUntilGrown) {
  SharedList<int> a{1, 2};
  SharedList<int> b = a;
  EXPECT_EQ(a.data(), b.data());
  b.push_back(3);
  EXPECT_EQ(a, (std::vector<int>{1, 2}));
  EXPECT_EQ(b, (std::vector<int>{1, 2, 3}));

  // A list nobody shares grows in place, and stays valid once its source is gone.
  SharedList<int> c;
  for (int i = 0; i < 100; ++i) c.push_back(i);
  SharedList<int> d = std::move(c);
  EXPECT_TRUE(c.empty());
  ASSERT_EQ(d.size(), 100u);
  EXPECT_EQ(d[99], 99);
}

}  // namespace
