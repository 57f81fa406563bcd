// Private to the File Manager: the table of open forks.
#pragma once

#include <sys/types.h>

#include <string>

namespace files_internal {

// Some fork of the file (device, inode) is open in this process.
bool ForkIsOpen(dev_t device, ino_t inode);

// Flushes to the disk every file of the device written through a fork that
// has been closed since the last call; false when one of them failed.
bool SyncClosedWrites(dev_t device);

}  // namespace files_internal
