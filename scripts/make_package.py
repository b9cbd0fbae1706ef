#!/usr/bin/env python3
"""Zips one release package in the layout the update's apply step installs and prints its
SHA-256 and size. Called by scripts/package; the update tests call it too. With --list it only
prints the package's file names (one a line, under the top folder): the build gives that list to
the program, whose uninstall removes those files and nothing else beside it.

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


def layout(program, plugin, locale_dir, manual_dir):
    """The package's files: (name under the top folder, source file, whether it is a manual)."""
    files = [(os.path.basename(program), program, False),
             ("obs-plugin/" + os.path.basename(plugin), plugin, False)]
    if locale_dir and os.path.isdir(locale_dir):
        for name in sorted(os.listdir(locale_dir)):
            if name.endswith(".ini"):
                files.append(("obs-plugin/data/locale/" + name, os.path.join(locale_dir, name), False))
    for name in MANUALS:
        files.append(("manual/" + name, os.path.join(manual_dir, name), True))
    return files


def add_bytes(archive, data, name, executable=False):
    info = zipfile.ZipInfo(TOP + "/" + name, date_time=(2026, 1, 1, 0, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = ((0o755 if executable else 0o644) | 0o100000) << 16
    archive.writestr(info, data)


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
    parser.add_argument("--version", help="the program's version text")
    parser.add_argument("--contact", help="the contact address the program's manual shows")
    parser.add_argument("--output")
    parser.add_argument("--list", action="store_true",
                        help="print the package's file names instead (only the names of --program and --plugin count)")
    args = parser.parse_args()
    files = layout(args.program, args.plugin, args.locale_dir, args.manual_dir)
    if args.list:
        for name, _, _ in files:
            print(name)
        return 0
    for needed in ("version", "contact", "output"):
        if getattr(args, needed) is None:
            parser.error("--%s is needed to make a package" % needed)

    temp = args.output + ".tmp"
    with zipfile.ZipFile(temp, "w") as archive:
        for name, source, manual in files:
            if manual:
                add_bytes(archive, filled_manual(source, args.version, args.contact), name)
            else:
                with open(source, "rb") as f:
                    add_bytes(archive, f.read(), name, executable=(source == args.program))
    os.replace(temp, args.output)

    with open(args.output, "rb") as f:
        data = f.read()
    print("%s\n  sha256 %s\n  size   %d" % (args.output, hashlib.sha256(data).hexdigest(), len(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
