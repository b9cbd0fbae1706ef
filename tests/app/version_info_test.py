#!/usr/bin/env python3
"""The version information of the Windows files, read from their PE resources as Explorer and OBS
read it: the program and the OBS plug-in carry the same version, product and company.

Usage: version_info_test.py KQSTREAMER_EXE KQ_STREAMER_DLL VERSION_TEXT
"""
import struct
import sys
import unittest

EXE = DLL = VERSION = None
RT_VERSION = 16


def version_resource(path):
    """The bytes of the file's first RT_VERSION resource, or None."""
    with open(path, "rb") as f:
        image = f.read()
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise AssertionError("%s is not a PE file" % path)
    sections, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional_size
    for i in range(sections):
        name, _, address, raw_size, raw_offset = struct.unpack_from("<8sIIII", image, table + 40 * i)
        if name.rstrip(b"\0") == b".rsrc":
            break
    else:
        return None

    def entries(directory):
        named, ids = struct.unpack_from("<HH", image, raw_offset + directory + 12)
        for k in range(named + ids):
            yield struct.unpack_from("<II", image, raw_offset + directory + 16 + 8 * k)

    def first_leaf(offset):
        while offset & 0x80000000:
            offset = next(entries(offset & 0x7FFFFFFF))[1]
        return offset

    for ident, offset in entries(0):
        if ident == RT_VERSION:
            rva, size = struct.unpack_from("<II", image, raw_offset + first_leaf(offset))
            start = rva - address + raw_offset
            return image[start:start + size]
    return None


def fixed_info(blob):
    at = blob.find(struct.pack("<I", 0xFEEF04BD))
    values = struct.unpack_from("<13I", blob, at)
    ms, ls = values[2], values[3]
    return {"file": (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF),
            "product": (values[4] >> 16, values[4] & 0xFFFF, values[5] >> 16, values[5] & 0xFFFF),
            "type": values[9]}


def string_value(blob, key):
    """The StringFileInfo value of a key (UTF-16, after the key's terminator and padding)."""
    needle = (key + "\0").encode("utf-16-le")
    at = blob.find(needle)
    if at < 0:
        return None
    at += len(needle)
    while at < len(blob) and blob[at:at + 2] == b"\0\0":
        at += 2
    end = at
    while end < len(blob) and blob[end:end + 2] != b"\0\0":
        end += 2
    return blob[at:end].decode("utf-16-le")


class VersionInformation(unittest.TestCase):
    def test_program_and_plugin_carry_the_same_version(self):
        numbers = tuple(int(n) for n in VERSION.split(".")) + (0,)
        files = {EXE: (1, "KQStreamer.exe"), DLL: (2, "kq-streamer.dll")}  # VFT_APP, VFT_DLL
        for path, (file_type, original) in files.items():
            with self.subTest(path):
                blob = version_resource(path)
                self.assertIsNotNone(blob, "no version information")
                info = fixed_info(blob)
                self.assertEqual(info["file"], numbers)
                self.assertEqual(info["product"], numbers)
                self.assertEqual(info["type"], file_type)
                for key, value in (("FileVersion", VERSION), ("ProductVersion", VERSION),
                                   ("ProductName", "KQ Streamer"), ("CompanyName", "KQ Streamer"),
                                   ("OriginalFilename", original)):
                    self.assertEqual(string_value(blob, key), value, key)


if __name__ == "__main__":
    EXE, DLL, VERSION = sys.argv[1:4]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(VersionInformation)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
