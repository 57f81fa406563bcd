// Per-user application preferences. Each application id has one property
// list (XML, or binary when the file was binary), $XDG_CONFIG_HOME/<application id>.plist (~/.config when unset).
//
// Every change is written through at once: under an advisory lock the file is
// read again, the change applied, and the result written to a temporary file
// in the same folder, flushed and renamed over the old one, so processes that
// write the same id at once lose nothing. A file that cannot be parsed is
// moved aside to "<application id>.plist.damaged" (a number is added when that
// exists) with one line on standard error, and never silently overwritten.
// An application id that is empty, "." or "..", holds "/" or is longer than
// 200 bytes (its lock, temporary and ".damaged-N" names must stay within a
// file name's 255) names no file: reads find nothing and writes are dropped.
#pragma once

#include "platform/corefoundation/CoreFoundation.h"

// The running application's id: its bundle identifier, else its executable's name.
extern const CFStringRef kCFPreferencesCurrentApplication;

// The value stored under key, or null. The caller releases it.
CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID);
// Stores value (a property-list object) under key; a null value removes the
// key. A key or value that the file cannot hold is dropped. A write that fails is kept in this process and retried by the next
// write or CFPreferencesAppSynchronize; the old file stays as it was.
void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID);
// Writes whatever could not be written before and forgets cached contents;
// false when something is still unwritten.
Boolean CFPreferencesAppSynchronize(CFStringRef applicationID);
// The keys stored for the id, or null when there are none.
CFArrayRef CFPreferencesCopyKeyList(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName);

extern const CFStringRef kCFPreferencesCurrentUser;
extern const CFStringRef kCFPreferencesAnyHost;
