// The profile object and its tables: sections hold key tables, keys hold a
// chain of values. Every name and value is a string of the profile's pool;
// entries and value nodes come from pools that all profiles share.
#pragma once

#include <cstddef>

#include "Engine/Source/Base/Engine.h"
#include "Engine/Source/Base/HashTable.h"
#include "Engine/Source/Base/RefObject.h"
#include "Engine/Source/Services/Profile.h"
#include "Engine/Source/Services/ProfileStringPool.h"

// Profile tables are sized by outside input: they may grow past the usual
// 8192 buckets, so that chains stay short and parsing stays linear.
inline constexpr DWORD PROFILE_TABLE_MAX_BUCKETS = 1u << 22;

struct ProfileValueNode {
    const char* value;
    ProfileValueNode* next;
};

// A section or key name with a digest of the whole name, its letters folded
// as the name comparison folds them, and the table hash made from it. The
// file-name hash would fold the two slashes together and stop after 1023
// characters, so names that the comparison tells apart could share a chain.
struct ProfileName {
    const char* text;
    DWORD hash;
    uint64_t digest;
    explicit ProfileName(const char* name);
};

struct ProfileKeyEntry : HashNode {
    uint64_t nameDigest;
    const char* firstValue;       // null until the first value
    ProfileValueNode* nextValue;  // the second value onwards
    ProfileValueNode* lastValue;  // so that appending does not walk the chain
    ~ProfileKeyEntry();
    void AppendValue(const char* value);
};

struct ProfileSectionEntry : HashNode {
    uint64_t nameDigest;
    PooledHashTable<ProfileKeyEntry> keys;
    ProfileSectionEntry();
    ~ProfileSectionEntry() { keys.Clear(FALSE); }
};

// Pools that all profiles share: key entries, value nodes, section entries.
extern CEnginePool g_profileKeyPool;
extern CEnginePool g_profileValuePool;
extern CEnginePool g_profileSectionPool;

class CProfile : public CRefObject {
public:
    CProfile();
    ~CProfile() override;

    static void* operator new(size_t size, const char* source, int32_t line);
    static void operator delete(void* block, const char* source, int32_t line);
    using CRefObject::operator delete;

    ProfileSectionEntry* FindSection(const ProfileName& name) const;
    static ProfileKeyEntry* FindKey(const ProfileSectionEntry* section, const ProfileName& name);
    // The section and key entries for name, created when missing; the names
    // are pool strings shared from block (or stored when block is null).
    ProfileSectionEntry* SectionFor(const ProfileName& name, ProfilePoolBlock* block);
    ProfileKeyEntry* KeyFor(ProfileSectionEntry* section, const ProfileName& name, ProfilePoolBlock* block);

    PooledHashTable<ProfileSectionEntry> sections;
    ProfileStringPool pool;

private:
    const char* PoolName(const char* name, ProfilePoolBlock* block);
};

// Splits a non-empty value text into items and appends them to the key. The
// text is cut up in place; it lies in block, a pool block of the profile.
void ProfileAppendItems(ProfileKeyEntry* key, char* value, ProfilePoolBlock* block);

// Copies the text up to its length or first NUL into a new pool block and
// parses it.
void ProfileParse(CProfile* profile, const char* text, DWORD length);
