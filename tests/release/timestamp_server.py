#!/usr/bin/env python3
"""A time-stamping authority (RFC 3161) on a loopback port, for the signing tests.

  timestamp_server.py DIR     DIR holds tsa.pem, tsa.key and tsa.cnf (tests/release/
                              make_certificates.sh makes them)

Prints its URL on the first line of its output, then answers every POST of a
time-stamp query (application/timestamp-query) with openssl's reply signed by the
test's TSA certificate, and counts the queries it answered in DIR/queries.
"""
import http.server
import os
import subprocess
import sys
import tempfile

DIR = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory(dir=DIR) as tmp:
            with open(os.path.join(tmp, "query.tsq"), "wb") as f:
                f.write(query)
            done = subprocess.run(
                ["openssl", "ts", "-reply", "-config", os.path.join(DIR, "tsa.cnf"),
                 "-queryfile", os.path.join(tmp, "query.tsq"),
                 "-signer", os.path.join(DIR, "tsa.pem"), "-inkey", os.path.join(DIR, "tsa.key"),
                 "-out", os.path.join(tmp, "reply.tsr")],
                capture_output=True, cwd=DIR)
            if done.returncode != 0:
                self.send_error(500, done.stderr.decode(errors="replace")[:200])
                return
            with open(os.path.join(tmp, "reply.tsr"), "rb") as f:
                reply = f.read()
        with open(os.path.join(DIR, "queries"), "a") as f:
            f.write("1\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(f"http://127.0.0.1:{server.server_address[1]}/", flush=True)
server.serve_forever()
