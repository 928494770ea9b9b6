#!/usr/bin/python3
"""Writes a copy of a state with one thing wrong with it, and its size and
checksum made right, so that the reader sees nothing else amiss.

    tests/fuzz/craft_state.py STATE OUT nested DEPTH
        the run record gains an array nested DEPTH deep
    tests/fuzz/craft_state.py STATE OUT elapsed NS
        the run's time so far (the head's elapsed nanoseconds) becomes NS

The corpus keeps what these made of states that once broke the reader:
  record_nested_1000.bin  end_no_fold.bin, nested 1000: the JSON library
                          recursed once per level, and on the fuzzer's 1 MB
                          stack that overflowed
  elapsed_ns_min.bin      end_fold.bin, elapsed -9223372036854775808: the
                          record's clock, the clock minus it, overflowed
"""
import struct
import sys


def fnv1a64(data):
    """The state's checksum: FNV-1a 64's step over little-endian 64-bit words,
    the last one padded with zero bytes."""
    h = 0xcbf29ce484222325
    data = bytes(data) + bytes(-len(data) % 8)
    for (w,) in struct.iter_unpack("<Q", data):
        h = ((h ^ w) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def nested(body, depth):
    # The record is the last field: the u32 that counts exactly the bytes up to the end.
    end = len(body)
    at = next(p for p in range(end - 5, 0, -1)
              if struct.unpack_from("<I", body, p)[0] == end - p - 4 and body[p + 4:p + 5] == b"{")
    record = body[at + 4:]
    deep = b'{"nested":' + b"[" * depth + b"]" * depth + b"," + record[1:]
    return body[:at] + struct.pack("<I", len(deep)) + deep


def elapsed(body, ns):
    # magic, version, size; the build (u32 length and text); seed, flags, four
    # sizes, stage, step, generator (u32 each); three allocator counts (u64).
    at = 20 + 4 + struct.unpack_from("<I", body, 20)[0] + 9 * 4 + 3 * 8
    return body[:at] + struct.pack("<q", ns) + body[at + 8:]


def main():
    src, out, what, value = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    body = open(src, "rb").read()[:-8]
    body = bytearray({"nested": nested, "elapsed": elapsed}[what](body, value))
    body[12:20] = struct.pack("<Q", len(body) + 8)
    open(out, "wb").write(bytes(body) + struct.pack("<Q", fnv1a64(body)))


if __name__ == "__main__":
    main()
