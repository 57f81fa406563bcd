// A key inside a PKCS#11 token, through OpenSSL's PKCS#11 engine (the engine
// interface is deprecated in OpenSSL 3 but is the one the engine offers).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/err.h>

#include <cstring>
#include <vector>

#include "tools/bundlesign/SigningKey.h"

namespace signing_key {

namespace {

bool Fail(std::string* error, const std::string& message) {
    *error = message;
    ERR_clear_error();
    return false;
}

// The query attributes of the URI ("?a=b&c=d") as written, in order.
std::vector<std::string> QueryPairs(const std::string& uri) {
    std::vector<std::string> pairs;
    size_t query = uri.find('?');
    for (size_t start = query; start != std::string::npos;) {
        size_t end = uri.find('&', start + 1);
        std::string pair = uri.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        if (!pair.empty()) pairs.push_back(pair);
        start = end;
    }
    return pairs;
}

bool IsAttribute(const std::string& pair, const std::string& name) {
    return pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 && pair[name.size()] == '=';
}

// The value of a query attribute, or empty.
std::string QueryAttribute(const std::string& uri, const std::string& name) {
    for (const std::string& pair : QueryPairs(uri)) {
        if (IsAttribute(pair, name)) return pair.substr(name.size() + 1);
    }
    return "";
}

bool HasQueryAttribute(const std::string& uri, const std::string& name) {
    for (const std::string& pair : QueryPairs(uri)) {
        if (IsAttribute(pair, name)) return true;
    }
    return false;
}

// The URI without the query attribute (the engine reads no module-path).
std::string WithoutQueryAttribute(const std::string& uri, const std::string& name) {
    std::string kept;
    for (const std::string& pair : QueryPairs(uri)) {
        if (!IsAttribute(pair, name)) kept += (kept.empty() ? "?" : "&") + pair;
    }
    return uri.substr(0, uri.find('?')) + kept;
}

// The engine's last error names a refused PIN (CKR_PIN_INCORRECT and its kin).
bool PinWasRefused() {
    unsigned long code = 0;
    bool refused = false;
    while ((code = ERR_get_error()) != 0) {
        const char* reason = ERR_reason_error_string(code);
        if (reason && std::strstr(reason, "PIN")) refused = true;
    }
    return refused;
}

struct EngineHandle {
    ENGINE* engine = nullptr;
    bool initialised = false;
    ~EngineHandle() {
        if (initialised) ENGINE_finish(engine);
        if (engine) ENGINE_free(engine);
    }
};

bool OpenEngine(const std::string& uri, EngineHandle* handle, std::string* error) {
    handle->engine = ENGINE_by_id("pkcs11");
    if (!handle->engine) return Fail(error, "the PKCS#11 engine of OpenSSL is not installed");
    // The engine writes its own diagnostics to standard error otherwise.
    ENGINE_ctrl_cmd_string(handle->engine, "QUIET", nullptr, 0);
    std::string module = QueryAttribute(uri, "module-path");
    if (!module.empty() && ENGINE_ctrl_cmd_string(handle->engine, "MODULE_PATH", module.c_str(), 0) != 1) {
        return Fail(error, "cannot use the PKCS#11 module " + module);
    }
    handle->initialised = ENGINE_init(handle->engine) == 1;
    return handle->initialised ? true : Fail(error, "cannot start the PKCS#11 engine");
}

}  // namespace

bool LoadTokenKey(const std::string& uri, const PassphraseSource& source, KeyPointer* key, std::string* error) {
    if (HasQueryAttribute(uri, "pin-value")) {
        return Fail(error, "a PIN does not belong in the key URI: give it with --pass-file or --pass-env");
    }
    EngineHandle handle;
    if (!OpenEngine(uri, &handle, error)) return false;
    Secret pin;
    if (!ObtainPassphrase(source, "PIN for the token: ", &pin, error)) return false;
    if (ENGINE_ctrl_cmd_string(handle.engine, "PIN", pin.Text().c_str(), 0) != 1) return Fail(error, "cannot pass the PIN on");
    std::string object = WithoutQueryAttribute(uri, "module-path");
    key->reset(ENGINE_load_private_key(handle.engine, object.c_str(), nullptr, nullptr));
    bool refused = !*key && PinWasRefused();
    if (refused) return Fail(error, "the token refused the PIN");
    if (!*key) return Fail(error, "no private key in a token at " + uri);
    ERR_clear_error();
    return true;
}

}  // namespace signing_key
