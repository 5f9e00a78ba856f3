// Reading tensor files and matching them with a graph's inputs.
#include "codegen/io/tensor_file.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "codegen/io/json_form.hpp"

namespace codegen::io {

// Expects an object that maps each tensor name to {"shape": [...], "data": [...]} and stops at the
// first error, reporting its place.
std::expected<codegen::sim::TensorMap, InputError> read_tensor_file(const Json& document) {
    const Place root = Place::root();
    if (!document.is(Json::Kind::Object)) return kind_error(root, "an object of named tensors", document);
    codegen::sim::TensorMap tensors;
    for (const Json::Member& member : document.object()) {
        const Place place = root.field(member.key);
        if (!member.value.is(Json::Kind::Object)) return kind_error(place, "an object", member.value);
        codegen::sim::HostTensor tensor;
        const Json* shape = member.value.find("shape");
        const Json* data = member.value.find("data");
        // Unknown fields are reported before missing ones.
        for (const Json::Member& field : member.value.object()) {
            if (field.key != "shape" && field.key != "data") {
                return input_error(place, "unknown field \"" + field.key + "\"");
            }
        }
        if (shape == nullptr) return input_error(place, "missing field \"shape\"");
        if (data == nullptr) return input_error(place, "missing field \"data\"");
        std::vector<std::uint32_t> dimensions;
        if (auto read = read_json(*shape, place.field("shape"), dimensions); !read) {
            return std::unexpected(std::move(read.error()));
        }
        tensor.shape = codegen::graph::TensorShape(dimensions);
        const Place data_place = place.field("data");
        if (!data->is(Json::Kind::Array)) return kind_error(data_place, "an array of numbers", *data);
        // The number of values must equal the product of the extents: shape [2, 3] needs 6.
        if (data->array().size() != tensor.shape.elements()) {
            return input_error(data_place, std::to_string(data->array().size()) + " values for shape " +
                                               codegen::text::to_string(tensor.shape) + ", which has " +
                                               std::to_string(tensor.shape.elements()) + " elements");
        }
        tensor.data.reserve(data->array().size());
        for (std::size_t i = 0; i < data->array().size(); ++i) {
            const Json& item = data->array()[i];
            // JSON has no literals for infinity or NaN, so these three strings stand in for them;
            // no other string is accepted.
            if (item.is(Json::Kind::String)) {
                const std::string& text = item.string();
                if (text == "inf") {
                    tensor.data.push_back(std::numeric_limits<double>::infinity());
                } else if (text == "-inf") {
                    tensor.data.push_back(-std::numeric_limits<double>::infinity());
                } else if (text == "nan") {
                    tensor.data.push_back(std::numeric_limits<double>::quiet_NaN());
                } else {
                    std::string shown;
                    write_json_string(shown, text);
                    return input_error(data_place.item(i), "the string " + shown +
                                                               " is no number; the only strings are \"inf\", "
                                                               "\"-inf\" and \"nan\"");
                }
                continue;
            }
            if (!item.is(Json::Kind::Number)) {
                return kind_error(data_place.item(i), "a number or \"inf\", \"-inf\" or \"nan\"", item);
            }
            const std::string& literal = item.number_literal();
            double value = 0;
            // A literal that does not fit a double, such as "1e400", fails from_chars and is
            // reported as out of range.
            const auto parsed = std::from_chars(literal.data(), literal.data() + literal.size(), value);
            if (parsed.ec != std::errc() || parsed.ptr != literal.data() + literal.size()) {
                return input_error(data_place.item(i), "the number " + literal + " is out of range");
            }
            tensor.data.push_back(value);
        }
        // If the object holds the same key twice, the later tensor replaces the earlier one.
        tensors.insert_or_assign(member.key, std::move(tensor));
    }
    return tensors;
}

// Writes the same form that read_tensor_file reads, pairing names and tensors only up to the
// shorter of the two lists; non-finite values are written as "nan", "inf" and "-inf".
std::string tensor_file_text(const std::vector<std::string>& names, const std::vector<codegen::sim::HostTensor>& tensors) {
    std::string text = "{";
    for (std::size_t t = 0; t < tensors.size() && t < names.size(); ++t) {
        if (t) text += ",\n ";
        write_json_string(text, names[t]);
        text += ": {\"shape\": [";
        for (std::size_t a = 0; a < tensors[t].shape.rank(); ++a) {
            text += (a ? ", " : "") + std::to_string(tensors[t].shape.dimensions[a]);
        }
        text += "], \"data\": [";
        for (std::size_t e = 0; e < tensors[t].data.size(); ++e) {
            if (e) text += ", ";
            const double value = tensors[t].data[e];
            if (std::isnan(value)) {
                text += "\"nan\"";
            } else if (std::isinf(value)) {
                text += value > 0 ? "\"inf\"" : "\"-inf\"";
            } else {
                char digits[32];
                // to_chars writes the shortest text that reads back to the same double, which fits
                // in 32 characters.
                const auto written = std::to_chars(digits, digits + sizeof digits, value);
                text.append(digits, written.ptr);
            }
        }
        text += "]}";
    }
    // No tensors gives "{}\n".
    return text + "}\n";
}

// Every input needs a tensor of equal shape, checked in input order so the first problem is the
// one reported; then every tensor must name an input.
std::expected<void, InputError> match_inputs(const codegen::sim::TensorMap& tensors,
                                             const std::vector<std::pair<std::string, codegen::graph::TensorShape>>& inputs) {
    const Place root = Place::root();
    std::map<std::string, const codegen::graph::TensorShape*> known;
    for (const auto& [name, shape] : inputs) {
        // Points into inputs, which outlives this call, so no shape is copied.
        known.emplace(name, &shape);
        const auto found = tensors.find(name);
        if (found == tensors.end()) return input_error(root, "no tensor for input \"" + name + "\"");
        if (found->second.shape != shape) {
            return input_error(root.field(name).field("shape"), "the tensor has shape " +
                                                                    codegen::text::to_string(found->second.shape) +
                                                                    ", the input " + codegen::text::to_string(shape));
        }
    }
    for (const auto& [name, tensor] : tensors) {
        if (!known.contains(name)) return input_error(root.field(name), "the graph has no input \"" + name + "\"");
    }
    return {};
}

}  // namespace codegen::io
