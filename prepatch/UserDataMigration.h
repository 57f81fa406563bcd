// Copies the old per-user data folder of the first title one level deeper,
// under the maker's folder, once per user.
#pragma once

// Guarded by an integer preference marker, set once the copy is whole in its
// place (or there is nothing to copy). A copy that fails leaves the
// destination as it was and the marker unset, so that the next run tries
// again; a marker that cannot be stored stops the copy. Reports nothing.
void MigrateUserDataOnce();
