/// @file
/// A vector of trivially copyable elements that keeps its first few elements inline.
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

namespace codegen::support {

/// Shapes, extents and axis lists have a handful of entries; keeping them inline avoids a heap
/// allocation per record, which matters when tile lowering makes millions of shards and views.
/// Value semantics are those of std::vector.
template <class T, std::size_t N>
class SmallVector {
    // Elements are moved with memcpy in grow_to and steal and are never destroyed: clear, pop_back
    // and resize only change size_. That is only sound for trivially copyable types.
    static_assert(std::is_trivially_copyable_v<T>, "SmallVector copies its elements bytewise");
    // is_inline treats capacity_ == N as inline storage and any other capacity as heap storage.
    // grow_to always allocates at least N * 2 elements, so a heap capacity can never be mistaken
    // for N.
    static_assert(N > 0);

public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

    // Starts empty and inline: size_ is 0, capacity_ is N, and storage_ is value-initialised.
    SmallVector() noexcept = default;
    SmallVector(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
    // resize reserves once and then fills, so count copies of value cost at most one allocation.
    explicit SmallVector(size_type count, const T& value = T{}) { resize(count, value); }
    template <class It>
        requires(!std::is_integral_v<It>)
    SmallVector(It first, It last) {
        // A general iterator range has no known length, so storage grows by doubling through
        // push_back as elements arrive.
        for (; first != last; ++first) push_back(static_cast<T>(*first));
    }
    explicit SmallVector(std::span<const T> values) { assign(values.data(), values.data() + values.size()); }
    /// Converts from and to std::vector implicitly, so that callers holding one need not care.
    SmallVector(const std::vector<T>& values) { assign(values.data(), values.data() + values.size()); }  // NOLINT

    SmallVector(const SmallVector& other) { assign(other.begin(), other.end()); }
    // Takes other's heap buffer, or copies its inline bytes. other is left empty and inline.
    SmallVector(SmallVector&& other) noexcept { steal(other); }
    SmallVector& operator=(const SmallVector& other) {
        if (this != &other) assign(other.begin(), other.end());
        return *this;
    }
    SmallVector& operator=(SmallVector&& other) noexcept {
        if (this != &other) {
            // Frees any heap buffer this vector owns before steal overwrites storage_.heap, which
            // steal assumes holds nothing to free.
            release();
            steal(other);
        }
        return *this;
    }
    SmallVector& operator=(std::initializer_list<T> values) {
        assign(values.begin(), values.end());
        return *this;
    }
    ~SmallVector() { release(); }

    size_type size() const noexcept { return size_; }
    size_type capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }

    // Which storage holds the elements depends only on capacity_, so capacity_ must be updated
    // whenever storage_ switches between its inline bytes and a heap pointer.
    T* data() noexcept { return is_inline() ? inline_data() : storage_.heap; }
    const T* data() const noexcept { return is_inline() ? inline_data() : storage_.heap; }
    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size_; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size_; }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }

    // Unchecked access: i must be below size(). Use at() for a checked read that throws
    // std::out_of_range.
    T& operator[](size_type i) noexcept { return data()[i]; }
    const T& operator[](size_type i) const noexcept { return data()[i]; }
    T& at(size_type i) {
        if (i >= size_) throw std::out_of_range("SmallVector::at");
        return data()[i];
    }
    const T& at(size_type i) const {
        if (i >= size_) throw std::out_of_range("SmallVector::at");
        return data()[i];
    }
    T& front() noexcept { return data()[0]; }
    const T& front() const noexcept { return data()[0]; }
    // Precondition: the vector is not empty.
    T& back() noexcept { return data()[size_ - 1]; }
    const T& back() const noexcept { return data()[size_ - 1]; }

    operator std::span<const T>() const noexcept { return {data(), size_}; }  // NOLINT
    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }
    operator std::vector<T>() const { return to_vector(); }  // NOLINT

    // Never shrinks. With N = 4, reserve(5) calls grow_to(5), which allocates max(5, 8) = 8
    // elements.
    void reserve(size_type wanted) {
        if (wanted <= capacity_) return;
        grow_to(wanted);
    }
    // Keeps capacity and any heap buffer, so refilling up to the old size allocates nothing.
    void clear() noexcept { size_ = 0; }
    void push_back(const T& value) {
        if (size_ == capacity_) {
            // grow_to frees the old buffer before the write below, so a reference into this vector
            // would dangle. Copying it first keeps v.push_back(v[0]) valid.
            T copy = value;  // value may live inside this vector
            // Doubles capacity. With N = 4, the fifth push grows from 4 to 8, the ninth from 8 to
            // 16.
            grow_to(capacity_ * 2);
            data()[size_++] = copy;
            return;
        }
        data()[size_++] = value;
    }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        push_back(T{std::forward<Args>(args)...});
        return back();
    }
    // Precondition: the vector is not empty.
    void pop_back() noexcept { --size_; }
    void resize(size_type count, const T& value = T{}) {
        // A count above UINT32_MAX exceeds every capacity, so reserve throws std::length_error
        // before the narrowing cast below.
        reserve(count);
        for (size_type i = size_; i < count; ++i) data()[i] = value;
        size_ = static_cast<std::uint32_t>(count);
    }
    iterator insert(const_iterator position, const T& value) {
        // The index is taken before push_back because growing can move the elements and invalidate
        // position.
        const size_type at = static_cast<size_type>(position - begin());
        push_back(value);
        // Moves the appended value into place. Inserting x at 1 in [a, b, c] gives [a, b, c, x],
        // and the rotate turns that into [a, x, b, c].
        std::rotate(begin() + at, end() - 1, end());
        return begin() + at;
    }
    iterator erase(const_iterator position) {
        const size_type at = static_cast<size_type>(position - begin());
        // Shifts the tail left over the erased slot. Erasing at 1 in [a, b, c] copies c onto b,
        // and size drops to 2.
        std::copy(begin() + at + 1, end(), begin() + at);
        --size_;
        return begin() + at;
    }
    template <class It>
    void assign(It first, It last) {
        clear();
        // Pointer ranges have a known length, so only they reserve up front; other iterators grow
        // as they go. Self-assignment is filtered out by operator=, since clear runs first.
        if constexpr (std::is_pointer_v<It>) reserve(static_cast<size_type>(last - first));
        for (; first != last; ++first) push_back(static_cast<T>(*first));
    }

    friend bool operator==(const SmallVector& a, const SmallVector& b) {
        // The four-iterator std::equal also compares lengths, so a proper prefix is unequal.
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const SmallVector& a, const std::vector<T>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend auto operator<=>(const SmallVector& a, const SmallVector& b)
        requires std::three_way_comparable<T>
    {
        return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    bool is_inline() const noexcept { return capacity_ == N; }
    // std::launder yields a usable T pointer into the raw byte array that holds the elements.
    T* inline_data() noexcept { return std::launder(reinterpret_cast<T*>(storage_.inline_bytes)); }
    const T* inline_data() const noexcept {
        return std::launder(reinterpret_cast<const T*>(storage_.inline_bytes));
    }

    void grow_to(size_type wanted) {
        // size_ and capacity_ are 32-bit, so larger capacities are refused rather than truncated.
        if (wanted > UINT32_MAX) throw std::length_error("SmallVector too large");
        size_type next = std::max<size_type>(wanted, N * 2);
        T* fresh = static_cast<T*>(::operator new(next * sizeof(T), std::align_val_t{alignof(T)}));
        // The copy must happen before release, which frees the old heap buffer.
        if (size_ != 0) std::memcpy(static_cast<void*>(fresh), data(), size_ * sizeof(T));
        // release resets capacity_ to N; the line after it sets the real capacity only once
        // storage_.heap points at the new buffer.
        release();
        storage_.heap = fresh;
        capacity_ = static_cast<std::uint32_t>(next);
    }
    void release() noexcept {
        if (!is_inline()) {
            ::operator delete(storage_.heap, std::align_val_t{alignof(T)});
            // Resetting capacity_ marks the vector inline again, so a second release or a later
            // data() never touches the freed pointer.
            capacity_ = N;
        }
    }
    void steal(SmallVector& other) noexcept {
        size_ = other.size_;
        // Inline elements cannot change owner, so their bytes are copied. A heap buffer changes
        // owner by pointer, and other is marked inline so its destructor will not free it.
        if (other.is_inline()) {
            capacity_ = N;
            if (size_ != 0) std::memcpy(storage_.inline_bytes, other.storage_.inline_bytes, size_ * sizeof(T));
        } else {
            capacity_ = other.capacity_;
            storage_.heap = other.storage_.heap;
            other.capacity_ = N;
        }
        other.size_ = 0;
    }

    // 32-bit counts keep the header at eight bytes ahead of the inline storage.
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = N;
    // Holds either the inline elements or the heap pointer, never both; capacity_ tells which
    // member is live.
    union Storage {
        alignas(T) unsigned char inline_bytes[N * sizeof(T)];
        T* heap;
    } storage_{};
};

}  // namespace codegen::support
