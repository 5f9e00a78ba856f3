/// @file
/// The reference count of a value shared by handles (Shared, SharedArray).
#pragma once

#include <atomic>
#include <cstdint>

namespace codegen::support::detail {

/// Counts the handles to one stored value; a new count stands for the handle that made it.
/// Counting and dropping are atomic, so handles may be copied and dropped on several threads at
/// once; `add_locally` is the exception that the handles' `local_copy` documents.
class ReferenceCount {
public:
    void add() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
    /// Counts one more without synchronising: only while no other thread can count or drop.
    void add_locally() noexcept { count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    /// Drops one; true when it was the last, and the value is to be destroyed.
    bool drop() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    /// Whether this is the only handle (so its holder may change the value in place).
    bool unique() const noexcept { return count_.load(std::memory_order_acquire) == 1; }

private:
    std::atomic<std::uint64_t> count_{1};
};

}  // namespace codegen::support::detail
