#include "tools/kvx/KvxCommands.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "Win32/LastError.h"
#include "runtime/Error.h"
#include "runtime/archive/Archive.h"
#include "runtime/archive/ArchiveInternal.h"
#include "platform/common/FileOps.h"
#include "tools/common/Progress.h"
#include "tools/kvx/KvxLookup.h"
#include "tools/kvx/KvxManifest.h"
#include "tools/kvx/KvxSelect.h"
#include "tools/kvx/KvxStoredCopy.h"
#include "tools/kvx/KvxWriter.h"

namespace fs = std::filesystem;

namespace {

KvxCommandResult Failure(const std::string& message) {
    KvxCommandResult r;
    r.ok = false;
    r.message = message;
    return r;
}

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

// An archive opened for one command, closed when the command ends.
struct OpenArchive {
    HKARCHIVE handle = nullptr;
    ~OpenArchive() {
        if (handle) ArchiveClose(handle);
    }
};

bool Open(const std::string& path, OpenArchive& archive, std::string* error) {
    if (!fs::is_regular_file(path)) {
        *error = path + ": no such file";
        return false;
    }
    ErrorSetLast(0);
    if (ArchiveOpen(path.c_str(), 0, ARCHIVE_OPEN_READ_THREAD, &archive.handle, nullptr, 0)) return true;
    DWORD code = ErrorGetLast();
    // A file that cannot be opened leaves the library word alone; the layer's CreateFile code says why.
    *error = path + ": " + (code ? ReasonOf(code) : "cannot open (error " + std::to_string(GetLastError()) + ")");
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
    data.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    ArchiveFileUnload(buffer);
    return true;
}

// The names "(names)" lists, or none when the archive has no such file.
bool Names(HKARCHIVE archive, std::vector<std::string>& names) {
    std::vector<uint8_t> data;
    std::string ignored;
    if (!Load(archive, ARCHIVE_NAME_NAMES, data, &ignored)) return false;
    std::string current;
    for (uint8_t c : data) {
        if (c == '\n' || c == '\r') {
            if (!current.empty()) names.push_back(current);
            current.clear();
        } else {
            current += char(c);
        }
    }
    if (!current.empty()) names.push_back(current);
    return true;
}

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
            const ArchiveBlock& b = archive->blocks[slot.blockIndex];
            std::printf("block %u  size %u  stored %u  flags %08X\n", slot.blockIndex, b.fileSize,
                        b.storedSize, b.flags);
        }
    }
}

// A relative path made of plain components only: no "..", ".", empty parts or drive.
bool SafeRelativePath(const std::string& name, fs::path& out) {
    out.clear();
    std::string part;
    for (size_t i = 0; i <= name.size(); ++i) {
        char c = i < name.size() ? name[i] : '\\';
        if (c != '\\' && c != '/') {
            if (c == ':' || c == 0) return false;
            part += c;
            continue;
        }
        if (part.empty() || part == "." || part == "..") return false;
        out /= part;
        part.clear();
    }
    return !out.empty();
}

bool Md5Empty(const BYTE* md5) {
    for (int i = 0; i < 16; ++i)
        if (md5[i]) return false;
    return true;
}

std::string VerifyOne(HKARCHIVE archive, const std::string& name, uint64_t* bytes) {
    const ArchiveBlock* block = nullptr;
    HKARCHIVE found = nullptr;
    if (ArchiveLookup(name.c_str(), archive, 0, &found, &block, nullptr) != ARCHIVE_LOOKUP_IN_ARCHIVE)
        return ReasonOf(ErrorGetLast());
    ArchiveBlock expected = *block;
    ArchiveRelease(found);
    std::vector<uint8_t> data;
    std::string error;
    if (!Load(archive, name, data, &error)) return ReasonOf(ErrorGetLast());
    *bytes = data.size();
    if (data.size() != expected.fileSize) return "size mismatch";
    if (expected.crc32 != 0 && crc32(0, data.data(), uInt(data.size())) != expected.crc32)
        return "CRC-32 mismatch";
    if (!Md5Empty(expected.md5)) {
        BYTE digest[16];
        unsigned int length = 16;
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
        if (std::memcmp(digest, expected.md5, 16) != 0) return "MD5 mismatch";
    }
    return "";
}

// " [locale 0409]", " [platform 1]": what sets an entry apart from the neutral one.
std::string FormSuffix(const KvxStoredAs& form) {
    char text[48] = "";
    if (form.locale) std::snprintf(text, sizeof text, " [locale %04X]", form.locale);
    if (form.platform) std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), " [platform %u]", form.platform);
    return text;
}

void ListOne(HKARCHIVE archive, const std::string& name, const KvxStoredAs& form) {
    KvxLookupAs as(form);
    const ArchiveBlock* block = nullptr;
    HKARCHIVE found = nullptr;
    const std::string shown = name + FormSuffix(form);
    if (ArchiveLookup(name.c_str(), archive, 0, &found, &block, nullptr) == ARCHIVE_LOOKUP_IN_ARCHIVE) {
        std::printf("%10u %10u %08X  %s\n", block->fileSize, block->storedSize, block->flags, shown.c_str());
        ArchiveRelease(found);
    } else {
        std::printf("%10s %10s %8s  %s\n", "-", "-", ReasonOf(ErrorGetLast()).c_str(), shown.c_str());
    }
}

// Loads a listed name under the first locale and platform it is stored for.
bool LoadListed(HKARCHIVE archive, const std::string& name, std::vector<uint8_t>& data, std::string* error) {
    std::vector<KvxStoredAs> forms = KvxStoredForms(archive, name);
    KvxLookupAs as(forms.empty() ? KvxStoredAs{} : forms.front());
    return Load(archive, name, data, error);
}

// The names the request's operands pick. A pattern that picks nothing is
// named on standard error and counted in *missing.
std::vector<std::string> Pick(HKARCHIVE archive, const KvxRequest& request, size_t* missing) {
    std::vector<std::string> stored;
    Names(archive, stored);
    KvxSelection selection = KvxSelect(stored, request.names);
    for (const std::string& pattern : selection.unmatched)
        std::fprintf(stderr, "kvx: %s: no file of the archive matches\n", pattern.c_str());
    *missing += selection.unmatched.size();
    return selection.names;
}

KvxCommandResult Missing(size_t missing) {
    return missing ? Failure(std::to_string(missing) + " of the names given were not found") : KvxCommandResult{};
}

}  // namespace

KvxCommandResult KvxCreateCommand(const KvxRequest& request) {
    KvxOptions options = request.options;
    const std::string& archivePath = request.archive;
    std::string error;
    std::vector<KvxEntry> entries;
    std::vector<std::string> skipped;
    bool listed = request.manifest.empty()
                      ? KvxEntriesFromFolder(request.source, request.defaults, entries, &skipped, &error)
                      : KvxEntriesFromManifest(request.manifest, options, request.defaults, entries, &error);
    if (!listed) return Failure(error);
    for (const std::string& name : skipped)
        std::fprintf(stderr, "kvx: warning: %s left out: its name differs from another only in case\n",
                     name.c_str());
    uint64_t totalBytes = 0;
    for (const KvxEntry& entry : entries) totalBytes += entry.data.size();
    ProgressLine progress("create", entries.size(), totalBytes, request.quiet);
    options.onFileBuilt = [&progress](uint64_t bytes) { progress.Add(1, bytes); };
    KvxBuilt built;
    if (!KvxBuild(entries, options, built, &error) || !KvxWriteFileAtomic(archivePath, built.image, &error))
        return Failure(error);
    progress.Finish();
    return KvxCommandResult{};
}

KvxCommandResult KvxListCommand(const KvxRequest& request) {
    const std::string& path = request.archive;
    OpenArchive archive;
    std::string error;
    if (!Open(path, archive, &error)) return Failure(error);
    std::vector<std::string> stored;
    if (request.names.empty() && !Names(archive.handle, stored)) {
        ListSlots(archive.handle);
        return KvxCommandResult{};
    }
    size_t missing = 0;
    for (const std::string& name : Pick(archive.handle, request, &missing)) {
        std::vector<KvxStoredAs> forms = KvxStoredForms(archive.handle, name);
        if (forms.empty()) std::printf("%10s %10s %8s  %s\n", "-", "-", "missing", name.c_str());
        missing += forms.empty() && !request.names.empty();
        for (const KvxStoredAs& form : forms) ListOne(archive.handle, name, form);
    }
    return Missing(missing);
}

namespace {

enum class CatOutcome { Done, NotStored, ReadFailed, WriteFailed };

// A file stored as it is goes from the archive file to the output in the kernel.
CatOutcome CatStored(const std::string& path, HKFILE file) {
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return CatOutcome::NotStored;
    KvxStoredRange range;
    CatOutcome outcome = CatOutcome::NotStored;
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

// Any other file, decoded through the reader in large pieces: each read is
// one hand-over to the archive read thread.
CatOutcome CatByReads(HKFILE file, DWORD size) {
    const DWORD piece = size < (4u << 20) ? size : 4u << 20;
    std::unique_ptr<BYTE[]> buffer(new BYTE[piece ? piece : 1]);  // each read fills what it hands out
    for (DWORD done = 0; done < size;) {
        DWORD want = size - done < piece ? size - done : piece;
        DWORD got = 0;
        if (!ArchiveFileRead(file, buffer.get(), want, &got, nullptr)) return CatOutcome::ReadFailed;
        if (std::fwrite(buffer.get(), 1, got, stdout) != got) return CatOutcome::WriteFailed;
        done += got;
    }
    return CatOutcome::Done;
}

// Writes one decoded file to the standard output; the error text, or empty.
std::string CatOne(const std::string& path, const std::string& name) {
    HKFILE file = nullptr;
    ErrorSetLast(0);
    if (!ArchiveFileOpen(name.c_str(), &file)) return name + ": " + ReasonOf(ErrorGetLast());
    // What an earlier file left in the stream's buffer goes first.
    CatOutcome outcome = std::fflush(stdout) == 0 ? CatStored(path, file) : CatOutcome::WriteFailed;
    if (outcome == CatOutcome::NotStored) outcome = CatByReads(file, ArchiveFileGetSize(file, nullptr));
    DWORD code = outcome == CatOutcome::ReadFailed && ErrorGetLast() == 0 ? KERR_HANDLE_EOF : ErrorGetLast();
    ArchiveFileClose(file);
    if (outcome == CatOutcome::WriteFailed) return "cannot write the standard output";
    if (outcome == CatOutcome::ReadFailed) return name + ": " + ReasonOf(code);
    return "";
}

}  // namespace

KvxCommandResult KvxCatCommand(const KvxRequest& request) {
    OpenArchive archive;
    std::string error;
    if (!Open(request.archive, archive, &error)) return Failure(error);
    size_t missing = 0;
    for (const std::string& name : Pick(archive.handle, request, &missing)) {
        std::string problem = CatOne(request.archive, name);
        if (problem.empty()) continue;
        std::fflush(stdout);
        std::fprintf(stderr, "kvx: %s\n", problem.c_str());
        ++missing;
    }
    if (std::fflush(stdout) != 0) return Failure("cannot write the standard output");
    return missing ? Failure("") : KvxCommandResult{};
}

namespace {

// A listed file, under the first locale and platform it is stored for, whose
// bytes lie in the archive file as they are.
struct StoredFile {
    HKFILE file = nullptr;
    KvxStoredRange range;
    ~StoredFile() {
        if (file) ArchiveFileClose(file);
    }
};

bool OpenStored(HKARCHIVE archive, int archiveFd, const std::string& name, StoredFile* stored) {
    if (archiveFd < 0) return false;
    std::vector<KvxStoredAs> forms = KvxStoredForms(archive, name);
    KvxLookupAs as(forms.empty() ? KvxStoredAs{} : forms.front());
    if (!ArchiveFileOpenIn(archive, name.c_str(), 0, &stored->file)) return false;
    return KvxFindStoredRange(stored->file, archiveFd, &stored->range);
}

// The stored bytes copied by the kernel into a temporary beside target, which
// then replaces it; no half-written file is left on failure.
bool ExtractStored(int archiveFd, const StoredFile& stored, const std::string& target, const std::string& name,
                   std::string* error) {
    using platform_internal::Flush;
    const std::string pattern = target + ".tmpXXXXXX";
    platform_internal::FileReplacement out(target, pattern, 0644, Flush::None);
    if (!out.Created()) {
        *error = "cannot create " + pattern + ": " + strerror(errno);
        return false;
    }
    uint64_t copied = 0;
    KvxCopyResult result = KvxCopyStoredRange(archiveFd, stored.range, out.Descriptor(), &copied);
    if (result == KvxCopyResult::ReadFailed) {
        *error = name + ": " + ReasonOf(KERR_HANDLE_EOF);
        return false;
    }
    if (result == KvxCopyResult::Done && out.Commit()) return true;
    *error = "cannot write " + target + ": " + strerror(errno);
    return false;
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

KvxCommandResult KvxExtractCommand(const KvxRequest& request) {
    OpenArchive archive;
    std::string error;
    const bool quiet = request.quiet;
    if (!Open(request.archive, archive, &error)) return Failure(error);
    fs::path destination(request.directory);
    std::vector<std::string> stored;
    if (request.names.empty() && !Names(archive.handle, stored))
        return Failure(request.archive + ": no \"(names)\" file; give the names to extract");
    size_t missing = 0;
    std::vector<std::string> names = Pick(archive.handle, request, &missing);
    // Files stored as they are go from here to their targets in the kernel.
    Descriptor archiveFd{open(request.archive.c_str(), O_RDONLY | O_CLOEXEC)};
    std::error_code ec;
    ProgressLine progress("extract", names.size(), 0, quiet);
    for (const std::string& name : names) {
        fs::path relative;
        if (!SafeRelativePath(name, relative)) return Failure(name + ": unsafe name, not extracted");
        StoredFile stored;
        const bool direct = OpenStored(archive.handle, archiveFd.fd, name, &stored);
        std::vector<uint8_t> data;
        if (!direct && !LoadListed(archive.handle, name, data, &error)) return Failure(error);
        fs::path target = destination / relative;
        struct stat existing;
        if (request.keepExisting && lstat(target.c_str(), &existing) == 0) continue;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return Failure("cannot create " + target.parent_path().string() + ": " + ec.message());
        // Thousands of small files: each is renamed into place whole, without a flush of its own.
        if (direct) {
            if (!ExtractStored(archiveFd.fd, stored, target.string(), name, &error)) return Failure(error);
            progress.Add(1, stored.range.length);
            continue;
        }
        if (!KvxWriteFileAtomic(target.string(), data, &error, false)) return Failure(error);
        progress.Add(1, data.size());
    }
    progress.Finish();
    return Missing(missing);
}

KvxCommandResult KvxVerifyCommand(const KvxRequest& request) {
    const std::string& path = request.archive;
    const bool quiet = request.quiet;
    OpenArchive archive;
    std::string error;
    if (!Open(path, archive, &error)) return Failure(error);
    std::vector<std::string> names;
    if (!Names(archive.handle, names)) return Failure(path + ": no \"(names)\" file to verify against");
    size_t bad = 0, checked = 0;
    ProgressLine progress("verify", names.size(), 0, quiet);
    for (const std::string& name : names) {
        std::vector<KvxStoredAs> forms = KvxStoredForms(archive.handle, name);
        if (forms.empty()) forms.push_back(KvxStoredAs{});  // fails as "not found"
        uint64_t bytes = 0;
        for (const KvxStoredAs& form : forms) {
            KvxLookupAs as(form);
            ++checked;
            uint64_t formBytes = 0;
            std::string problem = VerifyOne(archive.handle, name, &formBytes);
            bytes += formBytes;
            if (problem.empty()) continue;
            progress.Clear();
            std::fprintf(stderr, "kvx: %s%s: %s\n", name.c_str(), FormSuffix(form).c_str(), problem.c_str());
            ++bad;
        }
        progress.Add(1, bytes);
    }
    progress.Finish();
    if (bad) return Failure(std::to_string(bad) + " of " + std::to_string(checked) + " files failed");
    std::printf("%zu files verified\n", checked);
    return KvxCommandResult{};
}
