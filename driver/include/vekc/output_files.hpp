// Writing what vekc makes (-o files and compiled directories) without ever replacing or removing
// a path it did not create.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace vekc {

// Writes `bytes` as the file `path`. The bytes go into a new file beside it (created exclusively,
// never through a link), which is renamed over `path` only once it is whole, so `path` holds
// either what it held or the whole new file. `path` may be missing or a regular file, whose
// permission bits the new file keeps; a directory, a symbolic link, a device, a FIFO or a socket
// is refused untouched. On failure only the new file is removed. The error names the path and
// what to do.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view bytes);

// A compiled directory being written. open() checks the directory first: it must be missing,
// empty, or hold only the files of a program compiled into it before: regular files named as
// compile names them (`manifest.json`, `host.json`, `tile-N.code`, `.rows` and `.data`), among
// them a `manifest.json` that begins as compile's do. The new files go into a fresh sibling
// directory, created exclusively; commit() swaps it with the directory (or renames it there when
// the directory is missing) and only then removes the earlier program's files and the directory
// that held them. A writer dropped before commit() removes what it made, so a failure half-way
// leaves the directory as it was.
class DirectoryWriter {
public:
    static std::expected<DirectoryWriter, std::string> open(const std::string& directory);

    DirectoryWriter(DirectoryWriter&& other) noexcept;
    DirectoryWriter& operator=(DirectoryWriter&&) = delete;
    DirectoryWriter(const DirectoryWriter&) = delete;
    DirectoryWriter& operator=(const DirectoryWriter&) = delete;
    ~DirectoryWriter();

    // Writes the new file `name` (a plain name, written once) into the fresh directory.
    std::expected<void, std::string> write(const std::string& name, std::span<const std::uint8_t> bytes);
    std::expected<void, std::string> write(const std::string& name, std::string_view bytes);

    // Puts the fresh directory in place of the directory, then removes the earlier program.
    std::expected<void, std::string> commit();

private:
    DirectoryWriter() = default;
    void discard() noexcept;

    // The directory as the user named it, for messages.
    std::string shown_;
    // Its parent and its name there, once links to it are resolved.
    std::string parent_;
    std::string name_;
    // The fresh sibling directory's name in the parent.
    std::string fresh_;
    int parent_fd_ = -1;
    int fresh_fd_ = -1;
    bool exists_ = false;
    std::set<std::string> written_;
};

}  // namespace vekc
