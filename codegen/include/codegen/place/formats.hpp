/// @file
/// What placement writes into tile memory: shards, exchange rows and the tables in data memory.
#pragma once

#include <cstddef>
#include <cstdint>

// Every word is 32 bits, least significant byte first; every table starts at a word address.
//
// Shards. A shard's bytes are the elements of its box ([start, physical_end) on every axis),
// row-major (the last axis fastest), padding included, each element little-endian in the
// shard's precision (1 byte for F8F143, 2 for F16, 4 for F32). Kernels write the whole box of
// their output view, padding included, so no element is read before it is written.
//
// Exchange rows: 9 words.
//   0  row_active_word, or codegen::inactive_row_word when the tile neither sends nor receives
//   1  the exchange phase's id
//   2  send entries (0 when the tile sends nothing)
//   3  the send table's address (0 when there is none)
//   4  bytes sent, every destination counted (saturating at 2^32 - 1)
//   5  receive entries
//   6  the receive table's address (0 when there is none)
//   7  bytes received (saturating at 2^32 - 1)
//   8  the tile's number
// An inactive row holds its phase and tile, and zeros elsewhere.
//
// Send table: one entry per transfer whose source lies on the tile, in the phase's order:
//   rank r, the address of the window's first element, element bytes,
//   r window extents (physical_end - start per axis), r strides of the source shard in bytes,
//   destination count d, then d pairs (destination tile, destination address).
// Every destination is a shard holding exactly the window, row-major.
//
// Receive table: one entry per shard the tile receives, in the phase's order:
//   source tile, destination address, bytes.
//
// Argument block (the block form of a kernel run): input count n, then n + 1 operand records,
// the output's first, then each input's:
//   rank r, the tensor's logical shape (r words), view count v, then v view records:
//     the address of the view's first element, then r quadruples (start, logical_end,
//     physical_end, stride of the view's shard in bytes), axis by axis.
//
// Element table (a loop's iterated sequence): element count n, bytes of one element, then the
// address of each element, in sequence order.
//
// Host run table (an active host phase): direction (host_to_tile or tile_to_host), the index of
// the program input or output, the shard's address, the shard's bytes, element bytes, run count
// m, then m runs of (tile address, tensor element offset low word, high word, element count).
// A tensor element offset counts elements of the logical tensor, row-major. A host-to-tile phase
// first writes zeros over the shard's bytes, then every run; a tile-to-host phase reads its runs.

namespace codegen::place {

/// The first word of an active exchange row.
inline constexpr std::uint32_t row_active_word = 0x40C00001;

/// The position of each word of an exchange row.
namespace row_word {
inline constexpr std::size_t kind = 0;
inline constexpr std::size_t phase = 1;
inline constexpr std::size_t sends = 2;
inline constexpr std::size_t send_table = 3;
inline constexpr std::size_t bytes_sent = 4;
inline constexpr std::size_t receives = 5;
inline constexpr std::size_t receive_table = 6;
inline constexpr std::size_t bytes_received = 7;
inline constexpr std::size_t tile = 8;
}  // namespace row_word

/// Bytes of one exchange row in the row region.
inline constexpr std::uint32_t row_bytes = 36;

/// Words of one entry of a receive table.
inline constexpr std::uint32_t receive_entry_words = 3;

/// Directions of a host run table.
inline constexpr std::uint32_t host_to_tile = 0;
inline constexpr std::uint32_t tile_to_host = 1;

/// Words of one run of a host run table.
inline constexpr std::uint32_t host_run_words = 4;

}  // namespace codegen::place
