// How a file is planned: the catalogue planning starts from, how low it may go in precision, their
// names on the command line and in Python, and the planning configuration they make for a file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codegen/io/graph_file.hpp"
#include "codegen/mid.hpp"

namespace codegen::io {

// The operator catalogue that planning starts from, unless the graph file brings its own.
// Graph files start from the default catalogue, model files from the extended one.
enum class Catalogue : std::uint8_t { Default, Extended };

// How low planning may go in precision. Model keeps every value at least at the precision of its
// element type (the model's; for a graph file, the widest precision of its input formats); Any
// lets the cost model choose among all candidates, as planning itself does; F16 and F8 allow
// down to that precision (every catalogue candidate is at least F8, so F8 allows what Any does).
// Graph files plan with Any, model files with Model.
enum class PrecisionPolicy : std::uint8_t { Model, Any, F16, F8 };

// The names of the choices, as `--catalogue` and `--precision` and the Python module take them,
// in the order messages list them.
inline constexpr std::array<std::pair<std::string_view, Catalogue>, 2> catalogue_names{
    {{"default", Catalogue::Default}, {"extended", Catalogue::Extended}}};
inline constexpr std::array<std::pair<std::string_view, PrecisionPolicy>, 4> precision_policy_names{
    {{"model", PrecisionPolicy::Model},
     {"any", PrecisionPolicy::Any},
     {"f16", PrecisionPolicy::F16},
     {"f8", PrecisionPolicy::F8}}};

std::optional<Catalogue> catalogue_named(std::string_view name);
std::optional<PrecisionPolicy> precision_policy_named(std::string_view name);
std::string_view name_of(PrecisionPolicy policy);
// What a wrong name is told: "invalid precision \"f4\": expected model, any, f16 or f8".
std::string invalid_catalogue(std::string_view name);
std::string invalid_precision_policy(std::string_view name);

// The candidates planning starts from for a catalogue choice: the default catalogue followed by
// the function families' candidates (which implement none of its operators, so its plans stay
// as they are), or the extended catalogue, which holds both.
std::vector<codegen::mid::OperatorCandidate> catalogue_candidates(Catalogue catalogue, std::uint16_t tiles);

// The precision below which `policy` lets no candidate compute for `file`, or none when it allows
// every precision.
std::optional<codegen::mid::Precision> precision_floor(const GraphFile& file, PrecisionPolicy policy);

// The planning configuration of a file for `tiles` tiles: the chosen catalogue, or the file's own
// candidates in its place, keeping only the candidates at or above the policy's precision floor,
// and the format of every input that names one. Without a catalogue or a policy, the file's
// defaults: a graph file's are the default catalogue and Any, a model file's the extended
// catalogue and Model.
codegen::mid::LoweringConfig lowering_config(const GraphFile& file, const BuiltGraph& built, std::uint16_t tiles,
                                             std::optional<Catalogue> catalogue = std::nullopt,
                                             std::optional<PrecisionPolicy> precision = std::nullopt);

}  // namespace codegen::io
