// What a release engineer has at hand: a vendor certificate under a private
// CA and the title's launcher bundle, made in a folder for one test.
#pragma once

#include <string>

// folder gets vendor-ca.pem, vendor.key, vendor.pem (a code-signing
// certificate of "Vantrell Entertainment, Inc."), tsa.key and tsa.pem (a
// timestamp authority under the same CA), the CA's revocation list
// vendor-ca.crl and "Grimward III Launcher.app" (unsigned).
void MakeReleaseFolder(const std::string& folder);
