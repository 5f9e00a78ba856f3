// Decoding constant tensors and folding the shape operations exporters apply to weights.
#include "tensor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include "codegen/sim/rounding.hpp"

namespace codegen::onnx {

namespace {

using ::onnx::TensorProto;


// Decodes one IEEE half-precision bit pattern: 1 sign bit, 5 exponent bits with bias 15, and 10
// mantissa bits. Subnormals, infinities and NaN are handled before the normal case.
double half_to_double(std::uint16_t bits) {
    const int exponent = (bits >> 10) & 0x1f;
    const int mantissa = bits & 0x3ff;
    const double sign = (bits & 0x8000) ? -1.0 : 1.0;
    // Exponent 0 is zero or a subnormal, worth mantissa × 2^-24 with no implicit leading bit. For
    // example, bits 0x0001 give 2^-24, the smallest positive half.
    if (exponent == 0) return sign * std::ldexp(mantissa, -24);
    // Exponent 31 is infinity when the mantissa is 0, with the sign kept, and NaN otherwise.
    if (exponent == 31) return mantissa == 0 ? sign * std::numeric_limits<double>::infinity()
                                             : std::numeric_limits<double>::quiet_NaN();
    // A normal value adds the implicit leading 1 as 1024 and scales by 2^(exponent - 15 - 10). For
    // example, 0x3C00 has exponent 15 and mantissa 0, giving 1024 × 2^-10 = 1.
    return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

// Little-endian raw bytes of `count` elements of `width` bytes each, read through `convert`.
template <class Raw, class Convert>
std::vector<double> from_raw(const std::string& raw, Convert convert) {
    // The element count is the byte count divided by the element size. decode_tensor has already
    // checked that the bytes divide evenly, so no trailing bytes are left over.
    std::vector<double> values(raw.size() / sizeof(Raw));
    for (std::size_t i = 0; i < values.size(); ++i) {
        Raw element;
        // memcpy copies the element's bytes into an aligned local, because the string's bytes need
        // not be aligned for Raw.
        std::memcpy(&element, raw.data() + i * sizeof(Raw), sizeof(Raw));
        values[i] = convert(element);
    }
    return values;
}

// Converts each entry of a repeated protobuf field to double, reserving the result's size up
// front.
template <class Field, class Convert>
std::vector<double> from_field(const Field& field, Convert convert) {
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(field.size()));
    for (const auto& element : field) values.push_back(convert(element));
    return values;
}

// Element width in raw data, or 0 for an element type without numbers to read.
std::size_t raw_width(std::int32_t type) {
    // raw_values and cast both use this width as the test for whether an element type carries
    // readable numbers. BOOL and the 8-bit types are one byte each.
    switch (type) {
        case TensorProto::FLOAT: case TensorProto::INT32: case TensorProto::UINT32: return 4;
        case TensorProto::FLOAT16: case TensorProto::INT16: case TensorProto::UINT16: return 2;
        case TensorProto::DOUBLE: case TensorProto::INT64: case TensorProto::UINT64: return 8;
        case TensorProto::INT8: case TensorProto::UINT8: case TensorProto::BOOL: return 1;
        default: return 0;
    }
}

// Picks the C++ type whose size and signedness match the element type, then widens each element to
// double. FLOAT16 goes through half_to_double instead of a plain cast.
std::vector<double> raw_values(std::int32_t type, const std::string& raw) {
    const auto same = [](auto v) { return static_cast<double>(v); };
    switch (type) {
        case TensorProto::FLOAT: return from_raw<float>(raw, same);
        case TensorProto::DOUBLE: return from_raw<double>(raw, same);
        case TensorProto::FLOAT16: return from_raw<std::uint16_t>(raw, half_to_double);
        case TensorProto::INT8: return from_raw<std::int8_t>(raw, same);
        case TensorProto::UINT8: case TensorProto::BOOL: return from_raw<std::uint8_t>(raw, same);
        case TensorProto::INT16: return from_raw<std::int16_t>(raw, same);
        case TensorProto::UINT16: return from_raw<std::uint16_t>(raw, same);
        case TensorProto::INT32: return from_raw<std::int32_t>(raw, same);
        case TensorProto::UINT32: return from_raw<std::uint32_t>(raw, same);
        case TensorProto::INT64: return from_raw<std::int64_t>(raw, same);
        // decode_tensor only calls this for types with a nonzero raw_width, so every listed case
        // besides these is UINT64.
        default: return from_raw<std::uint64_t>(raw, same);
    }
}

// Reads the typed protobuf field that holds values of this element type when no raw bytes are
// given. The value count is checked by the caller.
std::vector<double> field_values(const TensorProto& tensor) {
    const auto same = [](auto v) { return static_cast<double>(v); };
    switch (tensor.data_type()) {
        case TensorProto::FLOAT: return from_field(tensor.float_data(), same);
        case TensorProto::DOUBLE: return from_field(tensor.double_data(), same);
        // FLOAT16 values sit in int32_data as their 16-bit patterns. They are narrowed back to
        // bits and decoded.
        case TensorProto::FLOAT16:
            return from_field(tensor.int32_data(),
                              [](std::int32_t v) { return half_to_double(static_cast<std::uint16_t>(v)); });
        case TensorProto::INT64: return from_field(tensor.int64_data(), same);
        // UINT32 and UINT64 share uint64_data.
        case TensorProto::UINT32: case TensorProto::UINT64: return from_field(tensor.uint64_data(), same);
        // INT32, INT16, UINT16, INT8, UINT8 and BOOL all live in int32_data.
        default: return from_field(tensor.int32_data(), same);
    }
}

// A normalised axis of a rank-`rank` tensor, or nothing when out of range.
std::optional<std::size_t> axis_of(std::int64_t axis, std::size_t rank) {
    // Valid axes lie in [-rank, rank), and negative ones count from the end. For example, axis -1
    // of rank 3 is 2. At rank 0 every axis is refused.
    const auto signed_rank = static_cast<std::int64_t>(rank);
    if (axis < -signed_rank || axis >= signed_rank) return std::nullopt;
    return static_cast<std::size_t>(axis < 0 ? axis + signed_rank : axis);
}

// An empty shape (a scalar) counts 1 element, and any zero extent makes the count 0.
std::uint64_t element_count(const std::vector<std::uint32_t>& shape) {
    std::uint64_t count = 1;
    for (const std::uint32_t extent : shape) count *= extent;
    return count;
}

// The row-major strides of `shape`.
std::vector<std::uint64_t> strides_of(const std::vector<std::uint32_t>& shape) {
    // Each stride is the product of the extents after its axis. For example, shape [2, 3, 4] gives
    // strides [12, 4, 1]. An empty shape gives no strides.
    std::vector<std::uint64_t> strides(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    return strides;
}

// Steps `index` to the next position of `shape` in row-major order, back to all zeros after the
// last.
void advance(std::vector<std::uint32_t>& index, const std::vector<std::uint32_t>& shape) {
    // The index steps like an odometer, carrying from the last axis. With shape [2, 3], index [0,
    // 2] becomes [1, 0], and [1, 2] wraps to [0, 0]. Every fold that walks a result in row-major
    // order relies on this.
    for (std::size_t i = index.size(); i-- > 0;) {
        if (++index[i] < shape[i]) return;
        index[i] = 0;
    }
}

// Refuses a shape whose element count would exceed max_folded_elements. Every fold here calls it
// before allocating its result.
std::expected<void, std::string> within_limit(const std::vector<std::uint32_t>& shape) {
    std::uint64_t count = 1;
    for (const std::uint32_t extent : shape) {
        // The test compares count with the limit divided by the extent before multiplying, so the
        // running product never passes the limit and cannot overflow. A zero extent skips the test
        // and makes the count 0 from then on.
        if (extent != 0 && count > max_folded_elements / extent) {
            return std::unexpected("the result of shape " + shape_text(shape) + " is too large to fold");
        }
        count *= extent;
    }
    return {};
}

}  // namespace

// Prints a shape as, for example, "[2, 3]", or "[]" for a scalar. It is used in refusal messages.
std::string shape_text(const std::vector<std::uint32_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::string element_type_name(std::int32_t element_type) {
    // Uses the protobuf enum name for known types. An unknown value is shown as "type " followed
    // by its number.
    if (!TensorProto::DataType_IsValid(element_type)) return "type " + std::to_string(element_type);
    return TensorProto::DataType_Name(static_cast<TensorProto::DataType>(element_type));
}

// Turns a TensorProto into a Constant whose values are all doubles. The element type is kept so
// that later folds and casts know the integer or float kind. The refusal reason is returned as the
// error string.
std::expected<Constant, std::string> decode_tensor(const TensorProto& tensor) {
    // Only data embedded in the model can be read here.
    if (tensor.data_location() == TensorProto::EXTERNAL) return std::unexpected("its data is stored outside the model");
    const std::int32_t type = tensor.data_type();
    const std::size_t width = raw_width(type);
    if (width == 0) return std::unexpected("element type " + element_type_name(type) + " holds no numbers to read");
    Constant constant;
    constant.element_type = type;
    // Checked on the way, so that a hostile shape can neither overflow nor ask for a huge buffer
    // before the data is seen.
    std::uint64_t count = 1;
    // Each dimension must fit uint32 before it joins the shape. The element count is built up at
    // the same time and guarded against uint64 overflow.
    for (const std::int64_t extent : tensor.dims()) {
        if (extent < 0 || extent > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected("dimension " + std::to_string(extent) + " is out of range");
        }
        constant.data.shape.push_back(static_cast<std::uint32_t>(extent));
        // The division test rejects any extent that would push count past the uint64 maximum. A
        // zero extent is allowed and makes count 0.
        if (extent != 0 && count > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(extent)) {
            return std::unexpected("its element count overflows");
        }
        count *= static_cast<std::uint64_t>(extent);
    }
    if (tensor.has_raw_data()) {
        // The raw bytes must hold exactly count elements of the type's width. For example, a FLOAT
        // tensor of shape [2, 3] needs 24 bytes.
        if (tensor.raw_data().size() % width != 0 || tensor.raw_data().size() / width != count) {
            return std::unexpected("its raw data holds " + std::to_string(tensor.raw_data().size()) +
                                   " bytes for shape " + shape_text(constant.data.shape));
        }
        constant.data.values = raw_values(type, tensor.raw_data());
    } else {
        // With no raw bytes the typed field is used, and it too must hold exactly count values.
        constant.data.values = field_values(tensor);
        if (constant.data.values.size() != count) {
            return std::unexpected("it holds " + std::to_string(constant.data.values.size()) +
                                   " values for shape " + shape_text(constant.data.shape));
        }
    }
    return constant;
}

std::expected<std::vector<std::size_t>, std::string> permutation(const std::vector<std::int64_t>& perm,
                                                                  std::size_t rank) {
    // Maps each result axis to the source axis it takes, after checking that perm names every axis
    // once.
    std::vector<std::size_t> axes(rank);
    if (perm.empty()) {
        // An empty perm reverses the axes, as ONNX Transpose does by default. At rank 3 this gives
        // [2, 1, 0].
        for (std::size_t i = 0; i < rank; ++i) axes[i] = rank - 1 - i;
        return axes;
    }
    if (perm.size() != rank) return std::unexpected("perm does not list every axis once");
    std::set<std::size_t> seen;
    for (std::size_t i = 0; i < rank; ++i) {
        const auto axis = axis_of(perm[i], rank);
        // A duplicate shows up as a failed set insertion. Together with the length check, this
        // makes the result a true permutation.
        if (!axis || !seen.insert(*axis).second) return std::unexpected("perm does not list every axis once");
        axes[i] = *axis;
    }
    return axes;
}

// Builds the permuted constant by computing, for each result position, its offset in the source.
std::expected<Constant, std::string> transpose(const Constant& constant, const std::vector<std::int64_t>& perm) {
    const std::vector<std::uint32_t>& shape = constant.data.shape;
    const std::size_t rank = shape.size();
    auto permuted = permutation(perm, rank);
    if (!permuted) return std::unexpected(permuted.error());
    const std::vector<std::size_t>& axes = *permuted;
    Constant result{constant.element_type, {}};
    const std::vector<std::uint64_t> strides = strides_of(shape);
    // Result axis i takes the extent of source axis axes[i].
    for (std::size_t i = 0; i < rank; ++i) result.data.shape.push_back(shape[axes[i]]);
    result.data.values.resize(constant.data.values.size());
    // Walks the result in row-major order with an odometer over its index.
    std::vector<std::uint32_t> index(rank, 0);
    for (double& value : result.data.values) {
        std::uint64_t source = 0;
        // Result index i moves along source axis axes[i], so it uses that axis's stride. For shape
        // [2, 3] with the default perm, the strides are [3, 1], the result shape is [3, 2], and
        // result (j, i) reads source offset 3i + j.
        for (std::size_t i = 0; i < rank; ++i) source += index[i] * strides[axes[i]];
        value = constant.data.values[source];
        advance(index, result.data.shape);
    }
    return result;
}

// Resolves an ONNX Reshape target against an existing shape. Here -1 is inferred, and 0 copies the
// old extent unless allow_zero is set.
std::expected<std::vector<std::uint32_t>, std::string> reshaped_shape(const std::vector<std::uint32_t>& old_shape,
                                                                      const std::vector<std::int64_t>& shape,
                                                                      bool allow_zero) {
    const std::uint64_t count = element_count(old_shape);
    std::vector<std::uint32_t> result_shape;
    std::optional<std::size_t> inferred;
    std::uint64_t known = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        std::int64_t extent = shape[i];
        if (extent == -1) {
            if (inferred) return std::unexpected("the new shape has more than one -1");
            inferred = i;
            // The -1 slot holds 1 for now so it leaves the running product known unchanged. The
            // real extent is filled in after the loop.
            result_shape.push_back(1);
            continue;
        }
        // Without allow_zero, a 0 copies the extent at the same position of the old shape. For
        // example, old shape [2, 3, 4] with target [0, -1] gives [2, 12].
        if (extent == 0 && !allow_zero) {
            if (i >= old_shape.size()) return std::unexpected("the new shape copies an axis that is missing");
            extent = old_shape[i];
        }
        if (extent < 0 || extent > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected("the new shape has the extent " + std::to_string(extent));
        }
        result_shape.push_back(static_cast<std::uint32_t>(extent));
        known *= static_cast<std::uint64_t>(extent);
        // Fails early once the known extents already exceed the element count. The test is skipped
        // for an empty tensor, where count is 0.
        if (known > count && count != 0) return std::unexpected("the new shape holds more elements than the tensor");
    }
    if (inferred) {
        // The inferred extent is count / known. It must divide exactly and fit uint32, and a zero
        // among the known extents leaves it undetermined.
        if (known == 0 || count % known != 0 || count / known > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected("the new shape's -1 cannot be inferred");
        }
        result_shape[*inferred] = static_cast<std::uint32_t>(count / known);
    } else if (known != count) {
        return std::unexpected("the new shape holds another number of elements");
    }
    return result_shape;
}

std::expected<Constant, std::string> reshape(const Constant& constant, const std::vector<std::int64_t>& shape,
                                             bool allow_zero) {
    auto result_shape = reshaped_shape(constant.data.shape, shape, allow_zero);
    if (!result_shape) return std::unexpected(result_shape.error());
    return Constant{constant.element_type, TensorData{std::move(*result_shape), constant.data.values}};
}

// Removes the listed axes, each of which must have extent 1, or every extent-1 axis when axes is
// empty.
std::expected<std::vector<std::uint32_t>, std::string> squeezed_shape(const std::vector<std::uint32_t>& shape,
                                                                      const std::vector<std::int64_t>& axes) {
    std::set<std::size_t> removed;
    for (const std::int64_t axis : axes) {
        const auto at = axis_of(axis, shape.size());
        if (!at || shape[*at] != 1) return std::unexpected("axis " + std::to_string(axis) + " is not of extent 1");
        removed.insert(*at);
    }
    std::vector<std::uint32_t> result_shape;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // A repeated axis is only removed once, because removed is a set.
        const bool drop = axes.empty() ? shape[i] == 1 : removed.contains(i);
        if (!drop) result_shape.push_back(shape[i]);
    }
    return result_shape;
}

std::expected<Constant, std::string> squeeze(const Constant& constant, const std::vector<std::int64_t>& axes) {
    auto result_shape = squeezed_shape(constant.data.shape, axes);
    if (!result_shape) return std::unexpected(result_shape.error());
    return Constant{constant.element_type, TensorData{std::move(*result_shape), constant.data.values}};
}

// Inserts extent-1 axes at the listed positions of the result.
std::expected<std::vector<std::uint32_t>, std::string> unsqueezed_shape(const std::vector<std::uint32_t>& shape,
                                                                        const std::vector<std::int64_t>& axes) {
    const std::size_t rank = shape.size() + axes.size();
    std::set<std::size_t> inserted;
    for (const std::int64_t axis : axes) {
        // Axes are normalised against the result's rank, not the input's. For shape [3, 4] and
        // axes [0, -1], the rank is 4, the inserted positions are {0, 3}, and the result is [1, 3,
        // 4, 1].
        const auto at = axis_of(axis, rank);
        if (!at || !inserted.insert(*at).second) return std::unexpected("axis " + std::to_string(axis) + " is invalid");
    }
    std::vector<std::uint32_t> result_shape;
    std::size_t next = 0;
    // Result positions not inserted take the input extents in order.
    for (std::size_t i = 0; i < rank; ++i) result_shape.push_back(inserted.contains(i) ? 1 : shape[next++]);
    return result_shape;
}

std::expected<Constant, std::string> unsqueeze(const Constant& constant, const std::vector<std::int64_t>& axes) {
    auto result_shape = unsqueezed_shape(constant.data.shape, axes);
    if (!result_shape) return std::unexpected(result_shape.error());
    return Constant{constant.element_type, TensorData{std::move(*result_shape), constant.data.values}};
}

// Converts every value of the constant to int64. Any non-finite or fractional value is refused,
// and huge magnitudes saturate.
std::expected<std::vector<std::int64_t>, std::string> integers(const Constant& constant) {
    std::vector<std::int64_t> list;
    list.reserve(constant.data.values.size());
    for (const double value : constant.data.values) {
        if (!std::isfinite(value) || value != std::trunc(value)) {
            return std::unexpected("the value " + std::to_string(value) + " is not an integer");
        }
        // The largest int64 values (the "to the end" of a slice) are not exact as doubles: they
        // saturate.
        if (std::abs(value) >= 9.2e18) {
            // A value of at least 9.2e18 in magnitude would be out of range or inexact for int64
            // when cast. For example, INT64_MAX read as a double rounds to 2^63, so it is pinned
            // to the int64 limit of its sign instead.
            list.push_back(value > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min());
        } else {
            list.push_back(static_cast<std::int64_t>(value));
        }
    }
    return list;
}

// Folds ONNX Gather of a constant. Whole blocks of the data are copied for each index, across each
// outer slice before the axis.
std::expected<Constant, std::string> gather(const Constant& data, const Constant& indices, std::int64_t axis) {
    const std::vector<std::uint32_t>& shape = data.data.shape;
    const auto at = axis_of(axis, shape.size());
    if (!at) return std::unexpected("the axis " + std::to_string(axis) + " is outside a tensor of rank " +
                                    std::to_string(shape.size()));
    auto positions = integers(indices);
    if (!positions) return std::unexpected(positions.error());
    // The result shape is the data shape with the gathered axis replaced by the indices' shape. A
    // scalar index therefore removes the axis.
    std::vector<std::uint32_t> result_shape(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(*at));
    result_shape.insert(result_shape.end(), indices.data.shape.begin(), indices.data.shape.end());
    result_shape.insert(result_shape.end(), shape.begin() + static_cast<std::ptrdiff_t>(*at) + 1, shape.end());
    if (auto fits = within_limit(result_shape); !fits) return std::unexpected(fits.error());
    const std::uint64_t extent = shape[*at];
    std::uint64_t outer = 1;
    for (std::size_t i = 0; i < *at; ++i) outer *= shape[i];
    // inner is the number of contiguous values below the axis, which is also the axis's stride.
    // outer is the number of slices before the axis.
    const std::uint64_t inner = strides_of(shape)[*at];
    Constant result{data.element_type, TensorData{std::move(result_shape), {}}};
    result.data.values.reserve(outer * positions->size() * inner);
    for (std::uint64_t o = 0; o < outer; ++o) {
        for (const std::int64_t index : *positions) {
            // A negative index counts from the end of the axis. An index still outside [0, extent)
            // refuses the whole fold.
            const std::int64_t position = index < 0 ? index + static_cast<std::int64_t>(extent) : index;
            if (position < 0 || position >= static_cast<std::int64_t>(extent)) {
                return std::unexpected("the index " + std::to_string(index) + " is outside an axis of extent " +
                                       std::to_string(extent));
            }
            // Copies inner values starting at block o × extent + position. For data shape [2, 3],
            // axis 1 and indices [2, 0], the values are d[0,2], d[0,0], d[1,2], d[1,0], in shape
            // [2, 2].
            const auto first = data.data.values.begin() +
                               static_cast<std::ptrdiff_t>((o * extent + static_cast<std::uint64_t>(position)) * inner);
            result.data.values.insert(result.data.values.end(), first, first + static_cast<std::ptrdiff_t>(inner));
        }
    }
    return result;
}

// Joins constants along one axis. The element type comes from the first part.
std::expected<Constant, std::string> concat(const std::vector<const Constant*>& parts, std::int64_t axis) {
    if (parts.empty()) return std::unexpected("it joins nothing");
    const std::vector<std::uint32_t>& first = parts.front()->data.shape;
    const auto at = axis_of(axis, first.size());
    if (!at) return std::unexpected("the axis " + std::to_string(axis) + " is outside a tensor of rank " +
                                    std::to_string(first.size()));
    std::vector<std::uint32_t> result_shape = first;
    std::uint64_t joined = 0;
    for (const Constant* part : parts) {
        const std::vector<std::uint32_t>& shape = part->data.shape;
        bool fits = shape.size() == first.size();
        // Each part must match the first part's rank and every extent except the joined axis.
        for (std::size_t i = 0; fits && i < shape.size(); ++i) fits = i == *at || shape[i] == first[i];
        if (!fits) return std::unexpected("a part of shape " + shape_text(shape) + " does not join one of shape " +
                                          shape_text(first) + " at axis " + std::to_string(*at));
        joined += shape[*at];
    }
    // The joined extent is summed in uint64 and must fit the uint32 shape.
    if (joined > std::numeric_limits<std::uint32_t>::max()) return std::unexpected("the joined axis is too long");
    result_shape[*at] = static_cast<std::uint32_t>(joined);
    if (auto fits = within_limit(result_shape); !fits) return std::unexpected(fits.error());
    std::uint64_t outer = 1;
    for (std::size_t i = 0; i < *at; ++i) outer *= first[i];
    Constant result{parts.front()->element_type, TensorData{std::move(result_shape), {}}};
    for (std::uint64_t o = 0; o < outer; ++o) {
        for (const Constant* part : parts) {
            // In each outer slice a part contributes its extent along the axis times its stride
            // there, all contiguous. For parts [2, 1] and [2, 2] at axis 1, each row takes 1 then
            // 2 values, giving [2, 3].
            const std::uint64_t block = strides_of(part->data.shape)[*at] * part->data.shape[*at];
            const auto begin = part->data.values.begin() + static_cast<std::ptrdiff_t>(o * block);
            result.data.values.insert(result.data.values.end(), begin, begin + static_cast<std::ptrdiff_t>(block));
        }
    }
    return result;
}

// Turns ONNX Slice parameters into a first position, step and count for each axis of shape. Axes
// that are not named keep their full extent.
std::expected<std::vector<SliceAxis>, std::string> slice_axes(const std::vector<std::uint32_t>& shape,
                                                               const std::vector<std::int64_t>& starts,
                                                               const std::vector<std::int64_t>& ends,
                                                               const std::vector<std::int64_t>& axes,
                                                               const std::vector<std::int64_t>& steps) {
    if (ends.size() != starts.size() || (!axes.empty() && axes.size() != starts.size()) ||
        (!steps.empty() && steps.size() != starts.size())) {
        return std::unexpected("its starts, ends, axes and steps differ in length");
    }
    // Each axis keeps count positions, from first by step.
    std::vector<SliceAxis> kept(shape.size());
    std::vector<bool> sliced(shape.size(), false);
    for (std::size_t i = 0; i < shape.size(); ++i) kept[i].count = shape[i];
    for (std::size_t i = 0; i < starts.size(); ++i) {
        // Without axes, the i-th start applies to axis i.
        const std::int64_t axis_value = axes.empty() ? static_cast<std::int64_t>(i) : axes[i];
        const auto at = axis_of(axis_value, shape.size());
        // Naming the same axis twice is refused.
        if (!at || sliced[*at]) return std::unexpected("the axis " + std::to_string(axis_value) + " is invalid");
        sliced[*at] = true;
        const std::int64_t step = steps.empty() ? 1 : steps[i];
        if (step == 0) return std::unexpected("a step is 0");
        const std::int64_t extent = shape[*at];
        // An axis of extent 0 keeps nothing, whatever its bounds.
        kept[*at] = SliceAxis{0, step, 0};
        if (extent == 0) continue;
        // Negative values count from the end; then both are clamped as ONNX clamps them.
        std::int64_t start = starts[i] < 0 ? std::max<std::int64_t>(starts[i], INT64_MIN + extent) + extent : starts[i];
        std::int64_t end = ends[i] < 0 ? std::max<std::int64_t>(ends[i], INT64_MIN + extent) + extent : ends[i];
        std::int64_t span = 0;
        // For a positive step both bounds are clamped to [0, extent], and the span is end - start.
        if (step > 0) {
            start = std::clamp<std::int64_t>(start, 0, extent);
            end = std::clamp<std::int64_t>(end, 0, extent);
            span = end - start;
        } else {
            // For a negative step, start is clamped to [0, extent - 1] and end to [-1, extent -
            // 1]. An end of -1 means the slice runs down through position 0.
            start = std::clamp<std::int64_t>(start, 0, extent - 1);
            end = std::clamp<std::int64_t>(end, -1, extent - 1);
            span = start - end;
        }
        // The positions start, start + step, ... short of end: ceil(span / |step|) of them.
        const std::int64_t magnitude = step > 0 ? step : (step == INT64_MIN ? INT64_MAX : -step);
        // The count is ceil(span / |step|). For extent 5, start 1, end INT64_MAX and step 2, end
        // clamps to 5, the span is 4 and the count is 2 (positions 1 and 3). For start -1, end
        // INT64_MIN and step -1, the positions are 4 down to 0, a count of 5.
        const std::int64_t count = span <= 0 ? 0 : 1 + (span - 1) / magnitude;
        kept[*at] = SliceAxis{start, step, static_cast<std::uint32_t>(count)};
    }
    return kept;
}

// Folds Slice of a constant by reading the kept positions of each axis in row-major order of the
// result.
std::expected<Constant, std::string> slice(const Constant& data, const std::vector<std::int64_t>& starts,
                                           const std::vector<std::int64_t>& ends, const std::vector<std::int64_t>& axes,
                                           const std::vector<std::int64_t>& steps) {
    const std::vector<std::uint32_t>& shape = data.data.shape;
    auto sliced = slice_axes(shape, starts, ends, axes, steps);
    if (!sliced) return std::unexpected(sliced.error());
    const std::vector<SliceAxis>& kept = *sliced;
    std::vector<std::uint32_t> result_shape;
    for (const SliceAxis& axis : kept) result_shape.push_back(axis.count);
    if (auto fits = within_limit(result_shape); !fits) return std::unexpected(fits.error());
    const std::vector<std::uint64_t> strides = strides_of(shape);
    Constant result{data.element_type, TensorData{result_shape, {}}};
    const std::uint64_t count = element_count(result_shape);
    result.data.values.reserve(count);
    std::vector<std::uint32_t> index(shape.size(), 0);
    for (std::uint64_t n = 0; n < count; ++n) {
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            // Result index k on an axis reads source position first + k × step there, weighted by
            // the source stride.
            offset += static_cast<std::uint64_t>(kept[i].first + static_cast<std::int64_t>(index[i]) * kept[i].step) *
                      strides[i];
        }
        result.data.values.push_back(data.data.values[offset]);
        advance(index, result_shape);
    }
    return result;
}

// Applies function elementwise under NumPy-style broadcasting, which ONNX uses. The result takes
// left's element type, so callers that need another type set it afterwards.
std::expected<Constant, std::string> elementwise(const Constant& left, const Constant& right,
                                                 const std::function<double(double, double)>& function) {
    const std::vector<std::uint32_t>& a = left.data.shape;
    const std::vector<std::uint32_t>& b = right.data.shape;
    const std::size_t rank = std::max(a.size(), b.size());
    // Each operand's shape padded with leading 1s to the result's rank.
    std::vector<std::uint32_t> padded_a(rank - a.size(), 1);
    padded_a.insert(padded_a.end(), a.begin(), a.end());
    std::vector<std::uint32_t> padded_b(rank - b.size(), 1);
    padded_b.insert(padded_b.end(), b.begin(), b.end());
    std::vector<std::uint32_t> result_shape(rank);
    for (std::size_t i = 0; i < rank; ++i) {
        // Aligned extents must be equal, or one of them must be 1. For example, [3, 1] and [4] pad
        // to [3, 1] and [1, 4] and give [3, 4].
        if (padded_a[i] != padded_b[i] && padded_a[i] != 1 && padded_b[i] != 1) {
            return std::unexpected("the shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
        }
        result_shape[i] = padded_a[i] == 1 ? padded_b[i] : padded_a[i];
    }
    if (auto fits = within_limit(result_shape); !fits) return std::unexpected(fits.error());
    const std::vector<std::uint64_t> strides_a = strides_of(padded_a);
    const std::vector<std::uint64_t> strides_b = strides_of(padded_b);
    const std::uint64_t count = element_count(result_shape);
    // A result with any zero extent has count 0, so the loop below does nothing.
    Constant result{left.element_type, TensorData{result_shape, {}}};
    result.data.values.reserve(count);
    std::vector<std::uint32_t> index(rank, 0);
    for (std::uint64_t n = 0; n < count; ++n) {
        std::uint64_t at_a = 0;
        std::uint64_t at_b = 0;
        for (std::size_t i = 0; i < rank; ++i) {
            // An operand axis of extent 1 adds no offset, so its single value is reused along the
            // whole result axis.
            if (padded_a[i] != 1) at_a += index[i] * strides_a[i];
            if (padded_b[i] != 1) at_b += index[i] * strides_b[i];
        }
        result.data.values.push_back(function(left.data.values[at_a], right.data.values[at_b]));
        advance(index, result_shape);
    }
    return result;
}

// Builds a tensor of the given extents in which every element is the value's one element, carrying
// the value's element type.
std::expected<Constant, std::string> filled(const std::vector<std::int64_t>& extents, const Constant& value) {
    // ConstantOfShape's value must be exactly one element. Its own shape is otherwise not checked
    // here.
    if (value.data.values.size() != 1) return std::unexpected("its value does not hold one element");
    std::vector<std::uint32_t> shape;
    for (const std::int64_t extent : extents) {
        if (extent < 0 || extent > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected("the extent " + std::to_string(extent) + " is out of range");
        }
        shape.push_back(static_cast<std::uint32_t>(extent));
    }
    if (auto fits = within_limit(shape); !fits) return std::unexpected(fits.error());
    const std::uint64_t count = element_count(shape);
    // Empty extents give a scalar of one element.
    return Constant{value.element_type, TensorData{std::move(shape), std::vector<double>(count, value.data.values[0])}};
}

// Converts values to the target element type's value set while keeping the shape. A type without
// numbers is refused.
std::expected<Constant, std::string> cast(const Constant& constant, std::int32_t to) {
    if (raw_width(to) == 0) return std::unexpected("the element type " + element_type_name(to) + " holds no numbers");
    Constant result{to, TensorData{constant.data.shape, {}}};
    result.data.values.reserve(constant.data.values.size());
    for (const double value : constant.data.values) {
        switch (to) {
            case TensorProto::DOUBLE: result.data.values.push_back(value); break;
            // Float targets round each value through sim::round_to at that precision, so the
            // doubles hold exactly what the narrower float can represent.
            case TensorProto::FLOAT: result.data.values.push_back(sim::round_to(mid::Precision::F32{}, value)); break;
            case TensorProto::FLOAT16: result.data.values.push_back(sim::round_to(mid::Precision::F16{}, value)); break;
            case TensorProto::BOOL: result.data.values.push_back(value != 0.0 ? 1.0 : 0.0); break;
            default:
                // The negated comparison also catches NaN and infinities, which fail every < test.
                if (!(std::abs(value) < 9.2e18)) {
                    return std::unexpected("the value " + std::to_string(value) + " has no " + element_type_name(to));
                }
                // Other integer targets truncate toward zero. For example, -2.7 becomes -2.
                result.data.values.push_back(std::trunc(value));
        }
    }
    return result;
}

// Returns the lone value of a constant holding exactly one element, such as one of shape [] or [1,
// 1], and nothing otherwise.
std::optional<double> scalar_value(const Constant& constant) {
    if (constant.data.values.size() != 1 || element_count(constant.data.shape) != 1) return std::nullopt;
    return constant.data.values.front();
}

}  // namespace codegen::onnx
