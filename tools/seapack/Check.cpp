/*
 * Decides whether a bundle can be packed and gathers what the packer needs to know about it.
 * check_bundle makes the cheap tests first, then resolves the bundle to its canonical root,
 * compares the output path with that root and lets walk go through the tree. walk calls itself for
 * folders and sends links to check_link, adding one size per file to a shared list. Each refusal
 * is a SeapackError with the bad-input status, and nothing is written to disk.
 */
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "extractor/file_utils.h"
#include "extractor/macho_utils.h"
#include "platform/common/SystemCalls.h"
#include "tools/seapack/Seapack.h"

namespace {

// realpath needs an existing path, and its failure comes back as an empty string, so callers test
// for empty before they compare.
std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Compares text only, so both paths must be canonical. The "/" test keeps siblings out: for folder
// "/a/B.app" (8 characters) the path "/a/B.app2/x" has "2" at index 8 and is refused. A folder is
// not inside itself.
bool inside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// A link is packed as the file it names, so it must name a file of the bundle.
void check_link(const std::string& path, const std::string& root) {
    const std::string target = canonical(path);
    if (target.empty()) throw SeapackError(path + ": a symbolic link to nothing", kSeapackBadInput);
    if (!inside(target, root))
        throw SeapackError(path + ": a symbolic link that points outside the bundle, to " + target, kSeapackBadInput);
    if (!is_file(target.c_str()))
        throw SeapackError(path + ": a symbolic link to a folder, which the zip cannot carry", kSeapackBadInput);
}

// Every file below folder, in the order the packer meets them.
void walk(const std::string& folder, const std::string& root, std::vector<uint64_t>& sizes) {
    DirScan* scan = nullptr;
    if (!OpenDir(folder.c_str(), &scan))
        throw SeapackError(folder + ": cannot read the folder: " + strerror(errno), kSeapackBadInput);
    DirEntry entry;
    try {
        while (NextDirEntry(scan, &entry)) {
            const std::string path = folder + "/" + entry.name;
            struct stat st;
            // lstat describes the link itself. With stat, a link would look like its target, and a
            // link to a folder would be walked.
            if (platform_sys::lstat(path.c_str(), &st) != 0)
                throw SeapackError(path + ": cannot be read: " + strerror(errno), kSeapackBadInput);
            if (S_ISLNK(st.st_mode)) {
                check_link(path, root);
                // st holds the link's own size here, while the packed bytes are those of the
                // target.
                sizes.push_back(file_size(path.c_str()));
            } else if (S_ISDIR(st.st_mode)) {
                walk(path, root, sizes);
            } else if (S_ISREG(st.st_mode)) {
                sizes.push_back(uint64_t(st.st_size));
            } else {
                throw SeapackError(path + ": neither a regular file nor a folder", kSeapackBadInput);
            }
        }
    } catch (...) {
        // An exception from a nested walk passes through here at each level, so each level closes
        // its own scan.
        CloseDir(scan);
        throw;
    }
    CloseDir(scan);
}

}  // namespace

BundleContents check_bundle(const std::string& bundle, const std::string& output) {
    struct stat st;
    if (stat(bundle.c_str(), &st) != 0) throw SeapackError(bundle + ": " + strerror(errno), kSeapackBadInput);
    if (!S_ISDIR(st.st_mode)) throw SeapackError(bundle + ": not a bundle folder", kSeapackBadInput);
    if (!is_file((bundle + "/Contents/Info.plist").c_str()))
        throw SeapackError(bundle + ": the bundle has no Contents/Info.plist", kSeapackBadInput);
    BundleContents contents;
    if (!get_executable_path_from_app(bundle.c_str(), contents.executable))
        throw SeapackError(bundle + ": Contents/Info.plist names no executable in Contents/MacOS", kSeapackBadInput);
    if (!get_uuid_executable(contents.executable.c_str(), contents.uuid))
        throw SeapackError(contents.executable + ": the executable has no 16-byte build ID (link it with "
                           "-Wl,--build-id=md5)", kSeapackBadInput);
    const std::string root = canonical(bundle);
    std::string folder, name;
    file_dirname(output.c_str(), folder);
    file_basename(output.c_str(), name);
    const std::string output_folder = canonical(folder);
    // Only the output's folder is resolved, as the output itself need not exist yet. A folder that
    // cannot be resolved skips this test; creating the work folder there fails later.
    if (!output_folder.empty() && (output_folder == root || inside(output_folder + "/" + name, root)))
        throw SeapackError(output + ": the output lies inside the bundle", kSeapackBadInput);
    walk(root, root, contents.file_sizes);
    return contents;
}
