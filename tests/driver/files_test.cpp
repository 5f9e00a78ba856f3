// What vekc writes never replaces or removes a path it did not create, and what run DIR reads is
// exactly what compile wrote: -o files, compiled directories, and damaged directories refused.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codegen/io/json_form.hpp"
#include "codegen/io/json_reader.hpp"
#include "codegen/io/source.hpp"
#include "codegen/io/tensor_file.hpp"
#include "codegen/place/manifest.hpp"
#include "in_process.hpp"
#ifdef CODEGEN_IO_MODEL_FILES
#include "codegen/io/test_data.hpp"
#endif

namespace vekc {
namespace {

namespace fs = std::filesystem;
using testing_support::overview;
using testing_support::run;
using testing_support::slurp;


// A folder of its own for each test, removed with the object.
struct Scratch {
    fs::path path;
    Scratch() {
        // The process id and the running test's name make the folder unique, so parallel test
        // processes and separate tests never share one. The name is read from the current test, so
        // a Scratch can only be built while a test is running.
        path = fs::path(::testing::TempDir()) /
               ("vekc-files-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears a folder that an earlier run with the same process id and test name left behind,
        // so each test starts from an empty directory.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    // Runs even when a failed ASSERT ends the test early, because gtest's ASSERT returns from the
    // test body and its locals are destroyed.
    ~Scratch() { fs::remove_all(path); }
    // Joins a name under the folder and returns it as a string, so the result goes straight into
    // run's argument lists and into write.
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// An ofstream opened with the default out mode truncates the file. An existing file is therefore
// replaced by exactly content, with no newline translation in binary mode.
void write(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// The entries of a directory, by name.
std::set<std::string> entries(const fs::path& directory) {
    std::set<std::string> names;
    // directory_iterator lists neither "." nor "..", so the set holds only the directory's real
    // entries.
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

// Every file of a directory with its bytes, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        // This test must come before is_regular_file, because directory_entry's type tests follow
        // links. Otherwise a link to a regular file would be recorded by its target's bytes, and
        // replacing the link with a copy would go unseen. The link's own text is what is recorded.
        if (entry.is_symlink()) {
            files[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            files[name] = slurp(entry.path().string());
        } else {
            // Directories, FIFOs and devices are recorded only by their kind and are never opened,
            // so a FIFO cannot block the snapshot.
            files[name] = entry.is_directory() ? "a directory" : "another kind of file";
        }
    }
    return files;
}

// Files written by this process may hold at most `bytes` bytes while the object lives: the next
// write past it fails (EFBIG), as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // By default, SIGXFSZ ends the process when a write passes the limit. Ignoring it first
        // makes that write fail with EFBIG instead, so vekc's own error path runs and the test
        // process survives. The old handler is kept for the destructor.
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft limit back without privilege.
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // The limit is restored before the handler. No write made between the two steps can then raise
    // SIGXFSZ under the default handler.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }

private:
    // Both fields hold what the constructor found, so exactly that can be put back.
    rlimit previous_{};
    void (*previous_signal_)(int) = nullptr;
};

// Read once, at static initialisation, from the build's test-file directory. The emit cases feed
// it on standard input.
const std::string gelu_tile = slurp(std::string(VEKC_TEST_FILES) + "/gelu.tile.json");

TEST(OutputFile, ReplacesARegularFileWholeKeepingItsModeAndRefusesEverythingElseUntouched) {
    Scratch scratch;
    const std::string bytes = scratch / "out.bin";
    // An existing file with known content and a non-default mode lets the test tell that the file
    // was replaced and that its mode was kept.
    write(bytes, "earlier");
    ::chmod(bytes.c_str(), 0640);
    // "-" makes emit read the tile from the given text as its standard input.
    const Outcome written = run({"emit", "-", "-o", bytes}, gelu_tile);
    ASSERT_EQ(written.status, 0) << written.standard_error;
    EXPECT_NE(slurp(bytes), "earlier");
    struct stat status {};
    ASSERT_EQ(::stat(bytes.c_str(), &status), 0);
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits, so only what chmod set is compared.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // Only out.bin is left in the folder. No temporary file used to replace it remains after
    // success.
    EXPECT_EQ(entries(scratch.path), std::set<std::string>{"out.bin"});

    // A directory, a link (to a file outside) and a FIFO stay as they were; the FIFO is never opened.
    fs::create_directory(scratch.path / "folder");
    write(scratch / "folder/kept", "kept");
    write(scratch / "victim", "victim");
    fs::create_symlink(scratch / "victim", scratch.path / "link");
    // Opening a FIFO for writing blocks until a reader appears. This case can only finish if vekc
    // decides on the path's kind without opening it.
    ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"folder", "a directory"}, {"link", "a symbolic link"}, {"fifo", "a FIFO"}};
    for (const auto& [name, kind] : refused) {
        SCOPED_TRACE(name);
        // Taken once per path, before both commands. The second command is then also checked
        // against the state before the first.
        const auto before = snapshot(scratch.path);
        const std::string path = scratch / name;
        for (const char* command : {"emit", "report"}) {
            // Each command gets an input it accepts, so the refusal can come only from the output
            // path. Emit takes the tile, and report takes the overview graph.
            const std::string& input = command == std::string("emit") ? gelu_tile : overview;
            const Outcome outcome = run({command, "-", "-o", path}, input);
            EXPECT_EQ(outcome.status, 1);
            // The kind comes from the table above. For "fifo" the message reads: it is a FIFO,
            // which vekc does not replace.
            EXPECT_EQ(outcome.standard_error, "error: output: cannot write \"" + path + "\": it is " + kind +
                                                  ", which vekc does not replace; name a new file or a regular file\n");
            EXPECT_EQ(snapshot(scratch.path), before);
        }
    }
    // The folder's contents need their own check, because snapshot records the folder only as "a
    // directory".
    EXPECT_EQ(slurp(scratch / "folder/kept"), "kept");
}

TEST(OutputFile, AWriteThatFailsHalfWayLeavesTheEarlierFileAndNoOther) {
    Scratch scratch;
    const std::string bytes = scratch / "out.bin";
    write(bytes, "earlier");
    Outcome outcome;
    {
        // Sixteen bytes is less than emit writes for the tile, so the write fails partway. The
        // limit is scoped so that it is lifted before the checks below read any file.
        const FileSizeLimit limit(16);
        outcome = run({"emit", "-", "-o", bytes}, gelu_tile);
    }
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.standard_error, "error: output: cannot write \"" + bytes + "\": File too large\n");
    // The earlier bytes survive whole, so the failed write never truncated or overwrote the file
    // in place.
    EXPECT_EQ(slurp(bytes), "earlier");
    // No partly written temporary file is left beside the output.
    EXPECT_EQ(entries(scratch.path), std::set<std::string>{"out.bin"});
}

// The files compile writes for `tiles` tiles.
std::set<std::string> program_files(int tiles) {
    // Two files for the whole program plus three per tile. For example, 2 tiles give 2 + 6 = 8
    // names, and 4 tiles give 14.
    std::set<std::string> names = {"manifest.json", "host.json"};
    for (int t = 0; t < tiles; ++t) {
        for (const char* suffix : {".code", ".rows", ".data"}) names.insert("tile-" + std::to_string(t) + suffix);
    }
    return names;
}

TEST(CompileDirectory, ReplacesAProgramItWroteAndRemovesOnlyThatProgramsFiles) {
    Scratch scratch;
    const std::string out = scratch / "program";
    // Four tiles give 2 + 4 × 3 = 14 files.
    ASSERT_EQ(run({"compile", "-", "--tiles", "4", "-o", out}, overview).status, 0);
    EXPECT_EQ(entries(out), program_files(4));
    ::chmod(out.c_str(), 0750);
    // Fewer tiles than before. tile-1 to tile-3 of the earlier program must be removed rather than
    // left stale, which leaves 2 + 3 = 5 files.
    const Outcome again = run({"compile", "-", "--tiles", "1", "-o", out}, overview);
    ASSERT_EQ(again.status, 0) << again.standard_error;
    EXPECT_EQ(entries(out), program_files(1));
    // Nothing was added beside the directory either, such as a staging directory that was left
    // behind.
    EXPECT_EQ(entries(scratch.path), std::set<std::string>{"program"});
    struct stat status {};
    ASSERT_EQ(::stat(out.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
    // The replaced program runs with no inputs, which shows the directory is whole and its files
    // agree.
    EXPECT_EQ(run({"run", out}, "").status, 0);

    // Through a link to the directory, the directory itself is written and the link kept.
    fs::create_symlink(scratch.path / "program", scratch.path / "alias");
    ASSERT_EQ(run({"compile", "-", "--tiles", "2", "-o", scratch / "alias"}, overview).status, 0);
    EXPECT_TRUE(fs::is_symlink(scratch.path / "alias"));
    // The program's files are written into the directory the link names, 8 of them for two tiles.
    EXPECT_EQ(entries(out), program_files(2));
}

TEST(CompileDirectory, RefusesADirectoryHoldingWhatItDidNotWriteAndLeavesItAsItWas) {
    Scratch scratch;
    const std::string out = scratch / "program";
    // A first compile, so the directory holds a program that compile wrote. Each case then adds
    // one entry that compile did not write.
    ASSERT_EQ(run({"compile", "-", "--tiles", "1", "-o", out}, overview).status, 0);
    write(scratch / "victim", "victim");
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string entry;
    };
    const std::vector<Case> cases = {
        {"a file of the user's", [&] { write(out + "/notes.txt", "mine"); }, "notes.txt"},
        // The link stands where the earlier program's code was: writing through it would reach
        // the victim outside the directory.
        {"a link in place of a program file",
         [&] {
             fs::remove(out + "/tile-0.code");
             fs::create_symlink("../victim", out + "/tile-0.code");
         },
         "tile-0.code"},
        {"a directory in place of a program file",
         [&] {
             fs::remove(out + "/tile-0.rows");
             fs::create_directory(out + "/tile-0.rows");
         },
         "tile-0.rows"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case starts from a fresh one-tile program, so whatever an earlier case planted is
        // gone.
        fs::remove_all(out);
        ASSERT_EQ(run({"compile", "-", "--tiles", "1", "-o", out}, overview).status, 0);
        test.plant();
        const auto before = snapshot(out);
        // Two tiles would replace tile-0's files and add tile-1's. In the link case, a write
        // through tile-0.code would land in victim.
        const Outcome outcome = run({"compile", "-", "--tiles", "2", "-o", out}, overview);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.standard_error,
                  "error: output: cannot write \"" + out + "\": it holds \"" + test.entry +
                      "\", which compile did not write; compile writes only into a new or empty directory or one "
                      "holding a program it compiled before: remove what else it holds or choose another directory\n");
        // The refusal comes before any write: the directory, planted entry included, is unchanged
        // byte for byte.
        EXPECT_EQ(snapshot(out), before);
        EXPECT_EQ(slurp(scratch / "victim"), "victim");
        // No new entry appears beside the directory, and victim is still the same file rather than
        // one replaced through the link.
        EXPECT_EQ(entries(scratch.path), (std::set<std::string>{"program", "victim"}));
    }
    // A directory with no manifest is the user's unless it is empty; a path that is a file is refused.
    fs::remove_all(out);
    fs::create_directory(out);
    // A file carrying a program file's name in a directory with no manifest.
    write(out + "/tile-0.code", "mine");
    const std::string unnamed = "error: output: cannot write \"" + out + "\": it holds files named as compile names "
                                "them but no manifest.json that compile wrote; remove them or choose another directory\n";
    EXPECT_EQ(run({"compile", "-", "--tiles", "1", "-o", out}, overview).standard_error, unnamed);
    // A manifest.json that compile did not write counts as no manifest and gives the same message.
    write(out + "/manifest.json", R"({"name": "a manifest of something else"})");
    EXPECT_EQ(run({"compile", "-", "--tiles", "1", "-o", out}, overview).standard_error, unnamed);
    // Neither refusal touched the user's file.
    EXPECT_EQ(slurp(out + "/tile-0.code"), "mine");
    // Unlike emit's -o, compile refuses a regular file at the output path instead of replacing it.
    const Outcome file = run({"compile", "-", "--tiles", "1", "-o", scratch / "victim"}, overview);
    EXPECT_EQ(file.standard_error, "error: output: cannot write \"" + (scratch / "victim") + "\": it is a regular "
                                   "file, not a directory\n");
}

TEST(CompileDirectory, AFailureHalfWayLeavesTheEarlierProgramWhole) {
    Scratch scratch;
    const std::string out = scratch / "program";
    ASSERT_EQ(run({"compile", "-", "--tiles", "1", "-o", out}, overview).status, 0);
    const auto before = snapshot(out);
    Outcome outcome;
    {
        // Every tile's code fits; the first tables do not.
        const FileSizeLimit limit(2048);
        outcome = run({"compile", "-", "--tiles", "4", "-o", out}, overview);
    }
    EXPECT_EQ(outcome.status, 1);
    // Only the prefix is fixed: the error names one of tile-0's files under out, without saying
    // which one.
    EXPECT_TRUE(outcome.standard_error.starts_with("error: output: cannot write \"" + out + "/tile-0."))
        << outcome.standard_error;
    // The earlier one-tile program is intact file for file, and no staging directory is left
    // beside it.
    EXPECT_EQ(snapshot(out), before);
    EXPECT_EQ(entries(scratch.path), std::set<std::string>{"program"});
}

// A compiled directory of the overview on two tiles, and its manifest read back.
class DamagedDirectory : public ::testing::Test {
protected:
    // Compiles once per test. A failed ASSERT here ends the test before its body runs.
    void SetUp() override {
        out_ = scratch_ / "program";
        ASSERT_EQ(run({"compile", "-", "--tiles", "2", "-o", out_}, overview).status, 0);
        // The manifest is read with the library's own reader, so the tests can take recorded sizes
        // and checksums from it instead of repeating them.
        const auto document = codegen::io::parse_source(slurp(out_ + "/manifest.json"));
        ASSERT_TRUE(document);
        auto manifest = codegen::io::from_json<codegen::place::Manifest>(*document, codegen::io::Place::root());
        ASSERT_TRUE(manifest) << manifest.error().text;
        manifest_ = std::move(*manifest);
    }
    // Runs the compiled directory with no inputs and nothing on standard input.
    Outcome run_directory() { return run({"run", out_}, ""); }
    // Every refusal of a damaged directory is reported under the input stage.
    std::string error_of(const std::string& text) { return "error: input: " + text + "\n"; }

    // Built with the fixture, before SetUp, and destroyed after the test. The folder therefore
    // exists for SetUp and is removed even when a check fails.
    Scratch scratch_;
    std::string out_;
    codegen::place::Manifest manifest_;
};

TEST_F(DamagedDirectory, AFileThatIsNotARegularFileOfItsSizeIsRefusedBeforeItIsRead) {
    // Only tile-1.data is damaged, and each case restores it before the next one runs.
    const std::string data = out_ + "/tile-1.data";
    const std::string original = slurp(data);
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a directory", [&] { fs::remove(data); fs::create_directory(data); }, "it is a directory, not a regular file"},
        {"a FIFO", [&] { fs::remove(data); ::mkfifo(data.c_str(), 0600); }, "it is a FIFO, not a regular file"},
        {"a device", [&] { fs::remove(data); fs::create_symlink("/dev/zero", data); },
         "it is a character device, not a regular file"},
        {"shorter", [&] { write(data, original.substr(1)); },
         "it holds " + std::to_string(original.size() - 1) + " bytes, not the " + std::to_string(original.size()) +
             " recorded for it"},
        {"missing", [&] { fs::remove(data); }, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Clears whatever the last case left, since a directory needs remove_all, so each damage
        // starts from no file at all.
        fs::remove_all(data);
        test.damage();
        const Outcome outcome = run_directory();
        EXPECT_EQ(outcome.status, 1);
        // Nothing is printed before the refusal, so the files are checked before any output is
        // produced.
        EXPECT_EQ(outcome.standard_output, "");
        // An empty why marks the missing file. Its error is the open failure rather than a refusal
        // to read. The device case reaches /dev/zero through a link, so the kind reported is that
        // of the link's target.
        EXPECT_EQ(outcome.standard_error, test.why.empty()
                                              ? error_of("cannot open \"" + data + "\": No such file or directory")
                                              : error_of("cannot read \"" + data + "\": " + test.why));
        fs::remove_all(data);
        write(data, original);
    }
    // After the last restore the directory runs again, which shows each restore was exact.
    EXPECT_EQ(run_directory().status, 0);
}

TEST_F(DamagedDirectory, AChangedByteIsFoundByItsChecksum) {
    // One file of each kind: a tile's code, its rows, its data, and the host file.
    for (const std::string name : {"tile-0.code", "tile-1.rows", "tile-1.data", "host.json"}) {
        SCOPED_TRACE(name);
        const std::string path = out_ + "/" + name;
        const std::string original = slurp(path);
        std::string changed = original;
        // Flips one bit of the middle byte, for example byte 50 of a 100-byte file. The size stays
        // the same, so only the checksum can reveal the change.
        changed[changed.size() / 2] ^= 0x04;
        write(path, changed);
        const Outcome outcome = run_directory();
        EXPECT_EQ(outcome.status, 1);
        // The manifest's entry for this file supplies the recorded checksum that the message
        // quotes.
        const auto listed = std::find_if(manifest_.files.begin(), manifest_.files.end(),
                                         [&](const auto& file) { return file.name == name; });
        ASSERT_NE(listed, manifest_.files.end());
        // The message quotes the SHA-256 of the changed bytes, computed here with the library's
        // own function.
        const std::string sum = codegen::place::sha256_hex(
            std::span(reinterpret_cast<const std::uint8_t*>(changed.data()), changed.size()));
        EXPECT_EQ(outcome.standard_error,
                  error_of("\"" + path + "\" is not the file the manifest lists: its SHA-256 is " + sum +
                           ", the manifest records " + listed->sha256 +
                           "; the file was changed or damaged: compile the program again"));
        // Restored before the next file, so each run finds exactly one changed file.
        write(path, original);
    }
}

TEST_F(DamagedDirectory, AManifestEditOfWhatRunUsesIsRefusedNamingThePlace) {
    using codegen::place::Manifest;
    const std::string manifest_path = out_ + "/manifest.json";
    const std::string original = slurp(manifest_path);
    // Every error names manifest.json first and then the JSON path of the field at fault.
    const std::string prefix = out_ + "/manifest.json: ";
    struct Case {
        std::function<void(Manifest&)> edit;
        std::string error;
    };
    // Each edit moves one field away from what compile wrote. The message names that field, its
    // value and what it should be. A tile's code_bytes that no longer matches its file is reported
    // at files[0].bytes, quoting both sizes. Removing one of the 7 files listed for 2 tiles (3 per
    // tile plus host.json) leaves 6.
    const std::vector<Case> cases = {
        {[](Manifest& m) { m.tiles[1].code_address += 4; },
         "tiles[1].code_address: 0x00004004 where the machine's code region starts at 0x00004000"},
        {[](Manifest& m) { m.tiles[0].stack_address -= 16; },
         "tiles[0].stack_address: 0x001FFFF0 where the machine's stack starts at 0x00200000"},
        {[](Manifest& m) { m.tiles[0].tables.start += 8; },
         "tiles[0].tables.start: 0x00064008 where the machine's data region starts at 0x00064000"},
        {[](Manifest& m) { m.tiles[1].rows.start = 0; },
         "tiles[1].rows.start: 0x00000000 where the machine's row region starts at 0x00044000"},
        {[](Manifest& m) { m.tiles[1].tile = 0; }, "tiles[1].tile: 0 where tile 1 belongs"},
        {[](Manifest& m) { m.tiles[0].code_bytes += 4; }, "files[0].bytes: " + std::to_string(manifest_.files[0].bytes) +
                                                               " where the tile records " +
                                                               std::to_string(manifest_.files[0].bytes + 4)},
        {[](Manifest& m) { m.files[0].name = "../victim"; },
         "files[0].name: \"../victim\" where compile writes \"tile-0.code\""},
        {[](Manifest& m) { m.files.pop_back(); }, "files: 6 files where compile writes 7 for 2 tiles"},
        {[](Manifest& m) { m.machine.alignment = 6; }, "machine: alignment 6 is not a power of two of at least 4"},
        {[](Manifest& m) { m.values[0].shards[0].tile = 7; },
         "values[0].shards[0].tile: 7, a tile the manifest does not hold"},
        {[](Manifest& m) { m.tiles[0].host.initialize[0].run_table = m.tiles[0].host.outputs[0].run_table; },
         ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // A fresh copy per case, so each manifest written differs from compile's in one place
        // only.
        Manifest edited = manifest_;
        cases[i].edit(edited);
        // Serialised by the library's to_json, so the file stays a well-formed manifest and only
        // the edited value is wrong.
        write(manifest_path, codegen::io::to_json(edited) + "\n");
        const Outcome outcome = run_directory();
        EXPECT_EQ(outcome.status, 1);
        // The run-table message carries addresses, so only its beginning and one fragment are
        // compared.
        if (cases[i].error.empty()) {
            EXPECT_TRUE(outcome.standard_error.starts_with(error_of(prefix + "tiles[0].host.initialize[0]: the run table at ")
                                                               .substr(0, 40)))
                << outcome.standard_error;
            EXPECT_NE(outcome.standard_error.find("to the host, not the phase's at"), std::string::npos)
                << outcome.standard_error;
        } else {
            EXPECT_EQ(outcome.standard_error, error_of(prefix + cases[i].error));
        }
    }
    // A manifest of an earlier vekc lists no files.
    std::string earlier = original.substr(0, original.find(", \"files\": [")) + "}\n";
    // The text was cut where the files member begins and the object closed. The result lacks files
    // and everything after it in compile's output.
    write(manifest_path, earlier);
    EXPECT_EQ(run_directory().standard_error,
              error_of(prefix + "it lists no files with their checksums, as manifests of an earlier vekc do not: "
                                "compile the program again"));
    // Putting compile's manifest back makes the directory run again.
    write(manifest_path, original);
    EXPECT_EQ(run_directory().status, 0);
}

TEST(TensorFile, NonFiniteNumbersAndEveryNameReadBackAsTheyWere) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::string> names = {"a\"b", "tab\there", "output 0"};
    // -nan is written as "nan" with its sign dropped, while -0.0 keeps its sign as -0.
    const std::vector<codegen::sim::HostTensor> tensors = {
        {codegen::graph::TensorShape({4}), {inf, -inf, nan, -nan}},
        {codegen::graph::TensorShape({2}), {0.1, -2.5e-300}},
        {codegen::graph::TensorShape({1}), {-0.0}},
    };
    // Names are escaped as JSON strings, with the quote as \" and the tab as \t. Non-finite values
    // become the strings "inf", "-inf" and "nan". Finite values print as 0.1 and -2.5e-300 and
    // read back equal.
    const std::string text = codegen::io::tensor_file_text(names, tensors);
    EXPECT_EQ(text, "{\"a\\\"b\": {\"shape\": [4], \"data\": [\"inf\", \"-inf\", \"nan\", \"nan\"]},\n"
                    " \"tab\\there\": {\"shape\": [2], \"data\": [0.1, -2.5e-300]},\n"
                    " \"output 0\": {\"shape\": [1], \"data\": [-0]}}\n");
    const auto document = codegen::io::parse_source(text);
    ASSERT_TRUE(document) << document.error().text;
    const auto read = codegen::io::read_tensor_file(*document);
    ASSERT_TRUE(read) << read.error().text;
    // Names read back unescaped, so the original strings are the map's keys.
    EXPECT_EQ(read->at("a\"b").data[0], inf);
    EXPECT_EQ(read->at("a\"b").data[1], -inf);
    // NaN never compares equal to itself, so it is tested with isnan.
    EXPECT_TRUE(std::isnan(read->at("a\"b").data[2]));
    EXPECT_EQ(read->at("tab\there").data, tensors[1].data);
    // -0.0 == 0.0 is true, so the sign is tested with signbit.
    EXPECT_TRUE(std::signbit(read->at("output 0").data[0]));

    // JSON-adjacent spellings such as "Infinity" are refused; only the three strings stand for
    // numbers.
    const auto refused = codegen::io::read_tensor_file(*codegen::io::parse_source(R"({"x": {"shape": [2], "data": [1, "Infinity"]}})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "x.data[1]: the string \"Infinity\" is no number; the only strings are \"inf\", \"-inf\" and \"nan\"");
}

TEST(RunDirectory, PrintsNonFiniteOutputsAsStringsThatInputsReadBack) {
    Scratch scratch;
    const std::string out = scratch / "neg";
    const std::string negation = R"({"tile_count": 1, "inputs": [{"name": "x", "kind": "Host", "shape": [4],
        "format": {"precision": "F32", "layout": "replicated"}}],
        "operations": [{"op": "neg", "inputs": ["x"], "result": "y"}], "outputs": ["y"]})";
    // No --tiles is given, so the tile count comes from the graph's tile_count of 1.
    ASSERT_EQ(run({"compile", "-", "-o", out}, negation).status, 0);
    const std::string inputs = scratch / "inputs.json";
    // The inputs file uses the same strings for non-finite values that run prints.
    write(inputs, R"({"x": {"shape": [4], "data": ["inf", "-inf", "nan", 0.5]}})");
    const Outcome outcome = run({"run", out, "--inputs", inputs}, "");
    ASSERT_EQ(outcome.status, 0) << outcome.standard_error;
    // Negating inf, -inf, nan and 0.5 gives -inf, inf, nan and -0.5. The NaN is printed without a
    // sign.
    EXPECT_EQ(outcome.standard_output, "{\"output 0\": {\"shape\": [4], \"data\": [\"-inf\", \"inf\", \"nan\", -0.5]}}\n");
    // What run printed is a tensor file that run reads back.
    write(inputs, outcome.standard_output.substr(0, 2) + "x" + outcome.standard_output.substr(10));
    const Outcome again = run({"run", out, "--inputs", inputs}, "");
    // Negating the printed outputs gives back the first inputs.
    EXPECT_EQ(again.standard_output, "{\"output 0\": {\"shape\": [4], \"data\": [\"inf\", \"-inf\", \"nan\", 0.5]}}\n");
}

TEST(ClearErrors, NameTheThingAndTheFix) {
    Scratch scratch;
    // Regions summed past 2^32 are an invalid machine, not a tile without room.
    const Outcome regions = run({"memory", "-", "--tiles", "1", "--code-bytes", "4294950912"}, overview);
    EXPECT_EQ(regions.status, 1);
    EXPECT_EQ(regions.standard_error,
              "error: place: InvalidMachine(\"routines, code and rows end at 0x100020000, beyond the reach of calls "
              "(0x200000)\")\n");
    // A routine that calls cannot reach keeps emission's own error, and the notes name it.
    std::string far = gelu_tile;
    // The tile text places routine gelu at 2048. The ASSERT stops the replace below from running
    // on a tile file that no longer holds that text.
    const std::string gelu_symbol = R"("gelu": 2048)";
    ASSERT_NE(far.find(gelu_symbol), std::string::npos);
    // 2097152 is 0x200000, the first address that the note says calls cannot reach.
    far.replace(far.find(gelu_symbol), gelu_symbol.size(), R"("gelu": 2097152)");
    const Outcome emitted = run({"emit", "-"}, far);
    EXPECT_EQ(emitted.standard_error,
              "error: emit: Exchange(Schedule(\"call operand\"))\n"
              "note: routine gelu lies at 0x00200000\n"
              "note: calls reach word-aligned addresses below 0x00200000: place every routine and row there\n");
    // A page written to a directory is an output failure that names it.
    const Outcome page = run({"report", "-", "--tiles", "4", "-o", scratch.path.string()}, overview);
    // The same refusal that emit gets for a directory at -o, under the output stage.
    EXPECT_EQ(page.standard_error, "error: output: cannot write \"" + scratch.path.string() +
                                       "\": it is a directory, which vekc does not replace; name a new file or a "
                                       "regular file\n");
}

#ifdef CODEGEN_IO_MODEL_FILES
TEST(TestData, ATensorThatIsNoFileOrNoTensorIsNamedClearly) {
    Scratch scratch;
    // A directory stands where a tensor file is read.
    fs::create_directory(scratch.path / "input_0.pb");
    const auto directory = codegen::io::read_test_data(scratch.path.string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().text,
              "cannot read \"" + (scratch / "input_0.pb") + "\": it is a directory, not a regular file");
    fs::remove(scratch.path / "input_0.pb");
    // Element type UNDEFINED (field 2 = 0) under a name with an escape byte and a newline (field 8).
    write(scratch / "input_0.pb", std::string("\x10\x00\x42\x04" "a\x1b\nb", 8));
    const auto named = codegen::io::read_test_data(scratch.path.string());
    ASSERT_FALSE(named);
    // The name is shown escaped, the escape byte as \x1B and the newline as \n, so the message
    // stays on one line.
    EXPECT_EQ(named.error().text, "\"" + (scratch / "input_0.pb") +
                                      "\": tensor \"a\\x1B\\nb\": element type UNDEFINED holds no numbers to read");
}
#endif

}  // namespace
}  // namespace vekc
