// The short written form of a tensor format that the explanation and the picture share.
#include <string>

#include "codegen/io/views.hpp"
#include "codegen/support/text.hpp"

namespace codegen::io {

namespace mid = codegen::mid;
using codegen::text::to_string;

std::string format_label(const mid::TensorFormat& format, std::string_view line_break) {
    const mid::Layout& layout = format.layout;
    std::string label = to_string(format.precision) + " " + to_string(layout.order) + " " +
                        to_string(layout.memory_class);
    label += line_break;
    label += std::to_string(layout.tiling.tile_count) + " tiles";
    // Replication appears only when it is not 1, e.g. "4 tiles x2".
    if (layout.tiling.replicas != 1) label += " x" + std::to_string(layout.tiling.replicas);
    // The first axis follows ": " and later ones ", ". A tiling with no axes ends the label at the
    // tile count.
    const char* separator = ": ";
    for (const mid::AxisTiling& axis : layout.tiling.axes) {
        label += separator + to_string(axis.axis) + "/" + std::to_string(axis.partitions);
        // A block size of 1 and `Padding::Reject` are the plain values and are left out, e.g.
        // "FromEnd(1)/1 by 64 Zero".
        if (axis.block_size != 1) label += " by " + std::to_string(axis.block_size);
        if (axis.padding != mid::Padding::Reject) label += " " + to_string(axis.padding);
        separator = ", ";
    }
    return label;
}

}  // namespace codegen::io
