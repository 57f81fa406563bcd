/*
 * Obtains a secret from a file, an environment variable or the terminal, in that order of
 * preference. A source that is named but fails is an error and does not fall through to the next.
 * The bytes end in a Secret, which wipes its text when reassigned or destroyed, and the file and
 * terminal buffers are cleansed on the way. While echo is off, two globals let a signal handler
 * restore the terminal.
 */
#include "tools/bundlesign/Passphrase.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMaxPassphrase = 4096;

// The terminal whose echo is off, so that a signal can turn it back on.
int gTerminal = -1;
struct termios gSaved;

// The default action is put back before the signal is raised again, so the process still ends by
// that signal and its parent can see which.
void RestoreAndRaise(int signal) {
    if (gTerminal >= 0) tcsetattr(gTerminal, TCSAFLUSH, &gSaved);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// The first line of text, without its line end.
size_t FirstLineLength(const std::string& text) {
    size_t end = text.find('\n');
    if (end == std::string::npos) end = text.size();
    // Both line-end styles give the same secret: "abc\r\n" and "abc" each have length 3.
    if (end > 0 && text[end - 1] == '\r') --end;
    return end;
}

// Reads one line from the terminal with echo off; false on end of input.
bool ReadHidden(int tty, Secret* secret) {
    char buffer[kMaxPassphrase];
    size_t length = 0;
    char c = 0;
    ssize_t got = 0;
    while (length < sizeof buffer && (got = read(tty, &c, 1)) == 1 && c != '\n') buffer[length++] = c;
    // Enter alone leaves got at 1 and succeeds with an empty secret; end of input fails only when
    // nothing was typed before it.
    bool ok = got == 1 || length > 0;
    if (length > 0 && buffer[length - 1] == '\r') --length;
    secret->Assign(buffer, length);
    OPENSSL_cleanse(buffer, sizeof buffer);
    return ok;
}

bool AskOnTerminal(const std::string& prompt, Secret* secret, std::string* error) {
    int tty = isatty(STDIN_FILENO) ? open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY) : -1;
    if (tty < 0) {
        *error = "no terminal to ask for it: give it with --pass-file or --pass-env";
        return false;
    }
    struct termios hidden;
    bool echoOff = tcgetattr(tty, &gSaved) == 0;
    if (echoOff) {
        hidden = gSaved;
        hidden.c_lflag &= ~tcflag_t(ECHO);
        // Saved settings, descriptor and handlers are all in place before echo goes off, so a
        // signal at any later moment finds what it must restore.
        gTerminal = tty;
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(s, RestoreAndRaise);
        tcsetattr(tty, TCSAFLUSH, &hidden);
    }
    ssize_t ignored = write(tty, prompt.data(), prompt.size());
    bool ok = ReadHidden(tty, secret);
    ignored = write(tty, "\n", 1);
    (void)ignored;
    if (echoOff) {
        tcsetattr(tty, TCSAFLUSH, &gSaved);
        gTerminal = -1;
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(s, SIG_DFL);
    }
    close(tty);
    if (!ok) *error = "no passphrase was typed";
    return ok;
}

}  // namespace

Secret::~Secret() { Clear(); }

void Secret::Assign(const char* bytes, size_t length) {
    // Wiping comes first, so bytes must not point into this same Secret.
    Clear();
    text_.assign(bytes, length);
}

void Secret::Clear() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
    text_.shrink_to_fit();
}

bool ReadSecretFile(const std::string& path, size_t maxBytes, Secret* secret) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then refuses.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > maxBytes) {
        if (fd >= 0) close(fd);
        return false;
    }
    // Sized once up front, so the string never reallocates and leaves an unwiped copy behind.
    std::string bytes(size_t(st.st_size), '\0');
    size_t done = 0;
    ssize_t got = 0;
    while (done < bytes.size() && (got = read(fd, bytes.data() + done, bytes.size() - done)) > 0) done += size_t(got);
    close(fd);
    secret->Assign(bytes.data(), done);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    // A file that shrank while being read gives false, though the secret then holds the part that
    // was read. An empty file succeeds.
    return done == bytes.size() && got >= 0;
}

bool ObtainPassphrase(const PassphraseSource& source, const std::string& prompt, Secret* secret, std::string* error) {
    if (!source.file.empty()) {
        Secret whole;
        if (!ReadSecretFile(source.file, kMaxPassphrase, &whole)) {
            *error = "cannot read the passphrase file " + source.file;
            return false;
        }
        secret->Assign(whole.Text().data(), FirstLineLength(whole.Text()));
        return true;
    }
    if (!source.environment.empty()) {
        const char* value = std::getenv(source.environment.c_str());
        if (!value) {
            *error = "the environment variable " + source.environment + " is not set";
            return false;
        }
        secret->Assign(value, std::strlen(value));
        return true;
    }
    return AskOnTerminal(prompt, secret, error);
}
