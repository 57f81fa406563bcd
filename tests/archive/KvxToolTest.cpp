#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/archive/ArchiveTestSupport.h"
#include "tests/support/sandbox.h"

using namespace archive_test;
using suite_test::Run;
using suite_test::RunResult;

namespace fs = std::filesystem;

namespace {

std::string Kvx() { return suite_test::BinaryPath("tools/kvx/kvx"); }

RunResult KvxRun(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Kvx()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
}

TEST(KvxTool, RealFolderRoundTrip) {
    const fs::path source = "/usr/include";
    if (!fs::is_directory(source)) GTEST_SKIP() << "no " << source;
    std::string archive = TempPath("include.kvx");
    RunResult created = KvxRun({"create", archive, source.string(), "--encipher", "--key-adjusted"});
    ASSERT_EQ(created.status, 0) << created.err;

    RunResult verified = KvxRun({"verify", archive});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find("files verified"), std::string::npos);

    // Names that differ only in case cannot share an archive; each one left out is named.
    size_t skipped = 0;
    for (size_t at = 0; (at = created.err.find("warning:", at)) != std::string::npos; ++at) ++skipped;
    RunResult listed = KvxRun({"list", archive});
    ASSERT_EQ(listed.status, 0) << listed.err;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source))
        if (entry.is_regular_file()) ++files;
    EXPECT_EQ(size_t(std::count(listed.out.begin(), listed.out.end(), '\n')), files - skipped);
    EXPECT_GT(files, 1000u);

    for (const char* name : {"stdio.h", "zlib.h", "linux/types.h"}) {
        std::string path = (source / name).string();
        if (!fs::exists(path)) continue;
        RunResult cat = KvxRun({"cat", archive, name});
        EXPECT_EQ(cat.status, 0) << cat.err;
        EXPECT_EQ(cat.out, suite_test::ReadFile(path)) << name;
    }

    std::string out = TempPath("extracted");
    RunResult extracted = KvxRun({"extract", archive, out});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    // verify has checked every file against its CRC-32 and MD5; here every file
    // must be there with its size, and a sample byte for byte.
    size_t extractedFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (!entry.is_regular_file()) continue;
        fs::path original = source / fs::relative(entry.path(), out);
        ASSERT_EQ(entry.file_size(), fs::file_size(original)) << original;
        if (extractedFiles++ % 16 == 0) {
            ASSERT_EQ(suite_test::ReadFile(entry.path().string()), suite_test::ReadFile(original.string()))
                << original;
        }
    }
    EXPECT_EQ(extractedFiles, files - skipped);
}

TEST(KvxTool, ManifestSetsPerFileFlags) {
    std::string folder = TempPath("manifest");
    suite_test::MakeDirs(folder + "/sub");
    suite_test::WriteFile(folder + "/a.txt", std::string(5000, 'a'));
    suite_test::WriteFile(folder + "/sub/b.txt", "bee");
    suite_test::WriteFile(folder + "/c.bin", "sea");
    suite_test::WriteFile(folder + "/list.txt",
                          "# flags per file\n"
                          "set sector-shift=0 header-offset=1024 hash-size=64\n"
                          "file a.txt compress=zlib encipher key-adjusted\n"
                          "file sub/b.txt \"data\\b file.txt\" single-unit compress=implode\n"
                          "file c.bin c.bin locale=0x0409\n"
                          "file sub/b.txt both.txt\n"
                          "file c.bin both.txt locale=0x0409\n"
                          "delete gone.txt\n");
    std::string archive = TempPath("m.kvx");
    RunResult created = KvxRun({"create", archive, "--manifest", folder + "/list.txt"});
    ASSERT_EQ(created.status, 0) << created.err;
    std::string bytes = suite_test::ReadFile(archive);
    EXPECT_EQ(bytes.substr(1024, 4), "KVX\x1A");
    EXPECT_EQ(KvxRun({"cat", archive, "a.txt"}).out, std::string(5000, 'a'));
    EXPECT_EQ(KvxRun({"cat", archive, "data/B FILE.TXT"}).out, "bee");
    RunResult localized = KvxRun({"cat", archive, "c.bin"});
    EXPECT_NE(localized.status, 0);
    EXPECT_NE(localized.err.find("not found"), std::string::npos) << localized.err;
    EXPECT_NE(KvxRun({"cat", archive, "gone.txt"}).status, 0);
    RunResult listed = KvxRun({"list", archive});
    EXPECT_NE(listed.out.find("data\\b file.txt"), std::string::npos) << listed.out;
    // Entries stored only under another locale are listed and verified under it.
    for (const char* line : {"         3          3 80000000  c.bin [locale 0409]\n",
                             "  both.txt\n", "  both.txt [locale 0409]\n"})
        EXPECT_NE(listed.out.find(line), std::string::npos) << line << listed.out;
    EXPECT_EQ(listed.out.find("missing"), std::string::npos) << listed.out;
    RunResult verified = KvxRun({"verify", archive});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find("5 files verified"), std::string::npos) << verified.out;
}

TEST(KvxTool, ListWithoutNamesShowsSlots) {
    std::string folder = TempPath("nonames");
    suite_test::MakeDirs(folder);
    suite_test::WriteFile(folder + "/one", "1");
    suite_test::WriteFile(folder + "/two", "22");
    std::string archive = TempPath("nonames.kvx");
    ASSERT_EQ(KvxRun({"create", archive, folder, "--names=off", "--attributes=none"}).status, 0);
    RunResult listed = KvxRun({"list", archive});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2);
    EXPECT_NE(listed.out.find("size 2"), std::string::npos) << listed.out;
    EXPECT_NE(KvxRun({"verify", archive}).status, 0);
}

TEST(KvxTool, BadArgumentsAndBadInput) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{}, 2, "usage:"},
        {{"frobnicate", "x"}, 2, "unknown command"},
        {{"cat", "only-one"}, 2, "cat needs the names"},
        {{"create", TempPath("o.kvx"), "/nonexistent-folder"}, 1, "kvx: "},
        {{"create", TempPath("o.kvx"), "/tmp", "--sector-shift=99"}, 2, "bad value"},
        {{"create", TempPath("o.kvx"), "/tmp", "--header-offset=100"}, 2, "bad value"},
        {{"create", TempPath("o.kvx"), "/tmp", "--colour=red"}, 2, "unknown option"},
        {{"create", TempPath("o.kvx"), "/tmp", "stray"}, 2, "create takes"},
        {{"list", "/nonexistent.kvx"}, 1, "no such file"},
        {{"cat", "/etc/hostname", "x"}, 1, "not a kvx archive"},
    };
    for (const Case& c : cases) {
        RunResult r = KvxRun(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 2 ? 20 : 1) << r.err;
    }
}

TEST(KvxTool, FailedCreateLeavesNoOutput) {
    std::string folder = TempPath("unreadable");
    suite_test::MakeDirs(folder);
    suite_test::WriteFile(folder + "/ok.txt", "fine");
    std::string archive = TempPath("keep.kvx");
    suite_test::WriteFile(archive, "previous");
    // A name too long for the reader's buffers stops the whole archive.
    suite_test::WriteFile(folder + "/" + std::string(255, 'n'), "x");
    suite_test::MakeDirs(folder + "/" + std::string(10, 'd'));
    RunResult r = KvxRun({"create", archive, folder, "--hash-size=3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(suite_test::ReadFile(archive), "previous");
    for (const auto& entry : fs::directory_iterator(fs::path(archive).parent_path()))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

// kvx cat with its standard output on a file opened with `flags`; the exit status.
int CatIntoFile(const std::vector<std::string>& args, const std::string& path, int flags) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return -1;
    std::vector<std::string> all = {Kvx(), "cat"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
    int status = -1;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Files stored as they are go out through the kernel's copies: cat into a
// pipe, a file and a file opened for appending (which those copies refuse),
// and extract into files, each byte for byte; a file whose stored bytes run past the archive's end still fails as short.
TEST(KvxTool, StoredFilesReachEveryKindOfOutput) {
    std::vector<uint8_t> data = Noise(300000, 4);
    KvxOptions prefixed;
    prefixed.prefix = std::vector<uint8_t>(512, 'p');
    std::string archive = WriteArchive("stored.kvx", {Entry("sectors.bin", data), Entry("unit.bin", data, ARCHIVE_BLOCK_SINGLE_UNIT),
                                                      Entry("tiny.txt", Bytes("hello!"))},
                                       prefixed);
    std::string expected(data.begin(), data.end());
    for (const char* name : {"sectors.bin", "unit.bin"}) {
        RunResult piped = KvxRun({"cat", archive, name});
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_TRUE(piped.out == expected) << name << " through a pipe";
        std::string file = TempPath("cat-out");
        for (int flags : {O_TRUNC, O_APPEND}) {
            std::remove(file.c_str());
            EXPECT_EQ(CatIntoFile({archive, name}, file, flags), 0) << name;
            EXPECT_TRUE(suite_test::ReadFile(file) == expected) << name << " into a file, flags " << flags;
        }
    }
    EXPECT_EQ(KvxRun({"cat", archive, "tiny.txt"}).out, "hello!");
    std::string out = TempPath("stored-out");
    RunResult extracted = KvxRun({"extract", archive, out});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    for (const char* name : {"sectors.bin", "unit.bin"})
        EXPECT_TRUE(suite_test::ReadFile(out + "/" + name) == expected) << name << " extracted";
    EXPECT_EQ(suite_test::ReadFile(out + "/tiny.txt"), "hello!");

    std::string cut = WriteArchive("cut.kvx", {Entry("cut.bin", data)}, prefixed, [](KvxTables& t) {
        t.blocks[0].fileSize = t.blocks[0].storedSize = t.header.archiveSize + 5000;  // past the stream's end
    });
    RunResult r = KvxRun({"cat", cut, "cut.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kvx: cut.bin: truncated or short data\n"), std::string::npos) << r.err;
    std::string cutOut = TempPath("cut-out");
    r = KvxRun({"extract", cut, cutOut, "cut.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(cutOut + "/cut.bin"));
}

TEST(KvxTool, UndecodableDataIsReported) {
    std::string archive = WriteArchive("undecodable.kvx", {Entry("u.txt", Prose(9000, 7), ARCHIVE_BLOCK_MULTI)},
                                       KvxOptions(), [](KvxTables& t) {
                                           t.blocks[0].flags = (t.blocks[0].flags & ~0xFF00u) | 0x800;
                                       });
    RunResult r = KvxRun({"cat", archive, "u.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find(" Error Code:  0x85100083\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" File:        " + archive + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kvx: u.txt: truncated or short data\n"), std::string::npos) << r.err;
    RunResult verified = KvxRun({"verify", archive});
    EXPECT_EQ(verified.status, 1);
    EXPECT_NE(verified.err.find("1 of 1 files failed"), std::string::npos) << verified.err;
}

TEST(KvxTool, ExtractRefusesUnsafeNames) {
    std::string folder = TempPath("unsafe");
    suite_test::MakeDirs(folder);
    suite_test::WriteFile(folder + "/evil", "payload");
    suite_test::WriteFile(folder + "/list", "file evil ..\\..\\escaped.txt\n");
    std::string archive = TempPath("unsafe.kvx");
    ASSERT_EQ(KvxRun({"create", archive, "--manifest", folder + "/list"}).status, 0);
    std::string out = TempPath("unsafe-out");
    RunResult r = KvxRun({"extract", archive, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unsafe name"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(fs::path(out).parent_path().parent_path() / "escaped.txt"));
}

}  // namespace

namespace {

// A "(names)" file that claims almost 4 GiB once made every command that
// reads it wait forever; each now ends at once, whatever it reports.
TEST(KvxTool, NamesFileClaimingFourGiBEndsEveryCommand) {
    KvxOptions options;
    options.attributeFlags = 0;  // "(names)" is then the last block
    auto claim = [](KvxTables& t) { t.blocks.back().fileSize = 0xFFFFFFFE; };
    std::string archive = WriteArchive("claims.kvx", {Entry("a.txt", Bytes("a"))}, options, claim);
    for (std::vector<std::string> args : {std::vector<std::string>{"list", archive}, {"verify", archive},
                                          {"extract", archive, TempPath("out")}, {"cat", archive, "(names)"}}) {
        args.insert(args.begin(), Kvx());
        RunResult r = suite_test::Run(args, {}, "", 20);
        args.erase(args.begin());
        EXPECT_FALSE(r.timedOut) << args[0];
        EXPECT_LT(r.status, 128) << args[0] << ": " << r.err;
    }
}

}  // namespace

namespace {

// Names and shell patterns pick what list, cat and extract take; -C names the
// folder, -k keeps what is there.
TEST(KvxTool, NamesAndPatternsPickEntries) {
    std::string folder = TempPath("pick");
    suite_test::WriteFile(folder + "/Sound/intro.wav", "intro");
    suite_test::WriteFile(folder + "/Sound/outro.wav", "outro");
    suite_test::WriteFile(folder + "/config.txt", "config");
    std::string archive = TempPath("pick.kvx");
    ASSERT_EQ(KvxRun({"create", archive, folder}).status, 0);

    RunResult listed = KvxRun({"list", archive, "sound/*.WAV"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2) << listed.out;
    // In the archive's order, as tar writes them.
    EXPECT_EQ(KvxRun({"cat", archive, "CONFIG.TXT", "sound/i*"}).out, "introconfig");
    RunResult none = KvxRun({"cat", archive, "*.bin"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("kvx: *.bin: no file of the archive matches\n"), std::string::npos) << none.err;

    std::string out = TempPath("pick-out");
    suite_test::WriteFile(out + "/config.txt", "mine");
    RunResult kept = KvxRun({"extract", "-k", "-C", out, archive, "*.txt", "Sound\\outro.wav"});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(suite_test::ReadFile(out + "/config.txt"), "mine");
    EXPECT_EQ(suite_test::ReadFile(out + "/Sound/outro.wav"), "outro");
    EXPECT_FALSE(fs::exists(out + "/Sound/intro.wav"));
    ASSERT_EQ(KvxRun({"extract", archive, out, "config.txt"}).status, 0);
    EXPECT_EQ(suite_test::ReadFile(out + "/config.txt"), "config");
}

}  // namespace
