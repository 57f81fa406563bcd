// Whether an archive lies on a CD-ROM volume; only the read mode depends on it.
#include <cstring>

#include "Win32/MacPaths.h"
#include "Win32/Paths.h"
#include "platform/files/Files.h"
#include "runtime/archive/ArchiveInternal.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Both bounds are inclusive: a volume of exactly 300 MiB or 850 MiB still passes.
constexpr uint64_t kCdRomMin = 300 * kMiB;
constexpr uint64_t kCdRomMax = 850 * kMiB;

// Writes *volume only when it returns true; a path that cannot be resolved gives false, which the
// caller treats as not a CD-ROM.
bool VolumeOf(const char* path, FSVolumeRefNum* volume) {
    FSSpec spec;
    if (IsMacPathForm(path)) {
        if (PathToFSSpec(&spec, path, 0) != noErr) return false;
        *volume = spec.vRefNum;
        return true;
    }
    // A POSIX path names its volume through the item itself.
    FSRef ref;
    FSCatalogInfo info{};
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path), &ref, nullptr) != noErr ||
        FSGetCatalogInfo(&ref, kFSCatInfoVolume, &info, nullptr, nullptr, nullptr) != noErr)
        return false;
    *volume = info.volume;
    return true;
}

}  // namespace

// Infers the answer from the volume's properties: it must have a positive drive number, be locked,
// have a plausible size and not be reported as non-ejectable.
bool ArchiveIsCdRomVolume(const char* path) {
    FSVolumeRefNum volume = 0;
    if (!VolumeOf(path, &volume)) return false;
    HParamBlockRec block;
    std::memset(&block, 0, sizeof(block));
    block.volumeParam.ioVRefNum = volume;
    if (PBHGetVInfoSync(&block) != noErr) return false;
    const HVolumeParam& v = block.volumeParam;
    if (v.ioVDrvInfo <= 0) return false;
    UInt16 attributes = UInt16(v.ioVAtrb);
    if (!(attributes & (1u << kHFSVolumeSoftwareLockBit)) && !(attributes & (1u << kHFSVolumeHardwareLockBit)))
        return false;
    // Widened before multiplying so the product is 64-bit; 40000 blocks of 16384 bytes give 625
    // MiB, which is in range.
    uint64_t size = uint64_t(v.ioVNmAlBlks) * v.ioVAlBlkSiz;
    if (size < kCdRomMin || size > kCdRomMax) return false;
    GetVolParmsInfoBuffer parms;
    // The query's result is not checked, so zeroing matters: an unfilled buffer reads as version 0
    // and passes below.
    std::memset(&parms, 0, sizeof(parms));
    HParamBlockRec query;
    std::memset(&query, 0, sizeof(query));
    query.ioParam.ioVRefNum = volume;
    query.ioParam.ioBuffer = reinterpret_cast<Ptr>(&parms);
    query.ioParam.ioReqCount = sizeof(parms);
    PBHGetVolParmsSync(&query);
    // The extended attributes exist only from version 3, so older replies are accepted without the
    // ejectable test.
    return parms.vMVersion < 3 || (parms.vMExtendedAttributes & (1 << bIsEjectable)) != 0;
}
