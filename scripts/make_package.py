#!/usr/bin/env python3
"""Zips one release package in the layout the update's apply step installs and prints its
SHA-256 and size. Called by scripts/package; the update tests call it too.

Layout: one top folder "KQStreamer" holding the program, obs-plugin/ with the plug-in and
obs-plugin/data/locale/*.ini, and manual/ with manual_es.md and manual_en.md, their {{VERSION}}
and {{CONTACT}} filled in as the program fills its built-in manual.
"""
import argparse
import hashlib
import os
import sys
import zipfile

TOP = "KQStreamer"
MANUALS = ("manual_es.md", "manual_en.md")


def add_bytes(archive, data, name, executable=False):
    info = zipfile.ZipInfo(TOP + "/" + name, date_time=(2026, 1, 1, 0, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = ((0o755 if executable else 0o644) | 0o100000) << 16
    archive.writestr(info, data)


def add_file(archive, source, name, executable=False):
    with open(source, "rb") as f:
        add_bytes(archive, f.read(), name, executable)


def filled_manual(source, version, contact):
    with open(source, encoding="utf-8") as f:
        text = f.read()
    return text.replace("{{VERSION}}", version).replace("{{CONTACT}}", contact).encode("utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--locale-dir", default="")
    parser.add_argument("--manual-dir", required=True)
    parser.add_argument("--version", required=True, help="the program's version text")
    parser.add_argument("--contact", required=True, help="the contact address the program's manual shows")
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    temp = args.output + ".tmp"
    with zipfile.ZipFile(temp, "w") as archive:
        add_file(archive, args.program, os.path.basename(args.program), executable=True)
        add_file(archive, args.plugin, "obs-plugin/" + os.path.basename(args.plugin))
        if args.locale_dir and os.path.isdir(args.locale_dir):
            for name in sorted(os.listdir(args.locale_dir)):
                if name.endswith(".ini"):
                    add_file(archive, os.path.join(args.locale_dir, name), "obs-plugin/data/locale/" + name)
        for name in MANUALS:
            add_bytes(archive, filled_manual(os.path.join(args.manual_dir, name), args.version, args.contact),
                      "manual/" + name)
    os.replace(temp, args.output)

    with open(args.output, "rb") as f:
        data = f.read()
    print("%s\n  sha256 %s\n  size   %d" % (args.output, hashlib.sha256(data).hexdigest(), len(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
