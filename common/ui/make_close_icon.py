#!/usr/bin/python3
"""Draws the 16 x 16 close icon and prints it as base64 GIF text for close_icon.cpp.

The icon is a white cross with a grey rim on a transparent background. The GIF is
encoded here (GIF89a, a four-colour table, LZW) so that no image tool is needed.
"""
import base64
import sys

# '.' transparent, 'g' grey rim, 'w' white stroke
PIXELS = """
................
................
..gg........gg..
..gwg......gwg..
..gwwg....gwwg..
...gwwg..gwwg...
....gwwggwwg....
.....gwwwwg.....
.....gwwwwg.....
....gwwggwwg....
...gwwg..gwwg...
..gwwg....gwwg..
..gwg......gwg..
..gg........gg..
................
................
""".split()

PALETTE = {".": (0, 0, 0), "g": (0x8C, 0x8C, 0x8C), "w": (0xFF, 0xFF, 0xFF), "-": (0x55, 0x55, 0x55)}
ORDER = [".", "g", "w", "-"]


def lzw(indices, min_code_size):
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    table = {(i,): i for i in range(clear)}
    next_code, size = end + 1, min_code_size + 1
    bits, nbits, out = 0, 0, bytearray()

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    emit(clear)
    current = ()
    for value in indices:
        candidate = current + (value,)
        if candidate in table:
            current = candidate
            continue
        emit(table[current])
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear)
            table = {(i,): i for i in range(clear)}
            next_code, size = end + 1, min_code_size + 1
        current = (value,)
    if current:
        emit(table[current])
    emit(end)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def gif():
    assert len(PIXELS) == 16 and all(len(row) == 16 for row in PIXELS)
    indices = [ORDER.index(c) for row in PIXELS for c in row]
    data = bytearray(b"GIF89a")
    data += (16).to_bytes(2, "little") * 2 + bytes([0x81, 0, 0])  # 4-entry global table
    for key in ORDER:
        data += bytes(PALETTE[key])
    data += bytes([0x21, 0xF9, 4, 0x01, 0, 0, 0, 0])  # transparency: index 0
    data += bytes([0x2C]) + (0).to_bytes(4, "little") + (16).to_bytes(2, "little") * 2 + bytes([0])
    body = lzw(indices, 2)
    data.append(2)
    for i in range(0, len(body), 255):
        chunk = body[i:i + 255]
        data.append(len(chunk))
        data += chunk
    data += bytes([0, 0x3B])
    return bytes(data)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        with open(sys.argv[1], "wb") as f:
            f.write(gif())
    print(base64.b64encode(gif()).decode())
