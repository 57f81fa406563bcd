#include "tools/kvx/KvxStoredCopy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "runtime/archive/ArchiveInternal.h"
#include "runtime/archive/IOUnit/IOUnit.h"

namespace {

constexpr uint64_t kBufferLimit = 4 << 20;
constexpr size_t kKernelStep = 1 << 30;  // the most one call is asked to move
constexpr int kPipeSize = 1 << 20;

enum class Method { Splice, CopyFileRange, SendFile };

ssize_t MoveOnce(Method method, int in, off_t* offset, int out, size_t length) {
    switch (method) {
        case Method::Splice: return splice(in, offset, out, nullptr, length, SPLICE_F_MOVE | SPLICE_F_MORE);
        case Method::CopyFileRange: return copy_file_range(in, offset, out, nullptr, length, 0);
        case Method::SendFile: return sendfile(out, in, offset, length);
    }
    return -1;
}

// Moves what the method will; stops at the first refusal or failure, which
// the next method (and at last the plain copy) takes up from where it stopped.
void MoveWith(Method method, int in, off_t* offset, int out, uint64_t* left) {
    while (*left > 0) {
        ssize_t n = MoveOnce(method, in, offset, out, *left < kKernelStep ? size_t(*left) : kKernelStep);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        *left -= uint64_t(n);
    }
}

KvxCopyResult CopyByReads(int in, off_t offset, int out, uint64_t* left) {
    const size_t size = *left < kBufferLimit ? size_t(*left) : size_t(kBufferLimit);
    std::unique_ptr<char[]> buffer(new char[size]);  // not zero-filled: every byte is read over
    while (*left > 0) {
        ssize_t got = pread(in, buffer.get(), *left < size ? size_t(*left) : size, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return KvxCopyResult::ReadFailed;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(out, buffer.get() + done, size_t(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return KvxCopyResult::WriteFailed;
            done += put;
            *left -= uint64_t(put);
        }
        offset += got;
    }
    return KvxCopyResult::Done;
}

}  // namespace

bool KvxFindStoredRange(HKFILE file, int archiveFd, KvxStoredRange* range) {
    const Archive* archive = file ? file->archive : nullptr;
    // A cipher or cache unit above the file changes the bytes on their way.
    if (archive == nullptr || archive->unit == nullptr || archive->unit->Below() != nullptr) return false;
    const ArchiveBlock& b = file->block;
    if (b.flags & (ARCHIVE_BLOCK_COMPRESSION_MASK | ARCHIVE_BLOCK_ENCIPHERED)) return false;
    // The reader refuses a raw single unit of another length, and cuts a short sectored file.
    bool single = (b.flags & ARCHIVE_BLOCK_SINGLE_UNIT) != 0;
    if (single ? b.storedSize != b.fileSize : b.storedSize < b.fileSize) return false;
    if (b.fileSize == 0 || uint64_t(b.dataOffset) + b.fileSize > archive->streamSize) return false;
    struct stat info {};
    if (fstat(archiveFd, &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) != archive->streamSize)
        return false;
    range->offset = b.dataOffset;
    range->length = b.fileSize;
    return true;
}

KvxCopyResult KvxCopyStoredRange(int in, const KvxStoredRange& range, int out, uint64_t* copied) {
    *copied = 0;
    struct stat info {};
    if (fstat(out, &info) != 0) return KvxCopyResult::WriteFailed;
    Method first = S_ISFIFO(info.st_mode) ? Method::Splice
                   : S_ISREG(info.st_mode) ? Method::CopyFileRange
                                           : Method::SendFile;
    off_t offset = off_t(range.offset);
    uint64_t left = range.length;
    MoveWith(first, in, &offset, out, &left);
    if (first != Method::SendFile) MoveWith(Method::SendFile, in, &offset, out, &left);
    KvxCopyResult result = left > 0 ? CopyByReads(in, offset, out, &left) : KvxCopyResult::Done;
    *copied = range.length - left;
    return result;
}

void KvxWidenPipe(int out) {
    struct stat info {};
    if (fstat(out, &info) == 0 && S_ISFIFO(info.st_mode)) (void)fcntl(out, F_SETPIPE_SZ, kPipeSize);
}
