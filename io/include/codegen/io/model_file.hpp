// Model files (*.onnx): the options that adjust their import, and their import as a graph file.
// The import needs the ONNX importer; a build without it (CODEGEN_IO_MODEL_FILES undefined) refuses
// every model file.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/io/failure.hpp"
#include "codegen/io/graph_file.hpp"
#include "codegen/sim/tensor.hpp"
#ifdef CODEGEN_IO_MODEL_FILES
#include "codegen/onnx/import.hpp"
#endif

namespace codegen::io {

// What the command line says about a model's inputs, by input name.
struct ModelOptions {
    // --shape NAME=D0,D1,...: a fixed shape, in place of the declared one.
    std::map<std::string, std::vector<std::uint32_t>> shapes;
    // --input-format NAME=PRECISION,LAYOUT: the arriving format, in place of the input's own
    // precision in the replicated layout.
    std::map<std::string, FormatEntry> formats;
    // Values of model inputs (an ONNX test data set gives them all): where an operator needs an
    // input as a constant, such as Clip's bounds or a reduction's axes, the import folds its value.
    std::map<std::string, codegen::sim::HostTensor> values;

    friend bool operator==(const ModelOptions&, const ModelOptions&) = default;
};

// Whether `path` names a model file: its name ends in ".onnx".
bool is_model_file(std::string_view path);

// Adds one --shape value to `options`; the message says what is wrong with it.
std::expected<void, std::string> add_shape_option(ModelOptions& options, std::string_view value);

// Adds one --input-format value to `options`. PRECISION is F32, F16 or F8F143:E; LAYOUT is
// row_sharded, head_sharded, replicated, amp_output, amp_left:INNER or amp_right:INNER.
std::expected<void, std::string> add_format_option(ModelOptions& options, std::string_view value);

#ifdef CODEGEN_IO_MODEL_FILES
// The model in `source` imported with the options' shapes and values, after checking that the options name
// only model inputs. A file that is not a readable model is an `input` failure; a model that
// cannot be expressed, or an option naming no model input, is an `import` failure.
std::expected<codegen::onnx::ImportedModel, Failure> import_model_file(std::string_view source,
                                                                       const ModelOptions& options);
#endif

// The model in `source` imported and written as the graph file that builds the same compute
// graph, every input with its format; it fails as import_model_file does. Without the importer,
// every model is an `input` failure saying so.
std::expected<GraphFile, Failure> load_model_file(std::string_view source, const ModelOptions& options);

#ifdef CODEGEN_IO_MODEL_FILES
// The graph file that builds `model`'s compute graph, with the formats of `formats` for the
// inputs it names and every other input's own precision in the replicated layout, and the
// widest precision of the model's inputs as its `model_precision`.
GraphFile graph_file_of(const codegen::onnx::ImportedModel& model, const std::map<std::string, FormatEntry>& formats);
#endif

}  // namespace codegen::io
