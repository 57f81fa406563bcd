// Win32-semantics file calls over the File Manager. Paths are 8-bit strings:
// a directory-token path (Win32/Paths.h) or a POSIX path.
#pragma once

#include "Win32/WinTypes.h"

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;

inline constexpr DWORD FILE_SHARE_READ = 0x1;  // share modes are accepted and ignored
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;

// Creation dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;  // opens without truncating

inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;  // refused
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;  // a hint; accepted and ignored
inline constexpr DWORD FILE_FLAG_RESOURCE_FORK = 0x00800000;  // open the resource fork

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Move methods of SetFilePointer.
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

// Writes go to the File Manager in pieces of this size.
inline constexpr DWORD FILE_WRITE_PIECE = 0x40000;

// A file handle, or 0 with the last error set. shareMode is ignored; a
// template, security attributes or FILE_FLAG_OVERLAPPED give 87.
HANDLE CreateFile(LPCSTR path, DWORD desiredAccess, DWORD shareMode,
                  LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                  DWORD flagsAndAttributes, HANDLE templateFile);
// Reads at the mark; a short read at the end of the file succeeds. Transient
// read errors are retried (10 attempts, 5 s); after that FALSE with the error.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD bytesRead, LPOVERLAPPED overlapped);
// bytesWritten must be given.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
// The new mark, or 0xFFFFFFFF. A target past the end extends the file; a
// target before the start gives 13; a non-zero high part gives 87.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod);
BOOL SetEndOfFile(HANDLE file);
// sizeHigh (optional) always receives 0; 0 with last error 6 on failure.
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
// No last error is set.
BOOL FlushFileBuffers(HANDLE file);
BOOL DeleteFile(LPCSTR path);
// FILE_ATTRIBUTE_* bits, or 0xFFFFFFFF.
DWORD GetFileAttributes(LPCSTR path);
// Creates the folder a directory-token path names; other paths are accepted
// without action. An existing folder gives TRUE with last error 183.
BOOL CreateDirectory(LPCSTR path);
