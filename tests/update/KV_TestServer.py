"""HTTPS test server for the update tests.

Serves the files of one folder on 127.0.0.1 (an ephemeral port) with the given certificate and
prints the port on the first line of standard output. It stops when its standard input closes
(the test ended or died) or after --lifetime seconds, whichever comes first.

Per-path behaviour comes from <root>/.rules.json, read again for every request:
  {"/a/b.bin": {"status": 404}}        answer HEAD and GET with this status (body: the file or a text)
  {"/a/b.bin": {"get_status": 500}}    only GET gets this status, with the file as body
  {"/a/b.bin": {"truncate": 10}}       GET announces the full length but sends 10 bytes and closes
  {"/a/b.bin": {"redirect": "/x"}}     HEAD and GET are redirected (302) to /x
  {"/a/b.bin": {"head_length": 0}}     HEAD announces this length instead of the file's
  {"/a/b.bin": {"delay": 30}}          wait this many seconds before answering
Every request is appended as "METHOD path" to <root>/.requests.log.
"""

import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--lifetime", type=float, default=900.0)
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, format, *args):
            pass

        def rule(self, path):
            try:
                with open(os.path.join(root, ".rules.json"), encoding="utf-8") as f:
                    return json.load(f).get(path, {})
            except (OSError, ValueError):
                return {}

        def log_request_line(self, path):
            with log_lock:
                with open(os.path.join(root, ".requests.log"), "a", encoding="utf-8") as f:
                    f.write(f"{self.command} {path}\n")

        def content(self, path):
            local = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if not local.startswith(root + os.sep) or not os.path.isfile(local):
                return None
            with open(local, "rb") as f:
                return f.read()

        def answer(self, with_body):
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
            self.log_request_line(path)
            rule = self.rule(path)
            body = self.content(path)
            time.sleep(rule.get("delay", 0))
            if "redirect" in rule:
                self.send_response(302)
                self.send_header("Location", rule["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = rule.get("status", 200 if body is not None else 404)
            if with_body:
                status = rule.get("get_status", status)
            if body is None:
                body = b"<html><body>Not here</body></html>"
            length = len(body)
            if not with_body and "head_length" in rule:
                length = rule["head_length"]
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(length))
            self.end_headers()
            if with_body:
                self.wfile.write(body[: rule.get("truncate", len(body))])
                self.wfile.flush()

        def do_HEAD(self):
            self.answer(False)

        def do_GET(self):
            self.answer(True)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)

    def stop_when_stdin_closes():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=stop_when_stdin_closes, daemon=True).start()
    threading.Event().wait(args.lifetime)
    os._exit(0)


if __name__ == "__main__":
    main()
