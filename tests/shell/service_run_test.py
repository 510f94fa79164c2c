#!/usr/bin/env python3
"""tolvane-hub -service under a stand-in for systemd: READY=1 once the hub
answers, STATUS= lines for the states, STOPPING=1 and exit status 0 on
SIGTERM, exit status 1 when the data folder cannot be made; -demo adds no
demo profiles in service mode. Usage: service_run_test.py <tolvane-hub>"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

hub = sys.argv[1]


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


with tempfile.TemporaryDirectory() as tmp:
    sock_path = os.path.join(tmp, "notify")
    ns = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    ns.bind(sock_path)
    ns.settimeout(10)
    env = dict(os.environ, NOTIFY_SOCKET=sock_path)

    port = free_port()
    p = subprocess.Popen([hub, "-service", "-demo", "-data", os.path.join(tmp, "data"), "-listen",
                          "127.0.0.1:%d" % port], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    msgs = []
    while "READY=1" not in msgs:
        try:
            msgs.append(ns.recv(4096).decode())
        except socket.timeout:
            p.kill()
            fail("no READY=1, got %r; stderr %r" % (msgs, p.stderr.read()))
    if msgs[0] != "STATUS=Запуск":
        fail("first report %r" % msgs[0])
    with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % port, timeout=5) as r:
        state = json.load(r)
    if state["runtimeMode"] != "Служба Windows (все пользователи)":
        fail("runtime mode %r" % state["runtimeMode"])
    if state["scanners"]:
        fail("service seeded demo profiles: %r" % [s["id"] for s in state["scanners"]])
    p.send_signal(signal.SIGTERM)
    rest = []
    try:
        while True:
            rest.append(ns.recv(4096).decode())
            if rest[-1] == "STATUS=Остановлена":
                break
    except socket.timeout:
        pass
    code = p.wait(timeout=15)
    if rest[:2] != ["STOPPING=1\nSTATUS=Остановка", "STATUS=Остановлена"]:
        fail("stop reports %r" % rest)
    if code != 0:
        fail("exit status %d after SIGTERM" % code)

    # A data folder that cannot be created: stopped with exit code 1.
    blocker = os.path.join(tmp, "file")
    open(blocker, "w").close()
    p = subprocess.run([hub, "-service", "-data", os.path.join(blocker, "data"), "-listen", "127.0.0.1:0"],
                       env=env, capture_output=True, timeout=30)
    if p.returncode != 1:
        fail("bad data folder: exit status %d" % p.returncode)
    print("service run ok")
