/*
 * Finds the locale and platform pairs a name is stored under and makes lookups prefer one of them
 * for a while. A pair returned by KvxStoredForms can be given to KvxLookupAs, which swaps the
 * preference held in the archive module and puts the old one back when it is destroyed.
 */
#include "tools/kvx/KvxLookup.h"

#include <algorithm>

#include "Win32/CriticalSection.h"
#include "runtime/archive/ArchiveInternal.h"
#include "runtime/archive/Cipher.h"

namespace {

struct ReachedForm {
    DWORD distance;
    KvxStoredAs form;
};

void CollectForm(const ArchiveHashEntry* slot, DWORD distance, void* context) {
    static_cast<std::vector<ReachedForm>*>(context)->push_back(ReachedForm{distance, {slot->locale, slot->platform}});
}

}  // namespace

// The reader's name index finds the slots, so a full table costs no more per
// name than a sparse one.
std::vector<KvxStoredAs> KvxStoredForms(HKARCHIVE archive, const std::string& name) {
    std::vector<ReachedForm> reached;
    ArchiveVisitSlotsOf(archive, name.c_str(), CollectForm, &reached);
    std::sort(reached.begin(), reached.end(),
              [](const ReachedForm& x, const ReachedForm& y) { return x.distance < y.distance; });
    std::vector<KvxStoredAs> forms;
    // The nearest slot of a pair decides its place: pairs (7,0), (0,0), (7,0) at distances 0, 2
    // and 5 give (7,0), (0,0).
    for (const ReachedForm& r : reached) {
        bool seen = false;
        for (const KvxStoredAs& form : forms) seen = seen || (form.locale == r.form.locale && form.platform == r.form.platform);
        if (!seen) forms.push_back(r.form);
    }
    return forms;
}

namespace {

// Both values change under one hold of the lock, so locale and platform stay a matching pair.
void SetPreferred(uint16_t locale, uint8_t platform, uint16_t* oldLocale, uint8_t* oldPlatform) {
    ArchiveModule* module = ArchiveModuleEnsure();
    EnterCriticalSection(&module->settingsLock);
    if (oldLocale) *oldLocale = module->preferredLocale;
    if (oldPlatform) *oldPlatform = module->preferredPlatform;
    module->preferredLocale = locale;
    module->preferredPlatform = platform;
    LeaveCriticalSection(&module->settingsLock);
}

}  // namespace

KvxLookupAs::KvxLookupAs(const KvxStoredAs& form) {
    SetPreferred(form.locale, form.platform, &savedLocale_, &savedPlatform_);
}

KvxLookupAs::~KvxLookupAs() { SetPreferred(savedLocale_, savedPlatform_, nullptr, nullptr); }
