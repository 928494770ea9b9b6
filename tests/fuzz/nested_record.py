#!/usr/bin/python3
"""Writes a copy of a state whose run record holds an array nested DEPTH deep.

    tests/fuzz/nested_record.py STATE OUT DEPTH

The record is the state's last field (a u32 length and the JSON text, then
the checksum); the copy gets the new record, its size in the head and its
checksum made right, so only the nesting is wrong with it. The corpus's
record_nested_1000.bin is end_no_fold.bin with DEPTH 1000: the JSON library
recursed once per level, and on the fuzzer's 1 MB stack that overflowed.
"""
import struct
import sys


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def main():
    src, out, depth = sys.argv[1], sys.argv[2], int(sys.argv[3])
    data = open(src, "rb").read()
    end = len(data) - 8
    # The record's length field: the u32 that counts exactly the bytes up to the checksum.
    at = next(p for p in range(end - 5, 0, -1)
              if struct.unpack_from("<I", data, p)[0] == end - p - 4 and data[p + 4:p + 5] == b"{")
    record = data[at + 4:end]
    nested = b'{"nested":' + b"[" * depth + b"]" * depth + b"," + record[1:]
    body = bytearray(data[:at] + struct.pack("<I", len(nested)) + nested)
    body[12:20] = struct.pack("<Q", len(body) + 8)
    open(out, "wb").write(bytes(body) + struct.pack("<Q", fnv1a64(body)))


if __name__ == "__main__":
    main()
