/*
 * Turns a volume number into a folder and a device, asks statvfs about the folder and sysfs about
 * the device, and packs the answers into the fixed-width fields of the caller's parameter block.
 * Both PBH calls choose a volume, gather a VolumeFacts, fill a record from it, and return the same
 * code they leave in ioResult. The two Fill functions make no system calls and depend on their
 * arguments alone. FlushVol needs just the device.
 */
#include "platform/files/Volumes.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/files/Catalog.h"
#include "platform/files/Forks.h"

using namespace files_internal;

namespace {

// Sysfs lists block devices by number: major 8, minor 1 gives "/sys/dev/block/8:1", a link into
// the device tree.
std::string SysfsBlockPath(dev_t device) {
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// A file that is missing or holds no number counts as false, because the extraction fails.
bool ReadFlag(const std::string& path) {
    std::ifstream in(path);
    int value = 0;
    return (in >> value) && value != 0;
}

// A partition carries no "removable" of its own; its disk does.
bool DeviceRemovable(const std::string& sysfs) {
    char resolved[PATH_MAX];
    // The link must be resolved first: the parent of ".../sda/sda1" is the disk, while the parent
    // of the link itself is just /sys/dev/block.
    if (realpath(sysfs.c_str(), resolved) == nullptr) return false;
    const std::string device = resolved;
    // Testing for the file, not its value, keeps a disk whose flag is 0 from being judged by its
    // parent.
    if (access((device + "/removable").c_str(), R_OK) == 0) return ReadFlag(device + "/removable");
    return ReadFlag(ParentOf(device) + "/removable");
}

// The volume's remembered folder, or the nearest folder above it that is still
// there on the same device (its mount point at worst): the folder first met on
// a volume may have been deleted since.
bool ExistingVolumeFolder(FSVolumeRefNum vRefNum, std::string* folder, dev_t* device) {
    if (!VolumeFolder(vRefNum, folder, device)) return false;
    for (;;) {
        struct stat info {};
        // The device must match too: after an unmount the same path may still exist as a plain
        // folder of the file system below.
        if (stat(folder->c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == *device) return true;
        if (*folder == "/") return false;
        *folder = ParentOf(*folder);
    }
}

OSErr GatherFacts(FSVolumeRefNum vRefNum, VolumeFacts* facts) {
    std::string folder;
    dev_t device = 0;
    if (!ExistingVolumeFolder(vRefNum, &folder, &device)) return nsvErr;  // unknown, or unmounted since
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0) return ErrnoToOSErr(errno);
    facts->readOnly = (fs.f_flag & ST_RDONLY) != 0;
    // f_blocks counts units of f_frsize, not f_bsize, and is widened first so that the product is
    // computed in 64 bits.
    facts->totalBytes = uint64_t(fs.f_blocks) * fs.f_frsize;
    // f_bavail leaves out the blocks reserved for the superuser, so this is what ordinary
    // processes can still use.
    facts->freeBytes = uint64_t(fs.f_bavail) * fs.f_frsize;
    const std::string sysfs = SysfsBlockPath(device);
    // Major 0 marks file systems without a block device of their own, such as tmpfs.
    facts->blockDevice = major(device) != 0 && access(sysfs.c_str(), F_OK) == 0;
    facts->removable = facts->blockDevice && DeviceRemovable(sysfs);
    return noErr;
}

// The last component of the volume's mount point, found by walking up from a
// folder on it while the device stays the same.
std::string VolumeName(FSVolumeRefNum vRefNum) {
    std::string folder;
    dev_t device = 0;
    if (!ExistingVolumeFolder(vRefNum, &folder, &device)) return std::string();
    std::string mount = folder;
    // With a volume mounted at /media/disk, the folder /media/disk/a climbs to /media/disk and
    // stops, as /media is on another device; the name is "disk".
    while (mount != "/") {
        struct stat info {};
        const std::string parent = ParentOf(mount);
        if (stat(parent.c_str(), &info) != 0 || info.st_dev != device) break;
        mount = parent;
    }
    return mount == "/" ? "/" : LastComponent(mount);
}

// A positive index wins over the reference number; with neither given, the volume of the default
// folder is used. Both callers turn a result of 0 into nsvErr.
FSVolumeRefNum ChosenVolume(SInt16 index, FSVolumeRefNum vRefNum) {
    if (index > 0) return VolumeAtIndex(index);
    if (vRefNum != 0) return vRefNum;
    std::string folder;
    dev_t device = 0;
    if (!VolumeFolder(0, &folder, &device)) return 0;
    return VolumeForDevice(device, folder);
}

}  // namespace

namespace files_internal {

void FillVolumeParam(const VolumeFacts& facts, FSVolumeRefNum vRefNum, HVolumeParam* pb) {
    // Doubles until the count fits 16 bits: 1 GiB would be 65536 blocks of 16 KB, one too many, so
    // it becomes 32768 blocks of 32 KB. The limit on blockSize stops it from wrapping to 0, which
    // would then be a divisor.
    uint32_t blockSize = 512;
    while (facts.totalBytes / blockSize > 0xFFFF && blockSize < 0x80000000u) blockSize *= 2;
    const uint64_t blocks = facts.totalBytes / blockSize;
    const uint64_t freeBlocks = facts.freeBytes / blockSize;
    pb->ioVRefNum = vRefNum;
    pb->ioVAtrb = SInt16(facts.readOnly ? 1 << kHFSVolumeHardwareLockBit : 0);
    // The cap takes effect just from 128 TiB up, where even the largest block size leaves more
    // than 65535 blocks.
    pb->ioVNmAlBlks = UInt16(blocks > 0xFFFF ? 0xFFFF : blocks);
    pb->ioVAlBlkSiz = blockSize;
    pb->ioVFrBlk = UInt16(freeBlocks > 0xFFFF ? 0xFFFF : freeBlocks);
    pb->ioVClpSiz = blockSize;
    pb->ioVSigWord = 0x482B;  // 'H+'
    // Volume number -3 on a block device gives drive number 3.
    pb->ioVDrvInfo = SInt16(facts.blockDevice ? -SInt32(vRefNum) : 0);
    pb->ioVDRefNum = SInt16(facts.blockDevice ? vRefNum : 0);
    pb->ioVFSID = 0;
}

void FillVolParms(const VolumeFacts& facts, GetVolParmsInfoBuffer* buffer) {
    *buffer = GetVolParmsInfoBuffer{};
    buffer->vMVersion = 4;
    buffer->vMExtendedAttributes = facts.removable ? SInt32(1) << bIsEjectable : 0;
    buffer->vMMaxNameLength = 63;
}

}  // namespace files_internal

OSErr PBHGetVInfoSync(HParmBlkPtr paramBlock) {
    if (paramBlock == nullptr) return paramErr;
    HVolumeParam& pb = paramBlock->volumeParam;
    const FSVolumeRefNum volume = ChosenVolume(pb.ioVolIndex, pb.ioVRefNum);
    VolumeFacts facts;
    // On failure the block keeps its other fields as the caller set them; ioResult alone is
    // written.
    OSErr err = volume == 0 ? nsvErr : GatherFacts(volume, &facts);
    if (err == noErr) {
        FillVolumeParam(facts, volume, &pb);
        if (pb.ioNamePtr != nullptr) PascalFromText(VolumeName(volume), pb.ioNamePtr, 28);
    }
    pb.ioResult = err;
    return err;
}

OSErr PBHGetVolParmsSync(HParmBlkPtr paramBlock) {
    if (paramBlock == nullptr) return paramErr;
    HIOParam& pb = paramBlock->ioParam;
    OSErr err = noErr;
    const FSVolumeRefNum volume = ChosenVolume(0, pb.ioVRefNum);
    VolumeFacts facts;
    // Rejecting counts of 0 and below here also keeps the later conversion to size_t from turning
    // a negative count into a huge one.
    if (pb.ioBuffer == nullptr || pb.ioReqCount <= 0) {
        err = paramErr;
    } else {
        err = volume == 0 ? nsvErr : GatherFacts(volume, &facts);
    }
    pb.ioActCount = 0;
    if (err == noErr) {
        GetVolParmsInfoBuffer parms;
        FillVolParms(facts, &parms);
        // A caller may ask for a shorter record than this one: a request for 6 bytes gets the
        // first 6, and a longer request gets the whole record. ioActCount tells which bytes were
        // filled.
        const size_t count = size_t(pb.ioReqCount) < sizeof parms ? size_t(pb.ioReqCount) : sizeof parms;
        memcpy(pb.ioBuffer, &parms, count);
        pb.ioActCount = SInt32(count);
    }
    pb.ioResult = err;
    return err;
}

// The name is ignored; the reference number alone picks the volume.
OSErr FlushVol(ConstStr63Param, FSVolumeRefNum vRefNum) {
    dev_t device = 0;
    if (!VolumeFolder(vRefNum, nullptr, &device)) return nsvErr;
    return SyncClosedWrites(device) ? noErr : ioErr;
}
