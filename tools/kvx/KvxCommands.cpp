/*
 * Carries out the create, list, cat, extract and verify commands on a kvx archive. The reading
 * commands open the archive, choose names from its "(names)" list or the operands, and look each
 * one up, mostly under a chosen stored form. EntryReader then passes the contents in pieces to a
 * sink and checks them, keeping archive damage apart from output trouble, so that one bad file
 * need not end a command. Cat first tries a direct kernel copy. The report hook and its counter
 * are shared by the whole process; SetReports must run before reading for damage to be explained
 * correctly.
 */
#include "tools/kvx/KvxCommands.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "runtime/Error.h"
#include "runtime/archive/Archive.h"
#include "runtime/archive/ArchiveInternal.h"
#include "tools/common/Interrupts.h"
#include "tools/common/Progress.h"
#include "tools/kvx/KvxDestination.h"
#include "tools/kvx/KvxLookup.h"
#include "tools/kvx/KvxManifest.h"
#include "tools/kvx/KvxSelect.h"
#include "tools/kvx/KvxStoredCopy.h"
#include "tools/kvx/KvxWriter.h"

namespace {

KvxCommandResult Failure(const std::string& message) {
    KvxCommandResult r;
    r.ok = false;
    r.message = message;
    return r;
}

// Codes without a text of their own keep their number, so an unexpected failure can still be
// traced.
std::string ReasonOf(DWORD code) {
    switch (code) {
        case KERR_FILE_NOT_FOUND: return "not found";
        case KERR_HANDLE_EOF: return "truncated or short data";
        case KERR_FILE_INVALID: return "damaged entry";
        case KERR_NO_ARCHIVE_HEADER: return "not a kvx archive";
        case KERR_NOT_ENOUGH_MEMORY: return "not enough memory";
        default: return "error " + std::to_string(code);
    }
}

// Decoding failures the library reported while a tool's read ran.
volatile unsigned gDecodeReports = 0;

// The counter is not reset; a reader notes its value before a read and compares afterwards.
void CountReport(DWORD, const char*, int32_t, const char*) { gDecodeReports = gDecodeReports + 1; }

// --debug: counted as well, then written as the library writes it.
void CountAndWriteReport(DWORD code, const char* source, int32_t line, const char* text) {
    CountReport(code, source, line, text);
    // The hook is taken out while ErrorReport runs, so that the library does its own writing
    // instead of coming back here, and is put in again for the next report.
    ErrorSetReportHook(nullptr);
    ErrorReport(code, source, line, text, 0, 1);
    ErrorSetReportHook(CountAndWriteReport);
}

// An archive opened for one command, closed when the command ends. It is read
// on the calling thread: a tool waits for every read anyway, and a hand-over
// to the read thread per file costs more than the read of a small one.
struct OpenArchive {
    HKARCHIVE handle = nullptr;
    ~OpenArchive() {
        if (handle) ArchiveClose(handle);
    }
};

// The system's own checks come first because they give a precise reason, such as a missing file or
// a folder. On failure *error is set and the handle is left for OpenArchive to close if there is
// one.
bool Open(const std::string& path, OpenArchive& archive, std::string* error) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = path + ": " + (S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file");
        return false;
    }
    // Opened only to learn whether the file may be read, with errno still telling why not.
    // ArchiveOpen works from the path, so the descriptor is closed at once.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    close(fd);
    // Clearing the last error keeps an old code from being taken for this failure. A code still 0
    // afterwards gives "cannot be read".
    ErrorSetLast(0);
    if (ArchiveOpen(path.c_str(), 0, 0, &archive.handle, nullptr, 0)) return true;
    DWORD code = ErrorGetLast();
    *error = path + ": " + (code ? ReasonOf(code) : "cannot be read");
    return false;
}

bool Load(HKARCHIVE archive, const std::string& name, std::vector<uint8_t>& data, std::string* error) {
    void* buffer = nullptr;
    DWORD size = 0;
    ErrorSetLast(0);
    if (!ArchiveFileLoadFrom(archive, name.c_str(), &buffer, &size, 0, 0, nullptr)) {
        *error = name + ": " + ReasonOf(ErrorGetLast());
        return false;
    }
    // The contents are copied because the library's buffer is given back on the next line.
    data.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    ArchiveFileUnload(buffer);
    return true;
}

// The names "(names)" lists, or none when the archive has no such file.
bool Names(HKARCHIVE archive, std::vector<std::string>& names) {
    std::vector<uint8_t> data;
    std::string ignored;
    // Any failure to load the list, damage included, counts as having no list; the reason is
    // dropped.
    if (!Load(archive, ARCHIVE_NAME_NAMES, data, &ignored)) return false;
    std::string current;
    for (uint8_t c : data) {
        // Either character ends a name and empty pieces are skipped, so "a\r\nb" gives "a" and
        // "b", as it would with a plain line feed.
        if (c == '\n' || c == '\r') {
            if (!current.empty()) names.push_back(current);
            current.clear();
        } else {
            current += char(c);
        }
    }
    // The last name need not be followed by a line end.
    if (!current.empty()) names.push_back(current);
    return true;
}

// Shows the raw hash table for an archive whose names are unknown: only hashes and block numbers
// can be given then.
void ListSlots(HKARCHIVE archive) {
    for (DWORD i = 0; i < archive->header.hashTableEntries; ++i) {
        const ArchiveHashEntry& slot = archive->hashTable[i];
        if (slot.blockIndex == ARCHIVE_SLOT_EMPTY) continue;
        std::printf("slot %5u  hash %08X %08X  locale %04X  platform %u  ", i, slot.hashA, slot.hashB,
                    slot.locale, slot.platform);
        if (slot.blockIndex == ARCHIVE_SLOT_DELETED) {
            std::printf("deleted\n");
        } else if (slot.blockIndex >= archive->header.blockTableEntries) {
            std::printf("block %u (beyond the block table)\n", slot.blockIndex);
        } else {
            // The index is known to be inside the block table here; the branch above has taken
            // those beyond it.
            const ArchiveBlock& b = archive->blocks[slot.blockIndex];
            std::printf("block %u  size %u  stored %u  flags %08X\n", slot.blockIndex, b.fileSize,
                        b.storedSize, b.flags);
        }
    }
}

// The plain components of a relative name: no "..", ".", empty parts or drive.
bool SafeParts(const std::string& name, std::vector<std::string>& parts) {
    parts.clear();
    std::string part;
    for (size_t i = 0; i <= name.size(); ++i) {
        // A separator is supposed after the end, so the last part goes through the same checks as
        // the others. As a result "a\" is refused for its empty last part, and a leading separator
        // is refused likewise.
        char c = i < name.size() ? name[i] : '\\';
        if (c != '\\' && c != '/') {
            // A colon would allow a drive prefix, and a zero byte would cut the name short in
            // system calls.
            if (c == ':' || c == 0) return false;
            part += c;
            continue;
        }
        if (part.empty() || part == "." || part == "..") return false;
        parts.push_back(part);
        part.clear();
    }
    return !parts.empty();
}

// Sixteen zero bytes are taken as no MD5 recorded, and Read then skips that comparison.
bool Md5Empty(const BYTE* md5) {
    for (int i = 0; i < 16; ++i)
        if (md5[i]) return false;
    return true;
}

// Where a read's pieces go; false with *error when they cannot be taken (the
// output's fault, not the archive's).
typedef std::function<bool(const uint8_t* data, size_t size, std::string* error)> PieceSink;

// The two texts are kept apart because the commands treat them differently: cat counts a damaged
// file and goes on, but ends at once when its output fails.
struct ReadResult {
    std::string damage;  // what is wrong with the stored file, or empty
    std::string output;  // what went wrong with the output, or empty
    uint64_t timeStamp = 0;
    bool ok() const { return damage.empty() && output.empty(); }
};

// Reads one stored file of the archive in pieces of whole sectors and checks
// it against its size, CRC-32 and MD5. A unit costs its decoded size at most
// once: sectors are decoded straight into the piece.
class EntryReader {
public:
    EntryReader(HKARCHIVE archive, ProgressLine& progress) : archive_(archive), progress_(progress) {}

    ReadResult Read(const std::string& name, const PieceSink& sink);

private:
    std::string Damage(const ArchiveBlock& block, uint64_t at, unsigned reportsBefore) const;

    HKARCHIVE archive_;
    ProgressLine& progress_;
    // Kept from one file to the next and only ever enlarged, so many small files do not cost an
    // allocation each.
    std::vector<uint8_t> piece_;
};

std::string EntryReader::Damage(const ArchiveBlock& block, uint64_t at, unsigned reportsBefore) const {
    // If the report counter moved during the read, the library met data it could not decode; if
    // not, the read merely came up short.
    const char* why = gDecodeReports != reportsBefore ? "cannot be decoded" : "stored data missing";
    if (block.flags & ARCHIVE_BLOCK_SINGLE_UNIT) return std::string("damaged unit (") + why + ")";
    // `at` is the count of good bytes before the fault, so the sector number starts at 0: with
    // sectors of 4096 bytes, 12288 good bytes point to sector 3.
    return "damaged sector " + std::to_string(at / archive_->sectorSize) + " (" + why + ")";
}

ReadResult EntryReader::Read(const std::string& name, const PieceSink& sink) {
    ReadResult result;
    const ArchiveBlock* found = nullptr;
    HKARCHIVE owner = nullptr;
    ErrorSetLast(0);
    if (ArchiveLookup(name.c_str(), archive_, 0, &owner, &found, nullptr) != ARCHIVE_LOOKUP_IN_ARCHIVE) {
        result.damage = ReasonOf(ErrorGetLast());
        return result;
    }
    // The record is copied since the archive it belongs to is released on the next line, while
    // size, flags and checksums are needed to the end.
    const ArchiveBlock block = *found;
    ArchiveRelease(owner);
    result.timeStamp = block.timeStamp;
    HKFILE file = nullptr;
    if (!ArchiveFileOpenIn(archive_, name.c_str(), 0, &file)) {
        result.damage = ReasonOf(ErrorGetLast());
        return result;
    }
    // One MiB rounded down to whole sectors, or a single sector when sectors are larger. With
    // 4096-byte sectors it is exactly 1048576 bytes.
    const size_t pieceSize = std::max<size_t>(archive_->sectorSize, 1 << 20) / archive_->sectorSize * archive_->sectorSize;
    // A small file gets only the room it needs. The buffer is thus either a full piece or holds
    // the whole file, so every read starts on a sector boundary.
    if (piece_.size() < std::min<size_t>(pieceSize, block.fileSize)) piece_.resize(std::min<size_t>(pieceSize, block.fileSize));
    uLong crc = crc32(0, nullptr, 0);
    EVP_MD_CTX* md5 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    uint64_t done = 0;
    while (result.ok() && done < block.fileSize) {
        // Asked once per piece, so a large file can be stopped midway. It is recorded as an output
        // problem because the stored file is not at fault.
        if (ToolInterrupted()) {
            result.output = "interrupted";
            break;
        }
        DWORD want = DWORD(std::min<uint64_t>(piece_.size(), block.fileSize - done));
        DWORD got = 0;
        // Noted afresh before each read, so reports from earlier pieces or files are not blamed on
        // this one.
        unsigned reports = gDecodeReports;
        // A read that succeeds but delivers less than asked counts as failed too; the sizes come
        // from the block record.
        bool read = ArchiveFileRead(file, piece_.data(), want, &got, nullptr) && got == want;
        crc = crc32_z(crc, piece_.data(), got);
        EVP_DigestUpdate(md5, piece_.data(), got);
        // Bytes that did arrive before a fault are still handed on, so cat writes the intact
        // beginning of a damaged file. A sink failure ends the loop before the damage text is set.
        if (got > 0 && !sink(piece_.data(), got, &result.output)) break;
        if (!read) result.damage = Damage(block, done + got, reports);
        done += got;
        progress_.Add(0, got);
    }
    BYTE digest[16];
    unsigned int length = 16;
    // Reached after a failed read as well, so the digest context and the file are released on each
    // way out of the loop.
    EVP_DigestFinal_ex(md5, digest, &length);
    EVP_MD_CTX_free(md5);
    ArchiveFileClose(file);
    if (!result.ok()) return result;
    // A stored CRC-32 of 0 means none to compare. The MD5 is looked at only if the CRC did not
    // already fail, so one reason is given.
    if (block.crc32 != 0 && uint32_t(crc) != block.crc32) result.damage = "damaged (CRC-32 mismatch)";
    else if (!Md5Empty(block.md5) && std::memcmp(digest, block.md5, 16) != 0) result.damage = "damaged (MD5 mismatch)";
    return result;
}

// " [locale 0409]", " [platform 1]": what sets an entry apart from the neutral one.
std::string FormSuffix(const KvxStoredAs& form) {
    char text[48] = "";
    if (form.locale) std::snprintf(text, sizeof text, " [locale %04X]", form.locale);
    // Appends behind the locale text, if any, within the room that is left.
    if (form.platform) std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), " [platform %u]", form.platform);
    return text;
}

void ListOne(HKARCHIVE archive, const std::string& name, const KvxStoredAs& form) {
    // The lookup below is given only the name; this object carries the stored form and must stay
    // in scope until the lookup is done.
    KvxLookupAs as(form);
    const ArchiveBlock* block = nullptr;
    HKARCHIVE found = nullptr;
    const std::string shown = name + FormSuffix(form);
    if (ArchiveLookup(name.c_str(), archive, 0, &found, &block, nullptr) == ARCHIVE_LOOKUP_IN_ARCHIVE) {
        std::printf("%10u %10u %08X  %s\n", block->fileSize, block->storedSize, block->flags, shown.c_str());
        ArchiveRelease(found);
    } else {
        // A name that cannot be looked up keeps its row, with the reason in the flags column.
        std::printf("%10s %10s %8s  %s\n", "-", "-", ReasonOf(ErrorGetLast()).c_str(), shown.c_str());
    }
}

// The names the request's operands pick. A pattern that picks nothing is
// named on standard error and counted in *missing.
std::vector<std::string> Pick(HKARCHIVE archive, const KvxRequest& request, size_t* missing) {
    std::vector<std::string> stored;
    // The result is not needed: without a list the selection works on the operands and an empty
    // set of stored names.
    Names(archive, stored);
    KvxSelection selection = KvxSelect(stored, request.names);
    // Every unmatched pattern gets its own line, and the count is added to *missing, so the caller
    // must start it at a defined value.
    for (const std::string& pattern : selection.unmatched)
        std::fprintf(stderr, "kvx: %s: no file of the archive matches\n", pattern.c_str());
    *missing += selection.unmatched.size();
    return selection.names;
}

KvxCommandResult Missing(size_t missing) {
    return missing ? Failure(std::to_string(missing) + " of the names given were not found") : KvxCommandResult{};
}

// Damaged data gets one line per entry from the tool; the library's full
// report only with --debug, naming the tool.
void SetReports(const KvxRequest& request) {
    if (request.debug) ErrorSetReportAppName("kvx");
    // The hook is installed for the whole process, not for one archive. Without --debug the
    // reports are counted but not written.
    ErrorSetReportHook(request.debug ? CountAndWriteReport : CountReport);
}

// Bytes of the named files under their first stored form, for the progress line.
uint64_t TotalSize(HKARCHIVE archive, const std::vector<std::string>& names) {
    uint64_t total = 0;
    for (const std::string& name : names) {
        std::vector<KvxStoredAs> forms = KvxStoredForms(archive, name);
        for (const KvxStoredAs& form : forms) {
            KvxLookupAs as(form);
            const ArchiveBlock* block = nullptr;
            HKARCHIVE owner = nullptr;
            // A form that is not found adds nothing to the total, and there is then nothing to
            // release.
            if (ArchiveLookup(name.c_str(), archive, 0, &owner, &block, nullptr) != ARCHIVE_LOOKUP_IN_ARCHIVE) continue;
            total += block->fileSize;
            ArchiveRelease(owner);
        }
    }
    return total;
}

void Say(ProgressLine& progress, const std::string& line) {
    // The progress line is wiped first, or the message would be written into the middle of it.
    progress.Clear();
    std::fprintf(stderr, "kvx: %s\n", line.c_str());
}

}  // namespace

KvxCommandResult KvxCreateCommand(const KvxRequest& request) {
    // A copy, because the progress, cancel and storage settings below are set for this run and the
    // request is const.
    KvxOptions options = request.options;
    std::string error;
    std::vector<KvxEntry> entries;
    std::vector<std::string> skipped;
    // A manifest takes precedence over a source folder. It is also given the options to change, so
    // it must be read before the settings below are made.
    bool listed = request.manifest.empty()
                      ? KvxEntriesFromFolder(request.source, request.defaults, entries, &skipped, &error, request.archive)
                      : KvxEntriesFromManifest(request.manifest, options, request.defaults, entries, &error);
    if (!listed) return Failure(error);
    for (const std::string& name : skipped)
        std::fprintf(stderr, "kvx: warning: %s left out: its name differs from another only in case\n",
                     name.c_str());
    uint64_t totalBytes = 0;
    for (const KvxEntry& entry : entries) totalBytes += entry.Size();
    ProgressLine progress("create", entries.size(), totalBytes, request.quiet);
    // The callback holds a reference to `progress`, which therefore has to outlive the writing.
    // The file count rises only when a file is complete, the byte count with each call.
    options.onProgress = [&progress](uint64_t bytes, bool fileDone) { progress.Add(fileDone ? 1 : 0, bytes); };
    options.cancelled = [] { return ToolInterrupted(); };
    options.plainUnlessSmaller = true;
    if (!KvxWriteArchive(request.archive, entries, options, &error, ToolSetTemporary)) return Failure(error);
    progress.Finish();
    return KvxCommandResult{};
}

KvxCommandResult KvxListCommand(const KvxRequest& request) {
    OpenArchive archive;
    std::string error;
    if (!Open(request.archive, archive, &error)) return Failure(error);
    std::vector<std::string> stored;
    // The list is loaded here only when no names were given. If that fails, the slots are shown
    // and the command still succeeds.
    if (request.names.empty() && !Names(archive.handle, stored)) {
        ListSlots(archive.handle);
        return KvxCommandResult{};
    }
    size_t missing = 0;
    for (const std::string& name : Pick(archive.handle, request, &missing)) {
        std::vector<KvxStoredAs> forms = KvxStoredForms(archive.handle, name);
        if (forms.empty()) std::printf("%10s %10s %8s  %s\n", "-", "-", "missing", name.c_str());
        // Counts as missing only if the user named files. A name that the archive lists but does
        // not hold is printed as missing without making the command fail.
        missing += forms.empty() && !request.names.empty();
        for (const KvxStoredAs& form : forms) ListOne(archive.handle, name, form);
    }
    return Missing(missing);
}

namespace {

// NotStored is returned before anything has been written, so the caller can start the same file
// again through the reader. The two failures come after copying was tried and must not be retried.
enum class CatOutcome { Done, NotStored, ReadFailed, WriteFailed };

// A file stored as it is goes from the archive file to the output in the kernel.
CatOutcome CatStored(const std::string& path, HKFILE file) {
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return CatOutcome::NotStored;
    KvxStoredRange range;
    CatOutcome outcome = CatOutcome::NotStored;
    // Anything without a plain stored range leaves the outcome at NotStored.
    if (KvxFindStoredRange(file, in, &range)) {
        KvxWidenPipe(STDOUT_FILENO);
        uint64_t copied = 0;
        KvxCopyResult result = KvxCopyStoredRange(in, range, STDOUT_FILENO, &copied);
        outcome = result == KvxCopyResult::Done         ? CatOutcome::Done
                  : result == KvxCopyResult::ReadFailed ? CatOutcome::ReadFailed
                                                        : CatOutcome::WriteFailed;
    }
    close(in);
    return outcome;
}

// A stored file of the archive at path, copied by the kernel; NotStored for
// any file that must go through the reader. Such a copy is not checked against
// the file's CRC-32 and MD5: reading the bytes to check them is what the
// kernel copy saves, and `kvx verify` and `kvx extract` do check.
CatOutcome CatStoredFile(const std::string& path, HKARCHIVE archive, const std::string& name) {
    HKFILE file = nullptr;
    if (!ArchiveFileOpenIn(archive, name.c_str(), 0, &file)) return CatOutcome::NotStored;
    // What an earlier file left in the stream's buffer goes first.
    CatOutcome outcome = std::fflush(stdout) == 0 ? CatStored(path, file) : CatOutcome::WriteFailed;
    ArchiveFileClose(file);
    return outcome;
}

}  // namespace

KvxCommandResult KvxCatCommand(const KvxRequest& request) {
    OpenArchive archive;
    std::string error;
    if (!Open(request.archive, archive, &error)) return Failure(error);
    SetReports(request);
    // EntryReader needs a progress line to report to; this one stays silent.
    ProgressLine quiet("cat", 0, 0, true);
    EntryReader reader(archive.handle, quiet);
    auto out = [](const uint8_t* data, size_t size, std::string* problem) {
        if (std::fwrite(data, 1, size, stdout) == size) return true;
        *problem = std::string("cannot write the standard output: ") + std::strerror(errno);
        return false;
    };
    size_t bad = 0;
    for (const std::string& name : Pick(archive.handle, request, &bad)) {
        CatOutcome stored = CatStoredFile(request.archive, archive.handle, name);
        if (stored == CatOutcome::Done) continue;
        // With the standard output gone no later file can succeed, so the command ends here
        // instead of counting.
        if (stored == CatOutcome::WriteFailed)
            return Failure(std::string("cannot write the standard output: ") + std::strerror(errno));
        if (stored == CatOutcome::ReadFailed) {  // the archive file shrank under the copy
            std::fprintf(stderr, "kvx: %s: %s\n", name.c_str(), ReasonOf(KERR_HANDLE_EOF).c_str());
            ++bad;
            continue;
        }
        // Pieces are written as they are read, so a fault found late, such as a checksum mismatch,
        // is reported after the bytes are already out.
        ReadResult r = reader.Read(name, out);
        if (!r.output.empty()) return Failure(r.output);
        if (r.ok()) continue;
        // Pushes out what was read before the message, so the two appear in order when both
        // streams go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "kvx: %s: %s\n", name.c_str(), r.damage.c_str());
        ++bad;
    }
    // Buffered data may fail only now, so the command cannot report success before this flush.
    if (std::fflush(stdout) != 0) return Failure(std::string("cannot write the standard output: ") + std::strerror(errno));
    // The message is empty because every bad name has already had its own line; only the failure
    // itself is passed on.
    return bad ? Failure("") : KvxCommandResult{};
}

namespace {

// Extracts one file; true when it is in place (or kept), else its line is said.
bool ExtractOne(EntryReader& reader, KvxDestination& destination, const KvxRequest& request, const std::string& name,
                ProgressLine& progress) {
    // The name comes from the archive and becomes a path on disk, so it is split and checked
    // before the destination sees it. After a Begin that does not skip, the file ends in Abandon
    // if reading failed, or else in Commit.
    std::vector<std::string> parts;
    if (!SafeParts(name, parts)) {
        Say(progress, name + ": unsafe name, not extracted");
        return false;
    }
    std::string error;
    bool skip = false;
    if (!destination.Begin(parts, request.keepExisting, &skip, &error)) {
        Say(progress, name + ": " + error);
        return false;
    }
    // An existing file that is kept counts as success, and the archive is not read for it.
    if (skip) return true;
    auto write = [&](const uint8_t* data, size_t size, std::string* problem) {
        return destination.Write(data, size, problem);
    };
    ReadResult r = reader.Read(name, write);
    if (!r.ok()) {
        // A file that did not pass its check is not left with wrong bytes.
        destination.Abandon();
        // An interruption gets no line of its own, since the file itself is not at fault.
        if (!ToolInterrupted()) Say(progress, name + ": " + (r.damage.empty() ? "cannot write: " + r.output : r.damage));
        return false;
    }
    // Called only after size and checksums have passed, together with the stored time stamp.
    if (!destination.Commit(r.timeStamp, &error)) {
        Say(progress, name + ": cannot write: " + error);
        return false;
    }
    return true;
}

}  // namespace

KvxCommandResult KvxExtractCommand(const KvxRequest& request) {
    OpenArchive archive;
    std::string error;
    if (!Open(request.archive, archive, &error)) return Failure(error);
    SetReports(request);
    std::vector<std::string> stored;
    // Without operands the list is the only source of names, so its absence is an error here,
    // where the list command can fall back on slots.
    if (request.names.empty() && !Names(archive.handle, stored))
        return Failure(request.archive + ": no \"(names)\" file; give the names to extract");
    size_t bad = 0;
    std::vector<std::string> names = Pick(archive.handle, request, &bad);
    KvxDestination destination(request.directory);
    if (!destination.Open(&error)) return Failure(error);
    ProgressLine progress("extract", names.size(), TotalSize(archive.handle, names), request.quiet);
    EntryReader reader(archive.handle, progress);
    for (const std::string& name : names) {
        if (ToolInterrupted()) break;
        std::vector<KvxStoredAs> forms = KvxStoredForms(archive.handle, name);
        // Only the first stored form is extracted, as all forms would share one output path. With
        // no form the default one is used, and the failed lookup in Read supplies the message. The
        // object must live through ExtractOne.
        KvxLookupAs as(forms.empty() ? KvxStoredAs{} : forms.front());
        bad += !ExtractOne(reader, destination, request, name, progress);
        // The file is counted whether it succeeded or not; its bytes were already added by the
        // reader.
        progress.Add(1, 0);
    }
    progress.Finish();
    if (bad) return Failure(std::to_string(bad) + " of " + std::to_string(names.size()) + " files were not extracted");
    return KvxCommandResult{};
}

KvxCommandResult KvxVerifyCommand(const KvxRequest& request) {
    OpenArchive archive;
    std::string error;
    if (!Open(request.archive, archive, &error)) return Failure(error);
    SetReports(request);
    std::vector<std::string> names;
    if (!Names(archive.handle, names)) return Failure(request.archive + ": no \"(names)\" file to verify against");
    size_t bad = 0, checked = 0;
    ProgressLine progress("verify", names.size(), TotalSize(archive.handle, names), request.quiet);
    EntryReader reader(archive.handle, progress);
    // Accepts and drops every piece, so Read does nothing but decode and check.
    auto nothing = [](const uint8_t*, size_t, std::string*) { return true; };
    for (const std::string& name : names) {
        std::vector<KvxStoredAs> forms = KvxStoredForms(archive.handle, name);
        if (forms.empty()) forms.push_back(KvxStoredAs{});  // fails as "not found"
        // All forms of a name are checked, unlike extraction, which takes the first.
        for (const KvxStoredAs& form : forms) {
            if (ToolInterrupted()) return Failure("interrupted");
            KvxLookupAs as(form);
            // Counts forms, not names: ten names of which one is stored in two locales give 11
            // files in the closing message.
            ++checked;
            ReadResult r = reader.Read(name, nothing);
            if (r.ok()) continue;
            Say(progress, name + FormSuffix(form) + ": " + r.damage);
            ++bad;
        }
        // The progress line was set up with the number of names, so it moves on once per name,
        // after all its forms.
        progress.Add(1, 0);
    }
    progress.Finish();
    if (bad) return Failure(std::to_string(bad) + " of " + std::to_string(checked) + " files failed");
    std::printf("%zu files verified\n", checked);
    return KvxCommandResult{};
}
