// Copies the old per-user data folder of the first title one level deeper,
// under the maker's folder, once per user.
#pragma once

// Guarded by an integer preference marker that is set before any copying, so
// a failed or interrupted copy is never retried. Reports nothing.
void MigrateUserDataOnce();
