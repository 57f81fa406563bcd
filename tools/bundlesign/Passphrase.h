// Passphrases and PINs for signing keys: from a file, from an environment
// variable the user names, or asked on the terminal with echo off. Never from
// an argument, and never written, copied to a file or printed.
#pragma once

#include <string>

// Bytes wiped from memory when they go.
class Secret {
public:
    Secret() = default;
    ~Secret();
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    void Assign(const char* bytes, size_t length);
    void Clear();
    const std::string& Text() const { return text_; }
    bool Empty() const { return text_.empty(); }

private:
    std::string text_;
};

struct PassphraseSource {
    std::string file;         // --pass-file: its first line
    std::string environment;  // --pass-env: the variable's value
};

// Fills *secret from the source; with neither given, asks on the terminal
// with prompt. False with a one-line *error (no terminal, an unset variable,
// an unreadable file).
bool ObtainPassphrase(const PassphraseSource& source, const std::string& prompt, Secret* secret, std::string* error);

// Reads a whole file of at most maxBytes into *secret; false when it cannot.
bool ReadSecretFile(const std::string& path, size_t maxBytes, Secret* secret);
