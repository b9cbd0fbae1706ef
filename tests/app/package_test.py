#!/usr/bin/env python3
"""The release package as a user meets it on Linux: the ZIP that scripts/package makes (zipped here
from the built program and plug-in by the same script, or the package named by KQ_PACKAGE_ZIP) is
unpacked into a downloads folder, started with the default data folder, and uninstalled with
`--uninstall --yes`, which must leave neither the program folder nor the data folder; and
unpacked into folders of a user's beside the user's own entries named like the package's, which
the uninstall must leave as they are. Also: the shipped manuals are filled in, and
scripts/package refuses a release without the update site's settings.

Usage: package_test.py PATH_TO_KQSTREAMER PATH_TO_PLUGIN SOURCE_DIR CONTACT_ADDRESS
Runs inside private network and process namespaces (the CMake test wraps it in
`unshare -rnpm --fork --mount-proc`).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_process_test import only_loopback  # noqa: E402
from desktop_shell_test import App, tree  # noqa: E402

PROGRAM = PLUGIN = SOURCE = CONTACT = None


def version_text():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r'^set\(KQ_VERSION_TEXT "([^"]+)"\)$', f.read(), re.M).group(1)


def unpack(package, folder, strip_top=False):
    """Unzips as a user's archive tool does on Linux: the entries' permission bits are kept.
    With strip_top the top folder's content lands in `folder` itself (a user who moved it there)."""
    with zipfile.ZipFile(package) as z:
        for info in z.infolist():
            if strip_top:
                info.filename = info.filename.split("/", 1)[1]
            target = z.extract(info, folder)
            mode = (info.external_attr >> 16) & 0o777
            if mode:
                os.chmod(target, mode)


class ReleasePackage(unittest.TestCase):
    # The package is zipped once for the class: deflating the program takes a while on a busy
    # machine, and no test changes the file.
    @classmethod
    def setUpClass(cls):
        cls.package_dir = tempfile.mkdtemp(prefix="kq-package-zip-")
        cls.package = os.environ.get("KQ_PACKAGE_ZIP") or os.path.join(cls.package_dir, "KQStreamer_test.zip")
        if not os.environ.get("KQ_PACKAGE_ZIP"):
            subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "make_package.py"),
                            "--program", PROGRAM, "--plugin", PLUGIN,
                            "--locale-dir", os.path.join(SOURCE, "apps/kqstreamer-obs-plugin/data/locale"),
                            "--manual-dir", os.path.join(SOURCE, "apps/kqstreamer/assets"),
                            "--version", version_text(), "--contact", CONTACT, "--output", cls.package],
                           check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.package_dir, ignore_errors=True)

    def setUp(self):
        if not only_loopback():
            self.fail("refusing to start the application outside a private network namespace")
        self.tmp = tempfile.mkdtemp(prefix="kq-package-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.apps = []

    def tearDown(self):
        for app in self.apps:
            app.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self, home=None):
        env = dict(os.environ, HOME=home or self.home)
        for name in ("KQS_DATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "KQ_PACKAGE_ZIP"):
            env.pop(name, None)
        return env

    def test_the_shipped_manuals_are_filled_in(self):
        with zipfile.ZipFile(self.package) as z:
            for name in ("manual_es.md", "manual_en.md"):
                text = z.read("KQStreamer/manual/" + name).decode("utf-8")
                self.assertNotIn("{{", text, name)
                self.assertIn("# KQ Streamer · v%s\n" % version_text(), text, name)
                self.assertIn(CONTACT, text, name)

    def test_unzip_run_uninstall_leaves_nothing(self):
        downloads = os.path.join(self.home, "Descargas")
        os.makedirs(downloads)
        with open(os.path.join(downloads, "otra-descarga.txt"), "w") as f:
            f.write("mine")
        unpack(self.package, downloads)
        program_folder = os.path.join(downloads, "KQStreamer")
        program = os.path.join(program_folder, "KQStreamer")
        self.assertTrue(os.path.isdir(os.path.join(program_folder, "manual")))

        app = App(program, self.env())
        self.apps.append(app)
        status, version = app.call("GET", "/api/version")
        self.assertEqual(status, 200)
        data_folder = os.path.join(self.home, ".local", "share", "KQStreamer", "data")
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(data_folder, "config.json")) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(os.path.join(data_folder, "config.json")))

        result = subprocess.run([program, "--uninstall", "--yes"], env=self.env(), capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        app.proc.wait(timeout=10)
        self.assertFalse(os.path.exists(program_folder), sorted(os.listdir(program_folder))
                         if os.path.isdir(program_folder) else None)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local", "share", "KQStreamer")))
        self.assertEqual(sorted(os.listdir(downloads)), ["otra-descarga.txt"])

    def test_a_program_folder_keeps_the_users_entries_named_like_the_packages(self):
        # The package's content moved into a folder of the user's that holds folders and a file
        # named like the package's (and like what the updater keeps in data/actualizacion), after
        # an update left its entries there.
        users = {"assets/mi-logo.png": b"logo", "manual/notas-del-curso.pdf": b"pdf",
                 "obs-plugin/mi-plugin.txt": b"plugin", "data/actualizacion/mis-notas.txt": b"notas",
                 "kqstreamer_cian.ico": b"icono"}
        updater = ("data/actualizacion/resultado.json", "data/actualizacion/actualizacion.log",
                   "data/actualizacion/instalacion.json", "data/actualizacion/respaldo/KQStreamer")
        # Unzipped once; each folder gets the same files as hard links (plain files to the
        # uninstall).
        unpacked = os.path.join(self.tmp, "unpacked")
        unpack(self.package, unpacked, strip_top=True)
        for place in ("", "Descargas", "Escritorio", "cosas", "Descargas/KQStreamer"):
            with self.subTest(folder="~/" + place):
                home = tempfile.mkdtemp(dir=self.tmp)
                folder = os.path.join(home, place)
                for rel, data in users.items():
                    os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
                    with open(os.path.join(folder, rel), "wb") as f:
                        f.write(data)
                shutil.copytree(unpacked, folder, dirs_exist_ok=True, copy_function=os.link)
                for rel in updater:
                    os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
                    with open(os.path.join(folder, rel), "w") as f:
                        f.write("{}")
                self.assertTrue(os.path.isfile(os.path.join(folder, "obs-plugin", "kq-streamer.so")))

                result = subprocess.run([os.path.join(folder, "KQStreamer"), "--uninstall", "--yes", "--no-elevate"],
                                        env=self.env(home), cwd=home, capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                expected = set()
                for rel in users:
                    path = os.path.join(place, rel)
                    while path:
                        expected.add(path)
                        path = os.path.dirname(path)
                self.assertEqual(tree(home), sorted(expected))
                for rel, data in users.items():
                    with open(os.path.join(folder, rel), "rb") as f:
                        self.assertEqual(f.read(), data, rel)


class PackageScript(unittest.TestCase):
    def test_a_release_without_the_update_site_settings_stops_at_once(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KQ_UPDATE_")}
        env["KQ_UPDATE_MANIFEST_URL"] = "https://updates.example.org/latest.json"
        started = time.monotonic()
        result = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "package"), "linux"], env=env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertLess(time.monotonic() - started, 10.0)  # before any build
        self.assertIn("not set: KQ_UPDATE_PUBLIC_KEY KQ_UPDATE_PAGE_URL.", result.stderr)
        self.assertIn("scripts/package --dev", result.stderr)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    PROGRAM, PLUGIN, SOURCE, CONTACT = sys.argv[1:5]
    suite = unittest.TestSuite()
    for case in (ReleasePackage, PackageScript):
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(case))
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
