#!/usr/bin/env python3
"""Reply packets whose sizes lie or pass what 32 bits hold, made as real zip
archives (unzip takes them).  Usage: qwk_bombs.py KIND PATH [MSG-BYTES]
  zip64    one entry of zeros written with zip64 sizes: the headers say
           4294967295 for both sizes
  forged   one entry of zeros whose uncompressed sizes were patched to the
           compressed size
  sum32    two entries of just over 2 GiB of zeros each: every size fits 32
           bits, their sum does not
  many     120 entries of 128 KiB of zeros with sizes patched as forged's:
           each is far under the unpacker's limit, together they are over
  empty    one stored empty entry: packed size 0
MSG-BYTES (zip64, forged, many) is the reply file "VELTRINS.MSG" put first."""
import struct
import sys
import zipfile
import zlib

MiB = 1 << 20


def zeros_entry(z, name, size):
    chunk = bytes(MiB)
    info = zipfile.ZipInfo(name)
    info.compress_type = zipfile.ZIP_DEFLATED
    with z.open(info, "w") as f:
        left = size
        while left > 0:
            n = min(left, MiB)
            f.write(chunk[:n])
            left -= n


def with_msg(z, msg):
    if msg is not None:
        z.writestr("VELTRINS.MSG", msg)


def zip64(path, size, msg):
    """Written by hand: the 32-bit size fields hold 4294967295 and the zip64
    extra field the real sizes, as zip64 writers do for a streamed entry."""
    entries = []
    if msg is not None:
        entries.append((b"VELTRINS.MSG", 0, msg, zlib.crc32(msg), len(msg), b""))
    stream, crc = deflated_zeros(size)
    extra = struct.pack("<HHQQ", 1, 16, size, len(stream))
    entries.append((b"FILLER.TXT", 8, stream, crc, None, extra))
    out, central = bytearray(), bytearray()
    for name, method, data, crc, plain, extra in entries:
        offset = len(out)
        sizes = (len(data), plain) if plain is not None else (0xFFFFFFFF, 0xFFFFFFFF)
        version = 45 if extra else 20
        fields = struct.pack("<HHHHHIII", version, 0, method, 0, 0x21, crc, *sizes)
        out += b"PK\x03\x04" + fields + struct.pack("<HH", len(name), len(extra)) + name
        out += extra + data
        central += (b"PK\x01\x02" + struct.pack("<H", version) + fields +
                    struct.pack("<HHHHHII", len(name), len(extra), 0, 0, 0, 0, offset) +
                    name + extra)
    end = struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries), len(central), len(out), 0)
    with open(path, "wb") as f:
        f.write(bytes(out + central) + b"PK\x05\x06" + end)


def forged(path, size, msg, count=1):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        with_msg(z, msg)
        for n in range(count):
            zeros_entry(z, "FILLER.TXT" if count == 1 else "FILL%04d.TXT" % n, size)
    data = bytearray(open(path, "rb").read())
    # Every header of the zeros' entries: the uncompressed size becomes the
    # compressed one (local header fields at 18/22, central at 20/24).
    for sig, packed_at, size_at in ((b"PK\x03\x04", 18, 22), (b"PK\x01\x02", 20, 24)):
        at = 0
        while (at := data.find(sig, at)) >= 0:
            name_at = 30 if sig == b"PK\x03\x04" else 46
            name_len = struct.unpack_from("<H", data, at + (26 if name_at == 30 else 28))[0]
            if data[at + name_at:at + name_at + name_len].startswith(b"FILL"):
                data[at + size_at:at + size_at + 4] = data[at + packed_at:at + packed_at + 4]
            at += 4
    open(path, "wb").write(bytes(data))


def deflated_zeros(size):
    """The raw deflate stream of size zero bytes and their CRC-32, built
    from one flushed 1 MiB block repeated (a full flush starts afresh)."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = bytes(MiB)
    c.compress(block)
    c.flush(zlib.Z_FULL_FLUSH)
    one = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    again = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    assert one == again
    whole, rest = divmod(size, MiB)
    tail = c.compress(bytes(rest)) + c.flush(zlib.Z_FINISH)
    crc = 0
    for _ in range(whole):
        crc = zlib.crc32(block, crc)
    crc = zlib.crc32(bytes(rest), crc)
    return one * whole + tail, crc


def sum32(path):
    size = (1 << 31) + 1000
    stream, crc = deflated_zeros(size)
    out, central = bytearray(), bytearray()
    for name in (b"A.TXT", b"B.TXT"):
        offset = len(out)
        fields = struct.pack("<HHHHHIII", 20, 0, 8, 0, 0x21, crc, len(stream), size)
        out += b"PK\x03\x04" + fields + struct.pack("<HH", len(name), 0) + name + stream
        central += (b"PK\x01\x02" + struct.pack("<H", 20) + fields +
                    struct.pack("<HHHHHII", len(name), 0, 0, 0, 0, 0, offset) + name)
    end = struct.pack("<HHHHIIH", 0, 0, 2, 2, len(central), len(out), 0)
    open(path, "wb").write(bytes(out + central) + b"PK\x05\x06" + end)


def empty(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("EMPTY.MSG", b"")


def main():
    kind, path = sys.argv[1], sys.argv[2]
    msg = open(sys.argv[3], "rb").read() if len(sys.argv) > 3 else None
    if kind == "zip64":
        zip64(path, 50 * MiB, msg)
    elif kind == "forged":
        forged(path, 50 * MiB, msg)
    elif kind == "many":
        forged(path, 128 * 1024, msg, 120)
    elif kind == "sum32":
        sum32(path)
    else:
        empty(path)


if __name__ == "__main__":
    main()
