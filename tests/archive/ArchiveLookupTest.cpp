/*
 * Checks which stored entry, if any, a file name leads to when several archives, locales, deletion
 * markers, damaged tables and files on disk compete for it. Tests write small archives, often with
 * a hook that changes the tables, open them, and compare the decoded text, the block found or the
 * error left behind. Open archives form one search shared by the whole process, so a test closes
 * what it opened; an archive left open would answer later lookups and change the default scope.
 * The random test compares the lookup with a plain slot-by-slot walk kept here.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "Win32/Modules.h"
#include "Win32/Paths.h"
#include "runtime/Error.h"
#include "runtime/archive/Archive.h"
#include "runtime/archive/ArchiveInternal.h"
#include "runtime/archive/Cipher.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/support/sandbox.h"
#include "tools/kvx/KvxLookup.h"

using namespace archive_test;

namespace {

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. A failed open is
// recorded and the handle is returned as it is, so callers that look inside it check for null
// first.
HKARCHIVE Open(const std::string& path, int32_t priority = 0, DWORD flags = 0) {
    HKARCHIVE archive = nullptr;
    EXPECT_TRUE(ArchiveOpen(path.c_str(), priority, flags, &archive, nullptr, 0)) << path;
    return archive;
}

// The decoded bytes of name as ArchiveFileLoad finds it, or "<none>".
std::string LoadText(const char* name) {
    void* buffer = nullptr;
    DWORD size = 0;
    // An empty file gives an empty string, so it stays distinct from a name that is not found.
    if (!ArchiveFileLoad(name, &buffer, &size, 0, nullptr)) return "<none>";
    std::string text(static_cast<char*>(buffer), size);
    ArchiveFileUnload(buffer);
    return text;
}

// Both archives have priority 0. Closing the second brings the first one's text back, so the entry
// was only hidden, not replaced.
TEST(ArchiveLookup, LastOpenedWinsAmongEqualPriorities) {
    HKARCHIVE first = Open(WriteArchive("one.kvx", {Entry("same.txt", Bytes("first"))}));
    HKARCHIVE second = Open(WriteArchive("two.kvx", {Entry("same.txt", Bytes("second"))}));
    EXPECT_EQ(LoadText("same.txt"), "second");
    ArchiveClose(second);
    EXPECT_EQ(LoadText("same.txt"), "first");
    ArchiveClose(first);
}

// The archives are opened from the highest priority to the lowest, so a rule of last opened first
// would give "lower".
TEST(ArchiveLookup, HigherPriorityWinsWhateverTheOrder) {
    HKARCHIVE high = Open(WriteArchive("high.kvx", {Entry("same.txt", Bytes("high"))}), 1);
    HKARCHIVE low = Open(WriteArchive("low.kvx", {Entry("same.txt", Bytes("low"))}), 0);
    HKARCHIVE lower = Open(WriteArchive("lower.kvx", {Entry("same.txt", Bytes("lower"))}), -1);
    EXPECT_EQ(LoadText("same.txt"), "high");
    // The search list itself is in descending priority: 1, 0, -1.
    EXPECT_EQ(high->next, low);
    EXPECT_EQ(low->next, lower);
    ArchiveClose(high);
    EXPECT_EQ(LoadText("same.txt"), "low");
    ArchiveClose(low);
    ArchiveClose(lower);
}

TEST(ArchiveLookup, SlashesAndCaseAreFolded) {
    HKARCHIVE archive = Open(WriteArchive("fold.kvx", {Entry("DATA\\LOCAL\\USE.TXT", Bytes("folded"))}));
    EXPECT_EQ(LoadText("data/local/use.txt"), "folded");
    EXPECT_EQ(LoadText("Data\\Local\\Use.txt"), "folded");
    // One letter short: folding must not turn into matching by prefix.
    EXPECT_EQ(LoadText("data/local/use.tx"), "<none>");
    ArchiveClose(archive);
}

// speech.txt exists only with locale 0x0409 and gfx.txt only with platform 2, so neither is found
// by default. menu.txt has both locales, with the neutral entry listed last, and must give the
// neutral one.
TEST(ArchiveLookup, OnlyNeutralEntriesMatchTheDefaultLocale) {
    KvxEntry english = Entry("speech.txt", Bytes("en"));
    english.locale = 0x0409;
    KvxEntry both = Entry("menu.txt", Bytes("neutral"));
    KvxEntry bothEnglish = Entry("menu.txt", Bytes("en"));
    bothEnglish.locale = 0x0409;
    KvxEntry platformOnly = Entry("gfx.txt", Bytes("p2"));
    platformOnly.platform = 2;
    HKARCHIVE archive = Open(WriteArchive("locale.kvx", {english, bothEnglish, both, platformOnly}));
    // Cleared first, so that the error read below comes from this lookup.
    ErrorSetLast(0);
    EXPECT_EQ(LoadText("speech.txt"), "<none>");
    EXPECT_EQ(ErrorGetLast(), KERR_FILE_NOT_FOUND);
    EXPECT_EQ(LoadText("menu.txt"), "neutral");
    EXPECT_EQ(LoadText("gfx.txt"), "<none>");
    ArchiveClose(archive);
}

// Moves the only entry one slot past its start and puts marker into the start slot.
KvxTableHook MoveBehind(DWORD marker) {
    return [marker](KvxTables& t) {
        DWORD n = DWORD(t.hash.size());
        // The mask works as a remainder because the table size is a power of two. In a table of
        // 16, a hash ending in 0xF starts at slot 15, and the entry then moves to slot 0 through
        // the remainder below.
        DWORD start = NameHash("x.txt", HASH_TYPE_POSITION) & (n - 1);
        ArchiveHashEntry entry = t.hash[start];
        // Block 0 in the start slot shows that the only entry really was there and not already
        // displaced.
        ASSERT_EQ(entry.blockIndex, 0u);
        t.hash[(start + 1) % n] = entry;
        // Only the block index changes. The slot keeps the name's hashes, so a probe that compared
        // hashes without looking at the marker would take it.
        t.hash[start].blockIndex = marker;
    };
}

// The same entry sits one slot behind its start in both cases. A deleted slot must not end the
// probe, whereas an empty one must, even though the entry lies right after it.
TEST(ArchiveLookup, ProbesPassDeletedSlotsAndStopAtEmptyOnes) {
    struct Case {
        DWORD marker;
        const char* expected;
    } cases[] = {{ARCHIVE_SLOT_DELETED, "behind"}, {ARCHIVE_SLOT_EMPTY, "<none>"}};
    for (const Case& c : cases) {
        HKARCHIVE archive =
            Open(WriteArchive("probe.kvx", {Entry("x.txt", Bytes("behind"))}, BareOptions(), MoveBehind(c.marker)));
        EXPECT_EQ(LoadText("x.txt"), c.expected);
        ArchiveClose(archive);
    }
}

TEST(ArchiveLookup, ATableFullOfNearMatchesEnds) {
    // Every slot names the file, but none with an acceptable locale, and none is empty.
    HKARCHIVE archive = Open(WriteArchive("full.kvx", {Entry("x.txt", Bytes("x"))}, BareOptions(),
                                          [](KvxTables& t) {
                                              ArchiveHashEntry e = t.hash[NameHash("x.txt", 0) & 15];
                                              e.locale = 0x0409;
                                              // With no empty slot left, a probe can end only by
                                              // coming round to its start. x.txt then fails on the
                                              // locale and y.txt on the hashes.
                                              for (auto& slot : t.hash) slot = e;
                                          }));
    EXPECT_EQ(LoadText("x.txt"), "<none>");
    EXPECT_EQ(LoadText("y.txt"), "<none>");
    ArchiveClose(archive);
}

// The probe walked slot by slot from the name's start slot: what the lookup
// must pick, however it finds the slots.
const ArchiveHashEntry* WalkedProbe(const Archive* a, const char* name, WORD locale, BYTE platform,
                                    std::vector<KvxStoredAs>* forms) {
    DWORD n = a->header.hashTableEntries, start = NameHash(name, HASH_TYPE_POSITION) & (n - 1), i = start;
    DWORD hashA = NameHash(name, HASH_TYPE_NAME_A), hashB = NameHash(name, HASH_TYPE_NAME_B);
    // The two are kept differently: candidate is overwritten, so the last acceptable slot wins,
    // while exact keeps the first. Asked for (0x0409, 1), the walk meeting (0x0409, 0) and then
    // (0, 0) picks (0, 0), but a slot (0x0409, 1) anywhere in the probe beats both.
    const ArchiveHashEntry* candidate = nullptr;
    const ArchiveHashEntry* exact = nullptr;
    // The test stands at the end because i equals start on the first round too.
    do {
        const ArchiveHashEntry& slot = a->hashTable[i];
        // An empty slot ends the walk before its hashes are looked at; a deleted one is only
        // skipped, and the walk goes on.
        if (slot.blockIndex == ARCHIVE_SLOT_EMPTY) break;
        if (slot.hashA == hashA && slot.hashB == hashB && slot.blockIndex != ARCHIVE_SLOT_DELETED) {
            bool seen = false;
            // Each pair of locale and platform is listed once, in the order met, including pairs
            // the lookup would not accept.
            for (const KvxStoredAs& f : *forms) seen = seen || (f.locale == slot.locale && f.platform == slot.platform);
            if (!seen) forms->push_back({slot.locale, slot.platform});
            if (!exact && slot.locale == locale && slot.platform == platform) exact = &slot;
            if ((slot.locale == locale && slot.platform == 0) ||
                (slot.locale == 0 && (slot.platform == platform || slot.platform == 0)))
                candidate = &slot;
        }
        i = (i + 1) % n;
    } while (i != start);
    return exact ? exact : candidate;
}

// Tables of a few names spread over random slots, with random locales,
// platforms, empty and deleted slots: every lookup and every list of stored
// forms agrees with the walk. Each slot names its own block, so the block
// found tells which slot was taken.
TEST(ArchiveLookup, PicksTheSlotTheProbeWalkPicks) {
    const char* names[] = {"a.txt", "b.txt", "c.txt"};
    const std::pair<WORD, BYTE> preferences[] = {{0, 0}, {0x0409, 0}, {0x0409, 1}, {0, 1}};
    std::vector<KvxEntry> entries;
    // One block for each of the 16 slots, so the block index i set below is valid in every slot.
    for (int i = 0; i < 16; ++i) entries.push_back(Entry("e" + std::to_string(i), Bytes("x")));
    KvxOptions options = BareOptions();
    options.hashTableSize = 16;
    for (uint32_t seed = 0; seed < 300; ++seed) {
        std::mt19937 random(seed);
        // Every third seed has no empty slots, so its probes must end by going full circle. The
        // others get 0 to 39 percent.
        int emptyPercent = seed % 3 == 0 ? 0 : int(random() % 40);
        auto fill = [&](KvxTables& t) {
            for (DWORD i = 0; i < t.hash.size(); ++i) {
                ArchiveHashEntry& slot = t.hash[i];
                const char* name = names[random() % 3];
                // Initialisers in braces are evaluated left to right, so the draws come in a fixed
                // order and a seed gives the same table again.
                slot = {NameHash(name, HASH_TYPE_NAME_A), NameHash(name, HASH_TYPE_NAME_B),
                        WORD(random() % 2 ? 0x0409 : 0), BYTE(random() % 3 == 0), 0, i};
                // With emptyPercent 25, rolls 0 to 24 make the slot empty, 25 to 34 deleted, and
                // the rest leave it in use. The hashes stay in all three cases, so unused slots
                // still look like matches.
                int roll = int(random() % 100);
                if (roll < emptyPercent) slot.blockIndex = ARCHIVE_SLOT_EMPTY;
                else if (roll < emptyPercent + 10) slot.blockIndex = ARCHIVE_SLOT_DELETED;
            }
        };
        HKARCHIVE archive = Open(WriteArchive("random.kvx", entries, options, fill));
        ASSERT_NE(archive, nullptr);
        for (const char* name : names) {
            for (auto [locale, platform] : preferences) {
                std::vector<KvxStoredAs> walkedForms;
                const ArchiveHashEntry* walked = WalkedProbe(archive, name, locale, platform, &walkedForms);
                // ArchiveLookup has no parameter for locale and platform; the preference reaches
                // it through this object.
                KvxLookupAs as({locale, platform});
                const ArchiveBlock* block = nullptr;
                HKARCHIVE found = nullptr;
                DWORD result = ArchiveLookup(name, archive, 0, &found, &block, nullptr);
                // The archive handed out by a lookup has to be released, apart from the close at
                // the end of the round.
                if (found) ArchiveRelease(found);
                ASSERT_EQ(result, walked ? ARCHIVE_LOOKUP_IN_ARCHIVE : ARCHIVE_LOOKUP_NOT_FOUND) << seed << name;
                if (walked) {
                    // Compared by address, since the files all have the same contents. Slot i
                    // names block i, so the pointer tells which slot was taken.
                    ASSERT_EQ(block, &archive->blocks[walked->blockIndex]) << seed << name;
                }
                std::vector<KvxStoredAs> forms = KvxStoredForms(archive, name);
                ASSERT_EQ(forms.size(), walkedForms.size()) << seed << name;
                for (size_t k = 0; k < forms.size(); ++k) {
                    EXPECT_EQ(forms[k].locale, walkedForms[k].locale) << seed << name << k;
                    EXPECT_EQ(forms[k].platform, walkedForms[k].platform) << seed << name << k;
                }
            }
        }
        ArchiveClose(archive);
    }
}

// The patch is opened last at equal priority, so it is searched first. Its marker must end the
// search with a result of its own instead of letting it go on to the base archive, and only for
// the marked name. Closing the patch makes the old file visible again.
TEST(ArchiveLookup, DeletionMarkerHidesTheName) {
    HKARCHIVE base = Open(WriteArchive("base.kvx", {Entry("a.txt", Bytes("old")), Entry("b.txt", Bytes("b"))}));
    KvxEntry marker = Entry("a.txt", {}, ARCHIVE_BLOCK_DELETE_MARKER);
    HKARCHIVE patch = Open(WriteArchive("patch.kvx", {marker}));
    ErrorSetLast(0);
    EXPECT_EQ(ArchiveLookup("a.txt", nullptr, 0, nullptr, nullptr, nullptr), ARCHIVE_LOOKUP_DELETED);
    EXPECT_EQ(ErrorGetLast(), KERR_FILE_NOT_FOUND);
    EXPECT_EQ(LoadText("a.txt"), "<none>");
    EXPECT_EQ(LoadText("b.txt"), "b");
    ArchiveClose(patch);
    EXPECT_EQ(LoadText("a.txt"), "old");
    ArchiveClose(base);
}

// The name is in the hash table but its block cannot be used. The lookup answers not found, and
// the error tells this damage from a name that is missing.
TEST(ArchiveLookup, DamagedBlockReferencesAreRefused) {
    struct Case {
        const char* what;
        KvxTableHook hook;
    } cases[] = {
        {"no exists flag", [](KvxTables& t) { t.blocks[0].flags &= ~ARCHIVE_BLOCK_EXISTS; }},
        {"index beyond the table",
         [](KvxTables& t) {
             // The single file has block 0, so this finds its slot without computing the hash.
             // Index 7 lies past a table with one block.
             for (auto& slot : t.hash)
                 if (slot.blockIndex == 0) slot.blockIndex = 7;
         }},
    };
    for (const Case& c : cases) {
        HKARCHIVE archive = Open(WriteArchive("damaged.kvx", {Entry("a.txt", Bytes("a"))}, BareOptions(), c.hook));
        ErrorSetLast(0);
        EXPECT_EQ(ArchiveLookup("a.txt", archive, 0, nullptr, nullptr, nullptr), ARCHIVE_LOOKUP_NOT_FOUND) << c.what;
        EXPECT_EQ(ErrorGetLast(), KERR_FILE_INVALID) << c.what;
        ArchiveClose(archive);
    }
}

TEST(ArchiveLookup, RestrictionMustBeALiveArchive) {
    HKARCHIVE archive = Open(WriteArchive("r.kvx", {Entry("a.txt", Bytes("a"))}));
    HKARCHIVE other = Open(WriteArchive("s.kvx", {Entry("b.txt", Bytes("b"))}));
    HKARCHIVE found = nullptr;
    const ArchiveBlock* block = nullptr;
    EXPECT_EQ(ArchiveLookup("a.txt", archive, 0, &found, &block, nullptr), ARCHIVE_LOOKUP_IN_ARCHIVE);
    EXPECT_EQ(found, archive);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->fileSize, 1u);
    ArchiveRelease(found);
    // b.txt is in the other archive, which is still open: the restriction must keep the search out
    // of it.
    EXPECT_EQ(ArchiveLookup("b.txt", archive, 0, nullptr, nullptr, nullptr), ARCHIVE_LOOKUP_NOT_FOUND);
    ArchiveClose(other);
    ErrorSetLast(0);
    // The handle is closed by now. Although that archive held b.txt, the lookup must report the
    // handle and not search through it.
    EXPECT_EQ(ArchiveLookup("b.txt", other, 0, nullptr, nullptr, nullptr), ARCHIVE_LOOKUP_NOT_FOUND);
    EXPECT_EQ(ErrorGetLast(), KERR_INVALID_HANDLE);
    ArchiveClose(archive);
}

// A file in the folder the running program is in, removed again at the end.
struct AppFolderFile {
    explicit AppFolderFile(const std::string& text, const std::string& suffix = ".txt") {
        char module[ARCHIVE_PATH_SIZE];
        char posix[1024];
        // The name is cut below at its last separator of either kind, which leaves the program's
        // folder.
        EXPECT_NE(GetModuleFileName(0, module, sizeof(module)), 0u);
        *std::max(strrchr(module, '\\'), strrchr(module, '/')) = 0;
        // The x stands in for a file name, so that the converted path ends in a separator and one
        // character. Dropping that character turns "/tmp/bin/x" into "/tmp/bin/", ready for the
        // real name.
        EXPECT_TRUE(PathToPosix((std::string(module) + "\\x").c_str(), posix, sizeof(posix)));
        // The process id keeps test programs running at the same time from using the same file.
        name = "disk-" + std::to_string(getpid()) + suffix;
        path = std::string(posix, strlen(posix) - 1) + name;
        suite_test::WriteFile(path, text);
    }
    ~AppFolderFile() { unlink(path.c_str()); }
    // Relative to the program's folder; path is the same file as an absolute POSIX path.
    std::string name;
    std::string path;
};

// The first half needs a process with no archive open. The archive opened afterwards holds an
// entry with the disk file's name, so the text returned tells which of the two was used.
TEST(ArchiveLookup, DiskFilesCountOnlyWhileNoArchiveIsOpen) {
    AppFolderFile file("on disk");
    char found[ARCHIVE_PATH_SIZE];
    EXPECT_EQ(ArchiveDefaultScope(), ARCHIVE_SCOPE_DISK);
    EXPECT_EQ(ArchiveLookup(file.name.c_str(), nullptr, ARCHIVE_SCOPE_DISK, nullptr, nullptr, found),
              ARCHIVE_LOOKUP_ON_DISK);
    EXPECT_EQ(LoadText(file.name.c_str()), "on disk");
    EXPECT_EQ(LoadText(file.path.c_str()), "on disk");  // an absolute name

    HKARCHIVE archive = Open(WriteArchive("any.kvx", {Entry(file.name, Bytes("in archive"))}));
    EXPECT_EQ(ArchiveDefaultScope(), 0u);
    EXPECT_EQ(LoadText(file.name.c_str()), "in archive");
    // The file still exists, but the default scope no longer includes the disk and no entry has
    // this absolute name.
    EXPECT_EQ(LoadText(file.path.c_str()), "<none>");
    // Asked for explicitly, the disk still wins unless the archive forbids it.
    EXPECT_EQ(ArchiveLookup(file.name.c_str(), nullptr, ARCHIVE_SCOPE_DISK, nullptr, nullptr, found),
              ARCHIVE_LOOKUP_ON_DISK);
    ArchiveClose(archive);
    // Same entry and same request as before; only the open flag differs, and it turns the result
    // from disk to archive.
    archive = Open(WriteArchive("strict.kvx", {Entry(file.name, Bytes("in archive"))}), 0,
                   ARCHIVE_OPEN_NO_DISK_OVERRIDE);
    EXPECT_EQ(ArchiveLookup(file.name.c_str(), nullptr, ARCHIVE_SCOPE_DISK, nullptr, nullptr, found),
              ARCHIVE_LOOKUP_IN_ARCHIVE);
    ArchiveClose(archive);
}

TEST(ArchiveLookup, ArchiveNamedRelativeToTheApplicationFolder) {
    std::vector<uint8_t> image = BuildImage({Entry("inside.txt", Bytes("found by name"), ARCHIVE_BLOCK_MULTI)});
    AppFolderFile archiveFile(std::string(image.begin(), image.end()), ".kvx");
    // Away from the program's folder, so that only the application folder can explain a find.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    // The working directory belongs to the whole process. It is put back before the handle is
    // asserted, so a failed open does not leave later tests in the sandbox.
    ASSERT_EQ(chdir(suite_test::ProcessSandbox().Root().c_str()), 0);
    HKARCHIVE archive = Open(archiveFile.name, 0, ARCHIVE_OPEN_READ_THREAD);
    EXPECT_EQ(chdir(previous), 0);
    ASSERT_NE(archive, nullptr);
    EXPECT_TRUE(IsMacPathForm(archive->path)) << archive->path;
    EXPECT_EQ(archive->readMode, 1u);
    EXPECT_EQ(LoadText("inside.txt"), "found by name");
    ArchiveClose(archive);
}

// Closing takes the archive out of the search at once, but the file opened before keeps it
// readable until that file is closed too. After the close the test uses only the file handle, no
// longer the archive's.
TEST(ArchiveLookup, ClosedArchiveLeavesTheSearchButServesOpenFiles) {
    std::vector<uint8_t> data = Prose(20000, 8);
    HKARCHIVE archive = Open(WriteArchive("live.kvx", {Entry("big.txt", data, ARCHIVE_BLOCK_MULTI),
                                                        Entry("small.txt", Bytes("s"))}),
                             0, ARCHIVE_OPEN_READ_THREAD);
    HKFILE file = nullptr;
    ASSERT_TRUE(ArchiveFileOpen("big.txt", &file));
    EXPECT_TRUE(ArchiveClose(archive));
    EXPECT_EQ(LoadText("small.txt"), "<none>");
    // Steps of 3001 do not divide 20000 evenly: six make 18006, and the last one gets the
    // remaining 1994 bytes.
    EXPECT_EQ(ReadInSteps(file, 3001), data);
    EXPECT_TRUE(ArchiveFileClose(file));
}

}  // namespace
