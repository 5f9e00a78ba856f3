// Reading placed tile program files.
#include "vekc/tile_file.hpp"

namespace vekc {

std::expected<TileFile, InputError> read_tile_file(const Json& document) {
    return from_json<TileFile>(document, Place::root());
}

}  // namespace vekc
