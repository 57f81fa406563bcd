// The one decision whether signed code may be started as a vendor's launcher,
// made the same way by the prepatch and by its `open` tool:
//   - the signature is valid in full (executable, Info.plist, resource seal)
//     and its chain passes the trust policy (TrustPolicy.h);
//   - the trust result is Proceed or Unspecified, read by the evaluating
//     method from system version 10.7 on and by the stored result before;
//   - the organization is the first O of the leaf's subject: from the
//     certificate's values when SecCertificateCopyValues exists (10.7 on),
//     else from the subject walk (the first attribute of each name, a
//     UTF8String only). A value with a NUL, or not valid in its string type,
//     is no organization. It must equal the expected one whole, letter case
//     aside;
//   - a bundle must not be writable by anyone but the user it is started for
//     and root (BundleAccess.h).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/security/Security.h"

// The process's trust-result method, decided once from the system version.
enum SecTrustResultMethod { kSecTrustResultMethodEvaluate, kSecTrustResultMethodStoredResult };
SecTrustResultMethod SecProcessTrustResultMethod();

// The signer organization as described above, retained; null when the chain
// is not trusted or the leaf has no usable O.
CFStringRef SecStaticCodeCopySignerOrganization(SecStaticCodeRef code);

// errSecSuccess when the code may be started for `user` as signed by
// `organization`; otherwise the validity status, or errSecCSReqFailed for a
// foreign or unusable organization or a bundle others can write. The reason
// is SecStaticCodeGetFailureReason's.
OSStatus SecStaticCodeCheckLaunchPolicy(SecStaticCodeRef code, const char* organization, uid_t user);
