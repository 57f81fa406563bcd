// The File Manager against real files: FSSpecs, directory IDs, catalog
// information, creation and deletion, locks, aliases, folders and volumes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/Files.h"
#include "platform/files/Volumes.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/sandbox.h"

using namespace platform_test;
using suite_test::WriteFile;

namespace {

// Gives each test a new folder with a three-byte file "present.txt" and an empty folder "sub",
// plus the three ways the File Manager names that folder: by spec, by directory ID and by volume.
// The tests change these entries freely, as none is shared with the next test.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = FreshFolder("files");
        WriteFile(folder_ + "/present.txt", "abc");
        suite_test::MakeDirs(folder_ + "/sub");
        // The order matters: the spec has to be filled before the ID and the volume can be taken
        // from it.
        ASSERT_EQ(noErr, SpecOfPath(folder_, &folderSpec_));
        folderID_ = FolderID(folderSpec_);
        volume_ = folderSpec_.vRefNum;
    }

    // The directory ID of the folder a spec names; 0 on failure.
    static SInt32 FolderID(FSSpec spec) {
        // The spec comes by value because the block needs a writable name pointer.
        CInfoPBRec pb{};
        pb.dirInfo.ioVRefNum = spec.vRefNum;
        // This field goes in as the ID of the parent and comes back as the ID of the folder
        // itself, which is why it is read again after the call.
        pb.dirInfo.ioDrDirID = spec.parID;
        pb.dirInfo.ioNamePtr = spec.name;
        EXPECT_EQ(noErr, PBGetCatInfoSync(&pb));
        return pb.dirInfo.ioDrDirID;
    }

    std::string folder_;
    FSSpec folderSpec_{};
    SInt32 folderID_ = 0;
    FSVolumeRefNum volume_ = 0;
};

// Bad names, unknown folders and unknown volumes each have their own code, and a merely missing
// item is told apart from all of them. The length limit is checked on both sides: 63 bytes is a
// valid name of a missing file, 64 bytes is a bad name.
TEST_F(FilesTest, MakeFSSpecResultCodes) {
    const std::string tooLong(64, 'n');
    struct Row {
        const char* what;
        FSVolumeRefNum volume;
        bool knownFolder;
        std::string name;
        OSErr expected;
    } rows[] = {
        {"existing file", 0, true, "present.txt", noErr},
        {"missing file", 0, true, "absent.txt", fnfErr},
        {"name of 63 bytes", 0, true, std::string(63, 'n'), fnfErr},
        {"name over 63 bytes", 0, true, tooLong, bdNamErr},
        {"name with a slash", 0, true, "sub/x", bdNamErr},
        {"dot-dot", 0, true, "..", bdNamErr},
        {"unknown directory ID", 0, false, "x", dirNFErr},
        {"unknown volume", -31000, true, "x", nsvErr},
    };
    for (const Row& row : rows) {
        FSSpec spec{};
        // A volume of 0 in a row means the volume of the test folder; only the last row names
        // another one.
        const FSVolumeRefNum volume = row.volume != 0 ? row.volume : volume_;
        // The number stands for a directory ID that belongs to no folder.
        const SInt32 dir = row.knownFolder ? folderID_ : 0x7FFF0000;
        EXPECT_EQ(row.expected, FSMakeFSSpec(volume, dir, Pascal(row.name)(), &spec)) << row.what;
    }
}

TEST_F(FilesTest, MissingItemSpecCreatesItAndDuplicateIsRefused) {
    FSSpec spec{};
    // fnfErr still fills in the spec, and creation depends on that: the parent ID and the name
    // checked below are what FSpCreate works from.
    ASSERT_EQ(fnfErr, FSMakeFSSpec(volume_, folderID_, Pascal("new.dat")(), &spec));
    EXPECT_EQ(folderID_, spec.parID);
    EXPECT_EQ("new.dat", NameOf(spec));
    EXPECT_EQ(noErr, FSpCreate(&spec, FourCC("ttxt"), FourCC("TEXT"), smSystemScript));
    EXPECT_EQ(dupFNErr, FSpCreate(&spec, FourCC("ttxt"), FourCC("TEXT"), smSystemScript));
    // The same call that gave fnfErr above now finds the item.
    EXPECT_EQ(noErr, FSMakeFSSpec(volume_, folderID_, Pascal("new.dat")(), &spec));

    FSSpec dir{};
    ASSERT_EQ(fnfErr, FSMakeFSSpec(volume_, folderID_, Pascal("made")(), &dir));
    SInt32 madeID = 0;
    EXPECT_EQ(noErr, FSpDirCreate(&dir, smSystemScript, &madeID));
    EXPECT_NE(0, madeID);
    // The place for the new ID may be null, here on a call that is refused.
    EXPECT_EQ(dupFNErr, FSpDirCreate(&dir, smSystemScript, nullptr));
    // Files and folders share one set of names, so a file cannot take the name of a folder either.
    EXPECT_EQ(dupFNErr, FSpCreate(&dir, 0, 0, smSystemScript));
}

TEST_F(FilesTest, DirectoryIDsRoundTripToPaths) {
    // The folder's own ID and its path, through every conversion the callers chain.
    FSSpec self{};
    // A null name makes the directory ID stand for the folder itself, not for something inside it.
    ASSERT_EQ(noErr, FSMakeFSSpec(volume_, folderID_, nullptr, &self));
    EXPECT_EQ(folder_, PathOfSpec(self));

    FSSpec file{};
    ASSERT_EQ(noErr, FSMakeFSSpec(volume_, folderID_, Pascal("present.txt")(), &file));
    EXPECT_EQ(folder_ + "/present.txt", PathOfSpec(file));

    FSSpec viaPath{};
    // A full path may contain "..", though a single name may not. It has to be resolved so that
    // the parent ID equals the one of the direct spec.
    ASSERT_EQ(noErr, SpecOfPath(folder_ + "/sub/../present.txt", &viaPath));
    EXPECT_EQ(file.vRefNum, viaPath.vRefNum);
    EXPECT_EQ(file.parID, viaPath.parID);
    EXPECT_EQ("present.txt", NameOf(viaPath));

    FSSpec root{};
    ASSERT_EQ(noErr, SpecOfPath("/", &root));
    // The root has directory ID 2 and its parent is ID 1, a folder that does not exist. So "/" has
    // parent 1 and "/tmp" has parent 2.
    EXPECT_EQ(1, root.parID);
    EXPECT_EQ("/", PathOfSpec(root));
    FSSpec rootByID{};  // the root's parent ID with no name is the root itself
    ASSERT_EQ(noErr, FSMakeFSSpec(root.vRefNum, 1, nullptr, &rootByID));
    EXPECT_EQ("/", PathOfSpec(rootByID));
    FSSpec tmp{};
    ASSERT_EQ(noErr, SpecOfPath("/tmp", &tmp));
    EXPECT_EQ(2, tmp.parID);

    // The same folder keeps its ID; a moved folder's old ID names nothing.
    FSSpec again{};
    ASSERT_EQ(noErr, SpecOfPath(folder_ + "/sub", &again));
    // A second lookup, made after several others, has to give the ID that SetUp got.
    EXPECT_EQ(folderID_, again.parID);
    CInfoPBRec pb{};
    pb.hFileInfo.ioVRefNum = volume_;
    pb.hFileInfo.ioDirID = folderID_;
    pb.hFileInfo.ioNamePtr = again.name;
    // With no index set, the name and the parent ID select the entry. The result is read through
    // the folder view of the same block, where the ID is that of "sub".
    ASSERT_EQ(noErr, PBGetCatInfoSync(&pb));
    const SInt32 subID = pb.dirInfo.ioDrDirID;
    ASSERT_EQ(0, rename((folder_ + "/sub").c_str(), (folder_ + "/moved").c_str()));
    FSSpec gone{};
    // The folder still exists under its new name, but the old ID is refused with dirNFErr and is
    // not followed to the new place.
    EXPECT_EQ(dirNFErr, FSMakeFSSpec(volume_, subID, Pascal("x")(), &gone));
}

// A path walk takes a folder's ID from the catalog of the folder above and
// keeps that folder's volume, also when the folder is a mount point.
TEST_F(FilesTest, FolderIDAcrossAMountPointKeepsWorking) {
    struct stat root {}, proc {};
    ASSERT_EQ(0, stat("/", &root));
    ASSERT_EQ(0, stat("/proc", &proc));
    // Different device numbers show that /proc is a mount point; without one there is no crossing
    // to test.
    if (root.st_dev == proc.st_dev) GTEST_SKIP() << "/proc is no mount point here";
    FSSpec rootSpec{};
    ASSERT_EQ(noErr, SpecOfPath("/", &rootSpec));
    // A Pascal string: the first byte is the length, 4, and the four letters follow.
    Str63 name = "\x04proc";
    CInfoPBRec pb{};
    pb.hFileInfo.ioNamePtr = name;
    pb.hFileInfo.ioVRefNum = rootSpec.vRefNum;
    // Directory ID 2 is the root folder, so this looks up "proc" in "/".
    pb.hFileInfo.ioDirID = 2;
    ASSERT_EQ(noErr, PBGetCatInfoSync(&pb));
    FSSpec self{};
    // Combines the volume of the root with an ID that belongs to a folder on another volume, as a
    // caller does that carries one volume number down a whole walk.
    ASSERT_EQ(noErr, FSMakeFSSpec(rootSpec.vRefNum, pb.dirInfo.ioDrDirID, Pascal("self")(), &self));
    EXPECT_EQ("/proc/self", PathOfSpec(self));
    EXPECT_NE(rootSpec.vRefNum, self.vRefNum);  // the FSSpec itself names the volume it lies on
}

TEST_F(FilesTest, CatalogInfoReportsLockAndFolderBits) {
    FSSpec file{};
    ASSERT_EQ(noErr, FSMakeFSSpec(volume_, folderID_, Pascal("present.txt")(), &file));
    // Returns the attribute byte, 0 to 255, or the result code on failure. Error codes are
    // negative, so one number can hold both without a clash.
    auto attributes = [&](const FSSpec& spec) {
        CInfoPBRec pb{};
        Str63 name;
        // A copy, because the spec is const and the block takes a writable name.
        memcpy(name, spec.name, sizeof name);
        pb.hFileInfo.ioNamePtr = name;
        pb.hFileInfo.ioVRefNum = spec.vRefNum;
        pb.hFileInfo.ioDirID = spec.parID;
        const OSErr err = PBGetCatInfoSync(&pb);
        return err == noErr ? int(UInt8(pb.hFileInfo.ioFlAttrib)) : int(err);
    };
    EXPECT_EQ(0x00, attributes(file));
    // Bit 0x10 marks a folder; the lock bit tested below is 0x01.
    EXPECT_EQ(0x10, attributes(folderSpec_));

    ASSERT_EQ(noErr, FSpSetFLock(&file));
    EXPECT_EQ(0x01, attributes(file));
    FSIORefNum ref = 0;
    // A lock shows up under two codes: opening for writing gives permErr, deleting gives fLckdErr.
    EXPECT_EQ(permErr, FSpOpenDF(&file, fsRdWrPerm, &ref));
    EXPECT_EQ(fLckdErr, FSpDelete(&file));
    // The lock has to come off before the deletion below can succeed; the attribute goes back to
    // 0x00, so no other bit was left behind.
    ASSERT_EQ(noErr, FSpRstFLock(&file));
    EXPECT_EQ(0x00, attributes(file));
    EXPECT_EQ(noErr, FSpDelete(&file));
    EXPECT_EQ(fnfErr, attributes(file));

    // A folder is deleted only when it is empty.
    WriteFile(folder_ + "/sub/inner", "x");
    FSSpec sub{};
    ASSERT_EQ(noErr, SpecOfPath(folder_ + "/sub", &sub));
    // A folder with something in it counts as busy. Once "inner" is gone, the same spec deletes
    // it.
    EXPECT_EQ(fBsyErr, FSpDelete(&sub));
    ASSERT_EQ(0, unlink((folder_ + "/sub/inner").c_str()));
    EXPECT_EQ(noErr, FSpDelete(&sub));
}

// Names by index of a folder, as a walk sees them; `visit` sees each block.
std::vector<std::string> WalkByIndex(FSVolumeRefNum volume, SInt32 folderID,
                                     const std::function<void(const std::string&, const CInfoPBRec&)>& visit = {}) {
    std::vector<std::string> names;
    // Indexes start at 1. The walk has no count to go by and ends at the first call that fails, so
    // any error looks like the end of the folder.
    for (SInt16 index = 1;; ++index) {
        Str255 name{};
        CInfoPBRec pb{};
        // With an index set the name is output: the call writes the entry's name into this buffer.
        pb.hFileInfo.ioNamePtr = name;
        pb.hFileInfo.ioVRefNum = volume;
        pb.hFileInfo.ioDirID = folderID;
        pb.hFileInfo.ioFDirIndex = index;
        if (PBGetCatInfoSync(&pb) != noErr) return names;
        // The first byte is the length and the letters start after it; the string is built from
        // both, as nothing here relies on a terminating zero.
        names.emplace_back(reinterpret_cast<char*>(name + 1), name[0]);
        if (visit) visit(names.back(), pb);
    }
}

TEST_F(FilesTest, CatalogByIndexListsEntriesWithoutResourceForks) {
    // A resource fork lives in a file beside its owner, with ".rsrc" added. It must not be listed
    // as an entry but has to show as the owner's fork length, here 4 bytes.
    WriteFile(folder_ + "/present.txt.rsrc", "fork");
    // One byte over the 63 a spec can hold. The walk has to pass over it without ending there, or
    // a caller would get a name it cannot use.
    WriteFile(folder_ + "/" + std::string(64, 'n'), "a name no spec holds");
    const auto names = WalkByIndex(volume_, folderID_, [](const std::string& name, const CInfoPBRec& pb) {
        if (name == "present.txt") {
            EXPECT_EQ(4, pb.hFileInfo.ioFlRLgLen);
        }
    });
    // Comparing the whole list also proves that the visitor met present.txt, without which its
    // length check would never run.
    EXPECT_EQ((std::vector<std::string>{"present.txt", "sub"}), names);
}

// Listings and entry attributes are kept between calls; every change to the
// folder or to an entry must still show at once, also right after a listing
// and within one clock step.
TEST_F(FilesTest, CatalogByIndexSeesEveryChangeAtOnce) {
    using Names = std::vector<std::string>;
    // The ID of "sub" is taken once, before the steps; none of them moves that folder, so it stays
    // valid throughout.
    FSSpec subSpec{};
    ASSERT_EQ(noErr, SpecOfPath(folder_ + "/sub", &subSpec));
    const SInt32 subID = FolderID(subSpec);
    const std::string present = folder_ + "/present.txt";
    const auto setType = [&](OSType type) {
        // The spec is made anew on each call because the file is deleted and written again between
        // the rounds.
        FSSpec spec{};
        ASSERT_EQ(noErr, SpecOfPath(present, &spec));
        FInfo info{};
        info.fdType = type;
        ASSERT_EQ(noErr, FSpSetFInfo(&spec, &info));
    };
    // One change and what a walk must show after it. The defaults describe the file as first
    // written: three bytes of data, no fork, no type.
    struct Step {
        const char* what;
        std::function<void()> change;
        Names expected;
        SInt32 forkLength = 0;  // of present.txt
        SInt32 length = 3;
        OSType type = 0;
    };
    // The steps build on each other and cannot be reordered: "b" is created, renamed to "c", then
    // removed, and the fork of 4 bytes, the length of 10 and the type stay expected once set. In
    // the last step the sidecar has lost its owner and is listed under its own name.
    const Step steps[] = {
        {"first walk", [] {}, Names{"present.txt", "sub"}},
        {"a new file", [&] { WriteFile(folder_ + "/b", "x"); }, Names{"b", "present.txt", "sub"}},
        {"a rename", [&] { ASSERT_EQ(0, rename((folder_ + "/b").c_str(), (folder_ + "/c").c_str())); },
         Names{"c", "present.txt", "sub"}},
        {"a removal", [&] { ASSERT_EQ(0, unlink((folder_ + "/c").c_str())); }, Names{"present.txt", "sub"}},
        {"a resource fork", [&] { WriteFile(folder_ + "/present.txt.rsrc", "fork"); }, Names{"present.txt", "sub"}, 4},
        {"a resize", [&] { ASSERT_EQ(0, truncate(present.c_str(), 10)); }, Names{"present.txt", "sub"}, 4, 10},
        {"a type", [&] { setType(FourCC("TEXT")); }, Names{"present.txt", "sub"}, 4, 10, FourCC("TEXT")},
        {"its file gone", [&] { ASSERT_EQ(0, unlink((folder_ + "/present.txt").c_str())); },
         Names{"present.txt.rsrc", "sub"}},
    };
    // Once right after each change, once after the folder's times have
    // settled (when its listing may be kept), with a walk of a subfolder
    // in between as a walk down a tree makes.
    for (bool settled : {false, true}) {
        // Restores the starting state for the second round. The last step removed the file, so
        // this makes a new one, which must not inherit the old type; the sidecar is still there
        // and has to go. In the first round there is no sidecar and the failed unlink does no
        // harm.
        WriteFile(present, "abc");
        unlink((folder_ + "/present.txt.rsrc").c_str());
        for (const Step& step : steps) {
            step.change();
            if (settled) usleep(120 * 1000);
            // The first pass meets the change, the second may be answered from what the first one
            // kept; both must agree.
            for (int pass = 0; pass < 2; ++pass) {
                // These start at the same values as the defaults of Step. In the last step
                // present.txt is gone and the visitor never sets them, so the comparison still
                // holds.
                SInt32 forkLength = 0, length = 3;
                OSType type = 0;
                const Names names = WalkByIndex(volume_, folderID_, [&](const std::string& name, const CInfoPBRec& pb) {
                    if (name != "present.txt") return;
                    forkLength = pb.hFileInfo.ioFlRLgLen;
                    length = pb.hFileInfo.ioFlLgLen;
                    type = pb.hFileInfo.ioFlFndrInfo.fdType;
                });
                const std::string what = std::string(step.what) + (settled ? ", settled" : "");
                EXPECT_EQ(step.expected, names) << what;
                EXPECT_EQ(step.forkLength, forkLength) << what;
                EXPECT_EQ(step.length, length) << what;
                EXPECT_EQ(step.type, type) << what;
                // "sub" is empty, so its walk must give no names; entries here would mean that the
                // listing of the other folder was handed out.
                EXPECT_EQ(Names{}, WalkByIndex(volume_, subID));
            }
        }
    }
}

// No change made through a link in another folder reaches this folder.
TEST_F(FilesTest, CatalogByIndexReadsAFileWithOtherLinksAfresh) {
    // A second hard link to the same file, in a folder of its own.
    const std::string elsewhere = FreshFolder("files-links") + "/present-link";
    ASSERT_EQ(0, link((folder_ + "/present.txt").c_str(), elsewhere.c_str()));
    // The content grows from 3 to 10 bytes between two walks. Writing through the other link
    // leaves this folder's own times alone, so they cannot reveal the change.
    for (const std::string content : {"abc", "0123456789"}) {
        WriteFile(elsewhere, content);
        // No file has this length, so an entry that is never visited fails the check.
        SInt32 length = -1;
        WalkByIndex(volume_, folderID_, [&](const std::string& name, const CInfoPBRec& pb) {
            if (name == "present.txt") length = pb.hFileInfo.ioFlLgLen;
        });
        EXPECT_EQ(SInt32(content.size()), length);
    }
}

TEST_F(FilesTest, VanishedItemsGiveResultCodes) {
    FSSpec file{};
    ASSERT_EQ(noErr, FSMakeFSSpec(volume_, folderID_, Pascal("present.txt")(), &file));
    FSRef ref;
    // The reference is made while the file exists, so that below it is one that has gone stale.
    ASSERT_EQ(noErr, FSpMakeFSRef(&file, &ref));
    ASSERT_EQ(0, unlink((folder_ + "/present.txt").c_str()));
    FSIORefNum fork = 0;
    EXPECT_EQ(fnfErr, FSpOpenDF(&file, fsRdPerm, &fork));
    EXPECT_EQ(fnfErr, FSpMakeFSRef(&file, &ref));
    // No output is asked for, yet the missing file still has to be reported.
    EXPECT_EQ(fnfErr, FSGetCatalogInfo(&ref, kFSCatInfoNodeFlags, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(fnfErr, FSpDelete(&file));
    Boolean folder = 0, aliased = 0;
    EXPECT_EQ(fnfErr, ResolveAliasFileWithMountFlags(&file, 1, &folder, &aliased, kResolveAliasFileNoUI));

    // Now the folder itself goes: its ID is still held, but the path it stood for is no longer
    // there.
    ASSERT_EQ(0, rmdir((folder_ + "/sub").c_str()));
    ASSERT_EQ(0, rename(folder_.c_str(), (folder_ + "-gone").c_str()));
    FSSpec spec{};
    // dirNFErr, not fnfErr: it is the folder that is missing, so the name in it is never reached.
    EXPECT_EQ(dirNFErr, FSMakeFSSpec(volume_, folderID_, Pascal("present.txt")(), &spec));
}

TEST_F(FilesTest, PathsThatDoNotFitAreRefused) {
    FSRef ref;
    ASSERT_EQ(noErr, FSPathMakeRef(reinterpret_cast<const UInt8*>(folder_.c_str()), &ref, nullptr));
    // Far shorter than any path of the test folder, so the call has to refuse and not cut the path
    // short.
    UInt8 small[8];
    EXPECT_EQ(paramErr, FSRefMakePath(&ref, small, sizeof small));
    // One byte more than the path, for the terminating zero: the smallest buffer that must be
    // accepted.
    std::vector<UInt8> exact(folder_.size() + 1);
    EXPECT_EQ(noErr, FSRefMakePath(&ref, exact.data(), UInt32(exact.size())));
    const std::string huge(PATH_MAX + 10, 'a');
    // Longer than the system allows. Only a failure is required, with no particular code.
    EXPECT_NE(noErr, FSPathMakeRef(reinterpret_cast<const UInt8*>(huge.c_str()), &ref, nullptr));
    EXPECT_EQ(fnfErr, FSPathMakeRef(reinterpret_cast<const UInt8*>((folder_ + "/nope").c_str()), &ref, nullptr));
}

// Chains, broken links and plain items all go through one call that rewrites the spec in place.
TEST_F(FilesTest, AliasesAreSymbolicLinks) {
    // The targets are relative, so they are looked up in the folder that holds the link. Here
    // to-to-sub leads to to-sub, and that one to sub.
    ASSERT_EQ(0, symlink("sub", (folder_ + "/to-sub").c_str()));
    ASSERT_EQ(0, symlink("to-sub", (folder_ + "/to-to-sub").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (folder_ + "/broken").c_str()));
    struct Row {
        const char* name;
        Boolean chains;
        OSErr expected;
        const char* target;
        Boolean isFolder;
        Boolean wasAliased;
    } rows[] = {
        {"present.txt", 1, noErr, "present.txt", 0, 0},
        {"sub", 1, noErr, "sub", 1, 0},
        {"to-sub", 1, noErr, "sub", 1, 1},
        {"to-to-sub", 1, noErr, "sub", 1, 1},
        {"to-to-sub", 0, noErr, "to-sub", 0, 1},
        {"broken", 1, fnfErr, "", 0, 0},
    };
    // The two rows for to-to-sub show the chain flag: with it the spec ends at "sub", a folder;
    // without it one step leads to "to-sub", which is itself a link and so not reported as a
    // folder. Both count as aliased.
    for (const Row& row : rows) {
        FSSpec spec{};
        // A broken link can still be named by a spec; only resolving it fails.
        ASSERT_EQ(noErr, FSMakeFSSpec(volume_, folderID_, Pascal(row.name)(), &spec)) << row.name;
        // 2 is neither true nor false, so an output that was left unset fails the comparison.
        Boolean folder = 2, aliased = 2;
        ASSERT_EQ(row.expected, ResolveAliasFileWithMountFlags(&spec, row.chains, &folder, &aliased,
                                                               kResolveAliasFileNoUI)) << row.name;
        // After a failure neither the spec nor the two flags are checked.
        if (row.expected != noErr) continue;
        EXPECT_EQ(row.target, NameOf(spec)) << row.name;
        EXPECT_EQ(folderID_, spec.parID) << row.name;
        EXPECT_EQ(row.isFolder, folder) << row.name;
        EXPECT_EQ(row.wasAliased, aliased) << row.name;
    }
}

TEST_F(FilesTest, FindFolderGivesApplicationSupportAndCreatesIt) {
    const std::string data = suite_test::ProcessSandbox().Path("xdg-data-here");
    FSRef ref;
    UInt8 path[PATH_MAX];
    char canonical[PATH_MAX];
    {
    ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
    // This has to come before the creating call: it shows that the folder is missing and that
    // asking without the create flag does not make it.
    EXPECT_EQ(fnfErr, FSFindFolder(kUserDomain, kApplicationSupportFolderType, kDontCreateFolder, &ref));
    ASSERT_EQ(noErr, FSFindFolder(kUserDomain, kApplicationSupportFolderType, kCreateFolder, &ref));
    ASSERT_EQ(noErr, FSRefMakePath(&ref, path, sizeof path));
    // realpath works only on something that exists, so this also proves the creation. It resolves
    // symbolic links too, which the path from the reference is expected to have done.
    ASSERT_NE(nullptr, realpath(data.c_str(), canonical));
    EXPECT_STREQ(canonical, reinterpret_cast<char*>(path));
    // An unknown folder type is refused even when creation is allowed.
    EXPECT_EQ(fnfErr, FSFindFolder(kUserDomain, FourCC("zzzz"), kCreateFolder, &ref));
    }
    // With the variable unset the folder falls back to .local/share in the home folder, the
    // default of the XDG rules.
    ScopedEnv noXdg("XDG_DATA_HOME", nullptr);
    ASSERT_EQ(noErr, FSFindFolder(kUserDomain, kApplicationSupportFolderType, kCreateFolder, &ref));
    ASSERT_EQ(noErr, FSRefMakePath(&ref, path, sizeof path));
    EXPECT_EQ(std::string(realpath(getenv("HOME"), canonical)) + "/.local/share", reinterpret_cast<char*>(path));
}

TEST_F(FilesTest, ResourceForkIsASidecarFile) {
    FSSpec spec{};
    ASSERT_EQ(fnfErr, FSMakeFSSpec(volume_, folderID_, Pascal("res.dat")(), &spec));
    // A failed open returns -1 and leaves the reason in ResError, which has to be read before
    // another resource call replaces it.
    EXPECT_EQ(-1, FSpOpenResFile(&spec, fsRdPerm));
    EXPECT_EQ(fnfErr, ResError());
    // Returns nothing, so ResError is the only way to learn how it went: noErr the first time,
    // dupFNErr when the fork is already there.
    FSpCreateResFile(&spec, FourCC("ttxt"), FourCC("TEXT"), smSystemScript);
    EXPECT_EQ(noErr, ResError());
    FSpCreateResFile(&spec, FourCC("ttxt"), FourCC("TEXT"), smSystemScript);
    EXPECT_EQ(dupFNErr, ResError());

    const SInt16 ref = FSpOpenResFile(&spec, fsRdWrPerm);
    ASSERT_GT(ref, 0);
    // The count goes in as the number of bytes to write, by pointer, so it needs a variable.
    SInt32 count = 4;
    EXPECT_EQ(noErr, FSWrite(ref, &count, "rsrc"));
    CloseResFile(ref);
    EXPECT_EQ(noErr, ResError());
    // The ref was given up by the first close, so a second one reports a bad reference number.
    CloseResFile(ref);
    EXPECT_EQ(rfNumErr, ResError());
    EXPECT_EQ("rsrc", suite_test::ReadFile(folder_ + "/res.dat.rsrc"));
    // The bytes went to the sidecar alone; the file itself exists but stays empty.
    EXPECT_EQ("", suite_test::ReadFile(folder_ + "/res.dat"));

    EXPECT_EQ(noErr, FSpDelete(&spec));
    // Deleting the file takes its sidecar along, or the fork would turn up later as an entry of
    // its own.
    EXPECT_NE(0, access((folder_ + "/res.dat.rsrc").c_str(), F_OK));
}

TEST_F(FilesTest, VolumeInformationOfARealVolume) {
    HParamBlockRec pb{};
    Str255 name{};
    pb.volumeParam.ioVRefNum = volume_;
    pb.volumeParam.ioNamePtr = name;
    ASSERT_EQ(noErr, PBHGetVInfoSync(&pb));
    struct statvfs fs {};
    ASSERT_EQ(0, statvfs(folder_.c_str(), &fs));
    // f_blocks counts units of f_frsize, not of f_bsize, so this product is the true size in
    // bytes.
    const uint64_t total = uint64_t(fs.f_blocks) * fs.f_frsize;
    const uint64_t reported = uint64_t(pb.volumeParam.ioVNmAlBlks) * pb.volumeParam.ioVAlBlkSiz;
    // The volume is described as a number of allocation blocks times their size, and rounding may
    // only go down, never past the real size.
    EXPECT_LE(reported, total);
    // The block count has 16 bits, so 65535 blocks of 2 GiB are the most this check expects to be
    // expressible. Below that, less than one block may be lost: with blocks of 4 and a total of
    // 10, 8 is reported and 8 + 4 reaches 10.
    if (total < 0xFFFFull * 0x80000000ull) {
        EXPECT_GE(reported + pb.volumeParam.ioVAlBlkSiz, total);
    }
    EXPECT_GT(name[0], 0);

    GetVolParmsInfoBuffer parms{};
    HParamBlockRec vp{};
    vp.ioParam.ioVRefNum = volume_;
    // The block carries a pointer and a size, and the answer is written straight into the caller's
    // structure.
    vp.ioParam.ioBuffer = reinterpret_cast<Ptr>(&parms);
    vp.ioParam.ioReqCount = sizeof parms;
    ASSERT_EQ(noErr, PBHGetVolParmsSync(&vp));
    EXPECT_EQ(4, parms.vMVersion);

    // Reuses the filled block with a volume number that is not in use; results from the earlier
    // call must not make it succeed.
    pb.volumeParam.ioVRefNum = -31000;
    EXPECT_EQ(nsvErr, PBHGetVInfoSync(&pb));
}

// Outside the fixture, so that this folder is where the process first meets
// its volume; the volume outlives the folder.
TEST(Volumes, InformationOutlivesTheFolderTheVolumeWasMetIn) {
    const std::string folder = FreshFolder("met-here");
    suite_test::MakeDirs(folder + "/inner");
    FSSpec inner{};
    ASSERT_EQ(noErr, SpecOfPath(folder + "/inner", &inner));
    // Removed before any question about the volume is asked, so the answers cannot depend on the
    // path through which it was met.
    suite_test::RemoveTree(folder);
    HParamBlockRec pb{};
    pb.volumeParam.ioVRefNum = inner.vRefNum;
    EXPECT_EQ(noErr, PBHGetVInfoSync(&pb));
    // A count above zero shows that real figures were found, not just an empty block with noErr.
    EXPECT_GT(pb.volumeParam.ioVNmAlBlks, 0);
    GetVolParmsInfoBuffer parms{};
    HParamBlockRec vp{};
    vp.ioParam.ioVRefNum = inner.vRefNum;
    vp.ioParam.ioBuffer = reinterpret_cast<Ptr>(&parms);
    vp.ioParam.ioReqCount = sizeof parms;
    EXPECT_EQ(noErr, PBHGetVolParmsSync(&vp));
}

// The archive reader decides "CD-ROM" from these fields alone, so each kind of
// volume must come out distinguishable.
TEST(VolumeFacts, CdRomIsDecidableFromVolumeInformation) {
    using files_internal::VolumeFacts;
    // In 64 bits, since 4700 times this does not fit in 32.
    const uint64_t MiB = 1024 * 1024;
    struct Row {
        const char* what;
        VolumeFacts facts;
        bool cdrom;
    } rows[] = {
        {"read-only removable disc", {true, true, true, 650 * MiB, 0}, true},
        {"read-only fixed disk of disc size", {true, true, false, 650 * MiB, 0}, false},
        {"writable removable disc size", {false, true, true, 650 * MiB, 0}, false},
        {"read-only removable, too small", {true, true, true, 100 * MiB, 0}, false},
        {"read-only removable, too large", {true, true, true, 4700 * MiB, 0}, false},
        {"read-only memory file system", {true, false, true, 650 * MiB, 0}, false},
    };
    // Each later row differs from the first in a single fact, so every condition of the decision
    // is shown to matter. The last one differs only in its second flag, while lock, size and
    // ejectability would all pass.
    for (const Row& row : rows) {
        HVolumeParam pb{};
        files_internal::FillVolumeParam(row.facts, -3, &pb);
        GetVolParmsInfoBuffer parms{};
        files_internal::FillVolParms(row.facts, &parms);
        const uint64_t size = uint64_t(pb.ioVNmAlBlks) * pb.ioVAlBlkSiz;
        // Either lock counts: bit 15 is the software lock, bit 7 the hardware lock.
        const bool locked = (pb.ioVAtrb & (1 << 15)) || (pb.ioVAtrb & (1 << 7));
        // The extended attributes exist from version 3 on; an older answer cannot deny being
        // ejectable and so counts as ejectable. Bit 0 holds the fact.
        const bool ejectable = parms.vMVersion < 3 || (parms.vMExtendedAttributes & 1);
        // The size window runs from 300 to 850 MiB: 650 passes with room for rounding to whole
        // blocks, while 100 and 4700 fall outside.
        const bool cdrom = pb.ioVDrvInfo > 0 && locked && size >= 300 * MiB && size <= 850 * MiB && ejectable;
        EXPECT_EQ(row.cdrom, cdrom) << row.what;
    }
}

}  // namespace
