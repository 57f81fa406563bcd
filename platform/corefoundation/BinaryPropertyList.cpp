// Binary property lists.
//
//   "bplist00"           8-byte magic
//   objects              each a marker byte and its payload
//   offset table         one big-endian offset of offsetSize bytes per object
//   trailer (32 bytes)   6 unused, sort version, offsetSize, refSize,
//                        objectCount (u64), topObject (u64), offsetTableOffset (u64)
//
// Markers: 0x08 false, 0x09 true, 0x1n integer of 2^n bytes, 0x2n real of 2^n
// bytes, 0x33 date (float64, seconds since 2001-01-01), 0x4n data, 0x5n ASCII
// string, 0x6n UTF-16BE string, 0xAn array of n references, 0xDn dictionary of
// n key references then n value references. A low nibble of 15 means the count
// follows as an integer object. All multi-byte values are big-endian.
#include "platform/corefoundation/BinaryPropertyList.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "platform/common/ByteOrder.h"
#include "platform/corefoundation/Object.h"

using namespace cf_internal;

namespace {

constexpr char kMagic[] = "bplist00";
constexpr size_t kMagicSize = 8;
constexpr size_t kTrailerSize = 32;
constexpr int kMaxDepth = 256;
// References followed: twice those the file can hold, and some more. Shared
// containers may be visited more than once, but a chain of them must not
// multiply the work beyond what the file's size justifies.
constexpr uint64_t kSharedVisits = 1 << 12;

// Every multi-byte value of the format is big-endian and at most 8 bytes.
uint64_t ReadBE(const UInt8* p, size_t size) { return ReadUnsigned(p, int(size), true); }

double DoubleFromBits(uint64_t bits) {
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

float FloatFromBits(uint32_t bits) {
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

struct Reader {
    const UInt8* bytes;
    uint64_t tableOffset;  // objects lie in [8, tableOffset)
    size_t offsetSize;
    size_t refSize;
    uint64_t objectCount;
    bool mutableContainers;
    uint64_t visitsLeft;
    std::vector<CFTypeRef> leaves;  // parsed scalars by object index, shared by every reference
    std::vector<bool> onPath;       // containers being parsed: a reference back to one is a cycle

    bool Has(uint64_t start, uint64_t size) const { return start <= tableOffset && size <= tableOffset - start; }

    bool ObjectOffset(uint64_t index, uint64_t* offset) const {
        const UInt8* entry = bytes + tableOffset + index * offsetSize;
        *offset = ReadBE(entry, offsetSize);
        return *offset >= kMagicSize && *offset < tableOffset;
    }

    // The count of the object at offset and where its payload starts.
    bool Count(uint64_t offset, uint64_t* count, uint64_t* payload) const {
        const UInt8 low = bytes[offset] & 0x0F;
        if (low != 0x0F) {
            *count = low;
            *payload = offset + 1;
            return true;
        }
        if (!Has(offset + 1, 1) || (bytes[offset + 1] & 0xF0) != 0x10) return false;
        const size_t size = size_t(1) << (bytes[offset + 1] & 0x0F);
        if (size > 8 || !Has(offset + 2, size)) return false;
        *count = ReadBE(bytes + offset + 2, size);
        *payload = offset + 2 + size;
        return true;
    }

    ~Reader() {
        for (CFTypeRef leaf : leaves) {
            if (leaf != nullptr) CFRelease(leaf);
        }
    }

    CFTypeRef Parse(uint64_t index, int depth);
    CFTypeRef Scalar(uint64_t offset);
    CFTypeRef Integer(uint64_t offset);
    CFTypeRef Real(uint64_t offset);
    CFTypeRef Array(uint64_t offset, int depth);
    CFTypeRef Dictionary(uint64_t offset, int depth);
    bool Reference(uint64_t at, uint64_t* index);
};

// A string both writers can write back, else null (the string released).
CFTypeRef Writable(CFStringRef string) {
    if (string != nullptr && !StringIsWritable(As<__CFString>(string, kStringTypeID))) {
        CFRelease(string);
        return nullptr;
    }
    return string;
}

CFTypeRef Reader::Integer(uint64_t offset) {
    const size_t size = size_t(1) << (bytes[offset] & 0x0F);
    if (size > 16 || !Has(offset + 1, size)) return nullptr;
    const UInt8* p = bytes + offset + 1;
    int64_t value;
    if (size < 8) {
        value = int64_t(ReadBE(p, size));  // 1, 2 and 4 bytes are unsigned
    } else if (size == 8) {
        value = int64_t(ReadBE(p, 8));
    } else {
        // 128 bits: only values that fit 64 signed bits have a type here.
        const uint64_t high = ReadBE(p, 8), low = ReadBE(p + 8, 8);
        const bool fits = (high == 0 && low <= uint64_t(INT64_MAX)) || (high == ~uint64_t(0) && low > uint64_t(INT64_MAX));
        if (!fits) return nullptr;
        value = int64_t(low);
    }
    return CFNumberCreate(nullptr, kCFNumberSInt64Type, &value);
}

CFTypeRef Reader::Real(uint64_t offset) {
    const UInt8 marker = bytes[offset];
    double value;
    if (marker == 0x22 && Has(offset + 1, 4)) {
        value = FloatFromBits(uint32_t(ReadBE(bytes + offset + 1, 4)));
    } else if (marker == 0x23 && Has(offset + 1, 8)) {
        value = DoubleFromBits(ReadBE(bytes + offset + 1, 8));
    } else {
        return nullptr;
    }
    return CFNumberCreate(nullptr, kCFNumberFloat64Type, &value);
}

CFTypeRef Reader::Scalar(uint64_t offset) {
    const UInt8 marker = bytes[offset];
    uint64_t count = 0, payload = 0;
    switch (marker >> 4) {
    case 0x0:
        if (marker == 0x08) return kCFBooleanFalse;
        if (marker == 0x09) return kCFBooleanTrue;
        return nullptr;
    case 0x1: return Integer(offset);
    case 0x2: return Real(offset);
    case 0x3:
        if (marker != 0x33 || !Has(offset + 1, 8)) return nullptr;
        // A date the XML form cannot hold (NaN, beyond the year 9999) would
        // make every later write of the list fail.
        if (!DateIsWritable(DoubleFromBits(ReadBE(bytes + offset + 1, 8)))) return nullptr;
        return CFDateCreate(nullptr, DoubleFromBits(ReadBE(bytes + offset + 1, 8)));
    case 0x4:
        if (!Count(offset, &count, &payload) || !Has(payload, count)) return nullptr;
        return CFDataCreate(nullptr, bytes + payload, CFIndex(count));
    case 0x5: {
        if (!Count(offset, &count, &payload) || !Has(payload, count)) return nullptr;
        // ASCII means ASCII: a byte above 0x7F is no character of it.
        if (std::any_of(bytes + payload, bytes + payload + count, [](UInt8 b) { return b >= 0x80; })) return nullptr;
        std::vector<UniChar> units(bytes + payload, bytes + payload + count);
        return Writable(CFStringCreateWithCharacters(nullptr, units.data(), CFIndex(units.size())));
    }
    case 0x6: {
        if (!Count(offset, &count, &payload) || count > tableOffset / 2 || !Has(payload, count * 2)) return nullptr;
        std::vector<UniChar> units(count);
        for (uint64_t i = 0; i < count; ++i) units[i] = UniChar(ReadBE(bytes + payload + 2 * i, 2));
        return Writable(CFStringCreateWithCharacters(nullptr, units.data(), CFIndex(units.size())));
    }
    default: return nullptr;  // sets, UIDs, null and fill bytes have no type here
    }
}

bool Reader::Reference(uint64_t at, uint64_t* index) {
    if (visitsLeft == 0) return false;
    --visitsLeft;
    *index = ReadBE(bytes + at, refSize);
    return *index < objectCount;
}

CFTypeRef Reader::Array(uint64_t offset, int depth) {
    uint64_t count = 0, payload = 0;
    if (!Count(offset, &count, &payload) || count > tableOffset / refSize || !Has(payload, count * refSize))
        return nullptr;
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t index = 0;
        if (!AppendOrRelease(array, Reference(payload + i * refSize, &index) ? Parse(index, depth + 1) : nullptr))
            return nullptr;
    }
    return Sealed(array, mutableContainers);
}

CFTypeRef Reader::Dictionary(uint64_t offset, int depth) {
    uint64_t count = 0, payload = 0;
    if (!Count(offset, &count, &payload) || count > tableOffset / (2 * refSize) || !Has(payload, 2 * count * refSize))
        return nullptr;
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t keyIndex = 0, valueIndex = 0;
        CFTypeRef key = Reference(payload + i * refSize, &keyIndex) ? Parse(keyIndex, depth + 1) : nullptr;
        CFTypeRef value = key != nullptr && CFGetTypeID(key) == kStringTypeID &&
                                  Reference(payload + (count + i) * refSize, &valueIndex)
                              ? Parse(valueIndex, depth + 1)
                              : nullptr;
        if (value == nullptr) {
            if (key != nullptr) CFRelease(key);
            CFRelease(dict);
            return nullptr;
        }
        CFDictionarySetValue(dict, key, value);
        CFRelease(key);
        CFRelease(value);
    }
    return Sealed(dict, mutableContainers);
}

CFTypeRef Reader::Parse(uint64_t index, int depth) {
    if (depth > kMaxDepth || onPath[index]) return nullptr;
    if (leaves[index] != nullptr) return CFRetain(leaves[index]);
    uint64_t offset = 0;
    if (!ObjectOffset(index, &offset)) return nullptr;
    const UInt8 kind = bytes[offset] >> 4;
    if (kind != 0xA && kind != 0xD) {
        CFTypeRef value = Scalar(offset);
        if (value != nullptr) leaves[index] = CFRetain(value);
        return value;
    }
    onPath[index] = true;
    CFTypeRef value = kind == 0xA ? Array(offset, depth) : Dictionary(offset, depth);
    onPath[index] = false;
    return value;
}

// --- Writing -----------------------------------------------------------------

void AppendBE(std::vector<UInt8>* out, uint64_t value, size_t size) {
    for (size_t i = size; i-- > 0;) out->push_back(UInt8(value >> (8 * i)));
}

size_t BytesFor(uint64_t value) {
    if (value <= 0xFF) return 1;
    if (value <= 0xFFFF) return 2;
    if (value <= 0xFFFFFFFF) return 4;
    return 8;
}

void AppendInteger(std::vector<UInt8>* out, int64_t value) {
    // Negative values take all 8 bytes; the shorter forms are unsigned.
    const size_t size = value < 0 ? 8 : BytesFor(uint64_t(value));
    out->push_back(UInt8(0x10 | (size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3)));
    AppendBE(out, uint64_t(value), size);
}

void AppendMarker(std::vector<UInt8>* out, UInt8 kind, uint64_t count) {
    if (count < 15) {
        out->push_back(UInt8(kind << 4 | count));
        return;
    }
    out->push_back(UInt8(kind << 4 | 0x0F));
    AppendInteger(out, int64_t(count));
}

void AppendDouble(std::vector<UInt8>* out, UInt8 marker, double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    out->push_back(marker);
    AppendBE(out, bits, 8);
}

bool EncodeString(const __CFString* s, std::vector<UInt8>* out) {
    const bool ascii = std::all_of(s->units.begin(), s->units.end(), [](char16_t c) { return c < 0x80; });
    AppendMarker(out, ascii ? 0x5 : 0x6, s->units.size());
    for (char16_t c : s->units) AppendBE(out, c, ascii ? 1 : 2);
    return true;
}

// The encoded bytes of a value that holds no references; false for other types.
bool EncodeScalar(CFTypeRef value, std::vector<UInt8>* out) {
    switch (CFGetTypeID(value)) {
    case kStringTypeID: return EncodeString(As<__CFString>(value, kStringTypeID), out);
    case kNumberTypeID: {
        const __CFNumber* n = As<__CFNumber>(value, kNumberTypeID);
        if (n->isFloat) {
            AppendDouble(out, 0x23, n->real);
        } else {
            AppendInteger(out, n->integer);
        }
        return true;
    }
    case kBooleanTypeID: out->push_back(CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? 0x09 : 0x08); return true;
    case kDataTypeID: {
        const std::vector<UInt8>& bytes = As<__CFData>(value, kDataTypeID)->bytes;
        AppendMarker(out, 0x4, bytes.size());
        out->insert(out->end(), bytes.begin(), bytes.end());
        return true;
    }
    case kDateTypeID: AppendDouble(out, 0x33, As<__CFDate>(value, kDateTypeID)->at); return true;
    default: return false;
    }
}

// One object of the list being written: a scalar's bytes, or a container's
// kind and the indices it refers to.
struct Flat {
    std::vector<UInt8> scalar;
    UInt8 kind = 0;  // 0xA array, 0xD dictionary, 0 scalar
    uint64_t count = 0;
    std::vector<uint64_t> refs;
};

class Writer {
public:
    bool Add(CFTypeRef value, int depth, uint64_t* index);
    void Write(std::vector<UInt8>* out) const;

private:
    bool AddDictionary(const __CFDictionary* dict, int depth, uint64_t index);
    std::vector<Flat> objects_;
    std::map<std::vector<UInt8>, uint64_t> scalars_;  // equal scalars are stored once
};

bool Writer::Add(CFTypeRef value, int depth, uint64_t* index) {
    if (value == nullptr || depth > kMaxDepth) return false;
    const CFTypeID type = CFGetTypeID(value);
    if (type != kArrayTypeID && type != kDictionaryTypeID) {
        std::vector<UInt8> bytes;
        if (!EncodeScalar(value, &bytes)) return false;
        auto found = scalars_.find(bytes);
        if (found != scalars_.end()) {
            *index = found->second;
            return true;
        }
        *index = objects_.size();
        scalars_.emplace(bytes, *index);
        objects_.push_back(Flat{std::move(bytes), 0, 0, {}});
        return true;
    }
    *index = objects_.size();
    objects_.push_back(Flat{});
    if (type == kDictionaryTypeID) return AddDictionary(As<__CFDictionary>(value, kDictionaryTypeID), depth, *index);
    const __CFArray* array = As<__CFArray>(value, kArrayTypeID);
    std::vector<uint64_t> refs;
    for (const void* item : array->values) {
        uint64_t child = 0;
        if (!Add(item, depth + 1, &child)) return false;
        refs.push_back(child);
    }
    objects_[*index] = Flat{{}, 0xA, array->values.size(), std::move(refs)};
    return true;
}

// Keys in sorted order, so that equal lists give equal files.
bool Writer::AddDictionary(const __CFDictionary* dict, int depth, uint64_t index) {
    std::vector<std::pair<std::u16string, std::pair<CFTypeRef, CFTypeRef>>> entries;
    for (const auto& [key, value] : dict->entries) {
        const __CFString* k = As<__CFString>(key, kStringTypeID);
        if (k == nullptr) return false;
        entries.push_back({k->units, {key, value}});
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint64_t> keys, values;
    for (const auto& entry : entries) {
        uint64_t k = 0, v = 0;
        if (!Add(entry.second.first, depth + 1, &k) || !Add(entry.second.second, depth + 1, &v)) return false;
        keys.push_back(k);
        values.push_back(v);
    }
    keys.insert(keys.end(), values.begin(), values.end());
    objects_[index] = Flat{{}, 0xD, entries.size(), std::move(keys)};
    return true;
}

void Writer::Write(std::vector<UInt8>* out) const {
    const size_t refSize = BytesFor(objects_.size() - 1);
    out->assign(kMagic, kMagic + kMagicSize);
    std::vector<uint64_t> offsets;
    for (const Flat& object : objects_) {
        offsets.push_back(out->size());
        if (object.kind == 0) {
            out->insert(out->end(), object.scalar.begin(), object.scalar.end());
            continue;
        }
        AppendMarker(out, object.kind, object.count);
        for (uint64_t ref : object.refs) AppendBE(out, ref, refSize);
    }
    const uint64_t tableOffset = out->size();
    const size_t offsetSize = BytesFor(offsets.back());
    for (uint64_t offset : offsets) AppendBE(out, offset, offsetSize);
    out->insert(out->end(), 6, 0);
    out->push_back(0);  // sort version
    out->push_back(UInt8(offsetSize));
    out->push_back(UInt8(refSize));
    AppendBE(out, objects_.size(), 8);
    AppendBE(out, 0, 8);  // the top object is written first
    AppendBE(out, tableOffset, 8);
}

}  // namespace

namespace cf_internal {

bool IsBinaryPropertyList(const UInt8* bytes, size_t length) {
    return length >= kMagicSize && memcmp(bytes, kMagic, kMagicSize) == 0;
}

CFPropertyListRef ReadBinaryPropertyList(const UInt8* bytes, size_t length, bool mutableContainers) {
    if (!IsBinaryPropertyList(bytes, length) || length < kMagicSize + 1 + kTrailerSize) return nullptr;
    const UInt8* trailer = bytes + length - kTrailerSize;
    const size_t offsetSize = trailer[6], refSize = trailer[7];
    const uint64_t count = ReadBE(trailer + 8, 8), top = ReadBE(trailer + 16, 8), table = ReadBE(trailer + 24, 8);
    const uint64_t tableRoom = length - kTrailerSize;
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return nullptr;
    if (count == 0 || top >= count || table <= kMagicSize || table > tableRoom) return nullptr;
    if (count > (tableRoom - table) / offsetSize) return nullptr;
    Reader reader{bytes, table, offsetSize, refSize, count, mutableContainers, 2 * (table / refSize) + kSharedVisits,
                  std::vector<CFTypeRef>(count, nullptr), std::vector<bool>(count, false)};
    return reader.Parse(top, 0);
}

bool WriteBinaryPropertyList(CFPropertyListRef list, std::vector<UInt8>* out) {
    Writer writer;
    uint64_t top = 0;
    if (!writer.Add(list, 0, &top)) return false;
    writer.Write(out);
    return true;
}

}  // namespace cf_internal
