#!/usr/bin/env python3
"""Build tests of the image file: layout, builder refusals and link checks.

usage: image_tests.py CONFIG.json TEST
  layout         an image from a synthetic kernel, read back field by field
  system-image   the same checks on an image linked from the system's archive
  refusals       the builder's refusals of bad inputs
  options        the option forms, exit statuses, --help, --version, summary
  inputs         inputs that are no regular files, refused without blocking
  output         the image replaces its target only once complete
  kernel-output  an output that is the kernel, by any name, is refused
  progress       the progress line on a terminal
  full-disk      the same on a file system that fills up (root: a tmpfs)
  interrupted    the same when a signal ends the build
  reproducible   one thread and several give the same image
  installed-layout  the builder finds its data files beside its folder
  link-refusals  target code that needs a loader does not link
  library-link   the zstd and fdt operations of the boot link cleanly
  man-page       the manual page describes the options --help lists

CONFIG.json is written by tests/build/CMakeLists.txt. All but system-image
link a minimal system (link_fixtures/minimal_entry.cpp with the image's
support files), so they do not wait for the rest of the system. Exit status
77 means skipped: the host build was configured without a target build.
"""
import json
import os
import re
import stat
import struct
import subprocess
import sys

from buildtest import SKIP, Skipped, check, run_test

KIB = 1024




def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def u64(b, at):
    return struct.unpack_from("<Q", b, at)[0]


def synthetic_kernel(size, code_size):
    """Deterministic bytes: a code part that barely compresses, then data with
    text runs and a zero stretch, so the frame holds several block kinds."""
    out = bytearray()
    x = 0x12345678
    while len(out) < code_size:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out += struct.pack("<I", x)
    text = b"zimg synthetic kernel data "
    while len(out) < size - 16 * KIB:
        out += text
    del out[size - 16 * KIB:]
    out += bytes(size - len(out))
    return bytes(out)


MINIMAL_SOURCES = ["tests/build/link_fixtures/minimal_entry.cpp", "boot/string.cpp", "boot/copy.cpp",
                   "boot/libc_exports_target.cpp", "image/payload_target.cpp",
                   "image/zstd_support_target.cpp"]


class Builder:
    def __init__(self, config, work, system):
        self.config = config
        self.boot_archive = config["boot_archive"] if system else self.minimal_system(work)

    def minimal_system(self, work):
        objects = []
        for source in MINIMAL_SOURCES:
            obj = os.path.join(work, "minimal-" + os.path.basename(source) + ".o")
            self.compile_target(os.path.join(self.config["source_dir"], source), obj)
            objects.append(obj)
        combined = os.path.join(work, "minimal-system.o")
        r = subprocess.run([self.config["ld"], "-r", "-o", combined, *objects], capture_output=True, text=True)
        check(r.returncode == 0, "combining the minimal system failed: " + r.stderr)
        return combined

    def run(self, *args, program=None, **kwargs):
        """The builder with this system's archive, run as `program` (a link
        to it) when given. A FIFO or a device must never make it block: the
        time limit is a guard, not a measure."""
        cmd = [program or self.config["mkimage"], "--boot-archive", self.boot_archive, *args]
        kwargs.setdefault("timeout", 100)
        return subprocess.run(cmd, capture_output=True, text=True, **kwargs)

    def build(self, *args):
        r = self.run(*args)
        check(r.returncode == 0, "zimg-mkimage failed:\n" + r.stdout + r.stderr)
        return r

    def compile_target(self, source, obj):
        cmd = [self.config["target_cxx"], *self.config["target_flags"]]
        for d in self.config["target_includes"]:
            cmd += ["-I", d]
        cmd += ["-c", source, "-o", obj]
        r = subprocess.run(cmd, capture_output=True, text=True)
        check(r.returncode == 0, "target compile failed: " + " ".join(cmd) + "\n" + r.stderr)


def elf_symbols(path):
    """name -> value from the symbol table of a little-endian ELF64 file."""
    b = open(path, "rb").read()
    check(b[:4] == b"\x7fELF" and b[4] == 2 and b[5] == 1, "linked file is no ELF64 LE")
    shoff, shentsize, shnum = u64(b, 0x28), u16(b, 0x3A), u16(b, 0x3C)
    sections = []
    for i in range(shnum):
        at = shoff + i * shentsize
        sh_type, offset, size, link = u32(b, at + 4), u64(b, at + 24), u64(b, at + 32), u32(b, at + 40)
        sections.append((sh_type, offset, size, link))
    symbols = {}
    for sh_type, offset, size, link in sections:
        if sh_type != 2:  # SHT_SYMTAB
            continue
        strtab = sections[link][1]
        for at in range(offset, offset + size, 24):
            name_at, shndx, value = u32(b, at), u16(b, at + 6), u64(b, at + 8)
            if shndx == 0:
                continue
            end = b.index(b"\0", strtab + name_at)
            symbols[b[strtab + name_at:end].decode()] = value
    return symbols


# ---- layout ----

def test_layout(builder, work):
    code_size = 64 * KIB
    kernel = synthetic_kernel(128 * KIB, code_size)
    kernel_path = os.path.join(work, "kernel.bin")
    open(kernel_path, "wb").write(kernel)
    a, b, elf = (os.path.join(work, n) for n in ("a.efi", "b.efi", "a.elf"))
    builder.build("--kernel", kernel_path, "--code-size", str(code_size), "-o", a, "--elf", elf)
    builder.build("--kernel", kernel_path, "--code-size", str(code_size), "-o", b)
    img = open(a, "rb").read()
    check(img == open(b, "rb").read(), "two builds from the same inputs differ")
    sym = elf_symbols(elf)

    # The image's own header.
    payload_offset, payload_size = u32(img, 0x08), u32(img, 0x0C)
    check(img[0:2] == b"MZ" and u16(img, 0x02) == 0, "header signature")
    check(img[0x04:0x08] == b"zimg", "image type")
    check(u64(img, 0x10) == 0, "reserved header field")
    check(img[0x18:0x38] == b"zstd" + bytes(28), "compression name not 'zstd' zero-filled")
    check(u32(img, 0x38) == 0x818223CD, "header magic")
    check(u32(img, 0x3C) == 0x40, "PE header offset")
    check(payload_offset == sym["__zimg_payload_start"], "payload offset is not where the frame was linked")

    # COFF file header and PE32+ optional header, field by field.
    text_size = u32(img, 0x5C)
    data_rva = 0x1000 + text_size
    size_of_image = u32(img, 0x90)
    expected = [
        (0x40, 4, 0x00004550, "PE signature"), (0x44, 2, 0xAA64, "Machine"),
        (0x46, 2, 2, "NumberOfSections"), (0x48, 4, 0, "TimeDateStamp"),
        (0x4C, 4, 0, "PointerToSymbolTable"), (0x50, 4, 0, "NumberOfSymbols"),
        (0x54, 2, 0xA0, "SizeOfOptionalHeader"), (0x56, 2, 0x0206, "Characteristics"),
        (0x58, 2, 0x020B, "Magic"), (0x5A, 2, 0, "linker version"),
        (0x60, 4, size_of_image - data_rva, "SizeOfInitializedData"),
        (0x64, 4, 0, "SizeOfUninitializedData"),
        (0x68, 4, sym["efi_image_entry"], "AddressOfEntryPoint"), (0x6C, 4, 0x1000, "BaseOfCode"),
        (0x70, 8, 0, "ImageBase"), (0x78, 4, 0x1000, "SectionAlignment"),
        (0x7C, 4, 0x200, "FileAlignment"), (0x80, 4, 0, "OperatingSystemVersion"),
        (0x84, 2, 3, "MajorImageVersion"), (0x86, 2, 0, "MinorImageVersion"),
        (0x88, 4, 0, "SubsystemVersion"), (0x8C, 4, 0, "Win32VersionValue"),
        (0x90, 4, sym["__zimg_image_end"], "SizeOfImage (end of .data in memory)"),
        (0x94, 4, 0x1000, "SizeOfHeaders"), (0x98, 4, 0, "CheckSum"),
        (0x9C, 2, 10, "Subsystem"), (0x9E, 2, 0x0100, "DllCharacteristics"),
        (0xC4, 4, 6, "NumberOfRvaAndSizes"),
    ]
    for at, width, value, name in expected:
        got = {2: u16, 4: u32, 8: u64}[width](img, at)
        check(got == value, f"{name} at 0x{at:x} is 0x{got:x}, expected 0x{value:x}")
    check(img[0xA0:0xC4] == bytes(0x24), "stack/heap sizes or LoaderFlags not zero")
    check(img[0xC8:0xF8] == bytes(0x30), "data directories not all zero")
    check(text_size % 0x1000 == 0 and text_size >= sym["__zimg_image_text_end"] - 0x1000,
          "SizeOfCode does not cover the code, frame and read-only data in 4 KiB steps")
    check(data_rva == sym["__zimg_image_data_start"], ".data does not start at the next 4 KiB boundary")

    # Section table.
    def section(i):
        at = 0xF8 + 40 * i
        return (img[at:at + 8], u32(img, at + 8), u32(img, at + 12), u32(img, at + 16),
                u32(img, at + 20), img[at + 24:at + 36], u32(img, at + 36))
    data_memory = sym["__zimg_image_end"] - data_rva
    data_raw = -(-(sym["__zimg_image_data_file_end"] - data_rva) // 0x200) * 0x200
    check(section(0) == (b".text\0\0\0", text_size, 0x1000, text_size, 0x1000, bytes(12), 0x60000020),
          f".text section entry {section(0)}")
    check(section(1) == (b".data\0\0\0", data_memory, data_rva, data_raw, data_rva, bytes(12), 0xC0000040),
          f".data section entry {section(1)}")
    check(img[0xF8 + 80:0x1000] == bytes(0x1000 - 0xF8 - 80), "headers not zero-filled to 0x1000")
    check(len(img) == data_rva + data_raw, "file does not end with the raw data of .data")

    # Payload: the frame, then the trailer right behind it.
    frame = img[payload_offset:payload_offset + payload_size]
    check(u32(frame, 0) == 0xFD2FB528, "no zstd frame at the payload offset")
    descriptor = frame[4]
    check(descriptor >> 6 == 0, "frame has a content-size field")
    check(descriptor & 0x20 == 0, "frame is single-segment (needs a content size)")
    check(descriptor & 0x04, "frame has no content checksum")
    check(descriptor & 0x03 == 0, "frame has a dictionary ID")
    frame_path = os.path.join(work, "frame.zst")
    open(frame_path, "wb").write(frame)
    r = subprocess.run([builder.config["zstd"], "-d", "-c", "-q", frame_path], capture_output=True)
    check(r.returncode == 0, "host zstd cannot decode the frame: " + r.stderr.decode())
    check(r.stdout == kernel, "frame does not decode to the kernel")
    check(u32(img, payload_offset + payload_size) == len(kernel), "size trailer")
    at = sym["kernel_code_size"]
    check(at % 4 == 0 and payload_offset + payload_size + 4 <= at < sym["__zimg_image_text_end"],
          "kernel_code_size is not in the read-only data behind the trailer")
    check(u32(img, at) == code_size, "kernel_code_size value")

    # Zero filling of the section tails.
    check(img[sym["__zimg_image_text_end"]:data_rva] == bytes(data_rva - sym["__zimg_image_text_end"]),
          ".text not zero-filled to its 4 KiB end")
    tail = sym["__zimg_image_data_file_end"]
    check(img[tail:] == bytes(len(img) - tail), ".data not zero-filled to its file end")

    # An outside tool sees a PE32+ ARM64 EFI application without relocations.
    r = subprocess.run([builder.config["readobj"], "--file-headers", "--sections", "--coff-basereloc", a],
                       capture_output=True, text=True)
    check(r.returncode == 0, "llvm-readobj failed: " + r.stderr)
    out = r.stdout
    for needle in ("Format: COFF-ARM64", "IMAGE_FILE_MACHINE_ARM64", "SectionCount: 2", "Magic: 0x20B",
                   "IMAGE_SUBSYSTEM_EFI_APPLICATION", "Name: .text", "Name: .data"):
        check(needle in out, f"llvm-readobj does not report '{needle}'")
    check("RelocationCount: 0" in out and "Entry {" not in out.split("BaseReloc [", 1)[-1],
          "llvm-readobj reports relocations")


# ---- refusals of the builder ----

def test_system_image(builder, work):
    test_layout(builder, work)


def test_refusals(builder, work):
    kernel = os.path.join(work, "kernel.bin")
    open(kernel, "wb").write(synthetic_kernel(128 * KIB, 64 * KIB))
    empty = os.path.join(work, "empty.bin")
    open(empty, "wb").close()
    huge = os.path.join(work, "huge.bin")  # sparse: 4 GiB, one byte over the limit
    with open(huge, "wb") as f:
        f.truncate(4 * 1024 * KIB * KIB)
    out = os.path.join(work, "out.efi")
    # The command line's own mistakes exit 2, failures with the files 1.
    cases = [
        ("code size not a multiple of 64 KiB", ["--kernel", kernel, "--code-size", "65535"], 2, "multiple of 64 KiB"),
        ("code size zero", ["--kernel", kernel, "--code-size", "0"], 2, "positive multiple"),
        ("code size larger than the kernel", ["--kernel", kernel, "--code-size", str(192 * KIB)], 1, "larger than the kernel"),
        ("code size not a number", ["--kernel", kernel, "--code-size", "64Q"], 2, "not a byte count"),
        ("empty kernel", ["--kernel", empty, "--code-size", "65536"], 1, "is empty"),
        ("missing kernel file", ["--kernel", os.path.join(work, "none"), "--code-size", "65536"], 1,
         "cannot read kernel"),
        ("kernel over 4 GiB - 1", ["--kernel", huge, "--code-size", "65536"], 1, "at most 4294967295"),
        ("no --kernel", ["--code-size", "65536"], 2, "missing option --kernel"),
        ("no --code-size", ["--kernel", kernel], 2, "missing option --code-size"),
        ("bad level", ["--kernel", kernel, "--code-size", "65536", "--level", "99"], 2, "not a zstd level"),
    ]
    failures = []
    for name, args, status, message in cases:
        if os.path.exists(out):
            os.unlink(out)
        r = builder.run(*args, "-o", out)
        if r.returncode != status or message not in r.stderr or os.path.exists(out):
            failures.append(f"{name}: exit {r.returncode} (expected {status}), stderr: {r.stderr.strip()!r}")
    r = builder.run("--kernel", kernel, "--code-size", "65536")
    if r.returncode != 2 or "missing option -o" not in r.stderr:
        failures.append(f"no -o: exit {r.returncode}, stderr: {r.stderr.strip()!r}")
    check(not failures, "\n".join(failures))


# ---- the command line ----

def frame_of(image):
    """The payload frame of an image, found through the header at 0x08 and 0x0C."""
    offset, size = u32(image, 0x08), u32(image, 0x0C)
    return image[offset:offset + size]


def window_log(frame):
    """The window log of a frame without content size: the exponent of its
    window descriptor, which must have no mantissa (a power of two)."""
    check(u32(frame, 0) == 0xFD2FB528 and frame[4] & 0x20 == 0, "no multi-segment zstd frame")
    check(frame[5] & 7 == 0, "window size is not a power of two")
    return 10 + (frame[5] >> 3)


def code_size_of(image, elf_path):
    return u32(image, elf_symbols(elf_path)["kernel_code_size"])


def test_options(builder, work):
    kernel = os.path.join(work, "kernel.bin")
    open(kernel, "wb").write(synthetic_kernel(128 * KIB, 64 * KIB))
    out, elf = os.path.join(work, "out.efi"), os.path.join(work, "out.elf")
    K = ["--kernel", kernel]
    # (name, arguments, exit status, text expected on stderr, code size linked)
    cases = [
        ("--opt value", [*K, "--code-size", "65536", "-o", out], 0, "", 65536),
        ("--opt=value", [f"--kernel={kernel}", "--code-size=0x20000", f"--output={out}"], 0, "", 0x20000),
        ("K suffix", [*K, "--code-size", "64K", "-o", out], 0, "", 65536),
        ("M suffix, hex digits upper case", [*K, "--code-size", "0X2M", "-o", out], 1,
         "--code-size 0X2M (2097152 bytes) is larger than the kernel (131072 bytes)", None),
        ("leading zero is decimal", [*K, "--code-size", "0065536", "-o", out], 0, "", 65536),
        ("leading zero echoed as typed", [*K, "--code-size", "010", "-o", out], 2,
         "--code-size 010 is not a positive multiple of 64 KiB", None),
        ("sign", [*K, "--code-size", "-65536", "-o", out], 2, "not a byte count", None),
        ("0x alone", [*K, "--code-size", "0x", "-o", out], 2, "not a byte count", None),
        ("two suffixes", [*K, "--code-size", "64KK", "-o", out], 2, "not a byte count", None),
        # Too large is one message, whether or not the count fits 64 bits.
        ("above 4 GiB - 1", [*K, "--code-size", "0x100010000", "-o", out], 2, "larger than any kernel can be", None),
        ("largest 64-bit count", [*K, "--code-size", "18446744073709551615", "-o", out], 2,
         "larger than any kernel can be", None),
        ("overflow", [*K, "--code-size", "18446744073709551616", "-o", out], 2, "larger than any kernel can be", None),
        ("overflow by suffix", [*K, "--code-size", "0xFFFFFFFFFFFFFM", "-o", out], 2,
         "larger than any kernel can be", None),
        ("G suffix", [*K, "--code-size", "1G", "-o", out], 1, "--code-size 1G (1073741824 bytes) is larger than the kernel", None),
        ("4G", [*K, "--code-size", "4G", "-o", out], 2, "--code-size 4G is larger than any kernel can be", None),
        ("unknown suffix", [*K, "--code-size", "64T", "-o", out], 2, "--code-size 64T is not a byte count", None),
        ("empty --kernel=", ["--kernel=", "--code-size", "65536", "-o", out], 2, "the value of --kernel is empty", None),
        ("empty -o", [*K, "--code-size", "65536", "-o", ""], 2, "the value of -o is empty", None),
        ("empty --output=", [*K, "--code-size", "65536", "--output="], 2, "the value of --output is empty", None),
        ("empty --code-size", [*K, "--code-size", "", "-o", out], 2, "the value of --code-size is empty", None),
        ("ultra level", [*K, "--code-size", "65536", "--level=22", "-o", out], 0, "", 65536),
        ("level 0", [*K, "--code-size", "65536", "--level", "0", "-o", out], 2, "not a zstd level", None),
        ("level 23", [*K, "--code-size", "65536", "--level", "23", "-o", out], 2, "not a zstd level", None),
        ("threads", [*K, "--code-size", "65536", "--threads=3", "-o", out], 0, "", 65536),
        ("threads 0: every processor", [*K, "--code-size", "65536", "--threads", "0", "-o", out], 0, "", 65536),
        ("threads -1", [*K, "--code-size", "65536", "--threads", "-1", "-o", out], 2, "not a thread count", None),
        ("unknown option", [*K, "--code-size", "65536", "-o", out, "--fast"], 2, "unknown", None),
        ("unknown short option", [*K, "--code-size", "65536", "-o", out, "-x"], 2, "unknown option -x", None),
        ("stray argument", [*K, "--code-size", "65536", "-o", out, "extra"], 2, "unexpected argument extra", None),
        ("value missing", ["--code-size", "65536", "-o", out, "--kernel"], 2, "--kernel needs a value", None),
        ("value to a flag", [*K, "--code-size", "65536", "-o", out, "--version=1"], 2, "--version=1", None),
    ]
    failures = []
    for name, args, status, message, code_size in cases:
        for path in (out, elf):
            if os.path.exists(path):
                os.unlink(path)
        r = builder.run("--elf", elf, *args)
        if r.returncode != status or message not in r.stderr:
            failures.append(f"{name}: exit {r.returncode} (expected {status}), stderr: {r.stderr.strip()!r}")
        elif status == 0 and code_size_of(open(out, "rb").read(), elf) != code_size:
            failures.append(f"{name}: kernel_code_size is not {code_size}")
        elif status != 0 and os.path.exists(out):
            failures.append(f"{name}: failed but wrote {out}")
    check(not failures, "\n".join(failures))

    # One summary line on success. A kernel this small is one job, which zstd
    # compresses on one thread however many were asked for.
    r = builder.build(*K, "--code-size", "65536", "-o", out, "--threads", "2")
    pattern = (r"^\S+: \S+out\.efi: kernel 131072 bytes, frame (\d+) bytes \(ratio \d+\.\d+\), level 19, "
               r"window log 17, 1 job on 1 thread, \d+\.\d s\n$")
    m = re.match(pattern, r.stdout)
    check(m and int(m.group(1)) == u32(open(out, "rb").read(), 0x0C), f"summary line {r.stdout!r}")
    check(r.stderr == "", f"a build that succeeds says more: {r.stderr!r}")

    # --help shows the user's options under the name the user typed.
    hidden = ("--boot-archive", "--libzstd", "--libfdt", "--linker-script", "--ld ", "--keep",
              "--extra-object", "--elf")
    link = os.path.join(work, "my-mkimage")
    os.symlink(builder.config["mkimage"], link)
    env = dict(os.environ, ZIMG_PROGRAM_NAME="zimg image")
    for name, run, shown in (("argv[0]", lambda: builder.run("--help", program=link), "my-mkimage"),
                             ("ZIMG_PROGRAM_NAME", lambda: builder.run("-h", env=env), "zimg image")):
        r = run()
        check(r.returncode == 0 and r.stdout.startswith(f"usage: {shown} --kernel FILE"),
              f"--help by {name}: exit {r.returncode}, {r.stdout[:80]!r}")
        for option in ("--kernel", "--code-size", "--output", "--level", "--threads", "--version"):
            check(option in r.stdout, f"--help does not show {option}")
        for option in hidden:
            check(option not in r.stdout, f"--help shows the internal option {option}")
    r = builder.run("--bogus", env=env)
    check(r.stderr.startswith("zimg image: "), f"messages not under the name typed: {r.stderr!r}")

    r = builder.run("--version")
    lines = r.stdout.splitlines()
    check(r.returncode == 0 and len(lines) == 3 and "libzstd " in lines[1] and "libfdt " in lines[1]
          and re.search(r"libzstd \d+\.\d+\.\d+$", lines[2]), f"--version: {r.stdout!r}")


def test_inputs(builder, work):
    """Inputs that are no regular files are refused at once, without
    blocking on them."""
    kernel = os.path.join(work, "kernel.bin")
    open(kernel, "wb").write(synthetic_kernel(128 * KIB, 64 * KIB))
    fifo = os.path.join(work, "fifo")
    os.mkfifo(fifo)
    out = os.path.join(work, "out.efi")
    cases = [
        ("FIFO as kernel", ["--kernel", fifo], "kernel %s is not a regular file (it is a FIFO)" % fifo),
        ("folder as kernel", ["--kernel", work], "is not a regular file (it is a directory)"),
        ("device as kernel", ["--kernel", "/dev/zero"], "is not a regular file (it is a character device)"),
        ("FIFO as linker input", ["--kernel", kernel, "--libfdt", fifo], "is not a regular file (it is a FIFO)"),
        ("FIFO as extra object", ["--kernel", kernel, "--extra-object", fifo], "is not a regular file"),
    ]
    failures = []
    for name, args, message in cases:
        try:
            r = builder.run(*args, "--code-size", "65536", "-o", out, timeout=30)
        except subprocess.TimeoutExpired:
            failures.append(f"{name}: the builder hangs")
            continue
        if r.returncode != 1 or message not in r.stderr or os.path.exists(out):
            failures.append(f"{name}: exit {r.returncode}, stderr: {r.stderr.strip()!r}")
    check(not failures, "\n".join(failures))


# ---- the output file ----

def listing(folder):
    return sorted(os.listdir(folder))


def test_output(builder, work):
    """The image replaces its target only once complete: a failure leaves
    the old file as it was and nothing behind, here or in TMPDIR."""
    kernel = os.path.join(work, "kernel.bin")
    open(kernel, "wb").write(synthetic_kernel(128 * KIB, 64 * KIB))
    outdir, tmpdir = os.path.join(work, "out"), os.path.join(work, "tmp")
    os.mkdir(outdir)
    os.mkdir(tmpdir)
    env = dict(os.environ, TMPDIR=tmpdir)
    target = os.path.join(outdir, "zimg.efi")
    old = b"the image that was there before"
    base = ["--kernel", kernel, "--code-size", "65536", "-o", target]

    failing = [
        ("link fails", ["--ld", "/bin/false"], "link failed"),
        ("elf copy cannot be written", ["--elf", os.path.join(work, "none", "x.elf")], "No such file or directory"),
        ("bad linker script", ["--linker-script", kernel], "link failed"),
    ]
    for name, extra, message in failing:
        with open(target, "wb") as f:
            f.write(old)
        before = listing(outdir)
        r = builder.run(*base, *extra, env=env)
        check(r.returncode == 1 and message in r.stderr, f"{name}: exit {r.returncode}, {r.stderr!r}")
        check(open(target, "rb").read() == old, f"{name}: the old image was changed")
        check(listing(outdir) == before, f"{name}: left {listing(outdir)} behind in the output folder")
        check(listing(tmpdir) == [], f"{name}: left {listing(tmpdir)} behind in TMPDIR")

    # Success replaces the file, keeping its mode as a write in place would;
    # through a symbolic link it replaces the file the link names. A new file
    # gets the mode of any new file.
    real = os.path.join(outdir, "real.efi")
    with open(real, "wb") as f:
        f.write(old)
    os.chmod(real, 0o604)
    os.symlink("real.efi", target + ".link")
    new = os.path.join(outdir, "new.efi")
    for path in (target + ".link", new):
        r = builder.run("--kernel", kernel, "--code-size", "65536", "-o", path, env=env,
                        preexec_fn=lambda: os.umask(0o027))
        check(r.returncode == 0, "build failed: " + r.stderr)
    check(os.path.islink(target + ".link") and open(real, "rb").read()[:2] == b"MZ",
          "the link was replaced instead of the file it names")
    for path, expected in ((real, 0o604), (new, 0o640)):
        mode = os.stat(path).st_mode & 0o777
        check(mode == expected, f"{os.path.basename(path)} has mode {mode:o}, expected {expected:o}")
    check(listing(outdir) == ["new.efi", "real.efi", "zimg.efi", "zimg.efi.link"] and listing(tmpdir) == [],
          f"a build that succeeds leaves {listing(outdir)} and {listing(tmpdir)}")

    # Errors name their reason.
    cases = [
        ("a full device", "/dev/full", "cannot write /dev/full: No space left on device"),
        ("a missing folder", os.path.join(work, "none", "x.efi"), "No such file or directory"),
        ("a folder", outdir, "Is a directory"),
    ]
    for name, path, message in cases:
        r = builder.run("--kernel", kernel, "--code-size", "65536", "-o", path, env=env)
        check(r.returncode == 1 and message in r.stderr, f"output to {name}: exit {r.returncode}, {r.stderr!r}")
    check(stat.S_ISCHR(os.stat("/dev/full").st_mode), "/dev/full is no longer a device")
    check(listing(tmpdir) == [], f"left {listing(tmpdir)} behind in TMPDIR")


def test_kernel_output(builder, work):
    """An output that is the kernel, by whatever name, is refused before
    anything is written: the kernel stays as it was, and nothing is left
    beside it."""
    folder = os.path.join(work, "k")
    os.mkdir(folder)
    kernel = os.path.join(folder, "kernel.bin")
    blob = synthetic_kernel(128 * KIB, 64 * KIB)
    open(kernel, "wb").write(blob)
    os.symlink("kernel.bin", os.path.join(folder, "kernel.link"))
    os.link(kernel, os.path.join(folder, "kernel.hard"))
    os.mkdir(os.path.join(folder, "sub"))
    other = os.path.join(work, "other.efi")
    in_folder = lambda name: os.path.join(folder, name)
    # (name, kernel given as, -o, --elf)
    cases = [
        ("by name", kernel, kernel, None),
        ("by another spelling", kernel, in_folder("sub/../kernel.bin"), None),
        ("through a symbolic link", kernel, in_folder("kernel.link"), None),
        ("through a hard link", kernel, in_folder("kernel.hard"), None),
        ("kernel through a link, output by name", in_folder("kernel.link"), kernel, None),
        ("the ELF copy", kernel, other, in_folder("kernel.hard")),
    ]
    before = listing(folder)
    failures = []
    for name, given, output, elf in cases:
        r = builder.run("--kernel", given, "--code-size", "65536", "-o", output,
                        *(["--elf", elf] if elf else []))
        named = elf or output
        if r.returncode != 1 or f"output {named} is the kernel {given}" not in r.stderr:
            failures.append(f"{name}: exit {r.returncode}, stderr: {r.stderr.strip()!r}")
        if open(kernel, "rb").read() != blob or not os.path.samefile(kernel, in_folder("kernel.hard")):
            failures.append(f"{name}: the kernel was changed")
            open(kernel, "wb").write(blob)
        if listing(folder) != before or os.path.exists(other):
            failures.append(f"{name}: left {listing(folder)} behind")
    check(not failures, "\n".join(failures))


def test_progress(builder, work):
    """On a terminal the build shows its progress on one line, rewritten with
    carriage returns and cleared at the end; with TERM=dumb, which cannot
    take escape codes, it sends none."""
    import random
    kernel = os.path.join(work, "kernel.bin")
    # Random bytes compress slowly at level 19: long enough for the line to show.
    open(kernel, "wb").write(random.Random(1).randbytes(12 * 1024 * KIB))
    out = os.path.join(work, "out.efi")
    env = dict(os.environ, TERM="dumb")
    master, slave = os.openpty()
    p = subprocess.Popen([builder.config["mkimage"], "--boot-archive", builder.boot_archive, "--kernel", kernel,
                          "--code-size", "65536", "-o", out, "--threads", "1"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave, env=env)
    os.close(slave)
    shown = b""
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:  # the terminal's other end is closed
            break
        if not data:
            break
        shown += data
    os.close(master)
    p.communicate(timeout=100)
    check(p.returncode == 0, f"the build failed: {shown!r}")
    check(b"\x1b" not in shown, f"escape codes on a dumb terminal: {shown[:200]!r}")
    pieces = shown.split(b"\r")
    texts = [t for t in pieces if b"compressing" in t]
    check(texts, f"no progress line shown: {shown!r}")
    # The last text is blanks over the longest line, then a carriage return.
    width = max(len(t) for t in texts)
    check(pieces[-1] == b"" and pieces[-2] == b" " * width,
          f"the progress line is not cleared at the end: {shown[-200:]!r}")


def test_interrupted(builder, work):
    """A build ended by SIGTERM or SIGINT in the middle of its compression
    leaves the old image and nothing else."""
    import signal
    import time
    kernel = os.path.join(work, "kernel.bin")
    open(kernel, "wb").write(varied_kernel(16 * 1024 * KIB, 1))
    outdir, tmpdir = os.path.join(work, "out"), os.path.join(work, "tmp")
    os.mkdir(outdir)
    os.mkdir(tmpdir)
    target = os.path.join(outdir, "zimg.efi")
    old = b"the image that was there before"
    for sig in (signal.SIGTERM, signal.SIGINT):
        with open(target, "wb") as f:
            f.write(old)
        p = subprocess.Popen([builder.config["mkimage"], "--boot-archive", builder.boot_archive, "--kernel",
                              kernel, "--code-size", "65536", "-o", target, "--level", "19", "--threads", "1"],
                             env=dict(os.environ, TMPDIR=tmpdir), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Wait until the compression has begun: its frame file and the
        # output's temporary file exist.
        while p.poll() is None and not (len(listing(outdir)) == 2 and any(
                os.listdir(os.path.join(tmpdir, d)) for d in listing(tmpdir))):
            time.sleep(0.01)
        check(p.poll() is None, "the build ended before it could be interrupted")
        p.send_signal(sig)
        p.communicate(timeout=60)
        check(p.returncode == -sig, f"exit {p.returncode} after signal {sig}")
        check(open(target, "rb").read() == old, f"signal {sig}: the old image was changed")
        check(listing(outdir) == ["zimg.efi"] and listing(tmpdir) == [],
              f"signal {sig}: left {listing(outdir)} and {listing(tmpdir)} behind")


def test_full_disk(builder, work):
    """A file system that fills up during the write: a small tmpfs, so this
    needs root."""
    if os.geteuid() != 0:
        raise Skipped("mounting a small tmpfs needs root")
    kernel = os.path.join(work, "kernel.bin")
    open(kernel, "wb").write(synthetic_kernel(512 * KIB, 448 * KIB))  # a frame of about 450 KiB
    disk = os.path.join(work, "disk")
    os.mkdir(disk)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=768k", "zimg-test", disk], capture_output=True, text=True)
    if r.returncode != 0:
        raise Skipped("cannot mount a tmpfs: " + r.stderr.strip())
    try:
        target = os.path.join(disk, "zimg.efi")
        old = b"the image that was there before" * (400 * KIB // 31)
        with open(target, "wb") as f:
            f.write(old)
        # The new image does not fit beside the old one, but in its place.
        r = builder.run("--kernel", kernel, "--code-size", "65536", "-o", target)
        check(r.returncode == 1 and "No space left on device" in r.stderr,
              f"exit {r.returncode}, stderr {r.stderr!r}")
        check(open(target, "rb").read() == old, "the old image was changed")
        check(listing(disk) == ["zimg.efi"], f"left {listing(disk)} behind")
        # Once there is room, the same build replaces it.
        os.unlink(target)
        builder.build("--kernel", kernel, "--code-size", "65536", "-o", target)
        check(listing(disk) == ["zimg.efi"] and open(target, "rb").read()[:2] == b"MZ", "no image after the retry")
    finally:
        subprocess.run(["umount", disk], check=True)


# ---- reproducibility ----

def varied_kernel(size, seed):
    """Pieces of a few random blocks in a random order, with text between:
    matches at every distance, so the compressor's jobs reach back into one
    another."""
    import random
    rng = random.Random(seed)
    blocks = [rng.randbytes(64 * KIB) for _ in range(6)]
    out = bytearray()
    while len(out) < size:
        piece = blocks[rng.randrange(len(blocks))]
        start = rng.randrange(len(piece) // 2)
        out += piece[start:start + rng.randrange(4 * KIB, 32 * KIB)]
        out += b"zimg %d " % rng.randrange(1 << 30) * rng.randrange(1, 64)
    return bytes(out[:size])


def test_reproducible(builder, work):
    """Every thread count gives the same bytes, 0 (every processor) among them.
    At level 3 a job is 2 MiB, so 12 MiB make 6 jobs; at the default level the
    small kernel is one. The summary tells the jobs and the threads that
    compressed them: never more threads than jobs."""
    processors = len(os.sched_getaffinity(0))
    cases = [("level 3, 12 MiB", 12 * 1024 * KIB, ["--level", "3"], (1, 2, 5, 16, 0), 24, 6),
             ("default level, 1 MiB", 1024 * KIB, [], (1, 3, 0), 20, 1)]
    for name, size, level, threads, expected_log, jobs in cases:
        kernel = os.path.join(work, "kernel.bin")
        blob = varied_kernel(size, size)
        open(kernel, "wb").write(blob)
        images = []
        for n in threads:
            out = os.path.join(work, f"t{n}.efi")
            r = builder.build("--kernel", kernel, "--code-size", "65536", "-o", out, "--threads", str(n), *level)
            images.append(open(out, "rb").read())
            used = min(n or processors, jobs)
            said = f"{jobs} job{'s' if jobs > 1 else ''} on {used} thread{'s' if used > 1 else ''},"
            check(said in r.stdout, f"{name}, --threads {n}: the summary does not say '{said}': {r.stdout!r}")
        for n, image in zip(threads[1:], images[1:]):
            check(image == images[0], f"{name}: {n} threads give other bytes than 1")
        frame = frame_of(images[0])
        check(window_log(frame) == expected_log,
              f"{name}: window log {window_log(frame)}, expected {expected_log}")
        r = subprocess.run([builder.config["zstd"], "-d", "-c", "-q", "--long=27", "-"], input=frame,
                           capture_output=True)
        check(r.returncode == 0 and r.stdout == blob, f"{name}: the frame does not decode to the kernel")


# ---- the installed layout ----

def test_installed_layout(builder, work):
    """Installed as <prefix>/bin/zimg-mkimage, the builder takes its data
    files from <prefix>/lib/zimg and needs no option for them."""
    import shutil
    kernel = os.path.join(work, "kernel.bin")
    open(kernel, "wb").write(synthetic_kernel(128 * KIB, 64 * KIB))
    prefix = os.path.join(work, "prefix")
    os.makedirs(os.path.join(prefix, "bin"))
    os.makedirs(os.path.join(prefix, "lib", "zimg"))
    installed = os.path.join(prefix, "bin", "zimg-mkimage")
    shutil.copy(builder.config["mkimage"], installed)
    data = {"libzimg_boot.a": builder.boot_archive, "libzstd.a": builder.config["libzstd"],
            "libfdt.a": builder.config["libfdt"], "image.ld": builder.config["linker_script"]}
    for name, source in data.items():
        shutil.copy(source, os.path.join(prefix, "lib", "zimg", name))
    args = ["--kernel", kernel, "--code-size", "65536", "-o"]
    a, b = os.path.join(work, "a.efi"), os.path.join(work, "b.efi")
    r = subprocess.run([installed, *args, a], capture_output=True, text=True, timeout=100)
    check(r.returncode == 0, "the installed builder failed: " + r.stderr)
    builder.build(*args, b)
    check(open(a, "rb").read() == open(b, "rb").read(), "installed and build-tree builders differ")
    # The installed files, not the build tree's, are the ones used.
    with open(os.path.join(prefix, "lib", "zimg", "image.ld"), "w") as f:
        f.write("not a linker script\n")
    r = subprocess.run([installed, *args, a], capture_output=True, text=True, timeout=100)
    check(r.returncode == 1 and "link failed" in r.stderr,
          f"a broken installed linker script went unnoticed: exit {r.returncode}")


# ---- link checks ----

def fixture(name):
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "link_fixtures", name)


def test_link_refusals(builder, work):
    kernel = os.path.join(work, "kernel.bin")
    open(kernel, "wb").write(synthetic_kernel(64 * KIB, 64 * KIB))
    cases = [
        ("vtable", "vtable.cpp", "run-time relocation"),
        ("pointer table", "pointer_table.cpp", "run-time relocation"),
        ("global constructor", "constructor.cpp", "global constructor"),
        ("unrelaxed GOT load", "got_load.cpp", "through the GOT"),
    ]
    failures = []
    for name, source, message in cases:
        obj = os.path.join(work, source + ".o")
        builder.compile_target(fixture(source), obj)
        out = os.path.join(work, source + ".efi")
        r = builder.run("--kernel", kernel, "--code-size", "65536", "-o", out,
                        "--extra-object", obj, "--keep", "zimg_bad")
        if r.returncode == 0 or message not in r.stderr or os.path.exists(out):
            failures.append(f"{name}: exit {r.returncode}, expected '{message}', stderr: {r.stderr.strip()!r}")
    check(not failures, "\n".join(failures))


def test_library_link(builder, work):
    kernel = os.path.join(work, "kernel.bin")
    open(kernel, "wb").write(synthetic_kernel(64 * KIB, 64 * KIB))
    obj = os.path.join(work, "library_link.o")
    builder.compile_target(fixture("library_link.cpp"), obj)
    out, elf = os.path.join(work, "lib.efi"), os.path.join(work, "lib.elf")
    builder.build("--kernel", kernel, "--code-size", "65536", "-o", out, "--elf", elf,
                  "--extra-object", obj, "--keep", "zimg_library_link")
    sym = elf_symbols(elf)
    for name in ("ZSTD_decompressDCtx", "ZSTD_initStaticDCtx", "fdt_open_into", "fdt_setprop",
                 "__stack_chk_guard", "memcpy"):
        check(name in sym and sym[name] < sym["__zimg_image_end"], f"{name} not linked into the image")
    check("ZSTDv05_decompress" not in sym and "ZSTDv07_decompressContinue" not in sym,
          "a legacy frame decoder was linked")


# ---- the manual page ----

def help_options(text):
    """The options --help lists: the first column of its option lines."""
    found = set()
    for line in text.splitlines():
        if line.startswith("  -"):
            found.update(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", re.split(r"\s{2,}", line.strip())[0]))
    return found


def man_sections(path):
    """section name -> its lines, with the roff hyphens and font changes
    turned into plain text."""
    sections, name = {}, None
    for line in open(path, encoding="utf-8"):
        line = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", line.rstrip("\n")).replace("\\-", "-")
        if line.startswith(".SH "):
            name = line[4:].strip().strip('"')
            sections[name] = []
        elif name:
            sections[name].append(line)
    return sections


def test_man_page(config, work):
    import shutil
    page = os.path.join(config["source_dir"], "tools", "mkimage", "zimg-mkimage.1")
    r = subprocess.run([config["mkimage"], "--help"], capture_output=True, text=True, timeout=30)
    check(r.returncode == 0, "--help failed: " + r.stderr)
    listed = help_options(r.stdout)
    check({"--kernel", "--code-size", "-o", "--output", "--version"} <= listed,
          f"options not found in --help: {sorted(listed)}")
    sections = man_sections(page)
    for name in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "EXAMPLES", "SIGNING"):
        check(name in sections, f"the manual page has no {name} section")
    # Each option is the heading of an entry (the line behind .TP).
    lines = sections["OPTIONS"]
    headings = set()
    for at, line in enumerate(lines[:-1]):
        if line.startswith(".TP"):
            headings.update(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", lines[at + 1]))
    check(listed <= headings, f"--help lists {sorted(listed - headings)}, the manual page does not")
    check(headings <= listed, f"the manual page describes {sorted(headings - listed)}, which --help does not list")
    statuses = set(re.findall(r"(\d) \w", r.stdout.split("Exit status:", 1)[-1]))
    described = {line.split()[1] for line in sections["EXIT STATUS"] if re.match(r"\.B \d$", line)}
    check(statuses and statuses == described,
          f"exit statuses: --help says {sorted(statuses)}, the manual page {sorted(described)}")
    groff = shutil.which("groff")
    if groff:
        r = subprocess.run([groff, "-man", "-ww", "-z", page], capture_output=True, text=True)
        check(r.returncode == 0 and r.stderr == "", f"groff warns about the manual page: {r.stderr}")


TESTS = {"layout": test_layout, "system-image": test_system_image, "refusals": test_refusals,
         "options": test_options, "inputs": test_inputs, "output": test_output, "full-disk": test_full_disk,
         "interrupted": test_interrupted, "kernel-output": test_kernel_output, "progress": test_progress,
         "reproducible": test_reproducible, "installed-layout": test_installed_layout,
         "link-refusals": test_link_refusals,
         "library-link": test_library_link, "man-page": test_man_page}
# Tests that need only the builder, not a target build.
WITHOUT_TARGET = {"man-page"}


def main(argv):
    if len(argv) < 3 or argv[2] not in TESTS:
        print(__doc__)
        return 2
    config = json.load(open(argv[1]))
    if argv[2] not in WITHOUT_TARGET and not config.get("boot_archive"):
        print("SKIPPED: no target build (configure the host build with -DZIMG_TARGET_DIR=...)")
        return SKIP
    def test(work):
        if argv[2] in WITHOUT_TARGET:
            TESTS[argv[2]](config, work)
        else:
            system = argv[2] in ("system-image", "installed-layout")
            TESTS[argv[2]](Builder(config, work, system), work)
    return run_test(argv[2], test, "zimg-image-test.")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
