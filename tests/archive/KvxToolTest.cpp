/*
 * Runs the built kvx program as a child process and judges it by its exit status, its two output
 * streams and the files it leaves. Archives come from its own create command or from WriteArchive,
 * and some are damaged through the table hook or a later edit of the bytes; cat, list, verify and
 * extract then have to match the source files or report the fault. Status 0 stands for success, 1
 * for input that could not be handled and 2 for a wrong command line. CatIntoFile and PeakMiB
 * start the program themselves, to choose its standard output or measure its memory.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

// Needs the machine's own header folder with more than 1000 files, and is skipped when there is
// none. What create leaves out is counted from its warnings, so list and extract are both held to
// files minus skipped.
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
    // ++at steps past the hit just found, or the search would return the same place for ever;
    // three warnings give skipped = 3.
    for (size_t at = 0; (at = created.err.find("warning:", at)) != std::string::npos; ++at) ++skipped;
    RunResult listed = KvxRun({"list", archive});
    ASSERT_EQ(listed.status, 0) << listed.err;
    size_t files = 0;
    // Symbolic links to files count as files, as is_regular_file follows them, while links to
    // folders are not descended into by the iterator.
    for (const auto& entry : fs::recursive_directory_iterator(source))
        if (entry.is_regular_file()) ++files;
    // list prints one line for each file, so its line breaks are the number of entries.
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
        // Files 0, 16, 32 and so on are compared in full, 63 of 1000; the counter also gives the
        // total checked below.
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
    // A file line names a source relative to the manifest's folder, then optionally the name in
    // the archive, which may be quoted to hold a space, then the flags. The five file lines make
    // five entries, since both.txt is stored twice under two locales.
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
    // header-offset=1024 from the set line moves the signature, and with it the archive, 1024
    // bytes into the file.
    EXPECT_EQ(bytes.substr(1024, 4), "KVX\x1A");
    EXPECT_EQ(KvxRun({"cat", archive, "a.txt"}).out, std::string(5000, 'a'));
    EXPECT_EQ(KvxRun({"cat", archive, "data/B FILE.TXT"}).out, "bee");
    // c.bin exists only under locale 0409, and cat is given no locale, so it must not be found.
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

// Without stored names an archive can still be listed, by slot and size, one line for each of the
// two entries; verify, however, must not report success then.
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
    // Status 2 marks a command line that is wrong in itself, status 1 one that is well formed but
    // whose file or folder cannot be used. The message is looked for as a part of the error
    // output, so a short one such as "kvx: " fits several texts.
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
        {{"list", "/nonexistent.kvx"}, 1, "kvx: /nonexistent.kvx: No such file or directory"},
        {{"list", "/tmp"}, 1, "kvx: /tmp: Is a directory"},
        {{"verify", "/dev/null"}, 1, "kvx: /dev/null: not a regular file"},
        {{"create", TempPath("o.kvx"), "/dev/null"}, 1, "kvx: /dev/null: not a folder"},
        {{"cat", "/etc/hostname", "x"}, 1, "not a kvx archive"},
    };
    for (const Case& c : cases) {
        RunResult r = KvxRun(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A wrong command line may bring the usage text, up to 20 lines; other failures must fit
        // on one.
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 2 ? 20 : 1) << r.err;
    }
}

// create must put its result in place only once it is complete. The earlier contents of the target
// are the witness: they have to survive a failed run.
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
    // -1 stands for a file that cannot be opened, a failed start or a death by signal, so it never
    // equals a real exit status. O_CLOEXEC keeps this descriptor itself from the child; the copy
    // made by dup2 has no such flag and stays open as its standard output.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return -1;
    std::vector<std::string> all = {Kvx(), "cat"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of all, which must not change from here on; argv ends
    // with a null as posix_spawn requires.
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
    // waitpid is tried only if the start succeeded, as pid means nothing otherwise.
    if (spawned != 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Files stored as they are go out through the kernel's copies: cat into a
// pipe, a file and a file opened for appending (which those copies refuse),
// and extract into files, each byte for byte; a file whose stored bytes run
// past the archive's end still fails, naming the missing sector.
TEST(KvxTool, StoredFilesReachEveryKindOfOutput) {
    std::vector<uint8_t> data = Noise(300000, 4);
    KvxOptions prefixed;
    // 512 bytes before the archive make positions in the archive differ from positions in the
    // file, so a copy that forgets the shift delivers wrong bytes.
    prefixed.prefix = std::vector<uint8_t>(512, 'p');
    std::string archive = WriteArchive("stored.kvx", {Entry("sectors.bin", data), Entry("unit.bin", data, ARCHIVE_BLOCK_SINGLE_UNIT),
                                                      Entry("tiny.txt", Bytes("hello!"))},
                                       prefixed);
    std::string expected(data.begin(), data.end());
    for (const char* name : {"sectors.bin", "unit.bin"}) {
        RunResult piped = KvxRun({"cat", archive, name});
        EXPECT_EQ(piped.status, 0) << piped.err;
        // Compared with == inside EXPECT_TRUE, so that a failure does not print 300000 bytes.
        EXPECT_TRUE(piped.out == expected) << name << " through a pipe";
        std::string file = TempPath("cat-out");
        for (int flags : {O_TRUNC, O_APPEND}) {
            // Removed before each round, because O_APPEND would otherwise add to the bytes of the
            // O_TRUNC round: 600000 instead of 300000.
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
        // Both sizes are raised alike, as for a file stored as it is; at archiveSize + 5000 the
        // block is longer than the whole archive, so its last sectors have no bytes.
        t.blocks[0].fileSize = t.blocks[0].storedSize = t.header.archiveSize + 5000;  // past the stream's end
    });
    RunResult r = KvxRun({"cat", cut, "cut.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kvx: cut.bin: damaged sector "), std::string::npos) << r.err;
    std::string cutOut = TempPath("cut-out");
    r = KvxRun({"extract", cut, cutOut, "cut.bin"});
    EXPECT_EQ(r.status, 1);
    // What was copied before the fault must not stay behind as if it were the file.
    EXPECT_FALSE(fs::exists(cutOut + "/cut.bin"));
}

// Damaged data: one line per entry naming the sector, and the status; the
// library's full report, naming the tool, only with --debug.
TEST(KvxTool, UndecodableDataIsReported) {
    KvxOptions options;
    // A shift of 0 makes the sectors small, so that 9000 bytes fill enough of them for a sector 3
    // to exist.
    options.sectorShift = 0;
    std::string archive = WriteArchive("undecodable.kvx", {Entry("u.txt", Prose(9000, 7), ARCHIVE_BLOCK_MULTI)},
                                       options, [](KvxTables& t) {
                                           // Swaps the method bits and leaves the data alone:
                                           // flags of 0x80000200, for example, become 0x80000000
                                           // and then 0x80000800, so the bytes no longer fit the
                                           // method their flags name.
                                           t.blocks[0].flags = (t.blocks[0].flags & ~0xFF00u) | 0x800;
                                       });
    RunResult r = KvxRun({"cat", archive, "u.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, "kvx: u.txt: damaged sector 0 (cannot be decoded)\n");
    RunResult verified = KvxRun({"verify", archive});
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.err, "kvx: u.txt: damaged sector 0 (cannot be decoded)\nkvx: 1 of 1 files failed\n");
    RunResult debug = KvxRun({"--debug", "cat", archive, "u.txt"});
    EXPECT_EQ(debug.status, 1);
    for (const std::string& line : {std::string(" App:         kvx\n"), std::string(" Error Code:  0x85100083\n"),
                                    " File:        " + archive + "\n",
                                    std::string("kvx: u.txt: damaged sector 0 (cannot be decoded)\n")})
        EXPECT_NE(debug.err.find(line), std::string::npos) << line << debug.err;
    EXPECT_EQ(debug.err.find("Grimward"), std::string::npos) << debug.err;

    // A sector further in is named by its number; its file is not left behind.
    std::vector<uint8_t> data = Prose(9000, 3);
    std::string later = WriteArchive("later.kvx", {Entry("l.txt", data, ARCHIVE_BLOCK_MULTI)}, options, nullptr);
    std::string bytes = suite_test::ReadFile(later);
    // l.txt is the first block, directly behind the header, and begins with its table of 4-byte
    // sector offsets, so entry 3 is at 12. The offsets count from the block's start, hence the
    // header size is added again below.
    const size_t third = ARCHIVE_HEADER_SIZE + 4 * 3;  // the offset table's entry of sector 3
    uint32_t start = ReadLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + third);
    // Exclusive or with a value other than 0 changes the byte whatever it was, so the sector is
    // damaged for certain.
    bytes[ARCHIVE_HEADER_SIZE + start + 1] ^= 0x5A;
    suite_test::WriteFile(later, bytes);
    std::string out = TempPath("later-out");
    RunResult extracted = KvxRun({"extract", "-C", out, later});
    EXPECT_EQ(extracted.status, 1);
    EXPECT_NE(extracted.err.find("kvx: l.txt: damaged sector 3 ("), std::string::npos) << extracted.err;
    EXPECT_FALSE(fs::exists(out + "/l.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 0);
}

// Extraction as tar users know it: unsafe names and names that pass a link in
// the destination are skipped with one line each, the rest arrives with its
// stored time, existing files are replaced, and the status says some failed.
TEST(KvxTool, ExtractSkipsWhatIsUnsafeAndRestoresTimes) {
    std::string folder = TempPath("safe");
    suite_test::WriteFile(folder + "/evil", "payload");
    suite_test::WriteFile(folder + "/good", "good");
    // The half second shows whether fractions of a second are kept too. utimensat takes the access
    // time first and the modification time second, so stamp[1] is the one compared below.
    const timespec stamp[2] = {{978307200, 500000000}, {978307200, 500000000}};  // 2001-01-01
    ASSERT_EQ(utimensat(AT_FDCWD, (folder + "/good").c_str(), stamp, 0), 0);
    // Five entries from two sources: evil under three names that must be refused, good under two
    // that must arrive.
    suite_test::WriteFile(folder + "/list", "file evil ..\\..\\escaped.txt\n"
                                            "file evil ok\\through.txt\n"
                                            "file evil C:evil.txt\n"
                                            "file good sub\\good.txt\n"
                                            "file good replaced.txt\n");
    std::string archive = TempPath("safe.kvx");
    ASSERT_EQ(KvxRun({"create", archive, "--manifest", folder + "/list"}).status, 0);

    std::string out = TempPath("safe-out"), outside = TempPath("outside");
    suite_test::MakeDirs(outside);
    suite_test::MakeDirs(out);
    // ok is a link that leads out of the destination: written through it, ok\through.txt would
    // land in outside.
    ASSERT_EQ(symlink(outside.c_str(), (out + "/ok").c_str()), 0);
    suite_test::WriteFile(out + "/replaced.txt", "older");
    RunResult r = KvxRun({"extract", "-C", out, archive});
    EXPECT_EQ(r.status, 1);
    for (const std::string& line : {std::string("kvx: ..\\..\\escaped.txt: unsafe name, not extracted\n"),
                                    "kvx: ok\\through.txt: refused: " + out + "/ok is a symbolic link\n",
                                    std::string("kvx: C:evil.txt: unsafe name, not extracted\n"),
                                    std::string("kvx: 3 of 5 files were not extracted\n")})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 0);
    // Two levels up from out is where ..\..\escaped.txt would go if its name were followed.
    EXPECT_FALSE(fs::exists(fs::path(out).parent_path().parent_path() / "escaped.txt"));
    EXPECT_EQ(suite_test::ReadFile(out + "/replaced.txt"), "good");
    struct stat info;
    ASSERT_EQ(stat((out + "/sub/good.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, stamp[1].tv_sec);
    EXPECT_EQ(info.st_mtim.tv_nsec, stamp[1].tv_nsec);
    for (const auto& entry : fs::recursive_directory_iterator(out))
        EXPECT_EQ(entry.path().filename().string().find(".kvx-"), std::string::npos) << entry.path();
}

// create leaves out its own earlier output, and a file that compression does
// not make smaller is stored as it is, without the compression flag.
TEST(KvxTool, CreateLeavesOutItsOutputAndStoresWhatDoesNotShrink) {
    std::string folder = TempPath("self");
    suite_test::WriteFile(folder + "/tiny.txt", "7 bytes");
    suite_test::WriteFile(folder + "/big.txt", std::string(20000, 'b'));
    std::string archive = folder + "/self.kvx";
    // Two rounds are needed: only in the second does the source folder already hold self.kvx from
    // the first.
    for (int round = 0; round < 2; ++round) {
        RunResult created = KvxRun({"create", "--compress=zlib", archive, folder});
        ASSERT_EQ(created.status, 0) << created.err;
    }
    RunResult listed = KvxRun({"list", archive});
    EXPECT_EQ(listed.out.find("self.kvx"), std::string::npos) << listed.out;
    // Both sizes are 7 and the flags lack the 200 that big.txt shows in the next check, though
    // create was told to use zlib for both.
    EXPECT_NE(listed.out.find("         7          7 80000000  tiny.txt\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" 80000200  big.txt\n"), std::string::npos) << listed.out;
    EXPECT_EQ(KvxRun({"cat", archive, "tiny.txt"}).out, "7 bytes");
}

}  // namespace

namespace {

// A "(names)" file that claims almost 4 GiB once made every command that
// reads it wait forever; each now ends at once, whatever it reports.
TEST(KvxTool, NamesFileClaimingFourGiBEndsEveryCommand) {
    KvxOptions options;
    options.attributeFlags = 0;  // "(names)" is then the last block
    // Only the claimed size is changed, to 2 below 4 GiB; a sum that adds 2 or more to it in 32
    // bits wraps round to a small number.
    auto claim = [](KvxTables& t) { t.blocks.back().fileSize = 0xFFFFFFFE; };
    std::string archive = WriteArchive("claims.kvx", {Entry("a.txt", Bytes("a"))}, options, claim);
    for (std::vector<std::string> args : {std::vector<std::string>{"list", archive}, {"verify", archive},
                                          {"extract", archive, TempPath("out")}, {"cat", archive, "(names)"}}) {
        args.insert(args.begin(), Kvx());
        // The last argument limits the run, so a command that never ends shows as timedOut. The
        // status may report a failure, but from 128 up it counts as an error of the test.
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

    // Matches Sound\intro.wav and Sound\outro.wav: patterns ignore case and take a slash for the
    // stored separator.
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
    // With -C naming the folder, what follows the archive is names only; in the last extract the
    // folder takes that place and the name comes after it.
    RunResult kept = KvxRun({"extract", "-k", "-C", out, archive, "*.txt", "Sound\\outro.wav"});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(suite_test::ReadFile(out + "/config.txt"), "mine");
    EXPECT_EQ(suite_test::ReadFile(out + "/Sound/outro.wav"), "outro");
    EXPECT_FALSE(fs::exists(out + "/Sound/intro.wav"));
    ASSERT_EQ(KvxRun({"extract", archive, out, "config.txt"}).status, 0);
    EXPECT_EQ(suite_test::ReadFile(out + "/config.txt"), "config");
}

}  // namespace

namespace {

// The peak resident size of a program run to its end, in MiB.
double PeakMiB(const std::vector<std::string>& args, int* status) {
    std::vector<std::string> argv = {Kvx()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    // The argument strings are ready before the fork, so the child only redirects its output, sets
    // one variable and starts the program.
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // The sanitizer's quarantine of freed blocks would count as the program's own.
        const char* options = getenv("ASAN_OPTIONS");
        std::string asan = std::string(options ? options : "") + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        execv(pointers[0], pointers.data());
        // Reached only if execv failed. _exit skips the exit handlers and buffered output copied
        // from the test program; 127 makes the caller's status check fail.
        _exit(127);
    }
    int raw = 0;
    // wait4 reports on this child alone; a figure for all finished children would keep the peak of
    // the largest one before it.
    struct rusage usage = {};
    wait4(pid, &raw, 0, &usage);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // Linux counts ru_maxrss in KiB, so 65536 becomes 64.
    return double(usage.ru_maxrss) / 1024;
}

// Memory does not grow with the input: a 256 MiB file is packed, verified and
// extracted within 64 MiB above what the program needs to start; a single
// unit costs its decoded size once.
TEST(KvxTool, MemoryStaysBoundedWhateverTheInputSize) {
    std::string folder = TempPath("large");
    suite_test::MakeDirs(folder);
    int fd = open((folder + "/large.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    // Only sets the length: the file reads as 256 MiB of zeros without being written.
    ASSERT_EQ(ftruncate(fd, off_t(256) << 20), 0);
    close(fd);
    std::string single = TempPath("single");
    suite_test::MakeDirs(single);
    fd = open((single + "/unit.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(ftruncate(fd, off_t(96) << 20), 0);
    close(fd);
    int status = 0;
    // What the program needs just to start is measured once and taken off each measured peak.
    const double start = PeakMiB({"--version"}, &status);
    const std::string archive = TempPath("large.kvx"), unit = TempPath("unit.kvx");
    // The order matters: verify and extract read the archive of the first case, and the last case
    // reads the unit made just before it. Its bound of 96 + 32 allows the decoded 96 MiB once; a
    // second copy would need 192.
    struct Case {
        std::vector<std::string> args;
        double bound;  // MiB above the start; 0: not measured
    } cases[] = {
        {{"create", "-q", archive, folder}, 64},
        {{"create", "-q", "--compress=zlib", TempPath("zlib.kvx"), folder}, 64},
        {{"verify", "-q", archive}, 64},
        {{"extract", "-q", "-C", TempPath("large-out"), archive}, 64},
        // A compressed single unit is encoded whole: its method needs all of it.
        {{"create", "-q", "--single-unit", "--compress=zlib", unit, single}, 0},
        {{"verify", "-q", unit}, 96 + 32},
    };
    for (const Case& c : cases) {
        const double peak = PeakMiB(c.args, &status);
        EXPECT_EQ(status, 0) << c.args[0];
        if (c.bound == 0) continue;
        EXPECT_LT(peak - start, c.bound) << c.args[0] << " " << c.args.back() << ": " << peak << " MiB, " << start
                                         << " MiB to start";
    }
}

}  // namespace
