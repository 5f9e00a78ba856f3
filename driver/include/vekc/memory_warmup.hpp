// Getting memory ready for a large lowering on a second thread while the lowering runs.
#pragma once

#include <cstdint>
#include <memory>

namespace vekc {

// While it lives, a second thread gets about `bytes` of the C heap ready ahead of the lowering
// that will fill them, so that the lowering finds its pages mapped instead of stopping for the
// operating system at every fresh page.
//
// Create it right before codegen::low::lower_to_tiles with the bytes that
// codegen::low::predict_program_size gives, and let it end when lowering returns: the destructor
// stops the thread, which finishes at most one 2 MiB step, and waits for it. A warmup changes no
// result of lowering, only its time.
//
// How it works: it takes a block of `bytes` and one eighth more from the heap and frees it at
// once, so that the allocator serves the lowering's requests from that block, front first. It
// asks for huge pages on the block where the system offers them, and the thread populates it
// from the front in 2 MiB steps. Populating maps pages without writing to them, so the thread
// never touches what the lowering stores there.
//
// Process-wide and for good, the first warmup changes the C allocator: every later allocation
// comes from its heap (no separate mapping for a large block), and freed heap memory is kept
// instead of returned to the system. So a warmup is meant for a process that runs one large
// lowering and exits, as vekc does; a long-running process should not use one. (This is why it
// belongs to the driver: the libraries start no threads and keep no global state.)
//
// It does nothing, and active() is false: for fewer than minimum_bytes; on systems other than
// Linux with the GNU C library; in builds with the address sanitizer, whose allocator keeps a
// heap of its own; and when the block cannot be had.
class MemoryWarmup {
public:
    // Below this, a lowering is over too soon for a second thread to help.
    static constexpr std::uint64_t minimum_bytes = std::uint64_t{4} << 20;

    explicit MemoryWarmup(std::uint64_t bytes);
    ~MemoryWarmup();
    MemoryWarmup(const MemoryWarmup&) = delete;
    MemoryWarmup& operator=(const MemoryWarmup&) = delete;

    // Whether the thread was started.
    bool active() const noexcept { return state_ != nullptr; }

    // Whether this build on this kind of system warms memory at all: Linux with the GNU C
    // library, without the address sanitizer.
    static bool supported() noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vekc
