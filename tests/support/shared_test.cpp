// Shared values and shared lists: copies share one stored value, nothing a copy does reaches
// another, and equality is by value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codegen/support/shared.hpp"
#include "codegen/support/shared_array.hpp"

namespace codegen::support {
namespace {

struct Pair {
    int a = 0;
    int b = 0;
    friend bool operator==(const Pair&, const Pair&) = default;
    friend auto operator<=>(const Pair&, const Pair&) = default;
};

TEST(Shared, CopiesShareOneValueAndCompareByValue) {
    const Shared<std::string> none;
    EXPECT_EQ(*none, "");  // a default handle reads a value-initialised value
    const Shared<std::string> first(std::string("kernel"));
    const Shared<std::string> copy = first;
    const Shared<std::string> equal(std::string("kernel"));
    EXPECT_TRUE(copy.same(first));
    EXPECT_FALSE(equal.same(first));
    EXPECT_EQ(equal, first);
    EXPECT_EQ(first, std::string("kernel"));
    EXPECT_NE(first, none);
    EXPECT_EQ(first->size(), 6u);

    Shared<std::string> moved = first;
    Shared<std::string> target(std::string("other"));
    target = std::move(moved);
    EXPECT_TRUE(target.same(first));
    EXPECT_EQ(*moved, "");  // a moved-from handle reads the default value

    // Anything the value converts from, and anything it compares with.
    const Shared<std::optional<int>> empty_optional(std::nullopt);
    EXPECT_EQ(empty_optional, std::nullopt);
    EXPECT_EQ(Shared<std::optional<int>>(5), 5);
}

TEST(Shared, HandlesToOneValueMayBeCopiedOnManyThreads) {
    const Shared<std::vector<int>> value(std::vector<int>(1000, 7));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                const Shared<std::vector<int>> copy = value;
                if (copy->back() != 7) std::abort();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(value->size(), 1000u);
}

TEST(SharedArray, CopiesShareTheirElementsAndBuildingNeverReachesAnotherCopy) {
    const SharedArray<Pair> empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.data(), nullptr);  // nothing allocated

    SharedArray<Pair> list{{1, 2}, {3, 4}};
    const SharedArray<Pair> copy = list;
    EXPECT_TRUE(copy.same(list));
    EXPECT_EQ(copy.data(), list.data());

    // Appending to a list that shares its elements gives it its own; the copy keeps its two.
    list.push_back({5, 6});
    EXPECT_FALSE(copy.same(list));
    EXPECT_EQ(copy, (SharedArray<Pair>{{1, 2}, {3, 4}}));
    EXPECT_EQ(list, (SharedArray<Pair>{{1, 2}, {3, 4}, {5, 6}}));

    // Appending an element of the list itself, past its capacity, reads it before growing.
    SharedArray<Pair> own{{7, 8}};
    for (int i = 0; i < 5; ++i) own.push_back(own[0]);
    EXPECT_EQ(own.size(), 6u);
    EXPECT_EQ(own.back(), (Pair{7, 8}));

    SharedArray<Pair> cleared = copy;
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    EXPECT_EQ(copy.size(), 2u);

    // Order and equality are by elements, as for std::vector.
    EXPECT_LT(copy, list);
    EXPECT_LT(empty, copy);
    EXPECT_EQ(SharedArray<Pair>(std::vector<Pair>{{1, 2}, {3, 4}}), copy);
    EXPECT_EQ(std::vector<Pair>(copy.begin(), copy.end()), (std::vector<Pair>{{1, 2}, {3, 4}}));
}

}  // namespace
}  // namespace codegen::support
