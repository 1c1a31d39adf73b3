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


# ---- graphics: set-up, fault, devices, per device flags/current/max/modes/EDIDs, then the video text ----
BGR, RGB_, MASK, BLT = 1, 0, 2, 3


def gop_mode(width, height, fmt, query=0, stride=0, base=0x80000000, masks=None):
    out = struct.pack("<IIBBHQ", width, height, fmt, query, stride, base)
    if fmt == MASK:
        out += struct.pack("<4I", *(masks or (0, 0, 0, 0)))
    return out


def gop_device(modes, flags=0, current=0, max_mode=255, edids=()):
    out = bytes([flags, current, max_mode, len(modes)]) + b"".join(modes)
    for e in edids:
        out += bytes([255]) if e is None else bytes([len(e)]) + e
    return out


def graphics():
    def seed(name, devices, text="", setup=0, fault=0):
        write("graphics", name, bytes([setup, fault, len(devices) - 1]) + b"".join(devices) +
              text.encode())
    tag = 1
    two = [gop_mode(1024, 768, BGR), gop_mode(800, 600, RGB_)]
    seed("plain", [gop_device(two, tag)])
    seed("mode-number", [gop_device(two, tag)], "mode=1")
    seed("mode-invalid", [gop_device(two, tag, max_mode=4)], "mode=9")
    seed("resolution", [gop_device(two + [gop_mode(800, 600, BGR)], tag)], "800x600-bgr")
    seed("resolution-depth", [gop_device(two + [gop_mode(
        1024, 768, MASK, masks=(0xF800, 0x7E0, 0x1F, 0))], tag)], "1024x768-16")
    seed("auto", [gop_device([gop_mode(800, 600, BGR), gop_mode(1024, 768, BLT),
                              gop_mode(1024, 768, BGR),
                              gop_mode(1024, 768, MASK, masks=(0xFF0000, 0xFF00, 0xFF, 0))])],
         "auto")
    seed("auto-query-answers", [gop_device([gop_mode(640, 480, BGR), gop_mode(1920, 1080, BGR, 1),
                                            gop_mode(1920, 1080, BGR, 2),
                                            gop_mode(1920, 1080, BGR, 3),
                                            gop_mode(1920, 1080, BGR, 4),
                                            gop_mode(800, 600, RGB_)])], "auto")
    seed("auto-wrapping-area", [gop_device([gop_mode(640, 480, BGR),
                                            gop_mode(0x10000, 0x10001, BGR)])], "auto")
    seed("list-key", [gop_device(two + [gop_mode(640, 480, BLT),
                                        gop_mode(640, 480, MASK, masks=(0xFF0000, 0xFF00, 0xFF, 0))],
                                 tag)], "list")
    seed("list-timeout", [gop_device(two, tag)], "list", setup=2 << 4)
    seed("list-key-later", [gop_device(two, tag)], "list", setup=1 << 4)
    seed("list-no-console", [gop_device(two, tag)], "list", setup=3 << 4)
    seed("list-wait-fails", [gop_device(two, tag)], "list", setup=2 << 4, fault=9)
    seed("tagged-second", [gop_device(two), gop_device(two, tag, current=1)], "mode=0")
    seed("tagged-blt", [gop_device(two), gop_device([gop_mode(800, 600, BLT)], tag)], "auto")
    seed("edid", [gop_device(two, tag | 64 | 128, edids=[bytes(range(128)), None])], setup=8)
    seed("edid-short", [gop_device(two, tag | 64, edids=[bytes(100)])], setup=8)
    seed("edid-null", [gop_device(two, tag | 64 | 128, edids=[None, bytes(range(200))])], setup=8)
    seed("no-record", [gop_device(two, tag)], "mode=1", setup=4 | 8)
    seed("handles-count-zero", [gop_device(two, tag)], "auto", setup=2)
    seed("handles-shuffled", [gop_device(two), gop_device(two, tag), gop_device(two)], "mode=1",
         setup=3)
    seed("set-mode-fails", [gop_device(two, tag)], "mode=1", fault=6 | (0 << 4))
    seed("set-mode-stays", [gop_device(two, tag | 16)], "mode=1")
    seed("set-mode-drops-info", [gop_device(two, tag | 32)], "mode=1")
    seed("no-mode-record", [gop_device(two, tag | 4), gop_device(two, 8), gop_device(two)],
         "auto")
    seed("null-interface", [gop_device(two, tag | 2), gop_device(two)], "auto")
    seed("current-past-modes", [gop_device(two, tag, current=7), gop_device(two)], "auto")
    seed("above-4g", [gop_device([gop_mode(1920, 1080, RGB_, stride=1920, base=0x100000000),
                                  gop_mode(1920, 1080, MASK, base=0x4000000000,
                                           masks=(0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000))],
                                 tag)], "mode=1")
    seed("odd-formats", [gop_device([gop_mode(800, 600, 5), gop_mode(800, 600, 6),
                                     gop_mode(1024, 768, 7), gop_mode(1024, 768, 4)], tag)],
         "1024x768-rgb,auto,800x600")
    seed("no-table", [gop_device(two, tag)], "auto", fault=1)
    seed("handle-search-fails", [gop_device(two, tag)], "auto", fault=3 | (2 << 6))
    seed("query-fault", [gop_device(two, tag)], "mode=1", fault=5)


# ---- seed: set-up, GetRNG, deletion, probe and read answers, earlier table's length ----
def seed_answer(status=0, size=None, form=None):
    if size is None:
        return bytes([status])
    if form is None:
        form = 1 if size < 256 else 2 if size < 1 << 32 else 3
    return bytes([status | form << 3]) + struct.pack({1: "<B", 2: "<I", 3: "<Q"}[form], size)


def seed_corpus():
    RNG, RAW_OFF, NULL_RNG, PREV, CT_NULL, VAR, NO_POOL, NO_INSTALL = 1, 2, 3, 4, 8, 16, 32, 64
    TOO_SMALL, SUCCESS, NOT_FOUND, DEVICE_ERROR = 1, 2, 3, 4

    def seed(name, setup, rng=0, deletion=0, probe=seed_answer(), read=seed_answer(), prev=0):
        write("seed", name, bytes([setup, rng, deletion]) + probe + read + struct.pack("<I", prev))
    seed("nothing", 0)
    seed("rng", RNG)
    seed("rng-variable", RNG | VAR)
    seed("variable", VAR)
    seed("raw-unsupported", RAW_OFF | VAR)
    seed("raw-unsupported-default-fails", RAW_OFF, rng=1 << 2)
    seed("raw-fails", RNG | VAR, rng=1)
    seed("null-rng", NULL_RNG | VAR)
    seed("previous-512", RNG | PREV, prev=512)
    seed("previous-513", RNG | VAR | PREV, prev=513)
    seed("previous-0", RNG | PREV, prev=0)
    seed("previous-huge", PREV | VAR, prev=0xFFFFFFFF)
    seed("previous-only", PREV, prev=40)
    seed("deletion-refused", RNG | VAR | PREV, deletion=2, prev=16)
    seed("deletion-refused-alone", VAR, deletion=1)
    seed("read-longer", RNG | VAR, read=seed_answer(SUCCESS, 30))
    seed("read-shorter", VAR, read=seed_answer(SUCCESS, 10))
    seed("read-fails", RNG | VAR, read=seed_answer(DEVICE_ERROR))
    seed("probe-lies", RNG, probe=seed_answer(TOO_SMALL, 48), read=seed_answer(SUCCESS))
    seed("probe-success", VAR, probe=seed_answer(SUCCESS, 24))
    seed("probe-error-size", RNG | VAR, probe=seed_answer(DEVICE_ERROR, 24))
    seed("probe-huge", RNG | VAR, probe=seed_answer(TOO_SMALL, 0x100000010))
    seed("probe-past-count", RNG, probe=seed_answer(TOO_SMALL, 0x7FFFFFFF - 31))
    seed("probe-large", RNG, probe=seed_answer(TOO_SMALL, 0x7FFFFFFF - 32))
    seed("no-pool", RNG | PREV | NO_POOL, prev=8)
    seed("install-refused", RNG | VAR | PREV | NO_INSTALL, prev=8)
    seed("variable-absent-read", RNG, probe=seed_answer(TOO_SMALL, 24),
         read=seed_answer(SUCCESS, 24), deletion=3)


# ---- initrd: set-up, path answer, probe, load, ceilings, faults, scale, sizes, ceilings, disk ----
def initrd():
    NOINITRD, TPM, NULL_IMAGE, FILES, DEVICE, NULL_IFACE, END_ONLY, OTHER = 1, 2, 4, 8, 16, 32, 64, 128

    def size_field(value, form):
        return struct.pack({1: "<H", 2: "<I", 3: "<Q"}[form], value) if form else b""

    def ceiling_field(value, form):
        return struct.pack({1: "<I", 2: "<I", 3: "<Q"}[form], value) if form else b""

    def seed(name, setup, disk=bytes(range(256)) * 4, answer=0, probe_status=0, probed=None,
             load_status=0, delivered=None, hard=None, preferred=None, faults=0, scale=0):
        pf = 0 if probed is None else probed[1]
        lf = 0 if delivered is None else delivered[1]
        hf = 0 if hard is None else hard[1]
        cf = 0 if preferred is None else preferred[1]
        out = bytes([setup, answer, probe_status | pf << 3, load_status | lf << 3, hf | cf << 2,
                     faults, scale])
        out += size_field(probed[0], pf) if probed else b""
        out += size_field(delivered[0], lf) if delivered else b""
        out += ceiling_field(hard[0], hf) if hard else b""
        out += ceiling_field(preferred[0], cf) if preferred else b""
        write("initrd", name, out + disk)
    seed("device", DEVICE | TPM | FILES)
    seed("device-empty", DEVICE | TPM, disk=b"")
    seed("device-large", DEVICE | TPM, scale=15)
    seed("files", FILES | TPM)
    seed("nothing", 0)
    seed("noinitrd", NOINITRD | DEVICE | FILES)
    seed("null-image", NULL_IMAGE | FILES)
    seed("probe-success", DEVICE | FILES, probe_status=1)
    seed("probe-fails", DEVICE, probe_status=2)
    seed("probe-over", DEVICE | TPM, probed=(200000, 2))
    seed("probe-under", DEVICE, probed=(10, 1))
    seed("probe-zero", DEVICE | TPM, probed=(0, 1))
    seed("probe-huge", DEVICE, probed=(0xFFFFFFFFFFFFFFFF, 3))
    seed("delivered-over", DEVICE | TPM, delivered=(1 << 40, 3))
    seed("delivered-within-probe", DEVICE | TPM, probed=(200000, 2), delivered=(4000, 1))
    seed("delivered-zero", DEVICE | TPM, delivered=(0, 1))
    seed("load-fails", DEVICE | FILES, load_status=1)
    seed("load-success-unloaded", DEVICE | TPM, load_status=5)
    seed("null-interface", DEVICE | NULL_IFACE | FILES | TPM)
    seed("end-only-path", END_ONLY | TPM)
    seed("end-only-and-device", DEVICE | END_ONLY | TPM)
    seed("other-vendor", OTHER | FILES)
    seed("null-handle", DEVICE, answer=1)
    seed("image-handle", FILES, answer=2)
    seed("path-unmoved", DEVICE | TPM, answer=3)
    seed("path-null", DEVICE, answer=4)
    seed("hard-ceiling-low", DEVICE, hard=(0x100000, 2))
    seed("hard-ceiling-in-arena", DEVICE | TPM, hard=(0x400000, 1), scale=8)
    seed("files-hard-ceiling-low", FILES, hard=(0x10000, 2))
    seed("files-preferred-low", FILES | TPM, preferred=(0x100000, 1))
    seed("files-preferred-below-arena", FILES, preferred=(0x100000, 2))
    seed("allocation-not-found", DEVICE | FILES | TPM, faults=2)
    seed("allocation-fails", DEVICE | FILES, faults=1)
    seed("no-pool", DEVICE | TPM, faults=4)
    seed("install-refused", DEVICE | TPM, faults=8)
    seed("files-install-refused", FILES, faults=8)


def main():
    load_options()
    device_path()
    trees("tree_file")
    trees("tree_table")
    smbios()
    memory_map()
    event_log()
    payload()
    graphics()
    seed_corpus()
    initrd()
    return 0


if __name__ == "__main__":
    sys.exit(main())
