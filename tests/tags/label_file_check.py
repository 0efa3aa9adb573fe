"""The build's check of a label-embeddings file (cmake/LabelEmbeddings.cmake):
the generated file fits; a short file, another vocabulary's digest, another
magic, version or dimension are refused with their reason.

Usage: label_file_check.py <cmake> <LabelEmbeddings.cmake> <vocabulary.tsv> <labels.bin>
"""
import pathlib
import struct
import subprocess
import sys
import tempfile

cmake, script, vocabulary, good_path = sys.argv[1:5]
good = pathlib.Path(good_path).read_bytes()


def check(data, expect):
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(data)
        f.flush()
        r = subprocess.run([cmake, f"-DFILE={f.name}", f"-DVOCABULARY={vocabulary}", f"-DEXPECT={expect}", "-P", script],
                           capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit(f"{expect}: {r.stderr}")


flipped = bytearray(good)
flipped[20] ^= 1
cases = [
    (good, "fits"),
    (good[:-4], "in 436268 bytes"),
    (bytes(flipped), "another vocabulary"),
    (b"LTLF" + good[4:], "no LTLE header"),
    (good[:4] + struct.pack("<I", 2) + good[8:], "version 2"),
    (good[:8] + struct.pack("<I", 256) + good[12:], "of 256 values"),
    (good[:40], "no LTLE header"),
]
for data, expect in cases:
    check(data, expect)
print("ok")
