/// @file
/// A read-only view of any contiguous list, taken by calls that accept "any finite sequence".
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

#include "codegen/support/small_vector.hpp"

namespace codegen::support {

/// Accepts a braced list, a std::vector, a std::array, a SmallVector or a span. Like std::span it
/// does not own its elements: a braced list lives only until the end of the full expression, so a
/// ListView is meant for parameters, not for storage.
template <class T>
class ListView {
public:
    using value_type = T;
    using iterator = const T*;
    using const_iterator = const T*;

    constexpr ListView() noexcept = default;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
    /// The braced list outlives the call that receives the view; that is the intended use.
    constexpr ListView(std::initializer_list<T> values) noexcept  // NOLINT(google-explicit-constructor)
        : data_(values.begin()), size_(values.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    ListView(const std::vector<T>& values) noexcept  // NOLINT(google-explicit-constructor)
        : data_(values.data()), size_(values.size()) {}
    template <std::size_t N>
    constexpr ListView(const std::array<T, N>& values) noexcept  // NOLINT(google-explicit-constructor)
        : data_(values.data()), size_(N) {}
    template <std::size_t N>
    ListView(const SmallVector<T, N>& values) noexcept  // NOLINT(google-explicit-constructor)
        : data_(values.data()), size_(values.size()) {}
    constexpr ListView(std::span<const T> values) noexcept  // NOLINT(google-explicit-constructor)
        : data_(values.data()), size_(values.size()) {}
    constexpr ListView(const T* data, std::size_t size) noexcept : data_(data), size_(size) {}

    constexpr const T* begin() const noexcept { return data_; }
    constexpr const T* end() const noexcept { return data_ + size_; }
    constexpr const T* data() const noexcept { return data_; }
    constexpr std::size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr const T& operator[](std::size_t i) const noexcept { return data_[i]; }

    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

private:
    const T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace codegen::support
