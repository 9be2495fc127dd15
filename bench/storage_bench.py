#!/usr/bin/python3
"""Stored-content throughput: a 100 MB object uploaded in 4 MiB chunks and downloaded whole,
over HTTP keep-alive on loopback, against mvserver and, as the reference in the same run,
against nginx accepting the same chunks (WebDAV PUT, client_body_buffer_size 4m; once over the
files of the round before and once into new files) and serving the same file.
    usage: storage_bench.py <path to mvserver>"""
import asyncio
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

import websockets

SIZE = 100 * 1024 * 1024
CHUNK = 4 * 1024 * 1024
ROUNDS = 3  # the best of these is reported


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, deadline=60):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"storage_bench: nothing listens on {port}")


def wait_log(path, text, deadline=60):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if os.path.exists(path) and text in open(path, errors="replace").read():
            return
        time.sleep(0.1)
    raise SystemExit(f"storage_bench: no '{text}' in {path}")


def start_mvserver(binary, root, port):
    conf = os.path.join(root, "mvserver.conf")
    data = os.path.join(root, "data")
    with open(conf, "w") as f:
        f.write(f"[Network]\nPort = {port}\nAddress = 127.0.0.1\n[Security]\nCerts = {root}/certs\n"
                f"[System]\nThreads = 4\n[User]\nInstallPath = {root}/www\n"
                f"LogFilePath = {root}/log\nLogLevel = 2\n[Db]\nMainDb = {data}/main.db\n"
                f"StorageDb = {data}/storage.db\nHistoryDb = {data}/history.db\n"
                f"RecordsDb = {data}/records.db\nStatisticsDb = {data}/statistics.db\n"
                f"SecurityDb = {data}/security.db\nAPIDb = {data}/api.db\n"
                f"[Storage]\nRoot = {data}/storage\n[Translator]\nStartPort = 0\n")
    os.makedirs(os.path.join(root, "www", "content"), exist_ok=True)
    proc = subprocess.Popen([binary, "/no-service", conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.STDOUT)
    return proc


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


async def token(port):
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/")
    await ws.send(json.dumps({"connect_request": {"login": "bench", "password": "bench-pass"}}))
    while True:
        doc = json.loads(await asyncio.wait_for(ws.recv(), 15))
        if "connect_response" in doc:
            await ws.close()
            return doc["connect_response"]["access_token"]


def upload_rate(port, path_of, headers_of, chunks):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    started = time.monotonic()
    for i, piece in enumerate(chunks):
        conn.request("PUT", path_of(i), body=piece, headers=headers_of(i))
        reply = conn.getresponse()
        reply.read()
        if reply.status not in (200, 201, 204):
            raise SystemExit(f"storage_bench: upload to port {port} answered {reply.status}")
    elapsed = time.monotonic() - started
    conn.close()
    return SIZE / elapsed / 1e6


def download_rate(port, path, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    started = time.monotonic()
    conn.request("GET", path, headers=headers)
    reply = conn.getresponse()
    got = 0
    while True:
        block = reply.read(1 << 20)
        if not block:
            break
        got += len(block)
    elapsed = time.monotonic() - started
    conn.close()
    if reply.status != 200 or got != SIZE:
        raise SystemExit(f"storage_bench: download answered {reply.status} with {got} bytes")
    return SIZE / elapsed / 1e6


def main():
    binary = sys.argv[1]
    root = tempfile.mkdtemp(prefix="mvbench.")
    os.chmod(root, 0o755)
    mv = nginx = None
    try:
        port = free_port()
        mv = start_mvserver(binary, root, port)
        wait_log(os.path.join(root, "log", "mvserver.log"), "The service is ready")
        stop(mv)
        with sqlite3.connect(os.path.join(root, "data", "main.db")) as db:
            db.execute("insert into clients (id, name, login, password, number, grants, type) "
                       "values (4001, 'Bench', 'bench', 'bench-pass', 1, 0, 1)")
        mv = start_mvserver(binary, root, port)
        wait_port(port)
        wait_log(os.path.join(root, "log", "mvserver.log"), "The service is ready")
        bearer = {"Authorization": f"Bearer {asyncio.run(token(port))}"}

        piece = os.urandom(CHUNK)
        chunks = [piece[i % 13:] + piece[:i % 13] for i in range(SIZE // CHUNK)]
        nginx_root = os.path.join(root, "nginx")
        os.makedirs(os.path.join(nginx_root, "www"))
        # nginx's workers may run as an unprivileged user: they write the accepted bodies.
        for folder in (nginx_root, os.path.join(nginx_root, "www")):
            os.chmod(folder, 0o777)
        ng_port = free_port()
        with open(os.path.join(nginx_root, "nginx.conf"), "w") as f:
            f.write(f"""worker_processes 4;
pid {nginx_root}/nginx.pid;
error_log {nginx_root}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {nginx_root}/body;
  proxy_temp_path {nginx_root}/proxy;
  fastcgi_temp_path {nginx_root}/fastcgi;
  uwsgi_temp_path {nginx_root}/uwsgi;
  scgi_temp_path {nginx_root}/scgi;
  server {{
    listen 127.0.0.1:{ng_port};
    root {nginx_root}/www;
    client_max_body_size 8m;
    client_body_buffer_size 4m;
    dav_methods PUT;
    create_full_put_path on;
  }}
}}
""")
        nginx = subprocess.Popen(["nginx", "-p", nginx_root, "-c",
                                  os.path.join(nginx_root, "nginx.conf"), "-g", "daemon off;"])
        wait_port(ng_port)

        mv_up, ng_up, ng_fresh_up, mv_down, ng_down = [], [], [], [], []
        for rnd in range(ROUNDS):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("POST", "/api/storage/uploads",
                         headers={**bearer, "X-Upload-Size": str(SIZE)})
            started = json.loads(conn.getresponse().read())
            conn.close()
            upload_id = started["upload_id"]
            mv_up.append(upload_rate(
                port, lambda i: f"/api/storage/uploads/{upload_id}",
                lambda i: {**bearer, "X-Upload-Offset": str(i * CHUNK)}, chunks))
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("POST", f"/api/storage/uploads/{upload_id}/complete", headers=bearer)
            blob = json.loads(conn.getresponse().read())["blob_id"]
            conn.close()
            ng_up.append(upload_rate(ng_port, lambda i: f"/up/part{i}", lambda i: {}, chunks))
            # Like each upload to mvserver, into files that are new: from the second round on,
            # the PUTs above replace the files of the round before, and a page cache that takes
            # back the pages of a replaced file is cheaper to write than one that takes new
            # pages (several times so on virtual machines).
            ng_fresh_up.append(upload_rate(ng_port, lambda i: f"/round{rnd}/part{i}",
                                           lambda i: {}, chunks))
            with open(os.path.join(nginx_root, "www", "whole.bin"), "wb") as f:
                for c in chunks:
                    f.write(c)
            mv_down.append(download_rate(port, f"/api/storage/blobs/{blob}", bearer))
            ng_down.append(download_rate(ng_port, "/whole.bin", {}))

        print()
        print(f"Stored content: 100 MB object, 4 MiB chunks, HTTP keep-alive on loopback, "
              f"best of {ROUNDS}, {os.cpu_count()} cores")
        print(f"{'figure':<36} {'mvserver':>12} {'nginx (ref)':>12} {'ratio':>8}")
        for name, a, b in (("upload (MB/s)", max(mv_up), max(ng_up)),
                           ("upload, nginx to new files (MB/s)", max(mv_up), max(ng_fresh_up)),
                           ("download (MB/s)", max(mv_down), max(ng_down))):
            print(f"{name:<36} {a:>12.1f} {b:>12.1f} {a / b:>8.2f}")
        print("(ratio = mvserver / nginx; above 1 means faster than the reference)")
    finally:
        if mv is not None and mv.poll() is None:
            stop(mv)
        if nginx is not None:
            stop(nginx)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
