#!/usr/bin/env python3
"""The Windows program on a console: wine gives it one on a pseudo-terminal, turns a typed ^C
into CTRL_C_EVENT and reads typed lines from it, so the console handler, @CON key entry and the
console as the output run as they would for a user.

Usage: windows_console_test.py WINE QUARLOCK_EXE
"""
import os
import pty
import shutil
import sys
import tempfile
import termios
import time

wine, exe = sys.argv[1], sys.argv[2]
KEY = "000102030405060708090a0b0c0d0e0f"
STATUS_CONTROL_C_EXIT_LOW_BYTE = 0xC000013A & 0xFF  # what a POSIX parent sees of the exit code
failures = []


def check(what, ok):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def start(args):
    pid, master = pty.fork()
    if pid == 0:
        # The terminal's own echo off: whatever shows is then the console's echo, which is the
        # program's to control.
        attributes = termios.tcgetattr(0)
        attributes[3] &= ~termios.ECHO
        termios.tcsetattr(0, termios.TCSANOW, attributes)
        os.execv(wine, [wine, exe] + args)
    return pid, master


def wait(pid, master, limit=20.0):
    """Exit code (or None after a kill) and everything the console showed."""
    shown = b""
    end = time.time() + limit
    while time.time() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        try:
            while True:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                shown += chunk
        except OSError:
            pass
        if done:
            os.close(master)
            return os.waitstatus_to_exitcode(status), shown
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    os.close(master)
    return None, shown


def windows_path(path):
    """The name wine gives a POSIX path: on drive Z:, with backslashes."""
    return "Z:" + path.replace("/", "\\")


def console_for(pid):
    """The pid of the wine console (conhost) serving the terminal the process was started on."""
    try:
        terminal = os.readlink("/proc/%d/fd/0" % pid)
    except OSError:
        return None
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == pid:
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if b"conhost" not in f.read():
                    continue
            if os.readlink("/proc/%s/fd/0" % entry) == terminal:
                return int(entry)
        except OSError:
            continue
    return None


def wait_for(condition, limit=10.0):
    end = time.time() + limit
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.05)
    return False


def ctrl_c_mid_run(work, existing):
    """^C while the input (a FIFO that delivered part of its data) is being encrypted."""
    d = tempfile.mkdtemp(dir=work)
    fifo, out = os.path.join(d, "in"), os.path.join(d, "out")
    os.mkfifo(fifo)
    old = os.urandom(5000)
    if existing:
        with open(out, "wb") as f:
            f.write(old)
    before = sorted(os.listdir(d))
    pid, master = start([fifo, out, "e", KEY])
    writer = os.open(fifo, os.O_WRONLY)
    os.write(writer, os.urandom(100000))
    label = "Ctrl-C mid-run, " + ("existing output" if existing else "new output")
    check(label + ": a temporary exists during the run",
          wait_for(lambda: len(os.listdir(d)) > len(before)))
    os.write(master, b"\x03")
    code, _ = wait(pid, master)
    os.close(writer)
    check(label + ": ends as Ctrl-C ends a Windows program (%r)" % code,
          code == STATUS_CONTROL_C_EXIT_LOW_BYTE)
    check(label + ": no temporary left (%r)" % sorted(os.listdir(d)), sorted(os.listdir(d)) == before)
    if existing:
        with open(out, "rb") as f:
            check(label + ": the existing output is unchanged", f.read() == old)


def ctrl_c_with_the_output_on_standard_output(work):
    """^C once part of the output went through standard output (">>" onto the output file): the
    file is put back to its size."""
    d = tempfile.mkdtemp(dir=work)
    fifo, log = os.path.join(d, "in"), os.path.join(d, "log")
    os.mkfifo(fifo)
    with open(log, "wb") as f:
        f.write(b"a line of the log\n")
    pid, master = pty.fork()
    if pid == 0:
        attributes = termios.tcgetattr(0)
        attributes[3] &= ~termios.ECHO
        termios.tcsetattr(0, termios.TCSANOW, attributes)
        # wine's own cmd opens the file, so the program sees a Windows file handle on standard
        # output (one inherited from a POSIX shell has no file identity under wine).
        os.execv(wine, [wine, "cmd", "/c", windows_path(exe), fifo, log, "e", KEY, ">>", windows_path(log)])
    writer = os.open(fifo, os.O_WRONLY)
    # More than two slots, so that the first has gone out before the interruption.
    os.write(writer, os.urandom(3 << 18))
    label = "Ctrl-C mid-run, output on standard output"
    check(label + ": output written during the run", wait_for(lambda: os.path.getsize(log) > 18))
    os.write(master, b"\x03")
    code, _ = wait(pid, master)
    os.close(writer)
    # The status is cmd's, not the program's.
    check(label + ": the run ends (%r)" % code, code is not None)
    with open(log, "rb") as f:
        check(label + ": the file is back to its size", f.read() == b"a line of the log\n")


def key_from_the_console(work):
    """@CON: the typed key is taken with the echo off, after prompts on the console, and the run
    succeeds."""
    d = tempfile.mkdtemp(dir=work)
    plain, out = os.path.join(d, "plain"), os.path.join(d, "out")
    with open(plain, "wb") as f:
        f.write(os.urandom(1000))
    pid, master = start([plain, out, "e", "@CON"])
    # What is typed before the program turned the echo off is echoed by wine's console, and
    # nothing shows when the program starts reading: the line is typed once the console for
    # this terminal runs and the program has had time to reach its key.
    check("@CON: the console comes up", wait_for(lambda: console_for(pid) is not None, 20.0))
    time.sleep(1.5)
    # Encrypting, the key is asked twice; the console queues both lines.
    os.write(master, (KEY + "\r" + KEY + "\r").encode())
    code, shown = wait(pid, master)
    check("@CON: the run succeeds (%r)" % code, code == 0)
    # wine's console paints its screen with escape sequences, spaces among them.
    check("@CON: the console prompts, twice when encrypting (%r)" % shown[-200:],
          b"Key" in shown and b"again" in shown)
    check("@CON: the key is not echoed", KEY[:8].encode() not in shown)
    check("@CON: the output is whole", os.path.exists(out) and os.path.getsize(out) == 1016)


def output_to_the_console(work):
    """CON and CONOUT$ as the output: written in place, the whole encrypted file."""
    plain = os.path.join(work, "plain for the console")
    with open(plain, "wb") as f:
        f.write(os.urandom(1000))
    for name in ("CON", "CONOUT$"):
        pid, master = start([plain, name, "e", KEY])
        code, shown = wait(pid, master)
        check("%s as the output: the run succeeds (%r)" % (name, code), code == 0)
        check("%s as the output: the console got the data (%d bytes)" % (name, len(shown)), len(shown) >= 1016)


work = tempfile.mkdtemp()
try:
    ctrl_c_mid_run(work, existing=False)
    ctrl_c_mid_run(work, existing=True)
    ctrl_c_with_the_output_on_standard_output(work)
    key_from_the_console(work)
    output_to_the_console(work)
finally:
    shutil.rmtree(work)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
