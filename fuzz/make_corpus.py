#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target (fuzz/corpus/<target>/seed-*).

Each seed is a small input in the layout its target's header comment gives.
Files named crash-* are regression inputs found by fuzzing and are kept by
hand; this script never touches them. Run it again after changing a layout:
  python3 fuzz/make_corpus.py
The payload seeds need the zstd program.
"""
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def u16le(text):
    return text.encode("utf-16-le")


# ---- load_options: u8 set-up, then the raw options ----
def load_options():
    lines = {
        "empty": "",
        "plain": "console=ttyAMA0 root=/dev/vda2 quiet",
        "initrd": "initrd=initrd.img initrd=\\a dtb=dir/b.dtb",
        "efi-list": "efi=novamap,debug,nosoftreserve,disable_early_pci_dma nokaslr noinitrd",
        "video": "video=efifb:800x600x32 video=efifb:mode=2 video=efifb:auto video=efifb:list",
        "quotes": 'a="b c" "d=e f" mem_encrypt=on -- nokaslr',
        "line-feed": "nokaslr\ninitrd=a",
        "nul": "quiet\0initrd=initrd.img",
        "long": "x" * 2040 + " initrd=a" + " y" * 20,
        "surrogates": "\ud83d\ude00 initrd=\u00e9\u4e2d" ,
    }
    for name, text in lines.items():
        raw = text.encode("utf-16-le", "surrogatepass")
        write("load_options", name, bytes([0]) + raw)
    write("load_options", "odd-initrd", bytes([1 | 8]) + u16le("initrd=initrd.img dtb=empty"))
    write("load_options", "null-options", bytes([2]) + u16le("initrd=a"))
    write("load_options", "chunked", bytes([4]) + u16le("initrd=dir/b.dtb"))
    write("load_options", "measured", bytes([16]) + u16le("initrd=a quiet"))
    write("load_options", "measured-odd", bytes([16 | 1]) + u16le("nokaslr"))
    write("load_options", "lone-surrogate", bytes([0]) + struct.pack("<HHH", 0xD800, 0x41, 0xDC00))
    write("load_options", "odd-length", bytes([0]) + u16le("initrd=a") + b"\x41")


# ---- device_path: set-up, name units, name, then nodes (type, subtype, u16 size, payload) ----
def node(t, s, payload):
    return bytes([t, s]) + struct.pack("<H", len(payload)) + payload


def device_path():
    def seed(name, setup, text, nodes):
        return write("device_path", name,
                     bytes([setup, len(text)]) + u16le(text) + b"".join(nodes))
    seed("volume-file", 1, "x", [node(4, 4, u16le("initrd.img\0"))])
    seed("volume-dir", 1, "x", [node(4, 4, u16le("d/e\0"))])
    seed("no-nul", 1, "x", [node(4, 4, u16le("a"))])
    seed("long-name", 1, "x", [node(4, 4, u16le("a" * 300))])
    seed("odd-payload", 1, "x", [node(4, 4, u16le("a\0") + b"\x00")])
    seed("not-a-file-node", 1, "x", [node(4, 3, bytes(20))])
    seed("no-volume", 0, "x", [node(4, 4, u16le("a\0"))])
    seed("null-path", 2, "y", [])
    seed("header-only", 1, "x", [node(4, 4, b"")])
    seed("chunked-read", 1 | 4, "x", [node(4, 4, u16le("d\\e\0"))])
    seed("over-report", 1 | 8, "x", [node(4, 4, u16le("initrd.img\0"))])
    seed("size-lie", 1 | 12, "x", [node(4, 4, u16le("a\0"))])


# ---- device trees ----
FDT_BEGIN_NODE, FDT_END_NODE, FDT_PROP, FDT_END = 1, 2, 3, 9


def fdt(nodes_fn, reservations=(), version=17, terminate_rsv=True, pad_to=None):
    """A flattened tree: nodes_fn(builder) adds the structure."""
    strings = bytearray()
    offsets = {}
    struct_block = bytearray()

    def name_offset(name):
        if name not in offsets:
            offsets[name] = len(strings)
            strings.extend(name.encode() + b"\0")
        return offsets[name]

    def align():
        while len(struct_block) % 4:
            struct_block.append(0)

    class builder:
        @staticmethod
        def begin(name):
            struct_block.extend(struct.pack(">I", FDT_BEGIN_NODE) + name.encode() + b"\0")
            align()

        @staticmethod
        def end():
            struct_block.extend(struct.pack(">I", FDT_END_NODE))

        @staticmethod
        def prop(name, value):
            struct_block.extend(struct.pack(">III", FDT_PROP, len(value), name_offset(name)) + value)
            align()

    nodes_fn(builder)
    struct_block.extend(struct.pack(">I", FDT_END))

    rsv = bytearray()
    for address, size in reservations:
        rsv.extend(struct.pack(">QQ", address, size))
    if terminate_rsv:
        rsv.extend(bytes(16))
    header_size = 40
    off_rsv = header_size
    off_struct = off_rsv + len(rsv)
    off_strings = off_struct + len(struct_block)
    total = off_strings + len(strings)
    if pad_to:
        total = pad_to
    header = struct.pack(">10I", 0xD00DFEED, total, off_struct, off_strings, off_rsv, version, 16,
                         0, len(strings), len(struct_block))
    blob = header + rsv + struct_block + strings
    return blob + bytes(max(0, total - len(blob))) if not pad_to or pad_to >= len(blob) else blob


def small_tree(b):
    b.begin("")
    b.prop("#address-cells", struct.pack(">I", 2))
    b.prop("#size-cells", struct.pack(">I", 2))
    b.prop("compatible", b"zimg,fuzz\0")
    b.begin("chosen")
    b.prop("bootargs", b"console=ttyAMA0\0")
    b.prop("kaslr-seed", bytes(8))
    b.end()
    b.begin("memory@40000000")
    b.prop("device_type", b"memory\0")
    b.prop("reg", struct.pack(">QQ", 0x40000000, 0x40000000))
    b.end()
    b.end()


def no_chosen(b):
    b.begin("")
    b.begin("cpus")
    b.begin("cpu@0")
    b.prop("reg", struct.pack(">I", 0))
    b.end()
    b.end()
    b.end()


def empty_root(b):
    b.begin("")
    b.end()


def bad_72_byte_tree():
    # A valid header over a memory-reservation block with no terminating
    # entry: the reservation walk runs off the tree.
    header = struct.pack(">10I", 0xD00DFEED, 72, 56, 72, 40, 17, 16, 0, 0, 16)
    rsv = struct.pack(">QQ", 0x1000, 0x1000)
    return header + rsv + struct.pack(">IIII", FDT_BEGIN_NODE, 0, FDT_END_NODE, FDT_END)


def trees(target):
    write(target, "small", fdt(small_tree))
    write(target, "reservations", fdt(small_tree, reservations=[(0x80000000, 0x10000), (0x1000, 0x1000)]))
    write(target, "no-chosen", fdt(no_chosen))
    write(target, "empty-root", fdt(empty_root))
    write(target, "version-16", fdt(small_tree, version=16))
    write(target, "padded", fdt(small_tree, pad_to=4096))


# ---- smbios: records of u8 type, u8 length, u8 string bytes, formatted area, strings ----
def smbios_record(t, formatted, strings):
    s = b"".join(x + b"\0" for x in strings)
    return bytes([t, 4 + len(formatted), len(s)]) + formatted + s


def processor(id_word, version_number, strings):
    formatted = bytearray(0x2A - 4)
    formatted[0x08 - 4:0x0C - 4] = struct.pack("<I", id_word)
    formatted[0x10 - 4] = version_number
    return bytes(formatted)


def smbios():
    write("smbios", "altra", smbios_record(4, processor(0, 2, []), [b"Ampere", b"Ampere(TM) Altra(TM) Processor"]))
    write("smbios", "emag", smbios_record(4, processor(0, 1, []), [b"eMAG 8180"]))
    write("smbios", "id-word", smbios_record(4, processor(0x0A160001, 0, []), []))
    write("smbios", "other", smbios_record(0, bytes(14), [b"vendor", b"1.0"]) +
          smbios_record(4, processor(0x410FD0C1, 1, []), [b"Cortex"]))
    write("smbios", "short", smbios_record(4, bytes(4), [b"x"]))
    write("smbios", "missing-string", smbios_record(4, processor(0, 5, []), [b"one"]))


# ---- memory_map ----
EfiRuntimeServicesCode, EfiBootServicesData, EfiConventionalMemory, EfiLoaderCode = 5, 4, 7, 1
RUNTIME, RELIABLE, SP, HOTPLUG, WB, IN_ARENA = 1, 2, 4, 8, 16, 0x80


def descriptor(kind, bits, start, pages):
    return struct.pack("<BBQQ", kind, bits, start, pages)


def answer(stride, descriptors, version=1, over=0):
    return bytes([stride, version, over, len(descriptors)]) + b"".join(descriptors)


def memory_map():
    sane = [
        descriptor(EfiRuntimeServicesCode, RUNTIME | WB | IN_ARENA, 0, 16),
        descriptor(EfiBootServicesData, WB | IN_ARENA, 0x10000, 16),
        descriptor(EfiConventionalMemory, WB | IN_ARENA, 0x60000, 0x800),
        descriptor(EfiConventionalMemory, WB | RELIABLE | IN_ARENA, 0x900000, 0x200),
        descriptor(EfiRuntimeServicesCode, RUNTIME | WB, 0x7F000000, 0x201),
    ]

    def seed(name, setup, random, size, align, answers):
        write("memory_map", name, bytes([setup]) + struct.pack("<IIB", random, size, align) +
              bytes([len(answers)]) + b"".join(answers))

    seed("sane", 0, 0x80000000, 0x20000, 0, [answer(48, sane)])
    seed("stride-40", 0, 0x12345678, 0x10000, 1, [answer(40, sane)])
    seed("odd-stride", 0, 0xFFFFFFFF, 0x30001, 5, [answer(57, sane)])
    seed("novamap", 1, 7, 0x1000, 2, [answer(48, sane)])
    seed("stale-key", 2, 3, 0x10000, 0, [answer(48, sane)])
    seed("two-stale", 4, 3, 0x10000, 0, [answer(48, sane)])
    seed("soft-reserved", 8, 1 << 31, 0x10000, 0,
         [answer(48, sane + [descriptor(EfiConventionalMemory, SP | WB | IN_ARENA, 0xA00000, 0x100)])])
    seed("empty", 0, 0, 0x10000, 0, [answer(48, [])])
    seed("hot-plug", 0, 5, 0x10000, 0,
         [answer(48, [descriptor(EfiConventionalMemory, HOTPLUG | WB | IN_ARENA, 0x60000, 0x800)])])
    seed("high-end", 0, 9, 0x10000, 0,
         [answer(48, sane + [descriptor(EfiConventionalMemory, WB, 0xFFFFFFFFFFFF0000, 0x10)])])


# ---- event_log: set-up, u32 last offset, u16 final size, final table, log ----
SHA1, SHA256 = 4, 11


def header_event(algorithms):
    # The header event's 16-byte signature (version 03, NUL-terminated).
    data = bytes.fromhex("53706563204944204576656e74303300") + struct.pack("<IBBBB", 0, 0, 2, 0, 2)
    data += struct.pack("<I", len(algorithms))
    for alg, size in algorithms:
        data += struct.pack("<HH", alg, size)
    data += bytes([0])  # vendor info size
    return struct.pack("<II", 0, 3) + bytes(20) + struct.pack("<I", len(data)) + data


def event2(pcr, kind, digests, data):
    out = struct.pack("<III", pcr, kind, len(digests))
    for alg, size in digests:
        out += struct.pack("<H", alg) + bytes([0x5A]) * size
    return out + struct.pack("<I", len(data)) + data


def pcr_event(pcr, kind, data):
    return struct.pack("<II", pcr, kind) + bytes(20) + struct.pack("<I", len(data)) + data


def event_log():
    algorithms = [(SHA1, 20), (SHA256, 32)]
    header = header_event(algorithms)
    e1 = event2(0, 8, algorithms, b"firmware")
    e2 = event2(7, 0x80000001, algorithms, b"x" * 16)
    log = header + e1 + e2
    final = struct.pack("<QQ", 1, 2) + event2(8, 6, algorithms, b"late") + event2(9, 6, algorithms, b"")

    def seed(name, setup, last, final_table, log_bytes):
        write("event_log", name, bytes([setup]) + struct.pack("<IH", last, len(final_table)) +
              final_table + log_bytes)

    seed("agile", 0, len(header) + len(e1), final, log)
    seed("agile-no-final", 4, len(header) + len(e1), b"", log)
    seed("agile-last-zero", 8, 0, final, log)
    seed("agile-header-only", 0, 0, final, header)
    seed("unknown-algorithm", 0, len(header), final, header + event2(0, 8, [(0x12, 20), (SHA256, 32)], b""))
    seed("cc", 3, len(header) + len(e1), final, log)
    p1 = pcr_event(0, 8, b"abc")
    p2 = pcr_event(4, 0x80000003, b"x" * 40)
    seed("tcg-1-2", 1, len(p1), b"", p1 + p2)
    seed("agile-zero-location", 2, len(p1), b"", p1 + p2)
    seed("final-count-zero", 0, len(header), struct.pack("<QQ", 1, 0), header + e1)


# ---- payload: set-up, [u16 capacity units], frame and trailer ----
def payload():
    contents = {
        "kernel": bytes(range(256)) * 64,
        "zeros": bytes(100000),
        "text": b"zimg test kernel " * 300,
        "one-byte": b"\x7f",
    }
    for name, data in contents.items():
        frame = subprocess.run(["zstd", "-q", "-c", "-19", "--no-check"], input=data,
                               stdout=subprocess.PIPE, check=True).stdout
        trailer = struct.pack("<I", len(data))
        write("payload", name, bytes([1]) + frame + trailer)
        write("payload", name + "-short-pages", bytes([0]) + struct.pack("<H", 1) + frame + trailer)
    frame = subprocess.run(["zstd", "-q", "-c", "--check"], input=b"checked" * 50,
                           stdout=subprocess.PIPE, check=True).stdout
    write("payload", "checksum", bytes([1]) + frame + struct.pack("<I", 350))
    write("payload", "truncated", bytes([1]) + frame[:-5] + struct.pack("<I", 350))
    write("payload", "no-frame", bytes([1]) + struct.pack("<I", 4096))


def main():
    load_options()
    device_path()
    trees("tree_file")
    trees("tree_table")
    smbios()
    memory_map()
    event_log()
    payload()
    return 0


if __name__ == "__main__":
    sys.exit(main())
