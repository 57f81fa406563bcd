// The Process Manager over /proc. A process serial number is {1, pid}; {0, 0}
// is no process and {0, 2} the current one. The process list holds every
// process whose executable this user may read, in pid order. A process's
// application file is the FSSpec of its executable (/proc/PID/exe); its bundle
// location is the ".app" folder that holds the executable (the executable
// itself when it lies in no bundle).
#pragma once

#include "platform/files/Files.h"

struct ProcessSerialNumber {
    UInt32 highLongOfPSN;
    UInt32 lowLongOfPSN;
};
typedef ProcessSerialNumber* ProcessSerialNumberPtr;

inline constexpr UInt32 kNoProcess = 0;
inline constexpr UInt32 kSystemProcess = 1;
inline constexpr UInt32 kCurrentProcess = 2;

inline constexpr OSErr procNotFound = -600;

// The 32-bit record is 60 bytes long and ends with processAppSpec; callers
// pass that length or more, and every field below is then filled.
inline constexpr UInt32 kProcessInfoRecFullLength = 60;

struct ProcessInfoRec {
    UInt32 processInfoLength;
    StringPtr processName;             // when given: Str255, the executable's name
    ProcessSerialNumber processNumber;
    UInt32 processType;                // 'APPL'
    OSType processSignature;           // CFBundleSignature of its bundle, else '????'
    UInt32 processMode;
    Ptr processLocation;
    UInt32 processSize;                // virtual size in bytes, cut to 32 bits
    UInt32 processFreeMem;
    ProcessSerialNumber processLauncher;  // the parent process
    UInt32 processLaunchDate;          // ticks (1/60 s) since the system started
    UInt32 processActiveTime;
    FSSpec* processAppSpec;            // when given: the executable's FSSpec
};
typedef ProcessInfoRec* ProcessInfoRecPtr;

OSErr GetCurrentProcess(ProcessSerialNumber* PSN);
// The process after PSN ({0, 0} gives the first); procNotFound after the last.
OSErr GetNextProcess(ProcessSerialNumber* PSN);
// procNotFound when the process is gone, paramErr for a short record.
OSErr GetProcessInformation(const ProcessSerialNumber* PSN, ProcessInfoRec* info);
OSStatus GetProcessBundleLocation(const ProcessSerialNumber* psn, FSRef* location);
OSStatus GetProcessPID(const ProcessSerialNumber* psn, int* pid);
OSStatus GetProcessForPID(int pid, ProcessSerialNumber* psn);
OSErr SameProcess(const ProcessSerialNumber* PSN1, const ProcessSerialNumber* PSN2, Boolean* result);
