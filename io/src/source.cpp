// Reading an input file or standard input, bounded in size, and parsing it.
#include "codegen/io/source.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace codegen::io {

namespace {

Failure too_large(const std::string& what, std::size_t limit) {
    return Failure{Stage::input, what + " is larger than the limit of " + std::to_string(limit) + " bytes"};
}

}  // namespace

std::expected<std::string, Failure> read_source(const std::string& path, std::istream& standard_input,
                                                const JsonLimits& limits) {
    std::string content;
    std::array<char, 1 << 16> buffer{};
    if (path == "-") {
        while (standard_input) {
            standard_input.read(buffer.data(), buffer.size());
            content.append(buffer.data(), static_cast<std::size_t>(standard_input.gcount()));
            if (content.size() > limits.max_bytes) return std::unexpected(too_large("standard input", limits.max_bytes));
        }
        if (standard_input.bad()) return std::unexpected(Failure{Stage::input, "cannot read standard input"});
        return content;
    }
    const std::string quoted = "\"" + path + "\"";
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::unexpected(Failure{Stage::input, "cannot open " + quoted + ": " + std::strerror(errno)});
    while (true) {
        const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), file.get());
        content.append(buffer.data(), read);
        if (content.size() > limits.max_bytes) return std::unexpected(too_large(quoted, limits.max_bytes));
        if (read < buffer.size()) break;
    }
    if (std::ferror(file.get())) {
        return std::unexpected(Failure{Stage::input, "cannot read " + quoted + ": " + std::strerror(errno)});
    }
    return content;
}

std::expected<Json, Failure> parse_source(std::string_view text, const JsonLimits& limits) {
    auto document = parse_json(text, limits);
    if (!document) return std::unexpected(Failure{Stage::input, to_string(document.error())});
    return std::move(*document);
}

}  // namespace codegen::io
