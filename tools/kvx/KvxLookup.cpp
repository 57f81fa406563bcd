#include "tools/kvx/KvxLookup.h"

#include "Win32/CriticalSection.h"
#include "runtime/archive/ArchiveInternal.h"
#include "runtime/archive/Cipher.h"

std::vector<KvxStoredAs> KvxStoredForms(HKARCHIVE archive, const std::string& name) {
    std::vector<KvxStoredAs> forms;
    const DWORD entries = archive->header.hashTableEntries;
    if (entries == 0 || archive->hashTable == nullptr) return forms;
    const DWORD a = NameHash(name.c_str(), HASH_TYPE_NAME_A), b = NameHash(name.c_str(), HASH_TYPE_NAME_B);
    const DWORD start = NameHash(name.c_str(), HASH_TYPE_POSITION) & (entries - 1);
    DWORD i = start;
    do {
        const ArchiveHashEntry& slot = archive->hashTable[i];
        if (slot.blockIndex == ARCHIVE_SLOT_EMPTY) break;
        bool seen = false;
        for (const KvxStoredAs& form : forms) seen = seen || (form.locale == slot.locale && form.platform == slot.platform);
        if (slot.hashA == a && slot.hashB == b && slot.blockIndex != ARCHIVE_SLOT_DELETED && !seen)
            forms.push_back(KvxStoredAs{slot.locale, slot.platform});
        i = i + 1 == entries ? 0 : i + 1;
    } while (i != start);
    return forms;
}

namespace {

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
