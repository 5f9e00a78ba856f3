/// @file
/// An immutable list of trivially copyable elements, held once and shared by every copy.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "codegen/support/reference_count.hpp"
#include "codegen/support/small_vector.hpp"

namespace codegen::support {

/// A list with the value semantics of std::vector whose elements are stored once: a copy shares
/// them and costs a pointer. A program's shard and every view and copy of the whole shard carry
/// the same extents; with this they carry one pointer to them.
///
/// Elements are read only (`operator[]` and iteration give const references). `push_back` and
/// `clear` exist for building a list; on a list that shares its elements they first make the
/// elements its own, so no other copy ever sees a change. The reference count is atomic, so
/// copies may be made and destroyed on several threads at once. An empty list allocates nothing.
template <class T>
class SharedArray {
    static_assert(std::is_trivially_copyable_v<T>, "SharedArray copies its elements bytewise");

public:
    using value_type = T;
    using size_type = std::size_t;
    using const_reference = const T&;
    using const_pointer = const T*;
    using const_iterator = const T*;
    using iterator = const T*;

    SharedArray() noexcept = default;
    SharedArray(std::initializer_list<T> values) { assign(values.begin(), values.size()); }
    explicit SharedArray(std::span<const T> values) { assign(values.data(), values.size()); }
    template <std::size_t N>
    SharedArray(const SmallVector<T, N>& values) {  // NOLINT(google-explicit-constructor)
        assign(values.data(), values.size());
    }
    SharedArray(const std::vector<T>& values) { assign(values.data(), values.size()); }  // NOLINT
    template <class It>
        requires(!std::is_integral_v<It>)
    SharedArray(It first, It last) {
        for (; first != last; ++first) push_back(static_cast<T>(*first));
    }

    SharedArray(const SharedArray& other) noexcept : node_(other.node_) { retain(); }
    SharedArray(SharedArray&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
    SharedArray& operator=(SharedArray other) noexcept {
        swap(other);
        return *this;
    }
    ~SharedArray() { release(); }

    size_type size() const noexcept { return node_ != nullptr ? node_->size : 0; }
    bool empty() const noexcept { return size() == 0; }
    const T* data() const noexcept { return node_ != nullptr ? items(node_) : nullptr; }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size(); }
    const T& operator[](size_type index) const noexcept { return data()[index]; }
    const T& at(size_type index) const {
        if (index >= size()) throw std::out_of_range("SharedArray::at");
        return data()[index];
    }
    const T& front() const noexcept { return data()[0]; }
    const T& back() const noexcept { return data()[size() - 1]; }
    operator std::span<const T>() const noexcept { return {data(), size()}; }  // NOLINT

    /// Whether both share the very same stored elements (not merely equal ones).
    bool same(const SharedArray& other) const noexcept { return node_ == other.node_; }

    void clear() noexcept { release(); }
    void push_back(const T& value) {
        const T copy = value;  // `value` may be one of this list's own elements
        const size_type count = size();
        if (node_ == nullptr || !node_->references.unique() || count == node_->capacity) {
            Node* fresh = allocate(std::max<size_type>(count * 2, count + 1));
            if (count != 0) std::memcpy(static_cast<void*>(items(fresh)), data(), count * sizeof(T));
            fresh->size = static_cast<std::uint32_t>(count);
            release();
            node_ = fresh;
        }
        std::memcpy(static_cast<void*>(items(node_) + count), &copy, sizeof(T));
        node_->size = static_cast<std::uint32_t>(count + 1);
    }

    /// A copy that counts its reference without synchronising with other threads: cheaper in a
    /// hot loop, and correct only while no other thread can copy or drop a handle to the same
    /// value, as when the calling thread made the value and has handed none of its handles on.
    /// Afterwards the copy is like any other, and any thread may copy or drop it.
    SharedArray local_copy() const noexcept {
        SharedArray copy;
        copy.node_ = node_;
        if (node_ != nullptr) node_->references.add_locally();
        return copy;
    }

    void swap(SharedArray& other) noexcept { std::swap(node_, other.node_); }

    friend bool operator==(const SharedArray& a, const SharedArray& b) {
        return a.node_ == b.node_ || std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend auto operator<=>(const SharedArray& a, const SharedArray& b) {
        return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    struct Node {
        detail::ReferenceCount references;
        std::uint32_t size = 0;
        std::uint32_t capacity = 0;
    };
    static constexpr std::size_t items_offset = (sizeof(Node) + alignof(T) - 1) / alignof(T) * alignof(T);
    static constexpr std::align_val_t node_alignment{std::max(alignof(Node), alignof(T))};

    static T* items(Node* node) noexcept {
        return std::launder(reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(node) + items_offset));
    }
    static const T* items(const Node* node) noexcept {
        return std::launder(reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(node) + items_offset));
    }
    static Node* allocate(size_type capacity) {
        if (capacity > UINT32_MAX) throw std::length_error("SharedArray too large");
        void* memory = ::operator new(items_offset + capacity * sizeof(T), node_alignment);
        Node* node = new (memory) Node;
        node->capacity = static_cast<std::uint32_t>(capacity);
        return node;
    }
    void assign(const T* values, size_type count) {
        release();
        if (count == 0) return;
        node_ = allocate(count);
        std::memcpy(static_cast<void*>(items(node_)), values, count * sizeof(T));
        node_->size = static_cast<std::uint32_t>(count);
    }
    void retain() const noexcept {
        if (node_ != nullptr) node_->references.add();
    }
    void release() noexcept {
        if (node_ != nullptr && node_->references.drop()) {
            node_->~Node();
            ::operator delete(static_cast<void*>(node_), node_alignment);
        }
        node_ = nullptr;
    }

    Node* node_ = nullptr;
};

}  // namespace codegen::support
