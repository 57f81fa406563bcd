// Small helpers shared by the platform layer's tests.
#pragma once

#include <string>

#include "platform/files/Files.h"

namespace platform_test {

// A fresh folder inside the process sandbox, its canonical path.
std::string FreshFolder(const std::string& name);

// A Pascal string of text (which must fit in 255 bytes).
struct Pascal {
    explicit Pascal(const std::string& text);
    const unsigned char* operator()() const { return bytes; }
    unsigned char bytes[256];
};

// The FSSpec of a path through FSPathMakeRef and FSGetCatalogInfo.
OSErr SpecOfPath(const std::string& path, FSSpec* spec);
std::string PathOfSpec(const FSSpec& spec);
std::string NameOf(const FSSpec& spec);

// Sets (or, with null, removes) an environment variable while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool hadOld_;
};

}  // namespace platform_test
