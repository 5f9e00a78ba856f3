// How a file is planned: catalogue and precision choices, their names, and the planning
// configuration they make.
#include "codegen/io/planning_policy.hpp"

namespace codegen::io {

namespace mid = codegen::mid;

namespace {

// Joins the names with ", " and puts " or " before the last one: {a, b, c} gives "a, b or c", one
// name gives just that name, and none gives empty text.
template <class Choice, std::size_t N>
std::string names_text(const std::array<std::pair<std::string_view, Choice>, N>& names) {
    std::string text;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) text += i + 1 == N ? " or " : ", ";
        text += names[i].first;
    }
    return text;
}

template <class Choice, std::size_t N>
std::optional<Choice> named(const std::array<std::pair<std::string_view, Choice>, N>& names, std::string_view name) {
    // A linear search for an exact, case-sensitive match, where the first match wins.
    for (const auto& [known, choice] : names) {
        if (known == name) return choice;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Catalogue> catalogue_named(std::string_view name) { return named(catalogue_names, name); }

std::optional<PrecisionPolicy> precision_policy_named(std::string_view name) {
    return named(precision_policy_names, name);
}

std::string_view name_of(PrecisionPolicy policy) {
    for (const auto& [name, known] : precision_policy_names) {
        if (known == policy) return name;
    }
    // A policy missing from the table gives an empty name.
    return {};
}

std::string invalid_catalogue(std::string_view name) {
    return "invalid catalogue \"" + std::string(name) + "\": expected " + names_text(catalogue_names);
}

std::string invalid_precision_policy(std::string_view name) {
    return "invalid precision \"" + std::string(name) + "\": expected " + names_text(precision_policy_names);
}

std::optional<mid::Precision> precision_floor(const GraphFile& file, PrecisionPolicy policy) {
    // Any sets no floor, and F16 and F8 set fixed floors; Model falls through to the precision of
    // the file.
    switch (policy) {
        case PrecisionPolicy::Any:
            return std::nullopt;
        case PrecisionPolicy::F16:
            return mid::Precision(mid::Precision::F16{});
        case PrecisionPolicy::F8:
            return mid::Precision(mid::Precision::F8F143{});
        case PrecisionPolicy::Model:
            break;
    }
    // graph_file_of sets model_precision for model files, so the scan below runs only for graph
    // files.
    if (file.model_precision) return file.model_precision;
    // A graph file has no element types; its input formats say in what precision it starts.
    std::optional<mid::Precision> widest;
    for (const InputEntry& input : file.inputs) {
        // Inputs without a format are skipped. When no input has one, the result is nullopt and no
        // floor is applied.
        if (input.format && (!widest || !mid::at_least(*widest, input.format->precision))) {
            widest = input.format->precision;
        }
    }
    return widest;
}

std::vector<mid::OperatorCandidate> catalogue_candidates(Catalogue catalogue, std::uint16_t tiles) {
    // The extended catalogue stands alone; otherwise the default candidates come first, followed
    // by the function candidates.
    if (catalogue == Catalogue::Extended) return mid::extended_operator_candidates(tiles);
    std::vector<mid::OperatorCandidate> candidates = mid::default_operator_candidates(tiles);
    for (mid::OperatorCandidate& candidate : mid::function_operator_candidates(tiles)) {
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

mid::LoweringConfig lowering_config(const GraphFile& file, const BuiltGraph& built, std::uint16_t tiles,
                                    std::optional<Catalogue> catalogue, std::optional<PrecisionPolicy> precision) {
    const bool model = file.model_precision.has_value();
    mid::LoweringConfig config(tiles);
    // Without an explicit choice, a model file uses the extended catalogue and the Model policy,
    // and a graph file uses the default catalogue and Any.
    config.operator_candidates = catalogue_candidates(catalogue.value_or(model ? Catalogue::Extended : Catalogue::Default), tiles);
    config.inputs = input_formats(file, built, tiles);
    // A candidate list in the file replaces the catalogue even when one was chosen. The precision
    // floor comes after it, so it still filters that list.
    if (file.operator_candidates) config.operator_candidates = *file.operator_candidates;
    if (const auto floor = precision_floor(file, precision.value_or(model ? PrecisionPolicy::Model : PrecisionPolicy::Any))) {
        config.operator_candidates = mid::candidates_at_least(std::move(config.operator_candidates), *floor);
    }
    return config;
}

}  // namespace codegen::io
