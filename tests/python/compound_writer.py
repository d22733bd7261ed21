"""A small writer of OLE2 compound files (version 3, 512-byte sectors,
streams under 4096 bytes in the mini stream), written from the format's
layout so that the .blr reader is tested against files it did not write.

`write_compound(path, {"FileTag": b"...", "_Cycle 1/EventLog": b"...", ...})`
creates the storages the stream paths name."""

from __future__ import annotations

import struct
from pathlib import Path

SECTOR, MINI, CUTOFF = 512, 64, 4096
FREE, END, FATSECT, NOSTREAM = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFF


class _Node:
    def __init__(self, name: str, kind: int, data: bytes = b"") -> None:
        self.name, self.kind, self.data = name, kind, data
        self.children: dict[str, "_Node"] = {}
        self.id = 0
        self.start = END
        self.left = self.right = self.child = NOSTREAM


def _chain(fat: list[int], first: int, count: int) -> None:
    for i in range(count):
        fat[first + i] = first + i + 1 if i + 1 < count else END


def write_compound(path: str | Path, streams: dict[str, bytes]) -> None:
    root = _Node("Root Entry", 5)
    for name, data in streams.items():
        node = root
        parts = name.split("/")
        for part in parts[:-1]:
            node = node.children.setdefault(part, _Node(part, 1))
        node.children[parts[-1]] = _Node(parts[-1], 2, data)

    nodes: list[_Node] = []

    def number(n: _Node) -> None:
        n.id = len(nodes)
        nodes.append(n)
        kids = sorted(n.children.values(), key=lambda k: (len(k.name), k.name.upper()))
        for k in kids:
            number(k)
        # The children as a chain of right siblings, in the order the
        # format compares names.
        if kids:
            n.child = kids[0].id
            for a, b in zip(kids, kids[1:]):
                a.right = b.id

    number(root)

    big = [n for n in nodes if n.kind == 2 and len(n.data) >= CUTOFF]
    small = [n for n in nodes if n.kind == 2 and len(n.data) < CUTOFF]
    sectors: list[bytes] = []
    fat: list[int] = []

    def add(data: bytes) -> int:
        count = max(1, -(-len(data) // SECTOR))
        first = len(sectors)
        padded = data.ljust(count * SECTOR, b"\0")
        sectors.extend(padded[i * SECTOR:(i + 1) * SECTOR] for i in range(count))
        fat.extend([0] * count)
        _chain(fat, first, count)
        return first

    for n in big:
        n.start = add(n.data)
    mini_data, mini_fat = b"", []
    for n in small:
        if not n.data:
            n.start = END
            continue
        count = -(-len(n.data) // MINI)
        first = len(mini_fat)
        mini_fat.extend([0] * count)
        _chain(mini_fat, first, count)
        n.start = first
        mini_data += n.data.ljust(count * MINI, b"\0")
    if mini_data:
        root.start = add(mini_data)
    root_size = len(mini_data)
    mini_fat_start = add(b"".join(struct.pack("<I", v) for v in mini_fat)) if mini_fat else END
    mini_fat_count = -(-len(mini_fat) * 4 // SECTOR) if mini_fat else 0

    entries = b""
    for n in nodes:
        name = n.name.encode("utf-16-le") + b"\0\0"
        size = root_size if n.kind == 5 else len(n.data)
        entries += struct.pack("<64sHBBIII16sIQQIQ", name, len(name), n.kind, 1, n.left,
                               n.right, n.child, b"\0" * 16, 0, 0, 0, n.start, size)
    entries = entries.ljust(-(-len(entries) // SECTOR) * SECTOR, b"\0")
    dir_start = add(entries)

    fat_count = 1
    while (len(sectors) + fat_count) * 4 > fat_count * SECTOR:
        fat_count += 1
    fat_first = len(sectors)
    fat.extend([FATSECT] * fat_count)
    fat.extend([FREE] * (fat_count * SECTOR // 4 - len(fat)))
    fat_bytes = b"".join(struct.pack("<I", v) for v in fat)
    sectors.extend(fat_bytes[i * SECTOR:(i + 1) * SECTOR] for i in range(fat_count))

    difat = [fat_first + i for i in range(fat_count)] + [FREE] * (109 - fat_count)
    header = struct.pack("<8s16sHHHHH6sIIIIIIIII", b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1",
                         b"\0" * 16, 0x3E, 3, 0xFFFE, 9, 6, b"\0" * 6, 0, fat_count,
                         dir_start, 0, CUTOFF, mini_fat_start, mini_fat_count, END, 0)
    header += b"".join(struct.pack("<I", v) for v in difat)
    Path(path).write_bytes(header + b"".join(sectors))
