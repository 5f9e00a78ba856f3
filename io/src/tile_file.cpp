// Reading placed tile program files, and emitting the program one holds.
#include "codegen/io/tile_file.hpp"

#include <utility>

#include "codegen/io/source.hpp"

namespace codegen::io {

// Decodes the whole document from its root. Place::root() is the starting location used to report
// where a field is wrong.
std::expected<TileFile, InputError> read_tile_file(const Json& document) {
    return from_json<TileFile>(document, Place::root());
}

// JSON syntax errors keep their own Failure. A document that parses but has the wrong structure
// becomes an input-stage failure carrying the reader's text.
std::expected<TileFile, Failure> load_tile_file(std::string_view source) {
    auto document = parse_source(source);
    if (!document) return std::unexpected(std::move(document.error()));
    auto file = read_tile_file(*document);
    if (!file) return std::unexpected(Failure{Stage::input, std::move(file.error().text)});
    return std::move(*file);
}

std::expected<codegen::GeneratedProgram, Failure> emit_tile_file(const TileFile& file) {
    auto generated = codegen::emit(file.program, file.symbols, file.host, file.options);
    // Library errors are wrapped as emit-stage failures.
    if (!generated) return std::unexpected(library_failure(Stage::emit, generated.error()));
    return std::move(*generated);
}

}  // namespace codegen::io
