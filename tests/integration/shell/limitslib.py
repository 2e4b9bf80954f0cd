"""Raw HTTP/2 frames and process figures for the server-side limit tests."""

import os
import socket
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HEADERS, RST_STREAM, SETTINGS, GOAWAY, WINDOW_UPDATE = 1, 3, 4, 7, 8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_int(value, prefix_bits, first_byte=0):
    """An HPACK integer with an N-bit prefix (RFC 7541 section 5.1), the prefix's high bits from first_byte."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first_byte | value])
    out = bytearray([first_byte | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def literal_indexed(name, value):
    """A literal header field with incremental indexing and a new name: it enters the dynamic table."""
    return b"\x40" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


# GET / over http to localhost (":authority" as a literal without indexing of static name 1).
REQUEST_START = b"\x82\x86\x84" + b"\x01" + hpack_int(9, 7) + b"localhost"


def cpu_seconds(pid):
    """User plus system CPU time the process has used."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def read_frames(sock, until, timeout):
    """Reads frames until until(frames) holds, the peer closes or `timeout` passes; returns (frames, closed)."""
    data = bytearray()
    frames = []
    deadline = time.monotonic() + timeout
    while not until(frames):
        left = deadline - time.monotonic()
        if left <= 0:
            return frames, False
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return frames, False
        except ConnectionResetError:
            return frames, True
        if not chunk:
            return frames, True
        data += chunk
        while len(data) >= 9:
            length = int.from_bytes(data[:3], "big")
            if len(data) < 9 + length:
                break
            frames.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, bytes(data[9:9 + length])))
            del data[:9 + length]
    return frames, False
