// Moving a file's bytes out of an archive without decoding them: a file that
// is neither compressed nor enciphered lies in the archive as it is, so the
// kernel can copy it from there to the output without a pass through our
// buffers.
#pragma once

#include <cstdint>

#include "runtime/archive/Archive.h"

// Where a file's bytes lie unchanged in the archive file.
struct KvxStoredRange {
    uint64_t offset = 0;  // in the archive file
    uint64_t length = 0;  // the file size
};

// The range of an open archive file whose bytes are stored as they are and
// all lie in the archive's stream, which archiveFd must hold; false for any
// other file (compressed, enciphered, on disk, short, read through a cipher
// unit), which must be read through ArchiveFileRead.
bool KvxFindStoredRange(HKFILE file, int archiveFd, KvxStoredRange* range);

enum class KvxCopyResult {
    Done,
    ReadFailed,   // the archive held fewer bytes than the range
    WriteFailed,  // the output took no more
};

// Copies range from the archive file `in` to `out` with whatever the kernel
// allows for the two descriptors (splice into a pipe, copy_file_range into a
// file, sendfile), then plain reads and writes for what it refuses.
// *copied is what reached out.
KvxCopyResult KvxCopyStoredRange(int in, const KvxStoredRange& range, int out, uint64_t* copied);

// A larger pipe buffer when out is a pipe, so that each hand-over moves more.
void KvxWidenPipe(int out);
