// Tagged unions compare by case and then by field; a Box copies deeply and compares its contents.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "codegen/support/box.hpp"
#include "codegen/support/union.hpp"

namespace codegen::support {
namespace {

// Variant lists the cases in order, and Shape exposes the nested structs as Shape::Point,
// Shape::Circle and Shape::Label.
struct ShapeCases {
    struct Point {
        friend bool operator==(const Point&, const Point&) = default;
    };
    struct Circle {
        int radius = 0;
        friend bool operator==(const Circle&, const Circle&) = default;
    };
    struct Label {
        std::string text;
        friend bool operator==(const Label&, const Label&) = default;
    };
    using Variant = std::variant<Point, Circle, Label>;
};

struct Shape : Union<ShapeCases> {
    using Union::Union;
};

TEST(Union, NamesItsCasesAndComparesByCaseThenField) {
    // A case struct converts implicitly to a Shape.
    const Shape circle = Shape::Circle{3};
    EXPECT_TRUE(circle.is<Shape::Circle>());
    EXPECT_FALSE(circle.is<Shape::Point>());
    ASSERT_NE(circle.get_if<Shape::Circle>(), nullptr);
    EXPECT_EQ(circle.get_if<Shape::Circle>()->radius, 3);
    EXPECT_EQ(circle.get_if<Shape::Label>(), nullptr);

    EXPECT_EQ(circle, Shape(Shape::Circle{3}));
    EXPECT_NE(circle, Shape(Shape::Circle{4}));
    // Different cases are unequal even when both hold only default values.
    EXPECT_NE(Shape(Shape::Point{}), Shape(Shape::Circle{}));

    Shape changed = circle;
    // Assigning another case to the copy replaces its case and leaves circle unchanged, as the
    // last check shows.
    changed = Shape::Label{"a"};
    // as_variant gives the underlying std::variant, so std::get reads the case directly.
    EXPECT_EQ(std::get<Shape::Label>(changed.as_variant()).text, "a");
    EXPECT_EQ(circle, Shape(Shape::Circle{3}));
}

// A leading void is left out of the variant, whether one or several types follow it.
TEST(Union, VariantOfDropsTheLeadingVoid) {
    static_assert(std::is_same_v<VariantOf<void, int, char>, std::variant<int, char>>);
    static_assert(std::is_same_v<VariantOf<void, int>, std::variant<int>>);
}

struct Node {
    int value = 0;
    // Children are held through Box, so a Node can contain Nodes of its own type.
    std::vector<Box<Node>> children;
    friend bool operator==(const Node&, const Node&) = default;
};

TEST(Box, CopiesDeeplyAndComparesByContents) {
    Node tree{1, {Node{2, {}}, Node{3, {Node{4, {}}}}}};
    // The copy duplicates every box: changing its grandchild from 4 to 5 leaves the tree's
    // grandchild at 4.
    Node copy = tree;
    EXPECT_EQ(copy, tree);
    copy.children[1]->children[0]->value = 5;
    EXPECT_NE(copy, tree);
    EXPECT_EQ(tree.children[1]->children[0]->value, 4);

    Box<Node> box(Node{7, {}});
    Box<Node> other;
    other = box;
    EXPECT_EQ(other, box);
    // Moving into other still gives it the boxed value 7; the moved-from box is not read again.
    other = std::move(box);
    EXPECT_EQ(other->value, 7);
    const Box<Node>& same = other;
    other = same;  // assigning a box to itself keeps the value
    EXPECT_EQ((*other).value, 7);
}

}  // namespace
}  // namespace codegen::support
