#include "platform/process/Processes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/common/PathText.h"
#include "platform/common/RegularFile.h"
#include "platform/corefoundation/BundleInfo.h"
#include "platform/corefoundation/CoreFoundation.h"

using namespace platform_internal;

namespace {

constexpr UInt32 kProcessMarker = 1;  // high word of every real process's serial number

bool IsCurrentProcessConstant(const ProcessSerialNumber& psn) {
    return psn.highLongOfPSN == 0 && psn.lowLongOfPSN == kCurrentProcess;
}

// The pid a serial number stands for, or 0.
pid_t PidOf(const ProcessSerialNumber* psn) {
    if (psn == nullptr) return 0;
    if (IsCurrentProcessConstant(*psn)) return getpid();
    if (psn->highLongOfPSN != kProcessMarker || psn->lowLongOfPSN == 0 || psn->lowLongOfPSN > UInt32(INT_MAX)) return 0;
    return pid_t(psn->lowLongOfPSN);
}

ProcessSerialNumber SerialOf(pid_t pid) { return ProcessSerialNumber{kProcessMarker, UInt32(pid)}; }

std::string ProcFile(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// The executable's path; false when the process is gone or hidden from this user.
bool ExecutablePath(pid_t pid, std::string* path) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(ProcFile(pid, "exe").c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return false;
    path->assign(buffer, size_t(n));
    // The kernel marks an executable that was deleted or replaced since.
    static const std::string deleted = " (deleted)";
    if (path->size() > deleted.size() && path->compare(path->size() - deleted.size(), deleted.size(), deleted) == 0) {
        struct stat info {};
        if (stat(path->c_str(), &info) != 0) path->resize(path->size() - deleted.size());
    }
    return true;
}

// A process can end while its /proc file is read; that read then fails (ESRCH),
// and the stream library would throw out of the walk. Such a file reads empty.
std::string ReadWhole(const std::string& path) {
    std::string text;
    platform_internal::ReadRegularFile(path, 64 * 1024, &text);
    return text;
}

// Fields of /proc/PID/stat after the command name (which may hold blanks and parentheses).
bool StatFields(pid_t pid, std::vector<std::string>* fields) {
    const std::string text = ReadWhole(ProcFile(pid, "stat"));
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 1));
    fields->clear();
    for (std::string field; rest >> field;) fields->push_back(field);
    return fields->size() > 20;
}

OSType FourCharCodeOf(const char* text) {
    if (text == nullptr || strlen(text) != 4) return FourCC("????");
    return OSType(UInt8(text[0])) << 24 | OSType(UInt8(text[1])) << 16 | OSType(UInt8(text[2])) << 8 | UInt8(text[3]);
}

// CFBundleSignature of the bundle that holds the executable, else '????'.
OSType SignatureOf(const std::string& executable) {
    const std::string bundle = AppBundleOf(executable);
    if (bundle.empty()) return FourCC("????");
    CFMutableDictionaryRef info = platform_internal::CopyBundleInfo(bundle);
    const OSType signature = FourCharCodeOf(platform_internal::BundleInfoText(info, "CFBundleSignature").c_str());
    CFRelease(info);
    return signature;
}

UInt32 Cut32(unsigned long long v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : UInt32(v); }

// False when the process's status cannot be read: it has ended meanwhile.
bool FillFromStat(pid_t pid, ProcessInfoRec* info) {
    std::vector<std::string> fields;
    if (!StatFields(pid, &fields)) return false;
    // After the name: state(0) ppid(1) ... starttime(19) vsize(20).
    const pid_t parent = pid_t(strtol(fields[1].c_str(), nullptr, 10));
    info->processLauncher = parent > 0 ? SerialOf(parent) : ProcessSerialNumber{0, kNoProcess};
    const unsigned long long startTicks = strtoull(fields[19].c_str(), nullptr, 10);
    const long clockTicks = sysconf(_SC_CLK_TCK);
    if (clockTicks > 0) info->processLaunchDate = Cut32(startTicks * 60 / (unsigned long long)clockTicks);
    info->processSize = Cut32(strtoull(fields[20].c_str(), nullptr, 10));
    return true;
}

// The executable's FSSpec. An executable that was deleted, or whose name is
// too long for an FSSpec, still gets the best FSSpec there is (an empty one at
// worst), so that one odd process does not end a walk of the process list.
void AppSpecOf(const std::string& executable, FSSpec* spec) {
    FSRef ref;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(executable.c_str()), &ref, nullptr) == noErr &&
        FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, spec, nullptr) == noErr) {
        return;
    }
    *spec = FSSpec{};
    FSCatalogInfo folder{};
    const std::string parent = ParentOf(executable);
    const std::string name = LastComponent(executable);
    if (name.size() > 63 ||
        FSPathMakeRef(reinterpret_cast<const UInt8*>(parent.c_str()), &ref, nullptr) != noErr ||
        FSGetCatalogInfo(&ref, kFSCatInfoVolume | kFSCatInfoNodeID, &folder, nullptr, nullptr, nullptr) != noErr) {
        return;
    }
    Str63 pascal;
    pascal[0] = UInt8(name.size());
    memcpy(pascal + 1, name.data(), name.size());
    const OSErr err = FSMakeFSSpec(folder.volume, SInt32(folder.nodeID), pascal, spec);
    if (err != noErr && err != fnfErr) *spec = FSSpec{};
}

bool IsNumber(const char* text) {
    if (*text == '\0') return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

}  // namespace

OSErr GetCurrentProcess(ProcessSerialNumber* PSN) {
    if (PSN == nullptr) return paramErr;
    *PSN = SerialOf(getpid());
    return noErr;
}

OSErr GetNextProcess(ProcessSerialNumber* PSN) {
    if (PSN == nullptr) return paramErr;
    pid_t after = 0;
    if (!(PSN->highLongOfPSN == 0 && PSN->lowLongOfPSN == kNoProcess)) {
        after = PidOf(PSN);
        if (after == 0) return paramErr;
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return procNotFound;
    pid_t next = 0;
    while (dirent* entry = readdir(proc)) {
        if (!IsNumber(entry->d_name)) continue;
        const long pid = strtol(entry->d_name, nullptr, 10);
        if (pid <= after || (next != 0 && pid >= next)) continue;
        std::string executable;
        if (ExecutablePath(pid_t(pid), &executable)) next = pid_t(pid);
    }
    closedir(proc);
    if (next == 0) {
        *PSN = ProcessSerialNumber{0, kNoProcess};
        return procNotFound;
    }
    *PSN = SerialOf(next);
    return noErr;
}

OSErr GetProcessInformation(const ProcessSerialNumber* PSN, ProcessInfoRec* info) {
    if (info == nullptr) return paramErr;
    if (info->processInfoLength < kProcessInfoRecFullLength) return paramErr;
    const pid_t pid = PidOf(PSN);
    std::string executable;
    if (pid == 0 || !ExecutablePath(pid, &executable)) return procNotFound;
    if (info->processAppSpec != nullptr) AppSpecOf(executable, info->processAppSpec);
    if (info->processName != nullptr) {
        const std::string name = LastComponent(executable);
        const size_t length = name.size() < 255 ? name.size() : 255;
        info->processName[0] = UInt8(length);
        memcpy(info->processName + 1, name.data(), length);
    }
    info->processNumber = SerialOf(pid);
    info->processType = FourCC("APPL");
    info->processSignature = SignatureOf(executable);
    info->processMode = 0;
    info->processLocation = nullptr;
    info->processSize = 0;
    info->processFreeMem = 0;
    info->processLauncher = ProcessSerialNumber{0, kNoProcess};
    info->processLaunchDate = 0;
    info->processActiveTime = 0;
    return FillFromStat(pid, info) ? noErr : procNotFound;
}

OSStatus GetProcessBundleLocation(const ProcessSerialNumber* psn, FSRef* location) {
    if (location == nullptr) return paramErr;
    const pid_t pid = PidOf(psn);
    std::string executable;
    if (pid == 0 || !ExecutablePath(pid, &executable)) return procNotFound;
    const std::string bundle = AppBundleOf(executable);
    const std::string place = bundle.empty() ? executable : bundle;
    const OSStatus err = FSPathMakeRef(reinterpret_cast<const UInt8*>(place.c_str()), location, nullptr);
    return err == fnfErr ? procNotFound : err;
}

OSStatus GetProcessPID(const ProcessSerialNumber* psn, int* pid) {
    if (pid == nullptr) return paramErr;
    const pid_t found = PidOf(psn);
    std::string executable;
    if (found == 0 || !ExecutablePath(found, &executable)) return procNotFound;
    *pid = found;
    return noErr;
}

OSStatus GetProcessForPID(int pid, ProcessSerialNumber* psn) {
    if (psn == nullptr) return paramErr;
    std::string executable;
    if (pid <= 0 || !ExecutablePath(pid, &executable)) return procNotFound;
    *psn = SerialOf(pid);
    return noErr;
}

OSErr SameProcess(const ProcessSerialNumber* PSN1, const ProcessSerialNumber* PSN2, Boolean* result) {
    if (PSN1 == nullptr || PSN2 == nullptr || result == nullptr) return paramErr;
    const pid_t a = PidOf(PSN1);
    const pid_t b = PidOf(PSN2);
    if (a == 0 || b == 0) return procNotFound;
    *result = a == b ? 1 : 0;
    return noErr;
}
