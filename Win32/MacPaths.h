// The directory registry and the conversions between the layer's paths and
// File Manager FSSpec records.
#pragma once

#include "Win32/WinTypes.h"
#include "platform/files/Files.h"

// Directory-token numbers are two hexadecimal digits, so the registry holds
// at most this many directories.
inline constexpr DWORD MACPATH_REGISTRY_CAPACITY = 0xFF;

// Finds or adds the entry of (volume, directoryID) and writes its token
// followed by name (a Pascal string) into out. False, with out empty, when
// the registry is full or the text does not fit in size bytes.
bool MacPathRegister(LPSTR out, DWORD size, ConstStr63Param name, FSVolumeRefNum volume,
                     SInt32 directoryID);
// The registry entry a token path names: its volume and directory. False for
// digits that name no entry.
bool MacPathLookup(LPCSTR tokenPath, FSVolumeRefNum* volume, SInt32* directoryID);
// Entries registered so far.
DWORD MacPathRegistryCount();

// The FSSpec of a layer path: a token path from its entry, otherwise relative
// to the module's folder (module non-zero) or the current directory. A final
// item that does not exist is fine; its folders must. -43 for a component
// over 31 characters, -120 for "." or "..", a missing folder or bad digits.
// FSSpec is only written on success.
OSErr PathToFSSpec(FSSpec* spec, LPCSTR path, HANDLE module);

// ResolveAliasFileWithMountFlags without user interaction; the outputs may be null.
OSErr ResolveAliasNoUI(FSSpec* spec, Boolean resolveChains, Boolean* targetIsFolder,
                       Boolean* wasAliased);
// Whether the named item (an empty name: the directory itself) is a folder,
// and its own directory ID when it is one.
OSErr FolderIDForItem(FSVolumeRefNum volume, SInt32 directoryID, ConstStr63Param name,
                      SInt32* folderID, Boolean* isFolder);
// The four-character type for a new file; may replace *creator.
OSType FileTypeForName(LPCSTR path, OSType* creator);
