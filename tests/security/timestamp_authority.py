#!/usr/bin/env python3
"""A timestamp authority for tests, on 127.0.0.1 only.

Answers RFC 3161 queries posted over HTTP with `openssl ts -reply`, signed by
the certificate and key the test made. Writes its port to --port-file once it
listens and runs until it is terminated; with --once QUERY it writes the
reply to --port-file's path instead and ends. --mode makes it misbehave:
  good        a proper reply
  http-error  HTTP status 500
  rejection   a reply whose status is "rejection"
  other-hash  a proper token over other data
  silent      reads the query and never answers
"""
import argparse
import http.server
import os
import subprocess
import tempfile
import time

REJECTION = bytes([0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x02])


def write_config(folder, args):
    path = os.path.join(folder, "tsa.cnf")
    with open(os.path.join(folder, "serial"), "w") as serial:
        serial.write("01\n")
    with open(path, "w") as config:
        config.write(
            "[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\n"
            f"serial = {folder}/serial\ncrypto_device = builtin\n"
            f"signer_cert = {args.signer}\nsigner_key = {args.key}\n"
            + (f"certs = {args.certs}\n" if args.certs else "")
            + "signer_digest = sha256\ndefault_policy = 1.3.6.1.4.1.99999.1\n"
            "digests = sha256, sha384, sha512\naccuracy = secs:1\nordering = no\n"
            "tsa_name = no\ness_cert_id_chain = no\ness_cert_id_alg = sha256\n")
    return path


def reply_for(query, folder, config, mode):
    query_file = os.path.join(folder, "query.tsq")
    if mode == "other-hash":
        data = os.path.join(folder, "other")
        with open(data, "wb") as other:
            other.write(os.urandom(64))
        subprocess.run(["openssl", "ts", "-query", "-data", data, "-sha256", "-cert", "-out", query_file],
                       check=True, capture_output=True)
    else:
        with open(query_file, "wb") as out:
            out.write(query)
    reply_file = os.path.join(folder, "reply.tsr")
    subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", query_file, "-out", reply_file],
                   check=True, capture_output=True)
    with open(reply_file, "rb") as reply:
        return reply.read()


def make_handler(folder, config, mode):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *unused):
            pass

        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if mode == "silent":
                time.sleep(3600)
            if mode == "http-error":
                self.send_error(500)
                return
            body = REJECTION if mode == "rejection" else reply_for(query, folder, config, mode)
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--signer", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--certs")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--once")
    parser.add_argument("--mode", default="good",
                        choices=["good", "http-error", "rejection", "other-hash", "silent"])
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="tsa-")
    config = write_config(folder, args)
    if args.once:
        with open(args.once, "rb") as query, open(args.port_file, "wb") as out:
            out.write(reply_for(query.read(), folder, config, args.mode))
        return
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(folder, config, args.mode))
    server.daemon_threads = True
    temporary = args.port_file + ".part"
    with open(temporary, "w") as port:
        port.write(str(server.server_address[1]))
    os.rename(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
