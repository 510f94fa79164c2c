#!/usr/bin/env python3
"""tolvane-hub -headless -demo end to end: the listening line, a demo scan over
HTTP producing a document, and exit status 0 after an interrupt and after a
termination request. Traffic goes to 127.0.0.1 only."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

hub = sys.argv[1]
failures = []
passes = []
# Never through a proxy: the hub is on loopback.
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    (passes if cond else failures).append(what)


def call(port, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method="POST" if body else "GET")
    with opener.open(req, timeout=10) as r:
        return r.status, r.read()


def run_once(sig):
    data = tempfile.mkdtemp(prefix="tolvane-hubprog-")
    env = dict(os.environ)
    env.pop("USERNAME", None)
    p = subprocess.Popen([hub, "-headless", "-demo", "-data", data, "-listen", "127.0.0.1:0"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        line = p.stdout.readline()
        m = re.match(r"Tolvane Hub v\S+ listening on http://127\.0\.0\.1:(\d+)$", line.strip())
        check(m is not None, f"listening line: {line.strip()!r}")
        if not m:
            return
        port = int(m.group(1))
        status, body = call(port, "/api/auth/status")
        check(status == 200, "auth status answers")
        state = json.loads(call(port, "/api/state")[1])
        check([s["id"] for s in state["scanners"]] == ["demo_brother_l2700dwr", "demo_hp_escl"], "demo profiles seeded")
        check(state["demoMode"] is True and state["runtimeMode"] != "", "demo mode and run-mode label")
        if sig == signal.SIGINT:
            status, body = call(port, "/api/queue/enqueue",
                                json.dumps({"scannerId": "demo_hp_escl", "settings": {"source": "adf"}}).encode())
            check(status == 201, "enqueue answers 201")
            deadline = time.time() + 30
            docs = []
            while time.time() < deadline:
                state = json.loads(call(port, "/api/state")[1])
                docs = state["documents"]
                if docs and len(docs[0]["pages"]) == 3 and state["queue"]["jobs"][0]["status"] == "completed":
                    break
                time.sleep(0.2)
            check(len(docs) == 1 and len(docs[0]["pages"]) == 3, "demo adf scan produced three pages")
            if docs:
                status, pdf = call(port, f"/api/docs/{docs[0]['id']}/pdf")
                check(status == 200 and pdf.startswith(b"%PDF-"), "PDF download")
    finally:
        p.send_signal(sig)
        try:
            rc = p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()
            rc = "hung"
        check(rc == 0, f"exit status after {signal.Signals(sig).name}: {rc}")


run_once(signal.SIGINT)
run_once(signal.SIGTERM)
print(f"{len(passes)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
