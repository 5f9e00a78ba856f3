// Getting heap memory ready on a second thread while a lowering fills it.
#include "vekc/memory_warmup.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define CODEGEN_WARMUP_SUPPORTED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CODEGEN_WARMUP_SUPPORTED 0
#endif
#endif
#if !defined(CODEGEN_WARMUP_SUPPORTED)
#if defined(__linux__) && defined(__GLIBC__)
#define CODEGEN_WARMUP_SUPPORTED 1
#else
#define CODEGEN_WARMUP_SUPPORTED 0
#endif
#endif

#if CODEGEN_WARMUP_SUPPORTED
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vekc {

struct MemoryWarmup::State {
    std::atomic<bool> stop{false};
    std::thread thread;
};

#if CODEGEN_WARMUP_SUPPORTED

namespace {

// Linux 5.14 and later; older kernels refuse it, and the thread then stops at its first step.
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

constexpr std::size_t step_bytes = std::size_t{2} << 20;

// Keeps every allocation in the heap, and the heap's freed memory in the process.
void settle_allocator() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, -1);
    });
}

}  // namespace

MemoryWarmup::MemoryWarmup(std::uint64_t bytes) {
    if (bytes < minimum_bytes || bytes > SIZE_MAX / 2) return;
    settle_allocator();
    const std::size_t block_bytes = static_cast<std::size_t>(bytes + bytes / 8);
    void* block = std::malloc(block_bytes);
    if (block == nullptr) return;
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    std::free(block);
    // The page-aligned inside of the block, which stays part of the heap's free top.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = (address + page - 1) / page * page;
    const auto last = (address + block_bytes) / page * page;
    if (last <= first) return;
    auto* start = reinterpret_cast<char*>(first);
    const std::size_t length = last - first;
    madvise(start, length, MADV_HUGEPAGE);
    auto state = std::make_unique<State>();
    try {
        state->thread = std::thread([stop = &state->stop, start, length] {
            for (std::size_t done = 0; done < length && !stop->load(std::memory_order_relaxed); done += step_bytes) {
                const std::size_t step = length - done < step_bytes ? length - done : step_bytes;
                if (madvise(start + done, step, MADV_POPULATE_WRITE) != 0) return;
            }
        });
    } catch (const std::system_error&) {
        return;  // No thread to be had: lowering runs without a warmup.
    }
    state_ = std::move(state);
}

#else

MemoryWarmup::MemoryWarmup(std::uint64_t) {}

#endif

bool MemoryWarmup::supported() noexcept { return CODEGEN_WARMUP_SUPPORTED != 0; }

MemoryWarmup::~MemoryWarmup() {
    if (!state_) return;
    state_->stop.store(true, std::memory_order_relaxed);
    state_->thread.join();
}

}  // namespace vekc
