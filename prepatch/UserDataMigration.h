// Copies the old per-user data folder of the first title one level deeper,
// under the maker's folder, once per user.
#pragma once

// Guarded by an integer preference marker, set once the copy is in its place
// (or there is nothing to copy). Runs that meet take turns under a lock file
// in the maker folder; each stages its copy in a folder of its own. Items of
// the old folder that cannot be read are left out, each named on standard
// error, and the marker is still set (the old folder stays). A copy that
// fails in a way that may pass (no room, an I/O error) leaves the destination
// as it was and the marker unset, so that the next run tries again; a marker
// that cannot be stored stops the copy.
void MigrateUserDataOnce();
