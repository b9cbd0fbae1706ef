#!/usr/bin/env python3
"""HTTPS servers on 127.0.0.1 for the HTTPS client's tests, with certificates made here: a test
certificate authority and three server certificates (valid for 127.0.0.1, expired, and issued for
another name). Writes ca.pem into FOLDER, prints "PORTS valid expired wrongname" and serves until
its standard input closes.

Usage: https_test_server.py FOLDER
"""
import datetime
import ipaddress
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def certificate(subject, issuer, public_key, signing_key, not_before, not_after, ca=False, sans=None):
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
               .serial_number(x509.random_serial_number()).not_valid_before(not_before).not_valid_after(not_after)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if sans:
        builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    return builder.sign(signing_key, hashes.SHA256())


def write_pair(folder, stem, cert, key):
    cert_path = os.path.join(folder, stem + ".pem")
    key_path = os.path.join(folder, stem + ".key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b"hola por TLS"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve(cert_path, key_path):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path, key_path)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    folder = sys.argv[1]
    now = datetime.datetime.utcnow()
    day = datetime.timedelta(days=1)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = certificate(name("KQ test CA"), name("KQ test CA"), ca_key.public_key(), ca_key, now - day, now + day, ca=True)
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    local = [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]
    ports = []
    for stem, start, end, sans in (("valid", now - day, now + day, local),
                                   ("expired", now - 10 * day, now - 5 * day, local),
                                   ("wrongname", now - day, now + day, [x509.DNSName("otro.example.com")])):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = certificate(name(stem), ca.subject, key.public_key(), ca_key, start, end, sans=sans)
        ports.append(serve(*write_pair(folder, stem, cert, key)))
    print("PORTS %d %d %d" % tuple(ports), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
