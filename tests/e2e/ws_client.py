#!/usr/bin/python3
"""A scripted WebSocket client for the web control end-to-end test.

It uses the `websockets` library (Debian's python3-websockets), so the test
talks to the program through a WebSocket implementation that is not ours.

Commands arrive on stdin, one JSON object a line; each gets exactly one JSON
answer line on stdout. Connections are named; every message a connection
receives is kept in its inbox until a "next" command takes it.

  {"op":"connect","name":"a","url":"ws://...","origin":"http://...","connectTo":["127.0.0.1",8765]}
      -> {"ok":true,"headers":{...}} | {"ok":false,"status":403} | {"ok":false,"error":"..."}
  {"op":"send","name":"a","text":"..."}            -> {"ok":true}
  {"op":"sendBinary","name":"a","size":100}         -> {"ok":true}
  {"op":"next","name":"a","timeout":5,"event":"call.dialing"}   (or "id": <value>, or "response":true)
      -> {"ok":true,"msg":{...}} | {"ok":false,"timeout":true} | {"ok":false,"closed":code,"reason":"..."}
  {"op":"quiet","name":"a","seconds":0.3}          -> {"ok":true,"msgs":[...]}: what arrived meanwhile
  {"op":"flood","name":"a","count":1000,"method":"system.getState","timeout":30}
      sends requests with ids "flood-0".. back to back and waits for their answers
      -> {"ok":true,"answered":n,"allOk":bool,"seconds":t}
      with "wait":false it only sends (-> {"ok":true,"sent":n}); "collect" then waits:
  {"op":"collect","name":"a","count":1000,"timeout":30}  -> as flood
  {"op":"frames","name":"a","count":10,"dir":"/tmp/x","timeout":10}
      waits for that many binary messages (video frames) and writes each, whole, to
      dir/frame-000.bin ... -> {"ok":true,"files":[...]} | {"ok":false,"timeout":true,"files":[...]}
  {"op":"closed","name":"a","timeout":5}            -> {"ok":true,"code":c,"reason":"..."} | {"ok":false,"timeout":true}
  {"op":"close","name":"a"}                         -> {"ok":true}
  {"op":"quit"}
"""

import asyncio
import json
import os
import sys
import time

import websockets

MISSING = object()


class Conn:
    def __init__(self, ws):
        self.ws = ws
        self.inbox = []
        self.cond = asyncio.Condition()
        self.closed = None  # (code, reason) once the connection ended
        self.binaries = []  # the newest binary messages, whole (at most 200)
        self.reader = asyncio.create_task(self._read())

    async def _read(self):
        try:
            async for raw in self.ws:
                if isinstance(raw, bytes):
                    item = {"binary": len(raw)}
                    self.binaries = self.binaries[-199:] + [raw]
                else:
                    try:
                        item = json.loads(raw)
                    except ValueError:
                        item = {"unparsed": raw}
                async with self.cond:
                    self.inbox.append(item)
                    self.cond.notify_all()
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            async with self.cond:
                self.closed = (self.ws.close_code, self.ws.close_reason)
                self.cond.notify_all()

    async def take(self, match, timeout):
        deadline = time.monotonic() + timeout
        async with self.cond:
            while True:
                for i, item in enumerate(self.inbox):
                    if match(item):
                        return self.inbox.pop(i)
                if self.closed is not None:
                    return None
                left = deadline - time.monotonic()
                if left <= 0:
                    return MISSING
                try:
                    await asyncio.wait_for(self.cond.wait(), left)
                except asyncio.TimeoutError:
                    pass


def matcher(cmd):
    if "event" in cmd:
        return lambda m: m.get("type") == "event" and m.get("event") == cmd["event"]
    if "id" in cmd:
        return lambda m: m.get("type") == "response" and "id" in m and m["id"] == cmd["id"]
    if cmd.get("response"):
        return lambda m: m.get("type") == "response"
    return lambda m: True


async def collect(c, cmd):
    """Waits for the answers to the flood-0 .. flood-(count-1) requests."""
    count = cmd["count"]
    want = {f"flood-{i}" for i in range(count)}
    all_ok = True
    deadline = time.monotonic() + cmd.get("timeout", 30)
    while want:
        got = await c.take(lambda m: m.get("type") == "response" and m.get("id") in want,
                           max(0.0, deadline - time.monotonic()))
        if got is MISSING or got is None:
            break
        want.discard(got["id"])
        all_ok = all_ok and got.get("ok") is True
    start = getattr(c, "flood_start", time.monotonic())
    return {"ok": True, "answered": count - len(want), "allOk": all_ok, "seconds": time.monotonic() - start}


async def handle(conns, cmd):
    op = cmd["op"]
    name = cmd.get("name", "")
    if op == "connect":
        kw = {"max_size": None, "open_timeout": cmd.get("timeout", 10), "ping_interval": None}
        if "origin" in cmd:
            kw["origin"] = cmd["origin"]
        if "connectTo" in cmd:  # the TCP peer, when the URL's host only names the Host header
            kw["host"], kw["port"] = cmd["connectTo"]
        try:
            ws = await websockets.connect(cmd["url"], **kw)
        except websockets.exceptions.InvalidStatusCode as e:
            return {"ok": False, "status": e.status_code}
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
            return {"ok": False, "error": f"{type(e).__name__}: {e}"}
        conns[name] = Conn(ws)
        return {"ok": True, "headers": {k.lower(): v for k, v in ws.response_headers.raw_items()}}
    c = conns.get(name)
    if c is None:
        return {"ok": False, "error": f"no connection {name}"}
    try:
        if op == "send":
            await c.ws.send(cmd["text"])
            return {"ok": True}
        if op == "sendBinary":
            await c.ws.send(b"\x00" * cmd.get("size", 16))
            return {"ok": True}
    except websockets.exceptions.ConnectionClosed as e:
        return {"ok": False, "closed": e.code, "reason": e.reason}
    if op == "next":
        got = await c.take(matcher(cmd), cmd.get("timeout", 5))
        if got is MISSING:
            return {"ok": False, "timeout": True}
        if got is None:
            return {"ok": False, "closed": c.closed[0], "reason": c.closed[1]}
        return {"ok": True, "msg": got}
    if op == "quiet":
        await asyncio.sleep(cmd.get("seconds", 0.3))
        async with c.cond:
            msgs, c.inbox = c.inbox, []
        return {"ok": True, "msgs": msgs}
    if op == "flood":
        count = cmd["count"]
        c.flood_start = time.monotonic()
        try:
            for i in range(count):
                await c.ws.send(json.dumps({"id": f"flood-{i}", "method": cmd["method"]}))
        except websockets.exceptions.ConnectionClosed as e:
            return {"ok": False, "closed": e.code, "reason": e.reason}
        if not cmd.get("wait", True):
            return {"ok": True, "sent": count}
        cmd = dict(cmd, timeout=cmd.get("timeout", 30))
        return await collect(c, cmd)
    if op == "collect":
        return await collect(c, cmd)
    if op == "frames":
        os.makedirs(cmd["dir"], exist_ok=True)
        files = []
        deadline = time.monotonic() + cmd.get("timeout", 10)
        async with c.cond:
            while len(files) < cmd["count"]:
                while c.binaries and len(files) < cmd["count"]:
                    path = os.path.join(cmd["dir"], "frame-%03d.bin" % len(files))
                    with open(path, "wb") as f:
                        f.write(c.binaries.pop(0))
                    files.append(path)
                left = deadline - time.monotonic()
                if len(files) >= cmd["count"] or left <= 0 or c.closed is not None:
                    break
                try:
                    await asyncio.wait_for(c.cond.wait(), left)
                except asyncio.TimeoutError:
                    pass
        if len(files) < cmd["count"]:
            return {"ok": False, "timeout": True, "files": files}
        return {"ok": True, "files": files}
    if op == "closed":
        async with c.cond:
            try:
                await asyncio.wait_for(c.cond.wait_for(lambda: c.closed is not None), cmd.get("timeout", 5))
            except asyncio.TimeoutError:
                return {"ok": False, "timeout": True}
        return {"ok": True, "code": c.closed[0], "reason": c.closed[1]}
    if op == "close":
        await c.ws.close()
        await c.reader
        del conns[name]
        return {"ok": True}
    return {"ok": False, "error": f"unknown op {op}"}


async def main():
    loop = asyncio.get_running_loop()
    conns = {}
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        if cmd.get("op") == "quit":
            break
        try:
            out = await handle(conns, cmd)
        except Exception as e:  # reported to the test, which fails on it
            out = {"ok": False, "error": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(out, ensure_ascii=False) + "\n")
        sys.stdout.flush()
    for c in conns.values():
        await c.ws.close()


if __name__ == "__main__":
    asyncio.run(main())
