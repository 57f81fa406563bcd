// The archive cipher: a table of 1280 words generated once, the name hash
// built on it and the in-place decipher of tables and sectors.
#pragma once

#include "Win32/WinTypes.h"

// Hash types: 0 the hash table position, 1 and 2 the two name checks, 3 keys.
inline constexpr DWORD HASH_TYPE_POSITION = 0;
inline constexpr DWORD HASH_TYPE_NAME_A = 1;
inline constexpr DWORD HASH_TYPE_NAME_B = 2;
inline constexpr DWORD HASH_TYPE_KEY = 3;

inline constexpr DWORD CIPHER_TABLE_WORDS = 1280;  // five banks of 256

// The table, built on first use (thread-safe); bank 4 is the key stream.
const DWORD* CipherTable();

// Case- and separator-insensitive hash of name ('/' reads as '\\'); a null or
// empty name gives the first starting word.
DWORD NameHash(const char* name, DWORD hashType);

// The three hashes a lookup needs, from one pass over the name.
struct NameHashSet {
    DWORD position;  // hash type 0
    DWORD a;         // hash type 1
    DWORD b;         // hash type 2
};
NameHashSet NameHashForLookup(const char* name);

// Deciphers floor(length / 4) little-endian words in place; 1 to 3 trailing
// bytes are left as they are. Nothing happens below 4 bytes.
void Decipher(void* words, DWORD length, DWORD key);
// The inverse, for writers and tests.
void Encipher(void* words, DWORD length, DWORD key);
