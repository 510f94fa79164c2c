#!/usr/bin/env python3
"""Scans one demo page on a running demo hub over HTTP and downloads the
document as PDF and ZIP. Usage: demo_scan.py <base url>. Exit status 0 on
success; every failure prints what went wrong."""
import io
import json
import sys
import time
import urllib.request
import zipfile

base = sys.argv[1].rstrip("/")


def call(path, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method="POST" if data else "GET")
    if data:
        req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.status, r.headers, r.read()


def fail(msg):
    print("demo scan: " + msg)
    sys.exit(1)


deadline = time.time() + 60
while True:
    try:
        if call("/api/auth/status")[0] == 200:
            break
    except OSError:
        pass
    if time.time() > deadline:
        fail("hub does not answer on " + base)
    time.sleep(0.3)

state = json.loads(call("/api/state")[2])
ids = [s["id"] for s in state["scanners"]]
if "demo_hp_escl" not in ids:
    fail("demo profiles missing: %r" % ids)

status, _, body = call("/api/queue/enqueue", {
    "scannerId": "demo_hp_escl", "author": "smoke", "docTitle": "Проверка демо",
    "priority": 0, "settings": {"protocol": "auto", "source": "platen", "colorMode": "color",
                                "paperSize": "a4", "dpi": 150, "maxPages": 1}})
if status != 201:
    fail("enqueue answered %d" % status)
job = json.loads(body)["id"]

deadline = time.time() + 90
while True:
    state = json.loads(call("/api/state")[2])
    st = [j for j in state["queue"]["jobs"] if j["id"] == job]
    if st and st[0]["status"] in ("completed", "failed", "cancelled"):
        break
    if time.time() > deadline:
        fail("job did not finish: %r" % st)
    time.sleep(0.3)
if st[0]["status"] != "completed":
    fail("job ended %r" % st[0])

docs = [d for d in state["documents"] if d["title"] == "Проверка демо"]
if not docs or not docs[0]["pages"]:
    fail("no document with pages: %r" % state["documents"])
doc = docs[0]["id"]

status, headers, pdf = call("/api/docs/%s/pdf" % doc)
if status != 200 or not pdf.startswith(b"%PDF-1.4") or b"/DCTDecode" not in pdf or not pdf.rstrip().endswith(b"%%EOF"):
    fail("bad PDF (%d bytes, status %d)" % (len(pdf), status))
status, headers, zdata = call("/api/docs/%s/zip" % doc)
with zipfile.ZipFile(io.BytesIO(zdata)) as z:
    if z.testzip() is not None or not z.namelist():
        fail("bad ZIP: %r" % z.namelist())
print("demo scan: ok, %d page(s), PDF %d bytes, ZIP %d bytes" % (len(docs[0]["pages"]), len(pdf), len(zdata)))
