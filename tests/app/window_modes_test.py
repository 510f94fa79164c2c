#!/usr/bin/env python3
"""tolvane-hub -version, and tolvane-hub as a window onto another hub, with -web: the remote address
gets its scheme and the user name, a second start beside a running hub opens
the running one and binds nothing, and both end with status 0 on an interrupt
or a termination request. The default browser is a stand-in script that
records the URL; traffic goes to 127.0.0.1 only."""
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

hub = sys.argv[1]
failures = []
passes = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    (passes if cond else failures).append(what)


work = tempfile.mkdtemp(prefix="tolvane-window-")
bindir = os.path.join(work, "bin")
os.mkdir(bindir)
opener = os.path.join(bindir, "xdg-open")
with open(opener, "w") as f:
    f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "$TOLVANE_TEST_OPENED"\n')
os.chmod(opener, stat.S_IRWXU)


def env_for(user):
    env = dict(os.environ)
    env["PATH"] = bindir + os.pathsep + env.get("PATH", "")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    if user is None:
        env.pop("USERNAME", None)
    else:
        env["USERNAME"] = user
    return env


def opened_url(record, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(record):
            with open(record) as f:
                lines = f.read().splitlines()
            if lines:
                return lines
        time.sleep(0.05)
    return []


def stop(p, sig, what):
    p.send_signal(sig)
    try:
        rc = p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        rc = "hung"
    check(rc == 0, f"{what}: exit status after {signal.Signals(sig).name}: {rc}")


def window_on(args, user, want_url, sig, what):
    record = os.path.join(work, f"opened-{len(passes) + len(failures)}.txt")
    env = env_for(user)
    env["TOLVANE_TEST_OPENED"] = record
    p = subprocess.Popen([hub] + args + ["-web"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        lines = opened_url(record)
        check(lines == [want_url], f"{what}: browser opened {lines!r}, want {want_url!r}")
    finally:
        stop(p, sig, what)
    return p


# -version answers alone, even with -service: one line, nothing started.
v = subprocess.run([hub, "-version", "-service", "-data", os.path.join(work, "never")], capture_output=True, text=True,
                   timeout=20, env=env_for(None))
check(v.returncode == 0 and re.fullmatch(r"Tolvane Hub v\d+\.\d+\.\d+ \([0-9a-f]{7}, \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n",
                                         v.stdout) is not None, f"-version line: {v.stdout!r} status {v.returncode}")
check(not os.path.exists(os.path.join(work, "never")), "-version makes no data folder")

# Remote hub: nothing is built, no traffic is sent.
window_on(["-remote", " 127.0.0.1:9 "], "operator", "http://127.0.0.1:9?user=operator", signal.SIGTERM,
          "remote without scheme")
window_on(["-remote", "https://127.0.0.1:9/?user=ivan"], "operator", "https://127.0.0.1:9/?user=ivan", signal.SIGINT,
          "remote keeps scheme and user")
window_on(["-remote", "http://127.0.0.1:9"], "   ", "http://127.0.0.1:9", signal.SIGTERM, "remote with blank user")

# A hub already runs on the configured port: the second start only opens it.
data = os.path.join(work, "data")
first = subprocess.Popen([hub, "-headless", "-data", data, "-listen", "127.0.0.1:0"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env_for(None))
try:
    line = first.stdout.readline()
    m = re.match(r"Tolvane Hub v\S+ listening on http://127\.0\.0\.1:(\d+)$", line.strip())
    check(m is not None, f"first hub listening: {line.strip()!r}")
    if m:
        port = int(m.group(1))
        second = window_on(["-data", data, "-listen", f"127.0.0.1:{port}"], "operator",
                           f"http://127.0.0.1:{port}?user=operator", signal.SIGTERM, "window onto the running hub")
        out = second.stdout.read().decode()
        check("listening" not in out, f"second start prints no listening line: {out!r}")
        # The first hub still owns the port and answers.
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            check(True, "first hub still accepts connections")
finally:
    stop(first, signal.SIGTERM, "first hub")

print(f"{len(passes)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
