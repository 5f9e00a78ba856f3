// Graph files and tile files, read and checked exactly as vekc reads them.
#include <sstream>

#include "codegen/io/graph_file.hpp"
#include "codegen/io/model_file.hpp"
#include "codegen/io/planning_policy.hpp"
#include "codegen/io/source.hpp"
#include "codegen/io/tile_file.hpp"
#include "convert.hpp"

namespace codegen_python {

namespace {

// The raised InputError carries the failure's stage (as text) and its text as fields, which the
// Error base turns into attributes. It also carries the failure's JSON form for to_json.
[[noreturn]] void raise_failure(const codegen::io::Failure& failure) {
    py::dict fields;
    fields["stage"] = text::to_string(failure.stage);
    fields["text"] = failure.text;
    raise(make_error("codegen", "InputError", failure.text, "Failure", fields, codegen::io::to_json(failure)));
}

// Moves the value out on success; on failure raise_failure never returns, so that path needs no
// value.
template <class T>
T unwrap_failure(std::expected<T, codegen::io::Failure>&& result) {
    if (!result.has_value()) raise_failure(result.error());
    return std::move(*result);
}

std::string read_path(py::handle path) {
    // os.fspath accepts both str and path-like objects such as pathlib.Path, so callers may pass
    // either.
    const std::string name = py::module_::import("os").attr("fspath")(path).cast<std::string>();
    // read_source takes a standard-input stream; passing an empty one keeps this binding from
    // reading the process's own standard input.
    std::istringstream no_standard_input;
    return unwrap_failure(codegen::io::read_source(name, no_standard_input));
}

// A compute graph built from a graph file, with the identifier of each input in file order.
struct BuiltGraphFile {
    codegen::graph::ComputeGraph graph;
    std::vector<codegen::graph::ValueId> inputs;
};

// The catalogue and the precision policy by the names vekc's options take.
std::optional<codegen::io::Catalogue> catalogue_named(const std::optional<std::string>& name) {
    // None passes through as nullopt so that lowering_config applies the file's defaults; an
    // unknown name raises ValueError with the library's message, not InputError.
    if (!name) return std::nullopt;
    if (const auto catalogue = codegen::io::catalogue_named(*name)) return catalogue;
    throw py::value_error(codegen::io::invalid_catalogue(*name));
}

std::optional<codegen::io::PrecisionPolicy> policy_named(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    // Follows the same rule as the catalogue: None defers to the file's default, and an unknown
    // name is a ValueError.
    if (const auto policy = codegen::io::precision_policy_named(*name)) return policy;
    throw py::value_error(codegen::io::invalid_precision_policy(*name));
}

}  // namespace

void bind_files(py::module_& top) {
    bind_all<codegen::io::TileFile>(top);

    // def_readonly returns the graph as an internal reference, so the Python graph object keeps
    // its BuiltGraph alive.
    py::class_<BuiltGraphFile>(top, "BuiltGraph", "The compute graph of a graph file and its inputs' identifiers.")
        .def_readonly("graph", &BuiltGraphFile::graph)
        .def_property_readonly("inputs", [](const BuiltGraphFile& b) { return to_python(b.inputs); });

    py::class_<codegen::io::GraphFile> file(top, "GraphFile", "A graph file that passed every check of the file itself.");
    file.def_property_readonly("tile_count", [](const codegen::io::GraphFile& f) { return to_python(f.tile_count); });
    // The graph and inputs are moved out of build_graph's result into the struct that is bound as
    // BuiltGraph.
    file.def("build", [](const codegen::io::GraphFile& f) {
        auto built = unwrap(codegen::io::build_graph(f));
        return BuiltGraphFile{std::move(built.graph), std::move(built.inputs)};
    }, "Applies the file to a new compute graph; GraphError if the library refuses it.");
    file.def_property_readonly("model_precision",
                               [](const codegen::io::GraphFile& f) { return to_python(f.model_precision); },
                               "For a model file's graph, the widest precision of the model's element types; else None.");
    file.def("lowering_config",
             [](const codegen::io::GraphFile& f, const BuiltGraphFile& built, py::handle tile_count,
                py::handle catalogue, py::handle precision) {
                 // The tile count is taken from the argument first, then from the file's own
                 // tile_count, and otherwise raises ValueError. For example, tile_count=None with
                 // a file that sets 4 plans for 4 tiles, while tile_count=8 plans for 8 either
                 // way.
                 auto tiles = from_python<std::optional<std::uint16_t>>(tile_count, "tile_count");
                 if (!tiles) tiles = f.tile_count;
                 if (!tiles) throw py::value_error("no tile count: give tile_count or set \"tile_count\" in the graph file");
                 const auto catalogue_name = from_python<std::optional<std::string>>(catalogue, "catalogue");
                 const auto policy_name = from_python<std::optional<std::string>>(precision, "precision");
                 // The catalogue and policy names are resolved only after the tile-count check, so
                 // a missing count is reported before a bad name.
                 return codegen::io::lowering_config(f, codegen::io::BuiltGraph{built.graph, built.inputs}, *tiles,
                                                     catalogue_named(catalogue_name), policy_named(policy_name));
             },
             py::arg("built"), py::arg("tile_count") = py::none(), py::arg("catalogue") = py::none(),
             py::arg("precision") = py::none(),
             "The planning configuration vekc uses for `tile_count` tiles (the file's own count if not given):\n"
             "the catalogue (\"default\" or \"extended\", as vekc's --catalogue; the file's own candidates replace\n"
             "it), kept at the precision policy (\"model\", \"any\", \"f16\" or \"f8\", as vekc's --precision), and\n"
             "the format of every input that names one. Without them, a graph file's defaults are \"default\"\n"
             "and \"any\", a model file's \"extended\" and \"model\".");

    // Both graph loaders share load_graph_file; this one takes the text itself, while
    // load_graph_file reads a path first.
    top.def("parse_graph_file", [](const std::string& source) { return unwrap_failure(codegen::io::load_graph_file(source)); },
            py::arg("text"), "Reads and checks the text of a graph file; InputError for the first fault.");
    top.def("load_graph_file", [](py::handle path) { return unwrap_failure(codegen::io::load_graph_file(read_path(path))); },
            py::arg("path"), "Reads and checks a graph file; InputError for the first fault.");
    top.def("load_model_file",
            [](py::handle path, const py::dict& shapes, const py::dict& input_formats) {
                codegen::io::ModelOptions options;
                // Each shape entry is rendered as vekc's option text "name=d1,d2"; for example,
                // {"x": [1, 128]} gives "x=1,128". The first flag keeps a leading comma out, and
                // an empty list gives "x=".
                for (const auto& [name, dimensions] : shapes) {
                    std::string value = py::cast<std::string>(name) + "=";
                    bool first = true;
                    for (const py::handle dimension : dimensions) {
                        // A dimension that is not an int within uint32_t range raises a cast
                        // error.
                        value += (first ? "" : ",") + std::to_string(py::cast<std::uint32_t>(dimension));
                        first = false;
                    }
                    // An option string the library refuses raises ValueError, not InputError,
                    // before any file is read.
                    if (auto added = codegen::io::add_shape_option(options, value); !added) throw py::value_error(added.error());
                }
                for (const auto& [name, format] : input_formats) {
                    // Each format entry becomes "name=format", the same text form as vekc's
                    // --input-format.
                    const std::string value = py::cast<std::string>(name) + "=" + py::cast<std::string>(format);
                    if (auto added = codegen::io::add_format_option(options, value); !added) {
                        throw py::value_error(added.error());
                    }
                }
                // The model file is read only after every shape and format option has been
                // accepted.
                return unwrap_failure(codegen::io::load_model_file(read_path(path), options));
            },
            py::arg("path"), py::arg("shapes") = py::dict(), py::arg("input_formats") = py::dict(),
            "Imports an ONNX model as vekc does: a graph file of its graph, every input in the format\n"
            "`input_formats` gives it (\"PRECISION,LAYOUT\", as vekc's --input-format) or its own precision,\n"
            "replicated; `shapes` fixes dynamic dimensions. Its lowering_config plans, as vekc does, with the\n"
            "extended catalogue and every value at least at the model's precision unless told otherwise.\n"
            "InputError (stage input or import) on failure.");
    // Tile files follow the graph-file pattern: the parse function takes text, and the load
    // function reads a path through read_path first.
    top.def("parse_tile_file", [](const std::string& source) { return unwrap_failure(codegen::io::load_tile_file(source)); },
            py::arg("text"), "Reads and checks the text of a placed tile program file; InputError for the first fault.");
    top.def("load_tile_file", [](py::handle path) { return unwrap_failure(codegen::io::load_tile_file(read_path(path))); },
            py::arg("path"), "Reads and checks a placed tile program file; InputError for the first fault.");
}

}  // namespace codegen_python
