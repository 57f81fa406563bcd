// Private to the File Manager: what a volume's information is made of, so that
// the mapping onto the platform's volume records can be checked on its own.
#pragma once

#include <cstdint>

#include "platform/files/Files.h"

namespace files_internal {

struct VolumeFacts {
    bool readOnly = false;     // mounted read-only
    bool blockDevice = false;  // backed by a block device
    bool removable = false;    // the device's sysfs "removable" flag
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0;
};

// Drive number, lock bits, allocation blocks (a 16-bit count, so the block
// size grows with the volume) and free blocks.
void FillVolumeParam(const VolumeFacts& facts, FSVolumeRefNum vRefNum, HVolumeParam* pb);
void FillVolParms(const VolumeFacts& facts, GetVolParmsInfoBuffer* buffer);

}  // namespace files_internal
