// Finding a listed name in one archive under each locale and platform it is
// stored for. The reader's own lookup takes the process-wide preferred locale
// (neutral), so a file stored only under another locale would look missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/archive/Archive.h"

struct KvxStoredAs {
    uint16_t locale = 0;
    uint8_t platform = 0;
};

// The locale and platform of every slot that holds name, in probe order, each
// pair once; empty when the name has no slot.
std::vector<KvxStoredAs> KvxStoredForms(HKARCHIVE archive, const std::string& name);

// While it lives, lookups prefer this locale and platform.
class KvxLookupAs {
public:
    explicit KvxLookupAs(const KvxStoredAs& form);
    ~KvxLookupAs();
    KvxLookupAs(const KvxLookupAs&) = delete;
    KvxLookupAs& operator=(const KvxLookupAs&) = delete;

private:
    uint16_t savedLocale_;
    uint8_t savedPlatform_;
};
