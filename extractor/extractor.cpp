#include "extractor/extractor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "extractor/extraction_options.h"
#include "extractor/file_utils.h"
#include "extractor/foreground.h"
#include "extractor/macho_utils.h"
#include "extractor/string.h"
#include "extractor/zip.h"
#include "platform/authorization/Authorization.h"
#include "platform/common/FileOps.h"
#include "platform/common/SystemCalls.h"
#include "platform/corefoundation/CoreFoundation.h"
#include "platform/loader/Loader.h"
#include "platform/workspace/Workspace.h"

const char* const PROGRAM_IDENTIFIER = "com.vantrell.sea";

mac_error::mac_error(OSStatus status) : std::runtime_error(GetMacOSStatusCommentString(status)), status_(status) {}

ns_error::ns_error(const NSError& error) : std::runtime_error(error.description()), code_(error.code()) {}

namespace {

constexpr uint32_t kPathBufferSize = 1024;
// Runs that place a bundle at the same target at once: each loss of the race
// looks at the target again; a handful of rounds settles any real contention.
constexpr int kPlaceAttempts = 8;
constexpr char kTemporaryPrefix[] = "seateamp";
constexpr char kTemporarySuffix[] = ".dir";

[[noreturn]] void fail_with_errno() { throw std::runtime_error(strerror(errno)); }

// The running executable's path; false when it does not fit the buffer.
bool own_executable_path(std::string& out) {
    char buffer[kPathBufferSize];
    uint32_t size = sizeof buffer;
    if (_NSGetExecutablePath(buffer, &size) != 0) return false;
    out = buffer;
    return true;
}

// The section's address in memory, or null when the image has none. A lookup
// that could not read the image at all (no descriptor left) is no missing
// section: it fails with the system's reason.
const void* own_section(const char* section, unsigned long* size) {
    const char* address = getsectdata(ARCHIVE_SEGMENT, section, size);
    if (address) return address + _dyld_get_image_vmaddr_slide(0);
    const int probe = platform_sys::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (probe < 0) fail_with_errno();
    close(probe);
    return nullptr;
}

// rename() that never replaces anything already at `to`; errno tells why not.
bool rename_no_replace(const std::string& from, const std::string& to) {
    const int err = platform_internal::RenameNoReplace(from, to);
    errno = err;
    return err == 0;
}

class Launcher {
public:
    Launcher(int argc, char** argv, const launcher_image& image) : argc_(argc), argv_(argv), image_(image) {}
    int run();

private:
    void read_options();
    void choose_destination();
    std::string cache_destination();
    bool restart_privileged();
    bool target_is_current();
    void unpack_and_place();
    void remove_abandoned_temporaries();
    std::string make_locked_temporary();
    void place(const std::string& staged, const std::string& temporary);
    bool place_once(const std::string& staged, const std::string& temporary);
    bool replace_target(const std::string& staged, const std::string& temporary);
    void move_beside_target(const std::string& staged);
    void launch();

    int argc_;
    char** argv_;
    const launcher_image& image_;
    extraction_options options_;
    std::string destination_, own_path_, target_, launch_path_;
    bool existing_ = false;
    int status_ = 0;           // the bundle's, when it ran in the foreground
    int temporary_lock_ = -1;  // held while this run's temporary folder is in use
};

int Launcher::run() {
    read_options();
    own_path_ = image_.own_path;
    choose_destination();
    if (access(destination_.c_str(), W_OK) != 0 && options_.request_admin && geteuid() != 0 && restart_privileged())
        return 0;
    string_format(target_, "%s/%s.app", destination_.c_str(), options_.bundle_name().c_str());
    remove_abandoned_temporaries();
    existing_ = file_exists(target_.c_str());
    launch_path_ = target_;
    if (!existing_ || !target_is_current()) unpack_and_place();
    if (options_.launch) launch();
    if (options_.remove_executable && !own_path_.empty()) platform_sys::unlink(own_path_.c_str());
    return status_;
}

void Launcher::read_options() { parse_extraction_options(image_.options, image_.options_size, options_); }

void Launcher::choose_destination() {
    if (options_.extract_beside_executable) {
        if (own_path_.empty()) throw std::runtime_error("Path too long");
        size_t slash = own_path_.rfind('/');
        destination_ = slash == std::string::npos ? "." : slash == 0 ? "/" : own_path_.substr(0, slash);
        return;
    }
    destination_ = cache_destination();
}

// "<cache>/com.vantrell.sea/<UUID of this launcher>", or the per-user
// temporary folder when that cannot be made.
std::string Launcher::cache_destination() {
    std::string cache, folder;
    get_user_cache_dir(cache);
    uint8_t uuid[16];
    uuid_clear(uuid);
    char text[37];
    if (get_uuid_running_image(uuid)) {
        uuid_unparse_upper(uuid, text);
        if (string_format(folder, "%s%s/%s", cache.c_str(), PROGRAM_IDENTIFIER, text) &&
            make_directory(folder.c_str(), true))
            return folder;
    }
    if (!get_user_temp_dir(folder)) throw std::runtime_error("Failed to create temporary directory for extraction");
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

bool Launcher::restart_privileged() {
    if (own_path_.empty()) return false;
    AuthorizationRef authorization = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != errAuthorizationSuccess)
        return false;
    AuthorizationItem right{kAuthorizationRightExecute, 0, nullptr, 0};
    AuthorizationRights rights{1, &right};
    const AuthorizationFlags flags =
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
    bool started = false;
    if (AuthorizationCopyRights(authorization, &rights, nullptr, flags, nullptr) == errAuthorizationSuccess) {
        std::vector<char*> arguments(argv_ + 1, argv_ + argc_);
        arguments.push_back(nullptr);
        started = AuthorizationExecuteWithPrivileges(authorization, own_path_.c_str(), kAuthorizationFlagDefaults,
                                                     arguments.data(), nullptr) == errAuthorizationSuccess;
    }
    AuthorizationFree(authorization, flags);
    return started;
}

// Whether this user may start what is at path as it is: it belongs to this
// user or to the administrator, so nobody else can have placed or changed it.
static bool owned_by_us(const std::string& path) {
    struct stat link {}, item {};
    if (platform_sys::lstat(path.c_str(), &link) != 0 || platform_sys::stat(path.c_str(), &item) != 0) return false;
    const uid_t us = geteuid();
    return (link.st_uid == us || link.st_uid == 0) && (item.st_uid == us || item.st_uid == 0);
}

// A bundle of this build counts only when another user cannot have planted it
// (the temporary folder a cache-mode run falls back to may be shared); one
// that does not is treated as another build.
bool Launcher::target_is_current() {
    uint8_t uuid[16];
    uuid_clear(uuid);
    if (!get_uuid_app(target_.c_str(), uuid)) throw std::runtime_error("Unable to extract uuid from app");
    return memcmp(uuid, options_.uuid, sizeof uuid) == 0 && owned_by_us(target_);
}

// Whether path is a folder that no running extractor holds; the lock stays
// with `fd` (closed by the caller) so that nobody takes the folder meanwhile.
bool lock_if_abandoned(const std::string& path, int* fd) {
    struct stat info;
    if (platform_sys::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    *fd = platform_sys::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*fd < 0) return false;
    return platform_sys::flock(*fd, LOCK_EX | LOCK_NB) == 0;
}

// A run that was killed leaves its temporary folder behind; every run holds a
// lock on its own, so an unlocked one is abandoned and goes.
void Launcher::remove_abandoned_temporaries() {
    DirScan* scan = nullptr;
    if (!OpenDir(destination_.c_str(), &scan)) return;
    DirEntry entry;
    std::vector<std::string> abandoned;
    while (NextDirEntry(scan, &entry)) {
        std::string name = entry.name;
        if (name.rfind(kTemporaryPrefix, 0) == 0 && name.size() > sizeof kTemporarySuffix &&
            name.compare(name.size() - (sizeof kTemporarySuffix - 1), std::string::npos, kTemporarySuffix) == 0)
            abandoned.push_back(destination_ + "/" + name);
    }
    CloseDir(scan);
    for (const std::string& path : abandoned) {
        int fd = -1;
        if (lock_if_abandoned(path, &fd)) directory_delete(path.c_str());
        if (fd >= 0) close(fd);
    }
}

// A new temporary folder in the destination, locked by this run. Another run
// may have removed it between its creation and the lock; then another is made.
std::string Launcher::make_locked_temporary() {
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        std::string temporary;
        if (!get_temp_dir(destination_.c_str(), kTemporaryPrefix, kTemporarySuffix, temporary)) break;
        int fd = platform_sys::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat held, named;
        if (fd >= 0 && platform_sys::flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && held.st_nlink > 0 &&
            platform_sys::stat(temporary.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev) {
            temporary_lock_ = fd;
            return temporary;
        }
        // Not removed here: the name may be another run's folder by now; one
        // that nobody holds goes with the next run's clean-up.
        if (fd >= 0) close(fd);
    }
    throw std::runtime_error("Failed to create temporary directory for extraction");
}

void Launcher::unpack_and_place() {
    std::string temporary = make_locked_temporary(), staged;
    auto remove_temporary = [&] {
        directory_delete(temporary.c_str());
        close(temporary_lock_);
        temporary_lock_ = -1;
    };
    try {
        string_format(staged, "%s/%s.app", temporary.c_str(), options_.bundle_name().c_str());
        directory_delete(staged.c_str());
        if (!image_.archive) throw std::runtime_error("No archive section found");
        if (!zip_archive_extract(image_.archive, image_.archive_size, temporary.c_str()))
            throw std::runtime_error("Archive extraction failed");
        place(staged, temporary);
    } catch (...) {
        remove_temporary();
        throw;
    }
    remove_temporary();
}

// Another run may place its bundle at the target while this one unpacks. The
// run that loses that race looks at the target again, as if it had found that
// bundle at the start: one of this build is started as it is, one of another
// build is replaced or kept beside as the options say.
void Launcher::place(const std::string& staged, const std::string& temporary) {
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        if (place_once(staged, temporary)) return;
        existing_ = file_exists(target_.c_str());
        if (existing_ && target_is_current()) return;
    }
    errno = EEXIST;
    fail_with_errno();
}

// False when the target changed under this run (the race above).
bool Launcher::place_once(const std::string& staged, const std::string& temporary) {
    if (existing_ && options_.replace_existing) return replace_target(staged, temporary);
    if (existing_) {
        move_beside_target(staged);
        return true;
    }
    if (rename_no_replace(staged, target_)) return true;
    if (errno != EEXIST) fail_with_errno();
    return false;
}

// Swaps the new bundle in at once, so the target always holds a whole bundle;
// the old one ends up in the temporary folder and goes with it.
bool Launcher::replace_target(const std::string& staged, const std::string& temporary) {
    if (platform_sys::exchange(staged.c_str(), target_.c_str()) == 0) return true;
    const int error = errno;
    if (error == ENOENT && file_exists(staged.c_str()) && !file_exists(target_.c_str())) {
        if (rename_no_replace(staged, target_)) return true;  // the old bundle went meanwhile
        if (errno != EEXIST) fail_with_errno();
        return false;
    }
    errno = error;
    if (error != EINVAL && error != ENOSYS) fail_with_errno();
    // No exchange on this file system: move the old bundle aside first and
    // put it back if the new one cannot take its place.
    std::string previous = temporary + "/previous.old";  // never the staged "<name>.app"
    if (platform_sys::rename(target_.c_str(), previous.c_str()) != 0) fail_with_errno();
    if (platform_sys::rename(staged.c_str(), target_.c_str()) != 0) {
        const int failed = errno;
        platform_sys::rename(previous.c_str(), target_.c_str());
        errno = failed;
        fail_with_errno();
    }
    return true;
}

// Keeps the bundle of the other build: the new one takes the first free
// "name (N).app"; with all 999 taken the old one is started.
void Launcher::move_beside_target(const std::string& staged) {
    std::string numbered;
    for (int i = 1; i <= 999; ++i) {
        string_format(numbered, "%s/%s (%d).app", destination_.c_str(), options_.bundle_name().c_str(), i);
        if (file_exists(numbered.c_str())) continue;
        if (rename_no_replace(staged, numbered)) {
            launch_path_ = numbered;
            return;
        }
        if (errno != EEXIST) fail_with_errno();
    }
}

void Launcher::launch() {
    if (bundle_talks_on_this_terminal()) {
        status_ = run_bundle_in_foreground(launch_path_, {argv_ + 1, argv_ + argc_});
        return;
    }
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(launch_path_.data()), CFIndex(launch_path_.size()), true);
    if (!url) throw mac_error(kPOSIXErrorENOMEM);
    NSWorkspaceLaunchConfiguration configuration;
    configuration.arguments.assign(argv_ + 1, argv_ + argc_);
    std::unique_ptr<NSError> error;
    NSWorkspace::sharedWorkspace().launchApplicationAtURL(url, NSWorkspaceLaunchAsync, configuration, &error);
    CFRelease(url);
    if (error) throw ns_error(*error);
}

}  // namespace

static launcher_image own_launcher_image() {
    launcher_image image;
    image.options = own_section(ARCHIVE_OPTIONS_SECTION, &image.options_size);
    image.archive = own_section(ARCHIVE_DATA_SECTION, &image.archive_size);
    if (!own_executable_path(image.own_path)) image.own_path.clear();
    return image;
}

namespace {

// Every failure, an allocation's included, ends as one "Error: ..." line and status 1.
template <typename Work>
int reporting_failures(Work work) {
    try {
        return work();
    } catch (const std::exception& e) {
        fprintf(stderr, "Error: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "Unknown error\n");
    }
    fflush(stderr);
    return 1;
}

}  // namespace

int extractor_run(int argc, char** argv, const launcher_image& image) {
    return reporting_failures([&] { return Launcher(argc, argv, image).run(); });
}

int extractor_main(int argc, char** argv) {
    return reporting_failures([&] {
        // Both sections are taken before anything else holds a descriptor.
        const launcher_image image = own_launcher_image();
        return extractor_run(argc, argv, image);
    });
}
