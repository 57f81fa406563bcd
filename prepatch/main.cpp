// VantrellPrepatch takes no arguments; the runtime library is already started
// by a static initializer and stops itself after main returns.
#include "prepatch/PrepatchFlow.h"

int main() { return PrepatchMain(); }
