#!/usr/bin/env python3
"""The apply step as its own process (`--apply-update`), for the Windows build under wine: a new
version's folder replaces a fake installation, "data" stays, resultado.json and the log say so;
a missing new folder changes nothing. Starts no application (no network at all).

Usage: apply_step_test.py WINE_RUN PROGRAM_EXE
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

WINE_RUN = PROGRAM = None


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def put(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def tree(folder):
    found = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, folder).replace(os.sep, "/")
            if not rel.startswith("data/actualizacion/"):
                with open(path) as f:
                    found[rel] = f.read()
    return found


class ApplyStep(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kq-apply-")
        self.install = os.path.join(self.root, "KQStreamer")
        self.fresh = os.path.join(self.root, "nuevo")
        for rel, text in (("KQStreamer.exe", "old"), ("assets/a.txt", "a"), ("data/config.json", "{}"),
                          ("notas_para_tevo.md", "notes")):
            put(os.path.join(self.install, rel), text)
        for rel, text in (("KQStreamer.exe", "new"), ("manual/manual_es.md", "m")):
            put(os.path.join(self.fresh, rel), text)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def apply(self, new_dir):
        done = subprocess.run([WINE_RUN, PROGRAM, "--apply-update", windows_path(new_dir), windows_path(self.install),
                               "0", "--version", "0.1.24", "--from-version", "0.1.23", "--no-relaunch"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        self.assertEqual(done.returncode, 0)
        with open(os.path.join(self.install, "data", "actualizacion", "resultado.json"), encoding="utf-8") as f:
            return json.load(f)

    def test_new_version_replaces_the_installation(self):
        result = self.apply(self.fresh)
        self.assertEqual({k: result[k] for k in ("ok", "version", "from", "files", "clean")},
                         {"ok": True, "version": "0.1.24", "from": "0.1.23", "files": 2, "clean": True})
        self.assertEqual(tree(self.install), {"KQStreamer.exe": "new", "manual/manual_es.md": "m",
                                              "data/config.json": "{}", "notas_para_tevo.md": "notes"})

    def test_missing_new_folder_changes_nothing(self):
        before = tree(self.install)
        result = self.apply(os.path.join(self.root, "nada"))
        self.assertEqual(result["error"], "no existe la carpeta de la versión nueva: " +
                         windows_path(os.path.join(self.root, "nada")))
        self.assertEqual(tree(self.install), before)


if __name__ == "__main__":
    WINE_RUN, PROGRAM = sys.argv[1:3]
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(ApplyStep)).wasSuccessful() else 1)
