#!/usr/bin/env python3
"""Counts the messages lost while mxbridge is killed or its live streams dropped under traffic.

Three accounts on mxsandbox get messages from a friend at a steady rate while the probe either
kills mxbridge with SIGKILL and starts it again (KILLS times, default 30), or drops the accounts'
live streams (DROPS times, default 10). Then the traffic stops, the service gets time to catch
up, and for every message delivered the probe looks for its "message" event and for the message
in the chat (GET /messages, paged back). A message with neither is lost; one in the chat whose
event never came is counted apart (events queued at a kill are lost by design).

    bench/no_loss_probe.py [build-dir]     KILLS=30 DROPS=10 RATE=3 (messages/s, all accounts)
"""
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
KILLS = int(os.environ.get("KILLS", "30"))
DROPS = int(os.environ.get("DROPS", "10"))
RATE = float(os.environ.get("RATE", "3"))
KEY = "k"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def call(method, url, body=None, key=False):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method)
    if key:
        req.add_header("X-Internal-Key", KEY)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")
    except Exception:  # a killed service answers nothing; the caller tries again
        return None


announced = {}  # acc -> set of message ids
lock = threading.Lock()


class Sink(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            ev = json.loads(body)
            if ev.get("type") == "message":
                with lock:
                    announced.setdefault(ev["acc"], set()).add(ev["id"])
        except (ValueError, KeyError, AttributeError):
            pass
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass


def main():
    data = tempfile.mkdtemp()
    sport, kport, mport = free_port(), free_port(), free_port()
    sandbox = subprocess.Popen([f"{BUILD}/mxsandbox", "--port", str(sport), "--seed", "none"],
                               stderr=subprocess.DEVNULL)
    sink = ThreadingHTTPServer(("127.0.0.1", kport), Sink)
    threading.Thread(target=sink.serve_forever, daemon=True).start()
    env = dict(os.environ, INTERNAL_KEY=KEY, DATA_DIR=data, MESSENGER_PORT=str(mport),
               LOG_LEVEL="warn", MX_SERVICE_URL=f"http://127.0.0.1:{sport}",
               EVENT_URL=f"http://127.0.0.1:{kport}/events")
    bridge = [None]

    def start_bridge():
        bridge[0] = subprocess.Popen([f"{BUILD}/mxbridge"], env=env, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if call("GET", f"http://127.0.0.1:{mport}/all", key=True) is not None:
                return
            time.sleep(0.05)

    sb = f"http://127.0.0.1:{sport}"
    api = f"http://127.0.0.1:{mport}"
    for _ in range(100):
        if call("GET", f"{sb}/control/health"):
            break
        time.sleep(0.05)
    start_bridge()

    accounts = []  # (acc, thread, peer)
    for i in range(3):
        u = call("POST", f"{sb}/control/users", {"name": f"Người {i}"})
        p = call("POST", f"{sb}/control/users", {"name": f"Bạn {i}", "login": False})
        call("POST", f"{sb}/control/contacts", {"user": u["id"], "contact": p["id"]})
        t = call("POST", f"{sb}/control/threads",
                 {"type": 1, "name": f"Bạn {i}", "participants": [u["id"], p["id"]]})
        acc = f"p{i}"
        r = call("POST", f"{api}/login?acc={acc}", {"cookies": u["cookies"]}, key=True)
        assert r and r.get("ok"), r
        accounts.append((acc, t["key"], p["id"]))

    delivered = {acc: [] for acc, _, _ in accounts}
    stop = threading.Event()

    def traffic():
        n = 0
        while not stop.is_set():
            acc, thread, peer = accounts[n % len(accounts)]
            r = call("POST", f"{sb}/control/messages",
                     {"thread": thread, "from": peer, "text": f"tin {n}"})
            if r and "id" in r:
                delivered[acc].append(r["id"])
            n += 1
            time.sleep(1 / RATE)

    def settle_and_count(label):
        stop.set()
        sender.join()
        # Time for the last start, its catch-up (4 s after connecting, 2 min apart at most) and
        # the pages behind a gap.
        time.sleep(float(os.environ.get("SETTLE", "140")))
        lost = silent = total = 0
        for acc, thread, _ in accounts:
            held = set()
            before = ""
            # A short page makes the service fetch older messages: page on until nothing new.
            while True:
                page = call("GET", f"{api}/messages?acc={acc}&key=fb:{thread}&limit=100{before}",
                            key=True) or []
                fresh = {m["id"] for m in page} - held
                if not fresh:
                    break
                held |= fresh
                before = f"&before={page[0]['id']}"
            for mid in delivered[acc]:
                total += 1
                seen = mid in announced.get(acc, set())
                if not seen and mid not in held:
                    lost += 1
                elif not seen:
                    silent += 1
        print(f"{label}: {total} delivered, {lost} lost, {silent} stored without their event")

    sender = threading.Thread(target=traffic)
    sender.start()
    for _ in range(KILLS):
        time.sleep(random.uniform(1.0, 4.0))
        bridge[0].send_signal(signal.SIGKILL)
        bridge[0].wait()
        start_bridge()
    settle_and_count(f"{KILLS} kill -9 under {RATE:g} msg/s")

    stop.clear()
    for ids in delivered.values():
        ids.clear()
    sender = threading.Thread(target=traffic)
    sender.start()
    for _ in range(DROPS):
        time.sleep(random.uniform(1.0, 3.0))
        for acc, _, _ in accounts:
            st = call("GET", f"{api}/status?acc={acc}", key=True) or {}
            user = int(st.get("me", {}).get("id") or 0)
            call("POST", f"{sb}/control/live/drop", {"user": user})
    settle_and_count(f"{DROPS} live drops under {RATE:g} msg/s")

    bridge[0].terminate()
    bridge[0].wait()
    sandbox.terminate()
    sandbox.wait()
    sink.shutdown()


if __name__ == "__main__":
    main()
