// The File Manager over the Linux file system.
//
// An FSSpec names an entry in a directory: (volume, parent directory ID, name).
// Volumes are negative numbers, one per mounted device, handed out in the order
// the process meets them. Directory IDs come from a per-process table keyed by
// (device, inode) that remembers each directory's path; "/" is ID 2 and its
// parent is ID 1. A directory that moved or vanished since it got its ID makes
// calls on that ID answer dirNFErr. An FSRef holds the canonical path of an
// existing item. Aliases are symbolic links. A file's resource fork is the
// sidecar file "<name>.rsrc" beside it. "Locked" means no write bit at all.
// Names are single path components of at most 63 bytes.
#pragma once

#include "platform/common/MacTypes.h"

// Result codes, with the meanings the callers rely on.
inline constexpr OSErr dskFulErr = -34;         // disk full
inline constexpr OSErr nsvErr = -35;            // no such volume
inline constexpr OSErr ioErr = -36;             // I/O error
inline constexpr OSErr bdNamErr = -37;          // bad name (too long, "/" in it, "." or "..")
inline constexpr OSErr fnOpnErr = -38;          // fork not open
inline constexpr OSErr eofErr = -39;            // end of file
inline constexpr OSErr posErr = -40;            // position before the start of the file
inline constexpr OSErr tmfoErr = -42;           // too many open files
inline constexpr OSErr fnfErr = -43;            // file not found
inline constexpr OSErr wPrErr = -44;            // write-protected (read-only mount)
inline constexpr OSErr fLckdErr = -45;          // file locked
inline constexpr OSErr vLckdErr = -46;          // volume locked
inline constexpr OSErr fBsyErr = -47;           // busy (a folder that is not empty)
inline constexpr OSErr dupFNErr = -48;          // duplicate name
inline constexpr OSErr opWrErr = -49;           // already open for writing
inline constexpr OSErr rfNumErr = -51;          // bad fork reference number
inline constexpr OSErr permErr = -54;           // permission
inline constexpr OSErr wrPermErr = -61;         // fork not open for writing
inline constexpr OSErr dirNFErr = -120;         // directory not found
inline constexpr OSErr notAFileErr = -1302;     // a folder where a file was expected
inline constexpr OSErr afpAccessDenied = -5000; // access denied
inline constexpr OSErr afpObjectTypeErr = -5025;// a folder where a file was expected, or the reverse

typedef SInt16 FSVolumeRefNum;
typedef SInt16 FSIORefNum;

struct FSSpec {
    FSVolumeRefNum vRefNum;
    SInt32 parID;
    Str63 name;
};
typedef FSSpec* FSSpecPtr;

// Opaque to callers: the canonical POSIX path of an existing item.
struct FSRef {
    char hidden[4096];
};

struct HFSUniStr255 {
    UInt16 length;  // UTF-16 units
    UniChar unicode[255];
};

struct FInfo {
    OSType fdType;
    OSType fdCreator;
    UInt16 fdFlags;
    SInt16 fdLocationV;
    SInt16 fdLocationH;
    SInt16 fdFldr;
};

// Same size as FInfo, so that the file and folder views of a catalog block line up.
struct DInfo {
    SInt16 frRectTop;
    SInt16 frRectLeft;
    SInt16 frRectBottom;
    SInt16 frRectRight;
    UInt16 frFlags;
    SInt16 frLocationV;
    SInt16 frLocationH;
    SInt16 frView;
};

// --- Catalog information -------------------------------------------------

typedef UInt32 FSCatalogInfoBitmap;
inline constexpr FSCatalogInfoBitmap kFSCatInfoNone = 0x00000000;
inline constexpr FSCatalogInfoBitmap kFSCatInfoVolume = 0x00000008;
inline constexpr FSCatalogInfoBitmap kFSCatInfoParentDirID = 0x00000010;
inline constexpr FSCatalogInfoBitmap kFSCatInfoNodeID = 0x00000020;
inline constexpr FSCatalogInfoBitmap kFSCatInfoNodeFlags = 0x00000002;
inline constexpr FSCatalogInfoBitmap kFSCatInfoDataSizes = 0x00004000;
inline constexpr FSCatalogInfoBitmap kFSCatInfoRsrcSizes = 0x00008000;
inline constexpr FSCatalogInfoBitmap kFSCatInfoValence = 0x00020000;
inline constexpr FSCatalogInfoBitmap kFSCatInfoAllDates = 0x000003E0;

inline constexpr UInt16 kFSNodeLockedMask = 0x0001;
inline constexpr UInt16 kFSNodeIsDirectoryMask = 0x0010;

struct FSCatalogInfo {
    UInt16 nodeFlags;         // kFSNodeLockedMask, kFSNodeIsDirectoryMask
    FSVolumeRefNum volume;
    UInt32 parentDirID;
    UInt32 nodeID;            // a folder's directory ID; a file's inode number, cut to 32 bits
    UInt32 valence;           // entries in a folder
    UInt64 dataLogicalSize;
    UInt64 dataPhysicalSize;
    UInt64 rsrcLogicalSize;
    UInt64 rsrcPhysicalSize;
    UInt32 createDate;        // seconds since 1904-01-01, local time
    UInt32 contentModDate;
};

// The item's path in an FSRef; follows symbolic links, the last one included.
// isDirectory may be null.
OSStatus FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory);
// The NUL-terminated path; paramErr when it does not fit in maxPathSize bytes.
OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize);
// fnfErr when the item is gone. Every out-parameter may be null.
OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo* catalogInfo,
                       HFSUniStr255* outName, FSSpec* fsSpec, FSRef* parentRef);
OSErr FSpMakeFSRef(const FSSpec* source, FSRef* newRef);

// An FSSpec for (volume, directory, name); 0 and 0 mean the current working
// directory. An empty name names the directory itself. fnfErr when the item
// does not exist: the FSSpec is still filled and usable for creating it.
OSErr FSMakeFSSpec(FSVolumeRefNum vRefNum, SInt32 dirID, ConstStr255Param fileName, FSSpec* spec);

// --- Folders ------------------------------------------------------------

inline constexpr FSVolumeRefNum kOnSystemDisk = -32768;
inline constexpr FSVolumeRefNum kOnAppropriateDisk = -32767;
inline constexpr FSVolumeRefNum kSystemDomain = -32766;
inline constexpr FSVolumeRefNum kLocalDomain = -32765;
inline constexpr FSVolumeRefNum kNetworkDomain = -32764;
inline constexpr FSVolumeRefNum kUserDomain = -32763;

inline constexpr OSType kApplicationSupportFolderType = FourCC("asup");
inline constexpr OSType kFrameworksFolderType = FourCC("fram");
inline constexpr OSType kPreferencesFolderType = FourCC("pref");
inline constexpr OSType kTemporaryFolderType = FourCC("temp");
inline constexpr OSType kCachedDataFolderType = FourCC("cach");

inline constexpr Boolean kCreateFolder = 1;
inline constexpr Boolean kDontCreateFolder = 0;

// User domain: 'asup' $XDG_DATA_HOME (~/.local/share), 'pref' $XDG_CONFIG_HOME
// (~/.config), 'cach' $XDG_CACHE_HOME (~/.cache), 'temp' $TMPDIR (/tmp).
// 'fram' in any domain: MACPLATFORM_FRAMEWORKS, else the folder of the C
// library. fnfErr for another folder type, or a missing folder not created.
OSErr FSFindFolder(FSVolumeRefNum vRefNum, OSType folderType, Boolean createFolder, FSRef* foundRef);

// --- Creating, deleting, locking ------------------------------------------

typedef SInt16 ScriptTag;
inline constexpr ScriptTag smSystemScript = -1;

// dupFNErr when anything exists under the name.
OSErr FSpCreate(const FSSpec* spec, OSType creator, OSType fileType, ScriptCode scriptTag);
// createdDirID may be null.
OSErr FSpDirCreate(const FSSpec* spec, ScriptCode scriptTag, SInt32* createdDirID);
// A file and its resource fork, or an empty folder (fBsyErr otherwise). fLckdErr when locked.
OSErr FSpDelete(const FSSpec* spec);
OSErr FSpSetFLock(const FSSpec* spec);   // removes every write bit
OSErr FSpRstFLock(const FSSpec* spec);   // adds the owner's write bit
// Type and creator are kept in an extended attribute where the file system has
// them; elsewhere they read back as 0.
OSErr FSpGetFInfo(const FSSpec* spec, FInfo* fndrInfo);
OSErr FSpSetFInfo(const FSSpec* spec, const FInfo* fndrInfo);

// --- Forks ----------------------------------------------------------------

typedef SInt8 SignedByte;
inline constexpr SInt8 fsCurPerm = 0;    // read-write if allowed, else read
inline constexpr SInt8 fsRdPerm = 1;
inline constexpr SInt8 fsWrPerm = 2;
inline constexpr SInt8 fsRdWrPerm = 3;
inline constexpr SInt8 fsRdWrShPerm = 4; // read-write, shared with other writers

// One writer per fork in the process unless fsRdWrShPerm: opWrErr otherwise.
OSErr FSpOpenDF(const FSSpec* spec, SInt8 permission, FSIORefNum* refNum);
OSErr FSpOpenRF(const FSSpec* spec, SInt8 permission, FSIORefNum* refNum);

inline constexpr UInt16 fsAtMark = 0;
inline constexpr UInt16 fsFromStart = 1;
inline constexpr UInt16 fsFromLEOF = 2;
inline constexpr UInt16 fsFromMark = 3;

OSErr GetFPos(FSIORefNum refNum, SInt32* filePos);
// A position past the end leaves the mark at the end and answers eofErr;
// one before the start answers posErr and leaves the mark alone.
OSErr SetFPos(FSIORefNum refNum, SInt16 posMode, SInt32 posOff);
OSErr GetEOF(FSIORefNum refNum, SInt32* logEOF);
OSErr SetEOF(FSIORefNum refNum, SInt32 logEOF);
// Read and write at the mark and advance it. FSRead answers eofErr with the
// actual count in *count when the end of the file came first.
OSErr FSRead(FSIORefNum refNum, SInt32* count, void* buffPtr);
OSErr FSWrite(FSIORefNum refNum, SInt32* count, const void* buffPtr);
OSErr FSClose(FSIORefNum refNum);
// Flushes the volume's file system; volName is ignored.
OSErr FlushVol(ConstStr63Param volName, FSVolumeRefNum vRefNum);

// --- Parameter blocks -------------------------------------------------------

union ParamBlockRec;
typedef ParamBlockRec* ParmBlkPtr;
typedef void (*IOCompletionProcPtr)(ParmBlkPtr paramBlock);
typedef IOCompletionProcPtr IOCompletionUPP;
inline IOCompletionUPP NewIOCompletionUPP(IOCompletionProcPtr proc) { return proc; }
inline void DisposeIOCompletionUPP(IOCompletionUPP) {}

// The head every parameter block starts with. ioCompletion runs once ioResult
// is final (not positive); ioResult is 1 while the request is in progress.
#define MACPLATFORM_PB_HEAD          \
    void* qLink;                     \
    SInt16 qType;                    \
    SInt16 ioTrap;                   \
    Ptr ioCmdAddr;                   \
    IOCompletionUPP ioCompletion;    \
    OSErr ioResult;                  \
    StringPtr ioNamePtr;             \
    FSVolumeRefNum ioVRefNum;

struct IOParam {
    MACPLATFORM_PB_HEAD
    FSIORefNum ioRefNum;
    SInt8 ioVersNum;
    SInt8 ioPermssn;
    Ptr ioMisc;
    Ptr ioBuffer;
    SInt32 ioReqCount;
    SInt32 ioActCount;
    UInt16 ioPosMode;
    SInt32 ioPosOffset;
};

union ParamBlockRec {
    IOParam ioParam;
};

// Reads ioReqCount bytes at the position that ioPosMode/ioPosOffset give
// (fsAtMark: the mark); ioActCount and ioResult (eofErr at the end of the
// file) are set, then ioCompletion runs, on the calling thread before the call
// returns. The call itself answers noErr (paramErr for no block).
OSErr PBReadAsync(ParmBlkPtr paramBlock);
OSErr PBReadSync(ParmBlkPtr paramBlock);
OSErr PBWriteSync(ParmBlkPtr paramBlock);
// ioRefNum: the fork to flush to the disk.
OSErr PBFlushFileSync(ParmBlkPtr paramBlock);

// Catalog block. The file and folder views share their head and put the
// item's own ID (ioDirID / ioDrDirID) at the same place.
#define MACPLATFORM_CATALOG_HEAD \
    MACPLATFORM_PB_HEAD          \
    FSIORefNum ioFRefNum;        \
    SInt8 ioFVersNum;            \
    SInt8 filler1;               \
    SInt16 ioFDirIndex;          \
    SInt8 ioFlAttrib;            \
    SInt8 ioACUser;

inline constexpr SInt8 kioFlAttribLockedMask = 0x01;
inline constexpr SInt8 kioFlAttribDirMask = 0x10;

struct HFileInfo {
    MACPLATFORM_CATALOG_HEAD
    FInfo ioFlFndrInfo;
    SInt32 ioDirID;      // in: the directory; out: the item's own ID
    UInt16 ioFlStBlk;
    SInt32 ioFlLgLen;    // data fork length (cut to 31 bits)
    SInt32 ioFlPyLen;
    UInt16 ioFlRStBlk;
    SInt32 ioFlRLgLen;   // resource fork length
    SInt32 ioFlRPyLen;
    UInt32 ioFlCrDat;
    UInt32 ioFlMdDat;
    UInt32 ioFlBkDat;
    UInt8 ioFlXFndrInfo[16];
    SInt32 ioFlParID;
    SInt32 ioFlClpSiz;
};

struct DirInfo {
    MACPLATFORM_CATALOG_HEAD
    DInfo ioDrUsrWds;
    SInt32 ioDrDirID;    // in: the directory; out: the folder's own ID
    UInt16 ioDrNmFls;    // entries in the folder
    SInt16 filler3[9];
    UInt32 ioDrCrDat;
    UInt32 ioDrMdDat;
    UInt32 ioDrBkDat;
    UInt8 ioDrFndrInfo[16];
    SInt32 ioDrParID;
};
#undef MACPLATFORM_CATALOG_HEAD

union CInfoPBRec {
    HFileInfo hFileInfo;
    DirInfo dirInfo;
};
typedef CInfoPBRec* CInfoPBPtr;

// ioFDirIndex 0: the item ioNamePtr names in (ioVRefNum, ioDirID); an empty
// or null name, or ioFDirIndex below 0, means the directory ioDirID itself.
// ioFDirIndex above 0: the n-th entry of the directory, in name order; names
// over 63 bytes, which no FSSpec can hold, are passed over.
// ioFlAttrib: 0x01 locked, 0x10 folder. A name written back to ioNamePtr
// takes up to 64 bytes (a Str63).
OSErr PBGetCatInfoSync(CInfoPBPtr paramBlock);

// --- Volumes ----------------------------------------------------------------

inline constexpr UInt16 kHFSVolumeHardwareLockBit = 7;   // read-only mount
inline constexpr UInt16 kHFSVolumeSoftwareLockBit = 15;

// ioNamePtr, out when given: the volume's name (its mount point's last component).
struct HVolumeParam {
    MACPLATFORM_PB_HEAD
    SInt16 filler2;
    SInt16 ioVolIndex;     // above 0: the n-th volume met so far; else ioVRefNum
    UInt32 ioVCrDate;
    UInt32 ioVLsMod;
    SInt16 ioVAtrb;        // bit 7 hardware lock, bit 15 software lock
    UInt16 ioVNmFls;
    UInt16 ioVBitMap;
    UInt16 ioAllocPtr;
    UInt16 ioVNmAlBlks;    // allocation blocks; count x size is the volume size
    UInt32 ioVAlBlkSiz;
    UInt32 ioVClpSiz;
    UInt16 ioAlBlSt;
    UInt32 ioVNxtCNID;
    UInt16 ioVFrBlk;
    UInt16 ioVSigWord;
    SInt16 ioVDrvInfo;     // drive number: positive for a block device, else 0
    SInt16 ioVDRefNum;
    SInt16 ioVFSID;
    UInt32 ioVBkUp;
    SInt16 ioVSeqNum;
    UInt32 ioVWrCnt;
    UInt32 ioVFilCnt;
    UInt32 ioVDirCnt;
    SInt32 ioVFndrInfo[8];
};

#undef MACPLATFORM_PB_HEAD

// The same fields as IOParam.
typedef IOParam HIOParam;

union HParamBlockRec {
    HVolumeParam volumeParam;
    HIOParam ioParam;
};
typedef HParamBlockRec* HParmBlkPtr;

inline constexpr SInt32 bIsEjectable = 0;  // bit of vMExtendedAttributes

struct GetVolParmsInfoBuffer {
    SInt16 vMVersion;              // 4
    SInt32 vMAttrib;
    void* vMLocalHand;
    SInt32 vMServerAdr;
    SInt32 vMVolumeGrade;
    SInt16 vMForeignPrivID;
    SInt32 vMExtendedAttributes;   // bit 0: ejectable (the device's sysfs "removable")
    void* vMDeviceID;
    UInt32 vMMaxNameLength;
};

OSErr PBHGetVInfoSync(HParmBlkPtr paramBlock);
// ioBuffer: a GetVolParmsInfoBuffer; ioReqCount: its size, at most this much is written.
OSErr PBHGetVolParmsSync(HParmBlkPtr paramBlock);

// --- Resource forks -----------------------------------------------------

// Creates an empty resource fork; ResError gives dupFNErr when one exists.
void FSpCreateResFile(const FSSpec* spec, OSType creator, OSType fileType, ScriptCode scriptTag);
// The fork's reference, or -1 with ResError telling why.
SInt16 FSpOpenResFile(const FSSpec* spec, SInt8 permission);
void CloseResFile(SInt16 refNum);
// The result of the last resource call of the calling thread.
OSErr ResError();

// --- Aliases ----------------------------------------------------------------

inline constexpr unsigned long kResolveAliasFileNoUI = 0x00000001;

// A symbolic link is replaced by its target (all links of a chain when
// resolveAliasChains). fnfErr when the item or the target does not exist.
OSErr ResolveAliasFileWithMountFlags(FSSpec* theSpec, Boolean resolveAliasChains, Boolean* targetIsFolder,
                                     Boolean* wasAliased, unsigned long mountFlags);
