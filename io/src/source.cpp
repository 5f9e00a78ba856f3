// Reading an input file or standard input, bounded in size, and parsing it.
#include "codegen/io/source.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace codegen::io {

namespace {

Failure too_large(const std::string& what, std::size_t limit) {
    return Failure{Stage::input, what + " is larger than the limit of " + std::to_string(limit) + " bytes"};
}

// What a file that is not a regular one is, for messages.
const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Closes a descriptor on every path out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Opens without blocking, checks with fstat that the path is a regular file, checks its size
// against exact_bytes and then against max_bytes, and reads exactly that many bytes.
std::expected<std::string, Failure> read_regular_file(const std::string& path, std::uint64_t max_bytes,
                                                      std::optional<std::uint64_t> exact_bytes) {
    const std::string quoted = "\"" + path + "\"";
    const auto refused = [&](const std::string& why) {
        return std::unexpected(Failure{Stage::input, "cannot read " + quoted + ": " + why});
    };
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer that may never come.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) return std::unexpected(Failure{Stage::input, "cannot open " + quoted + ": " + std::strerror(errno)});
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) return refused(std::strerror(errno));
    // A directory, device, FIFO or socket is refused before any read is tried.
    if (!S_ISREG(status.st_mode)) return refused(std::string("it is ") + file_kind(status.st_mode) + ", not a regular file");
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // The recorded size is checked before the limit, so a mismatch is reported even when the file
    // is also too large.
    if (exact_bytes && size != *exact_bytes) {
        return refused("it holds " + std::to_string(size) + " bytes, not the " + std::to_string(*exact_bytes) +
                       " recorded for it");
    }
    if (size > max_bytes) {
        return refused("it holds " + std::to_string(size) + " bytes, more than the limit of " +
                       std::to_string(max_bytes));
    }
    // The buffer is sized from fstat; an empty file gives an empty string after one read returns
    // 0.
    std::string content(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    // One byte more than the size, to see a file that grew while it was read.
    char extra = 0;
    while (true) {
        // Once content is full, reads go into the one spare byte, so any byte that still arrives
        // shows the file grew.
        char* into = done < content.size() ? content.data() + done : &extra;
        const std::size_t room = done < content.size() ? content.size() - done : 1;
        const ssize_t got = ::read(file.fd, into, room);
        // A read cut short by a signal is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return refused(std::strerror(errno));
        if (got == 0) break;
        // Checked before done is advanced, so the spare byte never counts toward the content.
        if (done >= content.size()) return refused("it grew while it was read");
        done += static_cast<std::size_t>(got);
    }
    // End of file before the recorded size means bytes vanished during the read.
    if (done != content.size()) return refused("it shrank while it was read");
    return content;
}

std::expected<std::string, Failure> read_source(const std::string& path, std::istream& standard_input,
                                                const JsonLimits& limits) {
    std::string content;
    std::array<char, 1 << 16> buffer{};
    // "-" names standard input, read in 64 KiB chunks.
    if (path == "-") {
        // A short final read sets failbit but still reports its bytes through gcount, so they are
        // appended before the loop stops; bad() then tells a real error from end of input.
        while (standard_input) {
            standard_input.read(buffer.data(), buffer.size());
            content.append(buffer.data(), static_cast<std::size_t>(standard_input.gcount()));
            // A source of exactly max_bytes is accepted, and one byte more is refused.
            if (content.size() > limits.max_bytes) return std::unexpected(too_large("standard input", limits.max_bytes));
        }
        if (standard_input.bad()) return std::unexpected(Failure{Stage::input, "cannot read standard input"});
        return content;
    }
    const std::string quoted = "\"" + path + "\"";
    // The unique_ptr closes the file on every return.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::unexpected(Failure{Stage::input, "cannot open " + quoted + ": " + std::strerror(errno)});
    while (true) {
        const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), file.get());
        content.append(buffer.data(), read);
        if (content.size() > limits.max_bytes) return std::unexpected(too_large(quoted, limits.max_bytes));
        // A short read means end of file or an error, and ferror tells which. A file whose size is
        // a multiple of the buffer takes one more fread that returns 0.
        if (read < buffer.size()) break;
    }
    if (std::ferror(file.get())) {
        return std::unexpected(Failure{Stage::input, "cannot read " + quoted + ": " + std::strerror(errno)});
    }
    return content;
}

std::expected<Json, Failure> parse_source(std::string_view text, const JsonLimits& limits) {
    auto document = parse_json(text, limits);
    // Parse errors become input-stage failures carrying the parser's message.
    if (!document) return std::unexpected(Failure{Stage::input, to_string(document.error())});
    return std::move(*document);
}

}  // namespace codegen::io
