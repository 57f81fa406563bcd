// What a release engineer has at hand: a vendor certificate under a private
// CA and the title's launcher bundle, made in a folder for one test.
#pragma once

#include <string>

// folder gets vendor-ca.pem, vendor.key, vendor.pem (organization "Vantrell
// Entertainment, Inc.") and "Grimward III Launcher.app" (unsigned).
void MakeReleaseFolder(const std::string& folder);
