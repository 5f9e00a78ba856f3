/// @file
/// An immutable value held once and shared by every record that refers to it.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "codegen/support/reference_count.hpp"

namespace codegen::support {

/// Refers to one immutable value of type T. Copying a Shared copies a pointer: the millions of
/// records of a large program that carry the same value (every shard of one tensor carries its
/// tensor's type) hold it once. Reading needs no context: `*shared` and `shared->field` give the
/// whole value. The value is never changed in place; assigning a Shared refers to another value.
///
/// Equality compares values, so two independently built programs compare equal when their
/// records do; two handles to the same value compare without reading it. A default Shared refers
/// to a value-initialised T without allocating. The reference count is atomic, so handles to one
/// value may be copied and destroyed on several threads at once.
template <class T>
class Shared {
public:
    Shared() noexcept = default;
    /// Stores a new value: anything that converts to T (a case of a union, a value for an optional).
    template <class U = T>
        requires(std::is_convertible_v<U &&, T> && !std::is_same_v<std::remove_cvref_t<U>, Shared>)
    Shared(U&& value) : node_(new Node{T(std::forward<U>(value)), {}}) {}  // NOLINT(google-explicit-constructor)
    Shared(const Shared& other) noexcept : node_(other.node_) { retain(); }
    Shared(Shared&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    Shared& operator=(Shared other) noexcept {
        swap(other);
        return *this;
    }
    ~Shared() { release(); }

    const T& get() const noexcept { return node_ != nullptr ? node_->value : empty(); }
    const T& operator*() const noexcept { return get(); }
    const T* operator->() const noexcept { return &get(); }
    operator const T&() const noexcept { return get(); }  // NOLINT(google-explicit-constructor)

    /// A copy that counts its reference without synchronising with other threads: cheaper in a
    /// hot loop, and correct only while no other thread can copy or drop a handle to the same
    /// value, as when the calling thread made the value and has handed none of its handles on.
    /// Afterwards the copy is like any other, and any thread may copy or drop it.
    Shared local_copy() const noexcept {
        Shared copy;
        copy.node_ = node_;
        if (node_ != nullptr) node_->references.add_locally();
        return copy;
    }

    /// Whether both refer to the very same stored value (not merely an equal one).
    bool same(const Shared& other) const noexcept { return node_ == other.node_; }

    void swap(Shared& other) noexcept { std::swap(node_, other.node_); }

    friend bool operator==(const Shared& a, const Shared& b) { return a.node_ == b.node_ || a.get() == b.get(); }
    /// Compares the value with anything it compares with (a T, a case of a union, nullopt).
    template <class U>
        requires(!std::is_same_v<U, Shared> && requires(const T& t, const U& u) { t == u; })
    friend bool operator==(const Shared& a, const U& b) {
        return a.get() == b;
    }

private:
    struct Node {
        T value;
        detail::ReferenceCount references;
    };

    static const T& empty() noexcept {
        static const T value{};
        return value;
    }
    void retain() const noexcept {
        if (node_ != nullptr) node_->references.add();
    }
    void release() noexcept {
        if (node_ != nullptr && node_->references.drop()) delete node_;
        node_ = nullptr;
    }

    Node* node_ = nullptr;
};

}  // namespace codegen::support
