// SmallVector keeps std::vector's value semantics across the move from inline to heap storage.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "codegen/support/list_view.hpp"
#include "codegen/support/small_vector.hpp"

namespace codegen::support {
namespace {

using Small = SmallVector<std::uint32_t, 2>;

std::vector<std::uint32_t> numbers(std::uint32_t count) {
    std::vector<std::uint32_t> values;
    for (std::uint32_t i = 0; i < count; ++i) values.push_back(i * 10);
    return values;
}

// Every size around the inline capacity: filling, copying, moving and comparing give what a
// std::vector gives, and a moved-from vector is empty and usable.
TEST(SmallVector, BehavesAsAVectorInlineAndOnTheHeap) {
    for (std::uint32_t count : {0u, 1u, 2u, 3u, 5u, 40u}) {
        SCOPED_TRACE(count);
        const std::vector<std::uint32_t> expected = numbers(count);
        Small grown;
        for (const std::uint32_t value : expected) grown.push_back(value);
        EXPECT_EQ(grown.to_vector(), expected);
        EXPECT_EQ(grown, Small(expected));
        EXPECT_EQ(grown.capacity() == 2, count <= 2);

        Small copy = grown;
        EXPECT_EQ(copy, grown);
        copy.push_back(7);
        EXPECT_NE(copy, grown);  // a copy owns its elements

        Small moved = std::move(copy);
        EXPECT_EQ(moved.size(), count + 1);
        EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
        copy.push_back(1);
        EXPECT_EQ(copy.to_vector(), std::vector<std::uint32_t>{1});

        Small assigned{9, 9, 9};
        assigned = grown;
        EXPECT_EQ(assigned, grown);
        assigned = std::move(moved);
        EXPECT_EQ(assigned.size(), count + 1);
    }
}

// push_back of an element of the vector itself while it grows must copy the value first.
TEST(SmallVector, AppendsItsOwnElementWhileGrowing) {
    Small values{4, 5};
    values.push_back(values[0]);
    values.push_back(values[2]);
    EXPECT_EQ(values.to_vector(), (std::vector<std::uint32_t>{4, 5, 4, 4}));
}

TEST(SmallVector, InsertsErasesResizesAndOrders) {
    Small values{1, 3};
    values.insert(values.begin() + 1, 2);
    EXPECT_EQ(values.to_vector(), (std::vector<std::uint32_t>{1, 2, 3}));
    values.erase(values.begin());
    EXPECT_EQ(values.to_vector(), (std::vector<std::uint32_t>{2, 3}));
    values.resize(4, 8);
    EXPECT_EQ(values.to_vector(), (std::vector<std::uint32_t>{2, 3, 8, 8}));
    values.resize(1);
    EXPECT_EQ(values.to_vector(), std::vector<std::uint32_t>{2});
    EXPECT_THROW((void)values.at(1), std::out_of_range);

    EXPECT_LT(Small({1, 2}), Small({1, 3}));
    EXPECT_LT(Small({1, 2}), Small({1, 2, 0}));
    EXPECT_EQ(Small({}) <=> Small({}), std::strong_ordering::equal);
}

// A ListView reads a braced list, a vector and a SmallVector alike, without copying.
TEST(ListView, ViewsEveryContiguousList) {
    const auto sum = [](ListView<std::uint32_t> view) {
        std::uint32_t total = 0;
        for (const std::uint32_t value : view) total += value;
        return total;
    };
    const std::vector<std::uint32_t> vector{1, 2, 3};
    const Small small{4, 5, 6};
    EXPECT_EQ(sum({7, 8}), 15u);
    EXPECT_EQ(sum(vector), 6u);
    EXPECT_EQ(sum(small), 15u);
    EXPECT_EQ(sum({}), 0u);
    EXPECT_EQ(ListView<std::uint32_t>(vector).data(), vector.data());
    EXPECT_EQ(ListView<std::uint32_t>(small).to_vector(), small.to_vector());
}

}  // namespace
}  // namespace codegen::support
