// The generic text form: every form of description, and every container, printed exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/support/describe.hpp"
#include "codegen/support/ids.hpp"
#include "codegen/support/text.hpp"
#include "codegen/support/union.hpp"

namespace sample {

// The tag's name is what an ItemId prints before its number, so ItemId(7) prints as "ItemId(7)".
struct ItemIdTag {
    static constexpr std::string_view name = "ItemId";
    static constexpr bool ordered = true;
};
using ItemId = codegen::support::Id<ItemIdTag>;

// Only 0 and 1 are named through CODEGEN_DESCRIBE_ENUM below; any other value, such as 9, prints
// as the type name with the number.
enum class Colour : std::uint8_t { Red = 0, Green = 1 };

// Size is described as transparent, so it prints as its dimensions list alone, "[3, 4, 5]", with
// no type or field name around it.
struct Size {
    codegen::support::SmallVector<std::uint32_t, 2> dimensions;
    friend bool operator==(const Size&, const Size&) = default;
};

// Each case is described in a different form: Stop as a unit (its name only), Named as a newtype
// (its name with the one field in parentheses) and Moved as a record (its name with braced
// fields).
struct EventCases {
    struct Stop {
        friend bool operator==(const Stop&, const Stop&) = default;
    };
    struct Named {
        std::string name;
        friend bool operator==(const Named&, const Named&) = default;
    };
    struct Moved {
        std::int32_t dx = 0;
        // A one-byte field, so the test below can check that 65 prints as a number.
        std::uint8_t dy = 0;
        friend bool operator==(const Moved&, const Moved&) = default;
    };
    using Variant = std::variant<Stop, Named, Moved>;
};
// Inheriting Union's constructors lets each case struct convert to an Event, as in
// Event(Event::Stop{}).
struct Event : codegen::support::Union<EventCases> {
    using Union::Union;
};

// `operator_` prints as `operator`.
struct Item {
    ItemId id;
    Colour colour = Colour::Red;
    bool visible = false;
    Size size;
    // An empty optional prints None, and a full one prints Some around the value, as Some(Stop).
    std::optional<Event> operator_;
    // Entries print in key order, so links built as ItemId(3) then ItemId(2) print ItemId(2)
    // first, and the set {2, 1} prints {1, 2}.
    std::map<ItemId, std::set<std::uint32_t>> links;

    friend bool operator==(const Item&, const Item&) = default;
};

struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};

CODEGEN_TEXT_FORMS()

}  // namespace sample

// The descriptions sit outside namespace sample and name each type fully qualified, including
// nested cases such as sample::Event::Stop.
CODEGEN_DESCRIBE_ENUM(sample::Colour, Red, Green)
CODEGEN_DESCRIBE_TRANSPARENT(sample::Size, dimensions)
CODEGEN_DESCRIBE_UNIT(sample::Event::Stop)
CODEGEN_DESCRIBE_NEWTYPE(sample::Event::Named, name)
CODEGEN_DESCRIBE_RECORD(sample::Event::Moved, dx, dy)
CODEGEN_DESCRIBE_UNION(sample::Event)
CODEGEN_DESCRIBE_RECORD(sample::Item, id, colour, visible, size, operator_, links)
CODEGEN_DESCRIBE_UNIT(sample::Empty)

namespace sample {
namespace {

TEST(TextForm, PrintsEveryFormOfDescription) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {to_string(ItemId(7)), "ItemId(7)"},
        {to_string(Colour::Green), "Green"},
        // A value outside the enumeration's names is printed, not read out of bounds.
        {to_string(static_cast<Colour>(9)), "Colour(9)"},
        {to_string(Size{{3, 4, 5}}), "[3, 4, 5]"},
        {to_string(Event(Event::Stop{})), "Stop"},
        {to_string(Event(Event::Named{"a \"b\" \\c"})), R"(Named("a \"b\" \\c"))"},
        // One-byte numbers print as numbers, not characters.
        {to_string(Event(Event::Moved{-2, 65})), "Moved { dx: -2, dy: 65 }"},
        {to_string(Item{}),
         "Item { id: ItemId(0), colour: Red, visible: false, size: [], operator: None, links: {} }"},
        {to_string(Item{ItemId(1), Colour::Green, true, Size{{2}}, Event(Event::Stop{}),
                        {{ItemId(3), {2, 1}}, {ItemId(2), {}}}}),
         "Item { id: ItemId(1), colour: Green, visible: true, size: [2], operator: Some(Stop), "
         "links: {ItemId(2): {}, ItemId(3): {1, 2}} }"},
        {to_string(Empty{}), "Empty"},
        {to_string(std::vector<std::optional<ItemId>>{ItemId(1), std::nullopt}), "[Some(ItemId(1)), None]"},
    };
    for (const auto& [printed, expected] : cases) EXPECT_EQ(printed, expected);
}

TEST(TextForm, StreamsAsToStringAndWritesIntoAnyBuffer) {
    std::ostringstream stream;
    // Streaming gives the same text as to_string, and several values can be chained with plain
    // characters between them.
    stream << Event(Event::Moved{1, 2}) << ' ' << ItemId(4);
    EXPECT_EQ(stream.str(), "Moved { dx: 1, dy: 2 } ItemId(4)");

    // A caller's sink: anything with append and push_back.
    struct Sink {
        std::string text;
        void append(const char* data, std::size_t size) { text.append(data, size); }
        void push_back(char c) { text.push_back(c); }
    } sink;
    // write_value fills the caller's sink with the text to_string gives, here "[1, 2]".
    codegen::text::write_value(sink, Size{{1, 2}});
    EXPECT_EQ(sink.text, "[1, 2]");
}

}  // namespace
}  // namespace sample
