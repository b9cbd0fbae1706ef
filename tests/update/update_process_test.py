#!/usr/bin/env python3
"""The updater as processes: a local HTTPS server (certificate made here) serves manifests signed
with Python's cryptography package and packages made by scripts/make_package.py; the application,
started from a fake installation folder, checks, offers, downloads, verifies, hands off, applies,
relaunches and reports the result. Every failure leaves the installation as it was.

Usage: update_process_test.py TESTKEY_PROGRAM PROGRAM PLUGIN SOURCE_DIR GROUP
With KQ_UPDATE_TEST_PACKAGE naming a package made by scripts/package, that package is installed
instead of one zipped here from the built program and plug-in.
Runs inside a private network namespace (the CMake test wraps it in `unshare -rnm`); it refuses to
run when it sees any network interface other than loopback.
"""
import datetime
import hashlib
import http.client
import ipaddress
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.x509.oid import NameOID

TESTKEY_PROGRAM = PROGRAM = PLUGIN = SOURCE = None
TEST_SEED = bytes(range(32))  # the update tests' key (KQ_UPDATE_TEST_PUBLIC_KEY)
FAIL = "No se pudo buscar actualizaciones: "


def only_loopback():
    with open("/proc/net/dev") as f:
        return [line.split(":")[0].strip() for line in f.readlines()[2:]] == ["lo"]


def signed(manifest, key_seed=TEST_SEED):
    text = json.dumps(manifest, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    sig = Ed25519PrivateKey.from_private_bytes(key_seed).sign(text).hex()
    return json.dumps({"manifest": manifest, "sig": sig}).encode("utf-8")


def tree(folder, skip=()):
    files = {}
    for base, dirs, names in os.walk(folder):
        rel_base = os.path.relpath(base, folder)
        dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(rel_base, d)) not in skip]
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                files[os.path.normpath(os.path.relpath(path, folder))] = hashlib.sha256(f.read()).hexdigest()
    return files


class Server:
    """HTTPS on 127.0.0.1 with a certificate of a CA made here; routes can change at any time."""

    def __init__(self, folder):
        now = datetime.datetime.utcnow()
        day = datetime.timedelta(days=1)
        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "KQ update test CA")])
        ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
              .serial_number(x509.random_serial_number()).not_valid_before(now - day).not_valid_after(now + day)
              .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True).sign(ca_key, hashes.SHA256()))
        key = ec.generate_private_key(ec.SECP256R1())
        leaf = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
                .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - day).not_valid_after(now + day)
                .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
                .sign(ca_key, hashes.SHA256()))
        self.ca_file = os.path.join(folder, "ca.pem")
        cert_file, key_file = os.path.join(folder, "leaf.pem"), os.path.join(folder, "leaf.key")
        with open(self.ca_file, "wb") as f:
            f.write(ca.public_bytes(serialization.Encoding.PEM))
        with open(cert_file, "wb") as f:
            f.write(leaf.public_bytes(serialization.Encoding.PEM))
        with open(key_file, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        self.routes = {}
        self.log = []
        routes, log = self.routes, self.log

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                log.append((self.path, self.headers.get("User-Agent"), self.headers.get("Cache-Control")))
                status, body = routes.get(self.path, (404, b"<html>no existe</html>"))
                if callable(body):
                    return body(self)
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file, key_file)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        self.httpd.shutdown()


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    headers = {"Host": "127.0.0.1:%d" % port}
    data = None
    if body is not None:
        data = json.dumps(body).encode("utf-8")
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body=data, headers=headers)
    response = conn.getresponse()
    answer = json.loads(response.read().decode("utf-8"))
    conn.close()
    return response.status, answer


class UpdateFlow(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kq-update-flow-")
        self.server = Server(self.root)
        self.data = os.path.join(self.root, "datos")
        # The fake installation: the running program (built with the tests' key) and what an
        # installation holds besides.
        self.install = os.path.join(self.root, "programas", "KQStreamer")
        os.makedirs(os.path.join(self.install, "assets"))
        os.makedirs(os.path.join(self.install, "tools"))
        os.makedirs(os.path.join(self.install, "data"))
        shutil.copy2(TESTKEY_PROGRAM, os.path.join(self.install, "KQStreamer"))
        for rel, text in (("assets/viejo.txt", "old"), ("tools/t.txt", "tool"), ("data/mio.txt", "mine"),
                          ("notas_para_tevo.md", "mis notas"), ("user-file.txt", "mine")):
            with open(os.path.join(self.install, rel), "w") as f:
                f.write(text)
        self.package = os.path.join(self.root, "KQStreamer_v0.1.24_linux.zip")
        if os.environ.get("KQ_UPDATE_TEST_PACKAGE"):
            # A package that scripts/package made (its whole release build), when given.
            shutil.copy2(os.environ["KQ_UPDATE_TEST_PACKAGE"], self.package)
        else:
            subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "make_package.py"), "--program", PROGRAM,
                            "--plugin", PLUGIN, "--locale-dir", os.path.join(SOURCE, "apps/kqstreamer-obs-plugin/data/locale"),
                            "--manual-dir", os.path.join(SOURCE, "apps/kqstreamer/assets"), "--version", "0.1.24",
                            "--contact", "soporte@kqstreamer.example", "--output", self.package],
                           check=True, stdout=subprocess.DEVNULL)
        with open(self.package, "rb") as f:
            self.package_bytes = f.read()
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.server.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def offer(self, path, package_path, package_bytes, version="0.1.24", sha=None):
        self.server.routes[package_path] = (200, package_bytes)
        self.server.routes[path] = (200, signed({
            "app": "kqstreamer", "version": version, "date": "2026-12-14", "url": self.server.url(package_path),
            "size": len(package_bytes), "sha256": sha or hashlib.sha256(package_bytes).hexdigest(),
            "changes": [{"version": version, "notas": "Mejoras"}]}))

    def start_app(self):
        env = dict(os.environ, KQS_DATA=self.data, KQ_UPDATE_URL=self.server.url("/manifest.json"),
                   CURL_CA_BUNDLE=self.server.ca_file)
        env.pop("DISPLAY", None)
        port = 18870
        proc = subprocess.Popen([os.path.join(self.install, "KQStreamer"), "--port", str(port), "--no-window"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.procs.append(proc)
        line = proc.stdout.readline().decode("utf-8", "replace")
        self.assertIn("página local en http://127.0.0.1:", line)
        return proc, int(line.rsplit(":", 1)[1].strip().strip("/"))

    def wait_status(self, port, done, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            _, status = request(port, "GET", "/api/update")
            if done(status):
                return status
            time.sleep(0.2)
        self.fail("status never settled: %r" % status)

    def check(self, port):
        """Presses "Buscar actualizaciones": the route answers "checking" at once; the outcome
        follows in the status."""
        _, status = request(port, "POST", "/api/update/check", {})
        self.assertEqual(status["phase"], "checking")
        return self.wait_status(port, lambda s: s["phase"] != "checking", timeout=30)

    def test_check_offer_download_verify_hand_off_apply_relaunch(self):
        before = tree(self.install)
        # The automatic check 3 s after start meets an unsigned manifest: quiet, time recorded.
        self.server.routes["/manifest.json"] = (200, json.dumps({"manifest": {"version": "0.1.24"}, "sig": ""}).encode())
        app, port = self.start_app()
        status = self.wait_status(port, lambda s: s["last_check"] != 0, timeout=30)
        self.assertEqual((status["phase"], status["msg"]), ("idle", ""))
        self.assertEqual(self.server.log[0], ("/manifest.json", "KQStreamer/0.1.23 (actualizaciones)", "no-cache"))

        # A manifest signed by another key.
        self.server.routes["/manifest.json"] = (200, signed({"version": "0.1.24"}, key_seed=b"\x07" * 32))
        status = self.check(port)
        self.assertEqual(status["msg"], FAIL + "la firma de la actualización no es válida; no se instalará nada")
        self.assertIsNone(status["latest"])
        _, answer = request(port, "POST", "/api/update/install", {})
        self.assertEqual(answer, {"ok": False, "msg": "Primero busca actualizaciones."})

        truncated = self.package_bytes[: len(self.package_bytes) // 2]
        evil_path = os.path.join(self.root, "evil.zip")
        with zipfile.ZipFile(evil_path, "w") as z:
            z.writestr("KQStreamer/KQStreamer", b"not a program")
            z.writestr("KQStreamer/../evil.txt", b"outside")
        with open(evil_path, "rb") as f:
            evil = f.read()
        failures = [
            ("wrong digest", lambda: self.offer("/manifest.json", "/p1.zip", self.package_bytes, sha="0" * 64),
             "El archivo descargado no coincide con el SHA-256 firmado."),
            ("missing package", lambda: (self.offer("/manifest.json", "/p2.zip", self.package_bytes),
                                         self.server.routes.pop("/p2.zip")),
             "HTTP Error 404"),
            ("truncated zip", lambda: self.offer("/manifest.json", "/p3.zip", truncated), "File is not a zip file"),
            ("escaping entry", lambda: self.offer("/manifest.json", "/p4.zip", evil),
             "ruta no permitida en el paquete: KQStreamer/../evil.txt"),
        ]
        for name, arrange, msg in failures:
            with self.subTest(name):
                arrange()
                status = self.check(port)
                self.assertEqual((status["phase"], status["available"]), ("available", True))
                _, answer = request(port, "POST", "/api/update/install", {})
                self.assertEqual(answer, {"ok": True})
                status = self.wait_status(port, lambda s: s["phase"] == "error")
                self.assertEqual(status["msg"], msg)
                self.assertEqual(tree(self.install), before)
                self.assertIsNone(app.poll())
        self.assertFalse(os.path.exists(os.path.join(self.root, "evil.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.data, "evil.txt")))

        # The real package: offer, "Más tarde", then "Actualizar ahora".
        self.offer("/manifest.json", "/KQStreamer_v0.1.24.zip", self.package_bytes)
        status = self.check(port)
        self.assertEqual(status["msg"], "Hay una versión nueva: v0.1.24")
        self.assertEqual(status["latest"]["changes"], [{"version": "0.1.24", "notas": "Mejoras"}])
        request(port, "POST", "/api/update/dismiss", {"version": "0.1.24"})
        _, status = request(port, "GET", "/api/update")
        self.assertEqual((status["available"], status["dismissed"]), (True, True))
        _, answer = request(port, "POST", "/api/update/install", {})
        self.assertEqual(answer, {"ok": True})
        self.assertEqual(app.wait(timeout=60), 0)  # the old process quits after the hand-off

        # The apply step replaces the installation and starts the new program, which finds the
        # result at its start.
        deadline = time.monotonic() + 60
        instance = os.path.join(self.data, "instancia.json")
        new_port = None
        while time.monotonic() < deadline and new_port is None:
            try:
                with open(instance) as f:
                    info = json.load(f)
                if info.get("pid") != app.pid:
                    new_port = info["port"]
            except (OSError, ValueError):
                pass
            time.sleep(0.2)
        self.assertIsNotNone(new_port, "the installed program did not start again")
        _, status = request(new_port, "GET", "/api/update")
        result = status["result"]
        self.assertEqual({k: result[k] for k in ("ok", "version", "from", "clean")},
                         {"ok": True, "version": "0.1.24", "from": "0.1.23", "clean": True})
        with zipfile.ZipFile(self.package) as z:
            packaged = {os.path.normpath(n[len("KQStreamer/"):]): hashlib.sha256(z.read(n)).hexdigest()
                        for n in z.namelist() if not n.endswith("/")}
        self.assertEqual(result["files"], len(packaged))
        installed = tree(self.install, skip={"data/actualizacion"})
        expected = dict(packaged)
        for rel in ("tools/t.txt", "data/mio.txt", "notas_para_tevo.md", "user-file.txt"):
            expected[rel] = before[rel]
        self.assertEqual(installed, expected)
        self.assertFalse(os.path.exists(os.path.join(self.install, "data", "actualizacion", "respaldo")))
        # The hand-off copy is gone once the apply step is over.
        self.assertFalse(os.path.exists(os.path.join(self.install, "data", "actualizacion", "KQStreamer")))
        with open(os.path.join(self.install, "data", "actualizacion", "actualizacion.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertIn("Listo: instalación limpia, %d archivo(s); se quitaron 2 elemento(s)" % len(packaged), log)
        request(new_port, "POST", "/api/quit", {})


def trickle(handler, stop):
    """Answers 200 with a long manifest and then sends one byte every half second."""
    handler.send_response(200)
    handler.send_header("Content-Length", "100000")
    handler.end_headers()
    try:
        while not stop.wait(0.5):
            handler.wfile.write(b" ")
            handler.wfile.flush()
    except OSError:
        pass


class SlowSite(unittest.TestCase):
    """A manual check against a site that trickles its manifest runs off the request path: the
    page's other routes keep answering at once."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kq-update-slow-")
        self.server = Server(self.root)
        self.stop = threading.Event()
        self.server.routes["/lento.json"] = (200, lambda handler: trickle(handler, self.stop))
        self.proc = None

    def tearDown(self):
        self.stop.set()
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.server.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def timed(self, port, method, path, body=None):
        started = time.monotonic()
        status, answer = request(port, method, path, body)
        return time.monotonic() - started, status, answer

    def test_routes_answer_while_a_check_hangs(self):
        env = dict(os.environ, KQS_DATA=os.path.join(self.root, "datos"), KQ_UPDATE_URL=self.server.url("/lento.json"),
                   CURL_CA_BUNDLE=self.server.ca_file)
        env.pop("DISPLAY", None)
        self.proc = subprocess.Popen([TESTKEY_PROGRAM, "--port", "18871", "--no-window"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        line = self.proc.stdout.readline().decode("utf-8", "replace")
        port = int(line.rsplit(":", 1)[1].strip().strip("/"))

        # The check itself never ends (the site trickles its answer), so a route that waited for
        # it would not answer at all: the bounds below only leave a busy machine its time.
        took, _, status = self.timed(port, "POST", "/api/update/check", {})
        self.assertEqual(status["phase"], "checking")
        self.assertLess(took, 5.0)
        deadline = time.monotonic() + 10
        while not self.server.log and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(self.server.log, "the check never reached the site")
        # A second request joins the running check.
        _, _, status = self.timed(port, "POST", "/api/update/check", {})
        self.assertEqual(status["phase"], "checking")
        time.sleep(4)  # the automatic check's time passes too, still one request to the site
        self.assertEqual(len(self.server.log), 1)

        for _ in range(10):
            took = self.timed(port, "GET", "/api/version")[0]
            self.assertLess(took, 2.0)
        took, _, status = self.timed(port, "GET", "/api/update")
        self.assertEqual(status["phase"], "checking")
        self.assertLess(took, 2.0)


class ApplyRollback(unittest.TestCase):
    """A move that fails half-way (a folder of the new version is a mount point and cannot be
    renamed): everything goes back and resultado.json says why."""

    def test_move_failing_half_way(self):
        root = tempfile.mkdtemp(prefix="kq-update-rollback-")
        try:
            install = os.path.join(root, "KQStreamer")
            fresh = os.path.join(root, "nuevo")
            for rel, text in (("KQStreamer", "old program"), ("assets/a.txt", "old"), ("notas_para_tevo.md", "notes"),
                              ("data/keep.txt", "keep")):
                os.makedirs(os.path.dirname(os.path.join(install, rel)), exist_ok=True)
                with open(os.path.join(install, rel), "w") as f:
                    f.write(text)
            for rel, text in (("KQStreamer", "new program"), ("manual/manual_es.md", "m"), ("notas_para_tevo.md", "new")):
                os.makedirs(os.path.dirname(os.path.join(fresh, rel)), exist_ok=True)
                with open(os.path.join(fresh, rel), "w") as f:
                    f.write(text)
            os.makedirs(os.path.join(fresh, "obs-plugin"))
            if subprocess.run(["mount", "-t", "tmpfs", "tmpfs", os.path.join(fresh, "obs-plugin")],
                              stderr=subprocess.DEVNULL).returncode != 0:
                self.skipTest("no private mount namespace to make a folder that cannot be moved")
            before = tree(install)
            done = subprocess.run([TESTKEY_PROGRAM, "--apply-update", fresh, install, "--version", "0.1.24",
                                   "--from-version", "0.1.23", "--no-relaunch"], timeout=60)
            subprocess.run(["umount", os.path.join(fresh, "obs-plugin")])
            self.assertEqual(done.returncode, 0)
            self.assertEqual(tree(install, skip={"data/actualizacion"}), before)
            with open(os.path.join(install, "data", "actualizacion", "resultado.json")) as f:
                result = json.load(f)
            self.assertEqual((result["ok"], result["version"], result["from"]), (False, "0.1.24", "0.1.23"))
            self.assertEqual(result["error"], "Device or resource busy (os error 16)")
            with open(os.path.join(install, "data", "actualizacion", "actualizacion.log"), encoding="utf-8") as f:
                self.assertIn("ERROR: Device or resource busy (os error 16). Restaurando la versión anterior…", f.read())
        finally:
            shutil.rmtree(root, ignore_errors=True)


def main():
    global TESTKEY_PROGRAM, PROGRAM, PLUGIN, SOURCE
    TESTKEY_PROGRAM, PROGRAM, PLUGIN, SOURCE, group = sys.argv[1:6]
    if not only_loopback():
        print("refusing to run: this network namespace has interfaces other than loopback", file=sys.stderr)
        return 1
    suite = unittest.defaultTestLoader.loadTestsFromTestCase({"flow": UpdateFlow, "rollback": ApplyRollback, "slow_site": SlowSite}[group])
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
