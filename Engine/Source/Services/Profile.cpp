/*
 * Answers lookups of configuration values by section, key and position, using two levels of hash
 * tables whose entries point into text held by the profile's string pool. Whole texts go through
 * ProfileParse, while a single added value is copied into the pool and split by the same
 * ProfileAppendItems that the parser uses. Names are hashed once into a ProfileName, which serves
 * both plain lookup and lookup that creates what is missing. The entry and node pools are
 * process-wide, but the text blocks belong to one profile and go with it.
 */
#include "Engine/Source/Services/Profile.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include "Engine/Source/Base/FileCache.h"
#include "Engine/Source/Services/ProfileObject.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"
#include "runtime/String.h"
#include "runtime/archive/Archive.h"

CEnginePool g_profileKeyPool ENGINE_POOL_INIT(sizeof(ProfileKeyEntry), 512);
CEnginePool g_profileValuePool ENGINE_POOL_INIT(sizeof(ProfileValueNode), 512);
CEnginePool g_profileSectionPool ENGINE_POOL_INIT(sizeof(ProfileSectionEntry), 128);

namespace {

constexpr DWORD kNameSize = 260;
constexpr DWORD kLoadScope = 1;
constexpr DWORD kTrailingZeroBytes = 1;

bool IsTrailingSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Callers with fewer than three pointers to test repeat one of them to fill the slots.
bool ArgumentsPresent(const void* a, const void* b, const void* c) {
    if (a != nullptr && b != nullptr && c != nullptr) return true;
    ErrorSetLast(KERR_INVALID_PARAMETER);
    return false;
}

// Up to four characters after an opening single quote, packed big-endian.
int32_t PackCharacterCode(const char* text) {
    // Unsigned, so that shifting a byte into the top bits is well defined. Short codes are not
    // padded: 'AB' gives 0x4142, and an empty pair of quotes gives 0.
    uint32_t code = 0;
    for (int i = 0; i < 4 && text[i] != '\0' && text[i] != '\''; ++i)
        code = (code << 8) | static_cast<uint8_t>(text[i]);
    return static_cast<int32_t>(code);
}

int32_t ParseNumber(const char* text) {
    // Text without a leading number gives 0, and base 0 makes "010" read as 8. Where long has 64
    // bits, "0xFFFFFFFF" is read as 4294967295 and clamped to 2147483647 rather than wrapping to
    // -1.
    long value = std::strtol(text, nullptr, 0);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

ProfileKeyEntry::~ProfileKeyEntry() {
    for (ProfileValueNode* node = nextValue; node != nullptr;) {
        // The link is read before the node goes back to the pool, since the node may not be
        // touched afterwards. The value texts stay, as they belong to the profile's string pool.
        ProfileValueNode* next = node->next;
        g_profileValuePool.Free(node);
        node = next;
    }
}

// The first value sits in the entry itself, so a key with one value takes no node. After a, b and
// c, firstValue is a, nextValue leads to b, and lastValue is the node of c.
void ProfileKeyEntry::AppendValue(const char* value) {
    if (firstValue == nullptr) {
        firstValue = value;
        return;
    }
    auto* node = static_cast<ProfileValueNode*>(g_profileValuePool.Allocate(TRUE, "", REPORT_LINE_TAG));
    node->value = value;
    if (lastValue != nullptr)
        lastValue->next = node;
    else
        nextValue = node;
    lastValue = node;
}

ProfileSectionEntry::ProfileSectionEntry() : HashNode{}, nameDigest(0), keys(&g_profileKeyPool, PROFILE_TABLE_MAX_BUCKETS) {}

CProfile::CProfile() : sections(&g_profileSectionPool, PROFILE_TABLE_MAX_BUCKETS) {}

CProfile::~CProfile() {
    // The entries hold bare pointers into the text blocks, so the tables are emptied first. Left
    // to member destruction, the order would be reversed: pool goes before sections, being
    // declared after it.
    sections.Clear(FALSE);
    pool.FreeAll();
}

void* CProfile::operator new(size_t size, const char* source, int32_t line) {
    return MemoryAlloc(static_cast<DWORD>(size), source, line, 0);
}

// Pairs with the placement new above and runs if the constructor throws. Normal deletion of a
// profile uses the one-argument operator inherited from CRefObject.
void CProfile::operator delete(void* block, const char* source, int32_t line) {
    MemoryFree(block, source, line, 0);
}

const char* CProfile::PoolName(const char* name, ProfilePoolBlock* block) {
    // With a block given, the name must already lie inside it and is merely counted. Without one,
    // Store looks for the text in the pool and copies it if it comes from outside.
    return block != nullptr ? ProfileStringPool::Share(block, name) : pool.Store(name);
}

// Keeps the caller's pointer without copying, so the name must outlive this object.
ProfileName::ProfileName(const char* name) : text(name), hash(0), digest(0xCBF29CE484222325u) {
    // FNV-1a over the letters folded as the name comparison folds them.
    for (const char* c = name; *c != '\0'; ++c) {
        // The inner cast keeps bytes above 0x7F from reaching tolower as negative numbers, for
        // which its behavior is undefined.
        digest ^= static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(*c)));
        digest *= 0x100000001B3u;
    }
    // The low bits pick the bucket: mix every digest bit into them.
    uint64_t mixed = digest;
    mixed ^= mixed >> 33;
    mixed *= 0xFF51AFD7ED558CCDu;
    mixed ^= mixed >> 33;
    mixed *= 0xC4CEB9FE1A85EC53u;
    mixed ^= mixed >> 33;
    hash = static_cast<DWORD>(mixed);
}

namespace {

template <typename Entry>
Entry* FindEntry(const PooledHashTable<Entry>& table, const ProfileName& name) {
    for (HashNode* node = table.BucketFirst(name.hash); node != nullptr; node = HashTableBase::BucketNext(node)) {
        auto* entry = static_cast<Entry*>(node);
        // A name that is the entry's own pooled string matches without any comparison.
        if (entry->key == name.text) return entry;
        // Hash and digest rule out nearly all other names cheaply. The text comparison still
        // decides, because two different names can share a digest.
        if (entry->hash == name.hash && entry->nameDigest == name.digest &&
            StringCompareNoCase(entry->key, name.text, INT32_MAX) == 0)
            return entry;
    }
    return nullptr;
}

// The entry for name, created with the name that storeName gives when missing.
template <typename Entry, typename StoreName>
Entry* EntryFor(PooledHashTable<Entry>& table, const ProfileName& name, StoreName storeName) {
    // storeName runs only on a miss, so naming an existing entry adds nothing to the string pool.
    if (Entry* entry = FindEntry(table, name)) return entry;
    Entry* entry = table.New(name.hash);
    entry->key = storeName();
    // FindEntry tests this digest; without it, a lookup through another copy of the name would
    // miss and a second entry would be made.
    entry->nameDigest = name.digest;
    return entry;
}

}  // namespace

ProfileSectionEntry* CProfile::FindSection(const ProfileName& name) const { return FindEntry(sections, name); }

ProfileKeyEntry* CProfile::FindKey(const ProfileSectionEntry* section, const ProfileName& name) {
    return FindEntry(section->keys, name);
}

ProfileSectionEntry* CProfile::SectionFor(const ProfileName& name, ProfilePoolBlock* block) {
    return EntryFor(sections, name, [&] { return PoolName(name.text, block); });
}

ProfileKeyEntry* CProfile::KeyFor(ProfileSectionEntry* section, const ProfileName& name, ProfilePoolBlock* block) {
    return EntryFor(section->keys, name, [&] { return PoolName(name.text, block); });
}

HPROFILE ProfileCreate() {
    auto* profile = new ("HPROFILE", REPORT_LINE_TAG) CProfile();
    // Without this reference the caller's first release would take the count from 0 to -1 and
    // destroy nothing.
    ObjectAddRef(profile);
    return profile;
}

HPROFILE ObjectAddRef(HPROFILE profile) {
    // The cast selects the CRefObject overload; without it the call would resolve to this same
    // function and recurse without end.
    return static_cast<HPROFILE>(ObjectAddRef(static_cast<CRefObject*>(profile)));
}

HPROFILE ObjectRelease(HPROFILE profile) {
    return static_cast<HPROFILE>(ObjectRelease(static_cast<CRefObject*>(profile)));
}

BOOL ProfileParseText(HPROFILE profile, const char* text, DWORD length) {
    if (!ArgumentsPresent(profile, text, text)) return FALSE;
    ProfileParse(profile, text, length);
    return TRUE;
}

BOOL ProfileLoad(HPROFILE profile, const char* fileName, BOOL direct) {
    if (!ArgumentsPresent(profile, fileName, fileName)) return FALSE;
    char name[kNameSize];
    // The test below uses the returned length as an index into the source: if the character there
    // is not the terminator, the copy was cut. The buffer takes 259 characters and a NUL.
    DWORD length = StringCopy(name, fileName, sizeof name);
    // A cut name, stripped of its blanks below, could name another file.
    if (fileName[length] != '\0') {
        ErrorSetLast(KERR_FILENAME_TOO_LONG);
        return FALSE;
    }
    // Trailing white space goes; the first character always stays.
    while (length > 1 && IsTrailingSpace(name[length - 1])) name[--length] = '\0';

    void* buffer = nullptr;
    DWORD size = 0;
    BOOL loaded = direct ? ArchiveFileLoadFrom(nullptr, name, &buffer, &size, kTrailingZeroBytes, kLoadScope, nullptr)
                         : FileCacheLoad(name, &buffer, &size, TRUE);
    if (!loaded) return FALSE;
    // The parser works on its own pool copy, so the loaded buffer can be given back at once, by
    // the route it came from.
    ProfileParse(profile, static_cast<const char*>(buffer), size);
    if (direct)
        ArchiveFileUnload(buffer);
    else
        FileCacheRelease(buffer, TRUE);
    return TRUE;
}

BOOL ProfileAddValue(HPROFILE profile, const char* section, const char* key, const char* value) {
    if (!ArgumentsPresent(profile, section, key) || !ArgumentsPresent(value, value, value)) return FALSE;
    // An empty value succeeds without creating the section or the key, and ProfileAppendItems is
    // spared the empty text it does not accept.
    if (*value == '\0') return TRUE;
    ProfilePoolBlock* block = nullptr;
    // Splitting writes NULs into the text, so it needs a writable copy. The value "a,b" becomes
    // two strings inside one block, and that block is passed on so both are counted there.
    char* items = profile->pool.Copy(value, &block);
    ProfileSectionEntry* entry = profile->SectionFor(ProfileName(section), nullptr);
    ProfileAppendItems(profile->KeyFor(entry, ProfileName(key), nullptr), items, block);
    return TRUE;
}

const char* ProfileGetString(HPROFILE profile, const char* section, const char* key, DWORD index) {
    if (!ArgumentsPresent(profile, section, key)) return nullptr;
    ProfileSectionEntry* sectionEntry = profile->FindSection(ProfileName(section));
    if (sectionEntry == nullptr) return nullptr;
    ProfileKeyEntry* keyEntry = CProfile::FindKey(sectionEntry, ProfileName(key));
    if (keyEntry == nullptr || keyEntry->firstValue == nullptr) return nullptr;
    if (index == 0) return keyEntry->firstValue;
    ProfileValueNode* node = keyEntry->nextValue;
    // The chain starts at index 1, so index 2 takes one step, to the third value. Running off the
    // end gives null.
    for (DWORD i = 1; node != nullptr && i < index; ++i) node = node->next;
    return node != nullptr ? node->value : nullptr;
}

BOOL ProfileReadInt(HPROFILE profile, const char* section, const char* key, int32_t* value, DWORD index) {
    // Tested apart from the other arguments because the output is zeroed before they are looked
    // at.
    if (value == nullptr) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return FALSE;
    }
    *value = 0;
    if (!ArgumentsPresent(profile, section, key)) return FALSE;
    const char* text = ProfileGetString(profile, section, key, index);
    // A missing value and a text such as "abc" both leave 0 in the output; the return value tells
    // them apart.
    if (text == nullptr) return FALSE;
    *value = text[0] == '\'' ? PackCharacterCode(text + 1) : ParseNumber(text);
    return TRUE;
}
