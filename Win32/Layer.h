// Start-up and shutdown of the compatibility layer, in the order library
// start-up and shutdown call them. Both are idempotent.
#pragma once

// The last-error key with the application's module handle, then the thread
// registry with the main thread.
void LayerStartup();
// The same steps in reverse, then the handle pool.
void LayerShutdown();
