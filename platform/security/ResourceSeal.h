// The resource seal of a bundle, Contents/_CodeSignature/CodeResources: an
// XML property list that binds every item of the bundle but the executable,
// Info.plist and the signature files:
//   "files"   path -> "<sha-256 hex> <size> <x or ->"   (x: an executable bit is set)
//   "links"   path -> the link's target text (it must stay inside the bundle)
//   "folders" path -> ""                                  (empty ones too)
// Paths are relative to the bundle folder. A bundle with a FIFO, device or
// socket, a setuid or setgid file, a file with several hard links or a link
// that leads out of it cannot be sealed, and never passes a check.
#pragma once

#include <string>

#include "platform/security/CodeDirectory.h"

namespace codesign {

// The seal text of the bundle as it is now; false with a one-line reason.
bool MakeResourceSeal(const Layout& layout, std::string* seal, std::string* reason);
// errSecSuccess when the bundle holds exactly what its seal lists, else
// errSecCSBadResource and a one-line reason.
OSStatus CheckResourceSeal(const Layout& layout, std::string* reason);

}  // namespace codesign
