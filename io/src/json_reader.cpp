// Places in input documents, and the integer and kind checks shared by every JSON reader.
#include "codegen/io/json_reader.hpp"

#include "codegen/io/json_form.hpp"

namespace codegen::io {

namespace {

// A key that reads unambiguously after a dot: a letter or underscore, then letters, digits or
// underscores. Any other key (a symbol name with a dot, say) is written ["quoted"].
bool plain_key(std::string_view key) {
    // An empty key fails here too, so it is always written as [""] and never as a bare dot.
    if (key.empty() || (key.front() >= '0' && key.front() <= '9')) return false;
    for (const char c : key) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) return false;
    }
    return true;
}

}  // namespace

// Recurses up the parent chain before writing this step, so the path comes out root-first: root,
// then field "a", item 3 and field "b.c" gives a[3]["b.c"].
void Place::append_to(std::string& out) const {
    if (parent_ != nullptr) parent_->append_to(out);
    switch (step_) {
        case Step::Root: break;
        case Step::Field:
            // Quoted keys and items are bracketed and never take a dot, which keeps a key such as
            // "b.c" from reading as two fields.
            if (!plain_key(name_)) {
                out.push_back('[');
                write_json_string(out, name_);
                out.push_back(']');
                break;
            }
            // The dot is left out when nothing is written yet, so a field directly under the root
            // reads "name" and not ".name".
            if (!out.empty()) out.push_back('.');
            out.append(name_);
            break;
        case Step::Item:
            out.push_back('[');
            out.append(std::to_string(index_));
            out.push_back(']');
            break;
    }
}

std::string Place::to_string() const {
    std::string out;
    append_to(out);
    // Only the root writes nothing, so an empty path means the whole document, named "top level"
    // in messages.
    return out.empty() ? "top level" : out;
}

std::unexpected<InputError> input_error(const Place& place, std::string_view message) {
    // Every input message takes the form "place: message", for example "layers[2].shape: expected
    // an array".
    return std::unexpected(InputError{place.to_string() + ": " + std::string(message)});
}

namespace {

// A number as a message quotes it; a literal of a thousand digits is cut short.
std::string quote_literal(std::string_view literal) {
    constexpr std::size_t longest = 40;
    if (literal.size() <= longest) return std::string(literal);
    return std::string(literal.substr(0, longest)) + "...";
}

}  // namespace

std::unexpected<InputError> kind_error(const Place& place, std::string_view what, const Json& json) {
    std::string found(describe_kind(json.kind()));
    // Only numbers show their literal; every other kind is named by describe_kind alone.
    if (json.is(Json::Kind::Number)) found += " (" + quote_literal(json.number_literal()) + ")";
    return input_error(place, "expected " + std::string(what) + ", found " + found);
}

// Accepts an optional '-' and decimal digits only; "1.5" or "1e3" clears integral and fits. An
// empty literal or a lone "-" returns before integral and fits are set to true.
IntegerLiteral parse_integer_literal(std::string_view literal) {
    IntegerLiteral result;
    std::size_t i = 0;
    if (i < literal.size() && literal[i] == '-') {
        result.negative = true;
        ++i;
    }
    if (i == literal.size()) return result;
    result.integral = true;
    result.fits = true;
    for (; i < literal.size(); ++i) {
        const char c = literal[i];
        if (c < '0' || c > '9') {
            result.integral = false;
            result.fits = false;
            return result;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Same as magnitude * 10 + digit > UINT64_MAX, tested without overflowing. Once fits is
        // false the magnitude stops changing, but the scan goes on so that a later non-digit still
        // clears integral.
        if (result.magnitude > (UINT64_MAX - digit) / 10) {
            result.fits = false;
        } else if (result.fits) {
            result.magnitude = result.magnitude * 10 + digit;
        }
    }
    // "-0" counts as non-negative, so it passes a range whose minimum is 0.
    if (result.magnitude == 0) result.negative = false;
    return result;
}

std::expected<IntegerLiteral, InputError> read_integer_in(const Json& json, const Place& place,
                                                          std::uint64_t minimum_magnitude, bool minimum_negative,
                                                          std::uint64_t maximum) {
    // The same range text serves both the kind error and the range error.
    const std::string range = "an integer from " + std::string(minimum_negative ? "-" : "") +
                              std::to_string(minimum_magnitude) + " to " + std::to_string(maximum);
    if (!json.is(Json::Kind::Number)) return kind_error(place, range, json);
    const IntegerLiteral literal = parse_integer_literal(json.number_literal());
    // A negative value needs a negative minimum and a magnitude no larger than it; any other value
    // is checked against maximum. With -128 to 127, "-128" passes, "128" fails, and "2.0" fails
    // because fits is false.
    const bool in_range = literal.fits && (literal.negative ? minimum_negative && literal.magnitude <= minimum_magnitude
                                                            : literal.magnitude <= maximum);
    if (!in_range) {
        return input_error(place, "expected " + range + ", found " + quote_literal(json.number_literal()));
    }
    return literal;
}

}  // namespace codegen::io
