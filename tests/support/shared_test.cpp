// Shared values and shared lists: copies share one stored value, nothing a copy does reaches
// another, and equality is by value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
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

struct Watched {
    std::shared_ptr<int> payload;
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

// A local copy is counted like any copy: the value lives until its last handle goes, whichever
// kind it is and on whichever thread it goes. (A miscount leaks or reads freed memory, which the
// sanitizer builds report.)
TEST(Shared, LocalCopiesKeepTheValueUntilTheLastHandleGoes) {
    // The value holds the only owner of `payload`, so `watch` expires when the value is freed.
    auto payload = std::make_shared<int>(7);
    const std::weak_ptr<int> watch = payload;
    std::optional<Shared<Watched>> first(std::in_place, Watched{std::move(payload)});
    std::vector<Shared<Watched>> copies;
    for (int i = 0; i < 3; ++i) copies.push_back(first->local_copy());
    copies.push_back(copies.back());  // an ordinary copy of a local one
    EXPECT_TRUE(copies[0].same(*first));
    first.reset();
    copies.pop_back();
    std::thread([&copies] {
        copies[0] = {};
        copies[1] = {};
    }).join();
    EXPECT_EQ(*copies[2]->payload, 7);
    EXPECT_FALSE(watch.expired());
    copies.clear();
    EXPECT_TRUE(watch.expired());

    const Shared<int> none;
    EXPECT_EQ(*none.local_copy(), 0);  // a default handle's copy allocates nothing either
}

TEST(SharedArray, LocalCopiesKeepTheElementsUntilTheLastHandleGoes) {
    std::optional<SharedArray<Pair>> first(std::in_place, std::initializer_list<Pair>{{1, 2}, {3, 4}});
    std::vector<SharedArray<Pair>> copies;
    for (int i = 0; i < 3; ++i) copies.push_back(first->local_copy());
    EXPECT_EQ(copies[2].data(), first->data());
    first.reset();
    std::thread([&copies] { copies.pop_back(); }).join();
    copies.pop_back();
    EXPECT_EQ(copies[0], (SharedArray<Pair>{{1, 2}, {3, 4}}));
    EXPECT_TRUE(SharedArray<Pair>().local_copy().empty());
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
