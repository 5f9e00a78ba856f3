// Writing -o files and compiled directories: new files and directories beside the destination,
// renamed into place only when whole.
#include "vekc/output_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>


namespace vekc {

namespace {

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

std::string system_error(const std::string& path, int error) {
    return "cannot write " + quoted(path) + ": " + std::strerror(error);
}

// What an existing path that is not a regular file is, for messages.
const char* kind_of(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The parent directory of `path` and its last component, or nothing when `path` names no entry
// that can be replaced ("", "/", ".", "..", or a name ending in a slash).
std::optional<std::pair<std::string, std::string>> split(const std::string& path) {
    const std::filesystem::path whole(path);
    const std::string name = whole.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::string parent = whole.parent_path().string();
    return std::pair{parent.empty() ? std::string(".") : std::move(parent), name};
}

// Writes all of `bytes` to `fd`, or returns the error number.
int write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::write(fd, bytes, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return errno;
        if (wrote == 0) return EIO;
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return 0;
}

// A new file in the directory `directory_fd`, created exclusively and never through a link,
// under a name no other entry has: `.vekc-PID-N.tmp`. Returns its descriptor and name.
std::expected<std::pair<int, std::string>, int> create_new_file(int directory_fd, mode_t mode) {
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        std::string name = ".vekc-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
        const int fd = ::openat(directory_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return std::pair{fd, std::move(name)};
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

// Renames `from` to `to` in the directory `directory_fd`, exchanging the two entries atomically
// when `exchange` is set; ENOSYS, EINVAL or EOPNOTSUPP where the system or the file system cannot.
int rename_in(int directory_fd, const std::string& from, const std::string& to, unsigned flags) {
#if defined(SYS_renameat2)
    if (::syscall(SYS_renameat2, directory_fd, from.c_str(), directory_fd, to.c_str(), flags) == 0) return 0;
    return errno;
#else
    if (flags != 0) return ENOSYS;
    return ::renameat(directory_fd, from.c_str(), directory_fd, to.c_str()) == 0 ? 0 : errno;
#endif
}

constexpr unsigned rename_noreplace = 1;  // RENAME_NOREPLACE
constexpr unsigned rename_exchange = 2;   // RENAME_EXCHANGE

bool unsupported(int error) { return error == ENOSYS || error == EINVAL || error == EOPNOTSUPP; }

// A plain file name: what a manifest may list, and nothing that leads out of the directory.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Whether `name` is one of the files compile writes: manifest.json, host.json, and tile-N.code,
// .rows and .data for a tile N from 0 to 65535, written without leading zeros.
bool program_file(const std::string& name) {
    if (name == "manifest.json" || name == "host.json") return true;
    if (!name.starts_with("tile-")) return false;
    const std::size_t dot = name.find('.', 5);
    if (dot == std::string::npos) return false;
    const std::string number = name.substr(5, dot - 5);
    const std::string suffix = name.substr(dot);
    if (suffix != ".code" && suffix != ".rows" && suffix != ".data") return false;
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos) return false;
    if (number.size() > 1 && number.front() == '0') return false;
    return std::stoul(number) <= 65535;
}

// Whether the regular file `path` begins as every manifest compile writes does. Only its first
// bytes are read: a manifest of many tiles holds hundreds of megabytes.
bool compiled_manifest(const std::string& path) {
    static constexpr std::string_view start = "{\"machine\": {\"tile_memory\": ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat status {};
    std::string head(start.size(), '\0');
    std::size_t done = 0;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        while (done < head.size()) {
            const ssize_t got = ::read(fd, head.data() + done, head.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
    }
    ::close(fd);
    return done == head.size() && head == start;
}

}  // namespace

std::expected<void, std::string> replace_file(const std::string& path, std::string_view bytes) {
    const auto parts = split(path);
    if (!parts) return std::unexpected("cannot write " + quoted(path) + ": it names a directory; name a file");
    const auto& [parent, name] = *parts;
    mode_t mode = 0666;
    bool replaces = false;
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode)) {
            return std::unexpected("cannot write " + quoted(path) + ": it is " + kind_of(existing.st_mode) +
                                   ", which vekc does not replace; name a new file or a regular file");
        }
        mode = existing.st_mode & 07777;
        replaces = true;
    } else if (errno != ENOENT) {
        return std::unexpected(system_error(path, errno));
    }
    const int directory = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return std::unexpected(system_error(path, errno));
    auto created = create_new_file(directory, mode);
    if (!created) {
        const int error = created.error();
        ::close(directory);
        return std::unexpected(system_error(path, error));
    }
    const auto [fd, temporary] = *created;
    // The mode of a file it replaces, which the creation mask may have narrowed.
    int error = replaces && ::fchmod(fd, mode) != 0 ? errno : 0;
    if (error == 0) error = write_all(fd, bytes.data(), bytes.size());
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) {
        // Refused if the path became something else meanwhile.
        if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
            ::unlinkat(directory, temporary.c_str(), 0);
            ::close(directory);
            return std::unexpected("cannot write " + quoted(path) + ": it is " + kind_of(existing.st_mode) +
                                   ", which vekc does not replace; name a new file or a regular file");
        }
        if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) error = errno;
    }
    if (error != 0) ::unlinkat(directory, temporary.c_str(), 0);
    ::close(directory);
    if (error != 0) return std::unexpected(system_error(path, error));
    return {};
}

std::expected<DirectoryWriter, std::string> DirectoryWriter::open(const std::string& directory) {
    DirectoryWriter writer;
    writer.shown_ = directory;
    const auto refuse = [&](const std::string& why) { return std::unexpected("cannot write " + quoted(directory) + ": " + why); };
    std::error_code error;
    // The directory the user named is the one written, also through a link to it.
    std::filesystem::path target = std::filesystem::absolute(directory, error);
    if (error) return refuse(error.message());
    struct stat status {};
    if (::lstat(target.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        target = std::filesystem::canonical(target, error);
        if (error) return refuse(error.message());
    }
    target = target.lexically_normal();
    if (!target.has_filename()) target = target.parent_path();
    const auto parts = split(target.string());
    if (!parts || target == target.root_path()) return refuse("it cannot be replaced; name a directory of its own");
    writer.parent_ = parts->first;
    writer.name_ = parts->second;
    std::filesystem::create_directories(writer.parent_, error);
    if (error) return refuse(error.message());

    writer.parent_fd_ = ::open(writer.parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (writer.parent_fd_ < 0) return refuse(std::strerror(errno));
    mode_t mode = 0700;
    if (::fstatat(writer.parent_fd_, writer.name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(status.st_mode)) return refuse(std::string("it is ") + kind_of(status.st_mode) + ", not a directory");
        writer.exists_ = true;
        mode = status.st_mode & 07777;
        const std::string path = (std::filesystem::path(writer.parent_) / writer.name_).string();
        // Every entry must be a regular file compile writes, and there must be a manifest that
        // compile wrote among them; the first other entry, in name order, is named.
        DIR* listing = ::opendir(path.c_str());
        if (listing == nullptr) return refuse(std::strerror(errno));
        std::vector<std::string> foreign;
        bool any = false;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            any = true;
            struct stat entry_status {};
            if (!program_file(name) || ::fstatat(dirfd(listing), name.c_str(), &entry_status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(entry_status.st_mode)) {
                foreign.push_back(name);
            }
        }
        ::closedir(listing);
        if (!foreign.empty()) {
            const std::string first = *std::min_element(foreign.begin(), foreign.end());
            return refuse("it holds \"" + first + "\", which compile did not write; compile writes only into a new or "
                          "empty directory or one holding a program it compiled before: remove what else it holds or "
                          "choose another directory");
        }
        if (any && !compiled_manifest(path + "/manifest.json")) {
            return refuse("it holds files named as compile names them but no manifest.json that compile wrote; remove "
                          "them or choose another directory");
        }
    } else if (errno != ENOENT) {
        return refuse(std::strerror(errno));
    }

    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        std::string fresh = "." + writer.name_.substr(0, 200) + ".vekc-" + std::to_string(::getpid()) + "-" +
                            std::to_string(attempt);
        if (::mkdirat(writer.parent_fd_, fresh.c_str(), writer.exists_ ? 0700 : 0777) == 0) {
            writer.fresh_ = std::move(fresh);
            break;
        }
        if (errno != EEXIST) return refuse(std::strerror(errno));
    }
    if (writer.fresh_.empty()) return refuse(std::strerror(EEXIST));
    writer.fresh_fd_ = ::openat(writer.parent_fd_, writer.fresh_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (writer.fresh_fd_ < 0) return refuse(std::strerror(errno));
    // The new directory takes the mode of the one it replaces; a new one, the creation mask's.
    if (writer.exists_ && ::fchmod(writer.fresh_fd_, mode) != 0) return refuse(std::strerror(errno));
    return writer;
}

DirectoryWriter::DirectoryWriter(DirectoryWriter&& other) noexcept
    : shown_(std::move(other.shown_)),
      parent_(std::move(other.parent_)),
      name_(std::move(other.name_)),
      fresh_(std::move(other.fresh_)),
      parent_fd_(std::exchange(other.parent_fd_, -1)),
      fresh_fd_(std::exchange(other.fresh_fd_, -1)),
      exists_(other.exists_),
      written_(std::move(other.written_)) {
    other.fresh_.clear();
}

DirectoryWriter::~DirectoryWriter() { discard(); }

void DirectoryWriter::discard() noexcept {
    if (fresh_fd_ >= 0) {
        for (const std::string& name : written_) ::unlinkat(fresh_fd_, name.c_str(), 0);
        ::close(fresh_fd_);
        fresh_fd_ = -1;
    }
    if (parent_fd_ >= 0) {
        if (!fresh_.empty()) ::unlinkat(parent_fd_, fresh_.c_str(), AT_REMOVEDIR);
        ::close(parent_fd_);
        parent_fd_ = -1;
    }
    fresh_.clear();
}

std::expected<void, std::string> DirectoryWriter::write(const std::string& name, std::span<const std::uint8_t> bytes) {
    return write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, std::string> DirectoryWriter::write(const std::string& name, std::string_view bytes) {
    const std::string shown = (std::filesystem::path(shown_) / name).string();
    if (fresh_fd_ < 0 || !plain_name(name) || written_.contains(name)) return std::unexpected(system_error(shown, EINVAL));
    const int fd = ::openat(fresh_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(system_error(shown, errno));
    written_.insert(name);
    int error = write_all(fd, bytes.data(), bytes.size());
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return std::unexpected(system_error(shown, error));
    return {};
}

std::expected<void, std::string> DirectoryWriter::commit() {
    if (fresh_fd_ < 0) return std::unexpected(system_error(shown_, EINVAL));
    const auto failed = [&](int error) { return std::unexpected(system_error(shown_, error)); };
    if (!exists_) {
        int error = rename_in(parent_fd_, fresh_, name_, rename_noreplace);
        // Without RENAME_NOREPLACE a plain rename would replace an empty directory made meanwhile.
        if (unsupported(error)) error = rename_in(parent_fd_, fresh_, name_, 0);
        if (error != 0) return failed(error);
        written_.clear();
        ::close(fresh_fd_);
        fresh_fd_ = -1;
        fresh_.clear();
        return {};
    }
    // The earlier program ends up under the fresh name, and only its own files are removed.
    int error = rename_in(parent_fd_, fresh_, name_, rename_exchange);
    if (unsupported(error)) {
        const std::string aside = fresh_ + "-old";
        error = rename_in(parent_fd_, name_, aside, 0);
        if (error != 0) return failed(error);
        error = rename_in(parent_fd_, fresh_, name_, 0);
        if (error != 0) {
            rename_in(parent_fd_, aside, name_, 0);
            return failed(error);
        }
        fresh_ = aside;
    } else if (error != 0) {
        return failed(error);
    }
    ::close(fresh_fd_);
    fresh_fd_ = -1;
    written_.clear();
    const int earlier = ::openat(parent_fd_, fresh_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* listing = earlier >= 0 ? ::fdopendir(earlier) : nullptr;
    if (listing != nullptr) {
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing)) {
            if (program_file(entry->d_name)) names.emplace_back(entry->d_name);
        }
        for (const std::string& name : names) {
            struct stat status {};
            if (::fstatat(earlier, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
                ::unlinkat(earlier, name.c_str(), 0);
            }
        }
        ::closedir(listing);
    } else if (earlier >= 0) {
        ::close(earlier);
    }
    // Anything put into the directory while compile ran stays, in the earlier directory.
    if (::unlinkat(parent_fd_, fresh_.c_str(), AT_REMOVEDIR) == 0) fresh_.clear();
    return {};
}

}  // namespace vekc
