#!/usr/bin/env python3
"""The terminal stays the player's: in a shell on a pseudo-terminal with no
display, the installer is started while the title runs. The close-wait
alert must appear on the terminal, an answer typed there must be read (a
wrong one is asked again), and the shell's next prompt must come only after
the prepatch has ended, with the prepatch's exit status.
    terminal_wait.py SOURCE-DIR BUILD"""
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PROMPT = "PROMPT> "


class Terminal:
    def __init__(self, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"], env)
        self.seen = ""

    def read_until(self, text, seconds, start=0):
        """The output seen so far once `text` appears after `start`; fails after `seconds`."""
        end = time.monotonic() + seconds
        while text not in self.seen[start:]:
            left = end - time.monotonic()
            if left <= 0:
                fail("no %r on the terminal within %d s; it shows:\n%s" % (text, seconds, self.seen[-3000:]))
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.5))
            if ready:
                try:
                    self.seen += os.read(self.fd, 4096).decode("utf-8", "replace")
                except OSError:
                    fail("the terminal closed; it showed:\n" + self.seen[-3000:])
        return self.seen

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def close(self):
        try:
            os.killpg(os.getpgid(self.pid), signal.SIGKILL)
        except OSError:
            pass
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except OSError:
            pass


def fail(why):
    print("FAIL: " + why, file=sys.stderr)
    raise SystemExit(1)


def running_prepatch(games):
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink("/proc/%s/exe" % entry).startswith(games + "/VantrellPrepatch.app/"):
                return True
        except OSError:
            pass
    return False


def main():
    source_dir, build = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="terminal-wait-", dir=os.environ.get("TMPDIR"))
    title = terminal = None
    try:
        subprocess.run(["bash", "-c", 'source "$1/tests/standalone/chain_setup.sh" && make_chain "$2" "$3"',
                        "setup", source_dir, work, build], check=True)
        games = os.path.join(work, "Games")
        home = os.path.join(work, "home")
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "TMPDIR": os.path.join(work, "tmp"), "TERM": "dumb",
               "XDG_CONFIG_HOME": home + "/.config", "XDG_DATA_HOME": home + "/.local/share",
               "XDG_CACHE_HOME": home + "/.cache", "PS1": PROMPT, "MACPLATFORM_ALERT_LOG": work + "/alerts.log",
               "MACPLATFORM_TRUST_ANCHORS": work + "/trusted-ca.pem",
               "SAMPLELAUNCHER_MARKER": work + "/launcher-started.txt"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        for folder in (env["TMPDIR"], env["XDG_CONFIG_HOME"], env["XDG_DATA_HOME"], env["XDG_CACHE_HOME"]):
            os.makedirs(folder, exist_ok=True)
        quit_file = os.path.join(work, "quit-title")
        title = subprocess.Popen([games + "/Grimward III.app/Contents/MacOS/Grim3", "--until", quit_file],
                                 stdin=subprocess.DEVNULL, env=env)

        terminal = Terminal(env)
        terminal.read_until(PROMPT, 30)
        command_at = len(terminal.seen)
        terminal.type("'%s/VantrellPrepatch Installer'; echo \"status=$?\"\r" % games)
        # The prepatch warns before its eleventh check, two seconds apart.
        seen = terminal.read_until("Button number [1]: ", 90, command_at)
        if "Unable to close the application." not in seen[command_at:]:
            fail("the close-wait alert is not on the terminal:\n" + seen[command_at:])
        if PROMPT in seen[command_at:]:
            fail("the shell prompted while the prepatch asked:\n" + seen[command_at:])
        asked_at = len(seen)
        terminal.type("7\r")  # no such button: asked again
        terminal.read_until("Button number [1]: ", 10, asked_at)
        with open(quit_file, "w"):
            pass
        title.wait(timeout=10)
        terminal.type("1\r")
        seen = terminal.read_until(PROMPT, 90, asked_at)
        if not os.path.exists(env["SAMPLELAUNCHER_MARKER"]):
            fail("the prompt came back before the launcher was started:\n" + seen[command_at:])
        if running_prepatch(games):
            fail("the prompt came back while the prepatch still runs")
        if "status=0" not in seen[command_at:]:
            fail("the installer did not give the prepatch's status 0:\n" + seen[command_at:])
        # A prepatch in the background of the same terminal must not read it
        # (it would be stopped, or steal the shell's keys): it takes the
        # default button. Without a title anywhere its one alert is fatal.
        alone = os.path.join(work, "alone")
        os.makedirs(alone)
        shutil.copytree(games + "/VantrellPrepatch.app", alone + "/VantrellPrepatch.app", symlinks=True)
        background_at = len(terminal.seen)
        terminal.type("'%s/VantrellPrepatch.app/Contents/MacOS/VantrellPrepatch' & wait $!; echo \"background=$?\"\r"
                      % alone)
        seen = terminal.read_until("background=", 60, background_at)
        seen = terminal.read_until(PROMPT, 10, seen.index("background=", background_at))
        if "background=255" not in seen[background_at:] or "taking the default button" not in seen[background_at:]:
            fail("the prepatch in the background did not take the default:\n" + seen[background_at:])
        print("ok: alert asked on the terminal, answer taken, prompt back after the prepatch (status 0); "
              "in the background the default was taken")
    finally:
        if terminal:
            terminal.close()
        if title and title.poll() is None:
            title.kill()
            title.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
