#!/usr/bin/env python3
"""Boot tests under QEMU with real firmware.

usage: test_boot.py --list
       test_boot.py CONFIG.json TEST

CONFIG.json is written by tests/boot/CMakeLists.txt. Exit status 0 passed,
1 failed, 77 skipped (the reason is printed).
"""
import concurrent.futures
import hashlib
import json
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zimgbench as zb  # noqa: E402

SKIP = 77
KIB, MIB = 1024, 1024 * 1024
EFI_LOADER_CODE, EFI_LOADER_DATA, EFI_ACPI_RECLAIM = 1, 2, 9
EFI_MEMORY_RUNTIME = 1 << 63
MEMORY_MAP_TABLE_GUID = "800f683f-d08b-423a-a293-965c3c6fe2b4"
MEMRESERVE_TABLE_GUID = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"
SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
INITRD_MEDIA_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"
EVENT_LOG_TABLE_GUID = "b7799cb0-eca2-4943-9667-1fae07b747fa"
DISPLAY_INFO_TABLE_GUID = "e03fc20a-85dc-406e-b90e-4ab502371d95"
DECOMPRESSING = "EFI stub: Decompressing Zavro Kernel..."


class Failure(Exception):
    pass


class Skip(Exception):
    pass


TESTS = {}


def test(name):
    def register(function):
        TESTS[name] = function
        return function
    return register


class Context:
    def __init__(self, config):
        self.config = config

    @property
    def kernel(self):
        path = self.config.get("test_kernel")
        if not path or not os.path.exists(path):
            raise Skip("no test kernel: the host build was configured without a target build")
        return path

    @property
    def code_size(self):
        return int(self.config["test_kernel_code_size"])

    @property
    def image(self):
        path = self.config.get("test_kernel_image")
        if not path:
            raise Skip("no image: zimg-mkimage or the test kernel is not part of this build")
        if not os.path.exists(path):
            raise Failure("image %s was not built" % path)
        return path

    def kernel_bytes(self):
        with open(self.kernel, "rb") as f:
            return f.read()


def check(condition, message, result=None):
    if not condition:
        raise Failure(message + ("\n" + result.describe() if result is not None else ""))


def equal(actual, expected, what, result=None):
    check(actual == expected, "%s: %r, expected %r" % (what, actual, expected), result)


def need_report(result):
    check(result.report is not None, "the test kernel's report did not appear", result)
    check(zb.KERNEL_EXCEPTION not in result.console, "the test kernel took an exception", result)
    return result.report


def num(report, key):
    check(key in report, "report lacks %s" % key)
    return int(report[key], 0)


# ---------------------------------------------------------------------------
# The test kernel on its own, entered by QEMU without firmware.

def check_self(ctx, report, result):
    """What the kernel says about its own image, compared with the file."""
    blob = ctx.kernel_bytes()
    equal(num(report, "image.code_size"), ctx.code_size, "code size", result)
    equal(num(report, "image.size"), len(blob), "image size", result)
    equal(num(report, "image.code_crc32"), zlib.crc32(blob[:ctx.code_size]),
          "CRC32 of the code part as loaded", result)
    equal(num(report, "image.data_marker"), 0x5A494D472D444154, "data part marker", result)
    check(num(report, "load_address") % (64 * KIB) == 0, "load address not 64 KiB-aligned", result)


@test("kernel-direct")
def kernel_direct(ctx):
    r = zb.boot(ctx.kernel, firmware="none", how="direct", timeout=20)
    report = need_report(r)
    equal(r.exit_code, 0, "QEMU exit status (PSCI SYSTEM_OFF)", r)
    check_self(ctx, report, r)
    equal(num(report, "x0"), num(report, "dtb.address"), "x0 is the tree", r)
    for reg in ("x1", "x2", "x3"):
        equal(num(report, reg), 0, reg, r)
    equal(report.get("dtb.valid"), "1", "tree valid", r)
    equal(num(report, "dtb.magic"), 0xD00DFEED, "tree magic", r)
    equal(report.get("console.source"), "tree", "console found in the tree", r)
    equal(report.get("psci.source"), "tree", "PSCI conduit found in the tree", r)
    equal(report.get("psci.method"), "hvc", "PSCI conduit", r)
    dts = zb.tree_source(zb.report_tree(report))
    check("pl011@9000000" in dts and "chosen" in dts, "reassembled tree lacks QEMU's nodes", r)
    check(zb.chosen(report).get("stdout-path") == b"/pl011@9000000\0", "/chosen stdout-path", r)
    check("pci.00:00.0" in report, "PCI host bridge not read", r)


@test("kernel-direct-anywhere")
def kernel_direct_anywhere(ctx):
    # Placed by QEMU's loader at an address of no special alignment beyond
    # 64 KiB, with no tree: position independence and the fallbacks.
    address = 0x40230000
    r = zb.boot(None, firmware="none", how="direct", timeout=20, qemu_args=[
        "-device", "loader,file=%s,addr=0x%x,cpu-num=0" % (ctx.kernel, address)])
    report = need_report(r)
    equal(r.exit_code, 0, "QEMU exit status", r)
    equal(num(report, "load_address"), address, "load address", r)
    check_self(ctx, report, r)
    equal(report.get("dtb.valid"), "0", "no tree", r)
    equal(report.get("console.source"), "default", "console fallback", r)
    equal(report.get("psci.source"), "default", "PSCI fallback", r)


@test("kernel-direct-el2")
def kernel_direct_el2(ctx):
    r = zb.boot(ctx.kernel, firmware="none", how="direct", machine="virtualization=on", timeout=20)
    report = need_report(r)
    equal(r.exit_code, 0, "QEMU exit status", r)
    equal(num(report, "current_el"), 2, "exception level", r)
    equal(report.get("psci.method"), "smc", "PSCI conduit at EL2", r)


# ---------------------------------------------------------------------------
# The image starts under each firmware and each way of loading it. These hold
# before the hand-off exists (the image returns an error) and after it (the
# kernel reports).

def check_started(r, verbose=True):
    check(zb.KERNEL_EXCEPTION not in r.console, "the test kernel took an exception", r)
    if verbose:
        lines = r.stub_lines()
        check(lines and lines[0] == DECOMPRESSING,
              "the image's first message is not %r" % DECOMPRESSING, r)
    else:
        check(r.stub_lines() or r.kernel_reached, "the image printed nothing", r)


@test("start-edk2-kernel")
def start_edk2_kernel(ctx):
    r = zb.boot(ctx.image, how="kernel", options="efi=debug")
    check_started(r)


@test("start-edk2-removable")
def start_edk2_removable(ctx):
    # No load options here, so only errors show unless the kernel is reached.
    r = zb.boot(ctx.image, how="removable")
    check_started(r, verbose=False)


@test("start-edk2-shell")
def start_edk2_shell(ctx):
    r = zb.boot(ctx.image, how="shell", options="efi=debug")
    check_started(r)
    check(r.kernel_reached or (r.status not in (None, 0) and r.exit_code == 0),
          "neither the kernel nor a returned status", r)


@test("start-uboot-qfw")
def start_uboot_qfw(ctx):
    r = zb.boot(ctx.image, firmware="uboot", how="qfw", options="efi=debug")
    check_started(r)
    equal(r.exit_code, 0, "QEMU exit status", r)


@test("start-uboot-fat")
def start_uboot_fat(ctx):
    r = zb.boot(ctx.image, firmware="uboot", how="fat", options="efi=debug")
    check_started(r)
    equal(r.exit_code, 0, "QEMU exit status", r)


@test("start-secure-boot-signed")
def start_secure_boot_signed(ctx):
    r = zb.boot(ctx.image, how="kernel", options="efi=debug", secure_boot=True, sign=True)
    check_started(r)


@test("start-secure-boot-unsigned-refused")
def start_secure_boot_unsigned(ctx):
    r = zb.boot(ctx.image, how="kernel", options="efi=debug", secure_boot=True)
    check(not r.stub_lines() and not r.kernel_reached, "an unsigned image ran under Secure Boot", r)
    check(r.stopped_on is not None, "edk2 did not reach the end of its boot options", r)


# ---------------------------------------------------------------------------
# Complete boots: the kernel is entered and reports what it was handed.

def expected_virtual_starts(runtime):
    """The virtual starts the exit lays out for the runtime descriptors, in
    map order: from 0x20000000, 2 MiB-aligned for regions of at least 2 MiB
    that start on 2 MiB, else 64 KiB-aligned, the low 16 bits carried over."""
    out, next_va = [], 0x20000000
    for d in runtime:
        low = d["physical"] & 0xFFFF
        size = d["pages"] * 4096 + low
        align = 2 * MIB if size >= 2 * MIB and d["physical"] % (2 * MIB) == 0 else 64 * KIB
        va = (next_va + align - 1) // align * align
        out.append(va | low)
        next_va = va + size
    return out


def check_handoff(ctx, r, bootargs=None, bootargs_suffix=None, vamap="identity"):
    """What every boot into the kernel must show. vamap: "identity" (every
    runtime descriptor mapped one to one, runtime services left physical) or
    "virtual" (laid out for SetVirtualAddressMap, which switched them)."""
    report = need_report(r)
    equal(r.exit_code, 0, "QEMU exit status (PSCI SYSTEM_OFF)", r)
    check_self(ctx, report, r)
    for reg in ("x1", "x2", "x3"):
        equal(num(report, reg), 0, reg, r)
    equal(report.get("dtb.valid"), "1", "tree valid", r)
    equal(num(report, "x0"), num(report, "dtb.address"), "x0 is the tree", r)
    equal(num(report, "dtb.memrsv.count"), 0, "memory reservations", r)
    equal(num(report, "dtb.totalsize"), num(report, "dtb.dump.size"), "tree packed", r)
    zb.tree_source(zb.report_tree(report))   # the host's dtc reads it

    chosen = zb.chosen(report)
    if bootargs is not None:
        equal(chosen.get("bootargs"), bootargs.encode() + b"\0", "bootargs", r)
    if bootargs_suffix is not None:
        check(chosen.get("bootargs", b"").endswith(bootargs_suffix.encode() + b"\0"),
              "bootargs %r do not end in %r" % (chosen.get("bootargs"), bootargs_suffix), r)
    for name, size in (("zavro,uefi-system-table", 8), ("zavro,uefi-mmap-start", 8),
                       ("zavro,uefi-mmap-size", 4), ("zavro,uefi-mmap-desc-size", 4),
                       ("zavro,uefi-mmap-desc-ver", 4)):
        check(name in chosen and len(chosen[name]) == size, "/chosen %s missing or not %d bytes"
              % (name, size), r)
        check(chosen[name] != b"\xff" * size, "/chosen %s still holds its placeholder" % name, r)
    big = lambda name: int.from_bytes(chosen[name], "big")  # noqa: E731

    equal(report.get("efi.st.valid"), "1", "EFI system table signature", r)
    equal(big("zavro,uefi-system-table"), num(report, "efi.system_table"), "system table", r)
    equal(num(report, "efi.st.boot_services"), 0, "BootServices after the exit", r)
    tables = dict(zb.configuration_tables(report))
    for guid in (MEMORY_MAP_TABLE_GUID, MEMRESERVE_TABLE_GUID):
        check(guid in tables, "configuration table %s missing" % guid, r)
    equal(report.get("memreserve.bytes"), "00" * 16, "memreserve record", r)

    equal(report.get("mmap.record.valid"), "1", "memory-map record", r)
    equal(big("zavro,uefi-mmap-start"), num(report, "mmap.record.descriptors"),
          "mmap-start points into the published record", r)
    equal(big("zavro,uefi-mmap-size"), num(report, "mmap.record.map_size") & 0xFFFFFFFF,
          "mmap-size", r)
    equal(big("zavro,uefi-mmap-desc-size"), num(report, "mmap.record.descriptor_size"),
          "mmap-desc-size", r)
    equal(big("zavro,uefi-mmap-desc-ver"), num(report, "mmap.record.descriptor_version"),
          "mmap-desc-ver", r)
    equal(num(report, "mmap.kernel.type"), EFI_LOADER_CODE, "kernel pages' type", r)
    equal(num(report, "mmap.dtb.type"), EFI_LOADER_DATA, "tree pages' type", r)
    equal(num(report, "mmap.record.type"), EFI_ACPI_RECLAIM, "memory-map record's type", r)
    runtime = zb.descriptors(report, "runtime")
    check(runtime, "no runtime descriptor in the final map", r)
    rs = num(report, "efi.st.runtime_services")
    inside = lambda start, d: start <= rs < start + d["pages"] * 4096  # noqa: E731
    if vamap == "identity":
        for d in runtime:
            equal(d["virtual"], d["physical"], "VirtualStart of runtime descriptor %r" % d, r)
        check(any(inside(d["physical"], d) for d in runtime),
              "RuntimeServices 0x%x is not in a runtime region" % rs, r)
    else:
        equal([d["virtual"] for d in runtime], expected_virtual_starts(runtime),
              "virtual starts of the runtime descriptors", r)
        check(any(inside(d["virtual"], d) for d in runtime),
              "RuntimeServices 0x%x is not a virtual address of a runtime region: "
              "SetVirtualAddressMap did not switch the runtime services" % rs, r)
    return report


@test("handoff-edk2-kernel")
def handoff_edk2_kernel(ctx):
    options = "console=ttyAMA0 zimg.bench=1 efi=debug"
    r = zb.boot(ctx.image, how="kernel", options=options)
    report = check_handoff(ctx, r, bootargs=options)
    # edk2 without acpi=off publishes no tree: the kernel gets a generated one.
    dts = zb.tree_source(zb.report_tree(report))
    check(re.search(r"#address-cells = <0x0*2>", dts) and re.search(r"#size-cells = <0x0*2>", dts),
          "generated tree lacks #address-cells/#size-cells of 2", r)


@test("handoff-edk2-acpi-off")
def handoff_edk2_acpi_off(ctx):
    options = "zimg.bench=acpi-off"
    r = zb.boot(ctx.image, how="kernel", options=options, acpi=False)
    report = check_handoff(ctx, r, bootargs=options)
    equal(report.get("console.source"), "tree", "console found in the firmware's tree", r)
    check("pl011@9000000" in zb.tree_source(zb.report_tree(report)),
          "the firmware's tree was not carried over", r)


@test("handoff-edk2-removable")
def handoff_edk2_removable(ctx):
    r = zb.boot(ctx.image, how="removable")
    report = check_handoff(ctx, r)
    check("bootargs" not in zb.chosen(report), "bootargs written for empty load options", r)


@test("handoff-edk2-shell")
def handoff_edk2_shell(ctx):
    # The Shell passes its whole command line, the program's path first.
    r = zb.boot(ctx.image, how="shell", options="efi=debug zimg.bench=shell")
    check_handoff(ctx, r, bootargs_suffix="efi=debug zimg.bench=shell")


@test("handoff-uboot-qfw")
def handoff_uboot_qfw(ctx):
    r = zb.boot(ctx.image, firmware="uboot", how="qfw", options="zimg.bench=qfw")
    check_handoff(ctx, r, bootargs="zimg.bench=qfw")


@test("handoff-uboot-fat")
def handoff_uboot_fat(ctx):
    r = zb.boot(ctx.image, firmware="uboot", how="fat", options="zimg.bench=fat")
    check_handoff(ctx, r, bootargs="zimg.bench=fat")


@test("handoff-secure-boot")
def handoff_secure_boot(ctx):
    r = zb.boot(ctx.image, how="kernel", options="zimg.bench=sb", secure_boot=True, sign=True)
    check_handoff(ctx, r, bootargs="zimg.bench=sb")


@test("handoff-initrd")
def handoff_initrd(ctx):
    with tempfile.TemporaryDirectory() as d:
        data = os.urandom(300 * KIB + 123)
        path = os.path.join(d, "initrd.img")
        with open(path, "wb") as f:
            f.write(data)
        r = zb.boot(ctx.image, how="kernel", options="zimg.bench=initrd", initrd=path)
    # edk2 adds " initrd=initrd" to the load options when -initrd is given.
    report = check_handoff(ctx, r, bootargs="zimg.bench=initrd initrd=initrd")
    check(INITRD_MEDIA_GUID in dict(zb.configuration_tables(report)), "no initrd table", r)
    equal(num(report, "initrd.size"), len(data), "initrd size", r)
    equal(num(report, "initrd.crc32"), zlib.crc32(data), "initrd bytes (CRC32)", r)
    check(num(report, "initrd.base") % (64 * KIB) == 0, "initrd not 64 KiB-aligned", r)
    equal(num(report, "mmap.initrd.type"), EFI_LOADER_DATA, "initrd pages' type", r)


@test("handoff-seed-variable")
def handoff_seed_variable(ctx):
    seed = bytes(range(0x40, 0x40 + 24))
    r = zb.boot(ctx.image, how="shell", options="zimg.bench=seed", shell_before=[
        "setvar RandomSeed -guid %s -bs -rt -nv =%s" % (SEED_TABLE_GUID, seed.hex())])
    report = check_handoff(ctx, r, bootargs_suffix="zimg.bench=seed")
    # No RNG device: the table holds the variable's bytes alone.
    equal(num(report, "seed.length"), len(seed), "seed table length", r)
    equal(report.get("seed.bytes"), seed.hex(), "seed table bytes", r)


@test("handoff-display")
def handoff_display(ctx):
    r = zb.boot(ctx.image, how="kernel", options="zimg.bench=ramfb", ramfb=True)
    report = check_handoff(ctx, r, bootargs="zimg.bench=ramfb")
    check(DISPLAY_INFO_TABLE_GUID in dict(zb.configuration_tables(report)), "no display table", r)
    equal(num(report, "display.type"), 0x70, "display type", r)
    equal((num(report, "display.width"), num(report, "display.height"), num(report, "display.bpp")),
          (800, 600, 32), "display geometry", r)


@test("handoff-el2")
def handoff_el2(ctx):
    r = zb.boot(ctx.image, how="kernel", options="zimg.bench=el2", machine="virtualization=on",
                acpi=False)
    report = check_handoff(ctx, r, bootargs="zimg.bench=el2")
    equal(report.get("psci.method"), "smc", "PSCI conduit at EL2", r)


def bridge_command(report):
    for key, value in report.items():
        if key.startswith("pci.") and " header:01" in value:
            return int(re.search(r"command:([0-9a-f]{4})", value).group(1), 16)
    return None


@test("handoff-pci-bus-master-stop")
def handoff_pci_bus_master_stop(ctx):
    # The RNG behind a root port makes edk2 enable the bridge's bus
    # mastering; the option must leave it cleared for the kernel.
    common = dict(how="kernel", acpi=False, rng=True, root_port=True)
    control = check_handoff(ctx, zb.boot(ctx.image, options="zimg.bench=pci", **common),
                            bootargs="zimg.bench=pci")
    before = bridge_command(control)
    check(before is not None and before & 4, "control boot: no bridge with bus mastering on "
          "(command %r); the test would prove nothing" % before)
    options = "efi=disable_early_pci_dma"
    r = zb.boot(ctx.image, options=options, **common)
    report = check_handoff(ctx, r, bootargs=options)
    after = bridge_command(report)
    check(after is not None and not after & 4, "bridge still masters the bus: command %r" % after, r)


# ---------------------------------------------------------------------------
# Helpers of the tests below.

FIRMWARES = ("edk2", "uboot")
# A way to reach the kernel and a way that returns to a firmware which then
# runs its next command, for each firmware.
BOOT_WAY = {"edk2": "kernel", "uboot": "qfw"}
RETURN_WAY = {"edk2": "shell", "uboot": "fat"}
EFI_LOAD_ERROR = 1
EV_EVENT_TAG = 6
LOAD_OPTIONS_EVENT = struct.pack("<II", 0x8f3b22ed, 26) + b"LOADED_IMAGE::LoadOptions\0"
TPM_ALG_SHA256 = 0x000B


def boots(count, **kwargs):
    """`count` boots of one configuration, side by side."""
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        return list(pool.map(lambda _: zb.boot(**kwargs), range(count)))


def corrupt_image(image, directory):
    """A copy of the image whose payload frame has its last byte (inside the
    frame's 4-byte content checksum) flipped. The frame lies at the header's
    payload offset (0x08) and is as long as its payload size (0x0C)."""
    with open(image, "rb") as f:
        blob = bytearray(f.read())
    offset, size = struct.unpack_from("<II", blob, 0x08)
    check(0 < size and offset + size <= len(blob), "image header: payload %#x+%#x" % (offset, size))
    blob[offset + size - 1] ^= 0x5A
    path = os.path.join(directory, "corrupt.efi")
    with open(path, "wb") as f:
        f.write(blob)
    return path


def compile_tree(source):
    return subprocess.run([zb.tool("dtc"), "-I", "dts", "-O", "dtb", "-q", "-"],
                          input=source.encode(), capture_output=True, check=True).stdout


def parse_fdt(blob):
    """{node path: {property: bytes}} of a flattened tree."""
    off_struct, off_strings = struct.unpack_from(">II", blob, 8)
    nodes, path, at = {}, [], off_struct
    while True:
        token = struct.unpack_from(">I", blob, at)[0]
        at += 4
        if token == 1:
            end = blob.index(b"\0", at)
            name = blob[at:end].decode()
            at = (end + 4) & ~3
            path.append(name)
            nodes["/" + "/".join(path[1:])] = {}
        elif token == 2:
            path.pop()
        elif token == 3:
            length, name_off = struct.unpack_from(">II", blob, at)
            at += 8
            name_end = blob.index(b"\0", off_strings + name_off)
            name = blob[off_strings + name_off:name_end].decode()
            nodes["/" + "/".join(path[1:])][name] = bytes(blob[at:at + length])
            at = (at + length + 3) & ~3
        elif token == 4:
            continue
        elif token == 9:
            return nodes
        else:
            raise Failure("malformed tree: token %#x at %#x" % (token, at - 4))


def event_log_bytes(report):
    count = zb.report_int(report, "event_log.hex.count", 0)
    blob = b"".join(bytes.fromhex(report["event_log.hex.%d" % i]) for i in range(count))
    equal(len(blob), num(report, "event_log.size"), "event-log bytes dumped")
    return blob


def crypto_agile_events(log):
    """[(pcr, type, {algorithm: digest}, data)] of a crypto-agile log; the
    Spec ID event that heads it gives the digest sizes."""
    check(log[32:48] == b"Spec ID Event03\0",
          "event log does not begin with a Spec ID event")
    spec = 32
    count = struct.unpack_from("<I", log, spec + 24)[0]
    sizes = dict(struct.unpack_from("<HH", log, spec + 28 + 4 * i) for i in range(count))
    at = spec + struct.unpack_from("<I", log, 28)[0]
    events = []
    while at + 12 <= len(log):
        pcr, kind, n = struct.unpack_from("<III", log, at)
        p = at + 12
        digests = {}
        for _ in range(n):
            alg = struct.unpack_from("<H", log, p)[0]
            check(alg in sizes, "event at %#x: algorithm %#x not in the TCG Spec ID event" % (at, alg))
            digests[alg] = log[p + 2:p + 2 + sizes[alg]]
            p += 2 + sizes[alg]
        size = struct.unpack_from("<I", log, p)[0]
        events.append((pcr, kind, digests, log[p + 4:p + 4 + size]))
        at = p + 4 + size
    equal(at, len(log), "event log ends with its last event")
    return events


def load_option_bytes(options):
    """The raw load options both firmwares give for a text: UTF-16LE with its
    NUL unit counted in LoadOptionsSize."""
    return (options + "\0").encode("utf-16-le")


# ---------------------------------------------------------------------------
# Failures that return to the firmware: the image's messages as the level
# allows, the status the firmware gets, and the firmware's next command.

def unterminated_reservations_tree():
    """72 bytes: a version-17 header that passes every header check, whose
    memory-reservation block fills the rest of the tree with two entries and
    no terminating one."""
    header = struct.pack(">10I", 0xD00DFEED, 72, 72, 72, 40, 17, 16, 0, 0, 0)
    return header + b"\x11" * 32


FAILURES = {
    # name: (extra options, corrupt payload, files on the FAT drive,
    #        the stub's messages after the first, in order)
    "corrupt-payload": ("", True, {},
                        ["EFI stub: ERROR: ZSTD-decompression failed with status 22"]),
    "dtb-missing": ("dtb=\\zimg-missing.dtb", False, {}, [
        "EFI stub: ERROR: Failed to open file: zimg-missing.dtb",
        "EFI stub: ERROR: Failed to load device tree!",
        "EFI stub: ERROR: Failed to update FDT and exit boot services"]),
    "dtb-broken": ("dtb=\\bad.dtb", False, {"bad.dtb": unterminated_reservations_tree()}, [
        "EFI stub: Using DTB from command line",
        "EFI stub: Exiting boot services...",
        "EFI stub: ERROR: Device Tree header not valid!",
        "EFI stub: ERROR: Unable to construct new device tree.",
        "EFI stub: ERROR: Failed to update FDT and exit boot services"]),
}


def failure_test(firmware, case, quiet):
    extra, corrupt, files, messages = FAILURES[case]

    def run(ctx):
        options = ("quiet " if quiet else "efi=debug ") + extra
        with tempfile.TemporaryDirectory() as d:
            image = corrupt_image(ctx.image, d) if corrupt else ctx.image
            r = zb.boot(image, firmware=firmware, how=RETURN_WAY[firmware], files=files,
                        options=options.strip())
        check(not r.kernel_reached, "the kernel was entered", r)
        lines = r.stub_lines()
        if quiet:
            equal(lines, [], "the image's messages under quiet", r)
        else:
            check(lines and lines[0] == DECOMPRESSING, "first message is not %r" % DECOMPRESSING, r)
            at = [lines.index(m) if m in lines else -1 for m in messages]
            check(-1 not in at and at == sorted(at), "messages %r not all shown in order" % messages, r)
            equal(lines[-1], messages[-1], "the last message", r)
        equal(r.status, EFI_LOAD_ERROR, "status the firmware got back", r)
        check(r.firmware_went_on, "the firmware did not go on to its next command", r)
    return run


for _firmware in FIRMWARES:
    for _case in FAILURES:
        for _quiet in (False, True):
            test("fail-%s%s-%s" % (_case, "-quiet" if _quiet else "", _firmware))(
                failure_test(_firmware, _case, _quiet))


# ---------------------------------------------------------------------------
# Load options longer than the command line may be.

def long_options():
    words, text = 0, "efi=debug zimg.bench=long"
    while len(text) < 3000:
        words += 1
        text += " w%d" % (words * 7919 % 100000)
    return text[:3000]


def long_options_test(firmware):
    def run(ctx):
        options = long_options()
        cut = options.rindex(" ", 0, 2048)   # the last blank among the first 2048 bytes
        r = zb.boot(ctx.image, firmware=firmware, how=BOOT_WAY[firmware], options=options)
        message = "EFI stub: ERROR: Command line is too long: truncated to %d bytes" % cut
        check(message in r.stub_lines(), "no %r" % message, r)
        check_handoff(ctx, r, bootargs=options[:cut])
    return run


for _firmware in FIRMWARES:
    test("cmdline-too-long-%s" % _firmware)(long_options_test(_firmware))


# ---------------------------------------------------------------------------
# TPM: the load options are measured into PCR 9 as a tagged event. The test
# kernel reads PCR 9 (SHA-256 bank) from the TPM after the boot, and the log
# the image published is replayed against it.

def tpm_test(firmware):
    def run(ctx):
        options = "zimg.bench=tpm-pcr9"
        r = zb.boot(ctx.image, firmware=firmware, how=BOOT_WAY[firmware], options=options,
                    tpm=True, acpi=False, timeout=60)
        report = check_handoff(ctx, r, bootargs=options)
        equal(num(report, "tpm.rc"), 0, "TPM2_PCR_Read response code", r)
        pcr9 = bytes.fromhex(report["tpm.pcr9.sha256"])
        digest = hashlib.sha256(load_option_bytes(options)).digest()
        equal(pcr9.hex(), hashlib.sha256(bytes(32) + digest).hexdigest(),
              "PCR 9 = SHA-256(zeros || SHA-256(load options))", r)

        check(EVENT_LOG_TABLE_GUID in dict(zb.configuration_tables(report)), "no event-log table", r)
        equal(num(report, "event_log.format"), 2, "event-log format (crypto-agile)", r)
        events = crypto_agile_events(event_log_bytes(report))
        in_pcr9 = [e for e in events if e[0] == 9]
        equal([(e[1], e[3]) for e in in_pcr9], [(EV_EVENT_TAG, LOAD_OPTIONS_EVENT)],
              "PCR 9 events of the log (type, data)", r)
        equal(in_pcr9[0][2].get(TPM_ALG_SHA256, b"").hex(), digest.hex(),
              "SHA-256 digest of the logged event", r)
    return run


for _firmware in FIRMWARES:
    test("tpm-load-options-pcr9-%s" % _firmware)(tpm_test(_firmware))


# ---------------------------------------------------------------------------
# KASLR with an RNG; the fixed last slot with "nokaslr".

def kaslr_test(firmware):
    def run(ctx):
        options = "zimg.bench=kaslr"
        results = boots(4, image=ctx.image, firmware=firmware, how=BOOT_WAY[firmware],
                        options=options, rng=True)
        addresses = set()
        for r in results:
            report = check_handoff(ctx, r, bootargs=options)
            seed = zb.chosen(report).get("kaslr-seed")
            check(seed is not None and len(seed) == 8, "kaslr-seed missing or not 8 bytes", r)
            check(num(report, "seed.length") >= 32, "seed table lacks the RNG's 32 bytes", r)
            address = num(report, "load_address")
            check(address % (64 * KIB) == 0, "kernel at 0x%x: not 64 KiB-aligned" % address, r)
            addresses.add(address)
        # Four random slots out of thousands: one address means no randomness.
        check(len(addresses) >= 2, "four boots put the kernel at %s" % sorted(map(hex, addresses)))
    return run


def nokaslr_test(firmware):
    def run(ctx):
        options = "nokaslr"
        results = boots(2, image=ctx.image, firmware=firmware, how=BOOT_WAY[firmware],
                        options=options, rng=True)
        addresses = set()
        for r in results:
            report = check_handoff(ctx, r, bootargs=options)
            check("kaslr-seed" not in zb.chosen(report), "nokaslr: a kaslr-seed was written", r)
            address = num(report, "load_address")
            check(address % (2 * MIB) == 0, "kernel at 0x%x: not 2 MiB-aligned" % address, r)
            # The last slot: no 2 MiB-aligned room for the kernel is left in
            # conventional memory above it (later allocations only take
            # conventional memory away).
            size = num(report, "image.size")
            for d in zb.descriptors(report):
                if d["type"] != 7 or d["physical"] < address:
                    continue
                first = (d["physical"] + 2 * MIB - 1) // (2 * MIB) * (2 * MIB)
                check(first + size > d["physical"] + d["pages"] * 4096,
                      "nokaslr: 2 MiB-aligned room at 0x%x above the kernel (0x%x)"
                      % (first, address), r)
            addresses.add(address)
        check(len(addresses) == 1, "nokaslr: the kernel moved: %s" % sorted(map(hex, addresses)))
    return run


for _firmware in FIRMWARES:
    test("kaslr-%s" % _firmware)(kaslr_test(_firmware))
    test("nokaslr-%s" % _firmware)(nokaslr_test(_firmware))


# ---------------------------------------------------------------------------
# SetVirtualAddressMap: kept only for processors the SMBIOS type-4 record
# names (edk2 passes QEMU's -smbios on; U-Boot makes its own tables, so it is
# covered by the identity default of every other boot).

VAMAP_CASES = {
    # name: (SMBIOS processor version, options, expected layout, warning expected)
    "emag": ("eMAG zimg-bench", "zimg.bench=vamap", "virtual", True),
    "altra": ("Ampere(TM) Altra(TM) Processor Q80-30", "zimg.bench=vamap", "virtual", True),
    "emag-novamap": ("eMAG zimg-bench", "efi=novamap", "identity", True),
    "other": ("EMAG zimg-bench", "zimg.bench=vamap", "identity", False),
}
VAMAP_WARNING = "EFI stub: WARNING: Working around broken SetVirtualAddressMap()"


def vamap_test(case):
    version, options, layout, warned = VAMAP_CASES[case]

    def run(ctx):
        r = zb.boot(ctx.image, how="kernel", options=options,
                    qemu_args=["-smbios", "type=4,manufacturer=zimg,version=" + version])
        check_handoff(ctx, r, bootargs=options, vamap=layout)
        equal(VAMAP_WARNING in r.stub_lines(), warned, "the SetVirtualAddressMap warning", r)
    return run


for _case in VAMAP_CASES:
    test("vamap-%s-edk2" % _case)(vamap_test(_case))


# ---------------------------------------------------------------------------
# The firmware's own tree (edk2 with ACPI off; U-Boot always) reaches the
# kernel whole: every node and property of QEMU's tree, /chosen aside.

def firmware_tree_test(firmware):
    def run(ctx):
        options = "efi=debug zimg.bench=tree"
        r = zb.boot(ctx.image, firmware=firmware, how=BOOT_WAY[firmware], options=options,
                    acpi=False)
        compare_with_qemu_tree(ctx, r, options)
    return run


def compare_with_qemu_tree(ctx, r, options):
    report = check_handoff(ctx, r, bootargs=options)
    check("EFI stub: Using DTB from configuration table" in r.stub_lines(),
          "the image did not take the configuration-table tree", r)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "virt.dtb")
        subprocess.run([zb.tool("qemu"), "-M", "virt,acpi=off,dumpdtb=" + path, "-cpu", "max",
                        "-m", "1G", "-nographic", "-nic", "none"], check=True, capture_output=True)
        with open(path, "rb") as f:
            qemu = parse_fdt(f.read())
    kernel = parse_fdt(zb.report_tree(report))
    for path, properties in qemu.items():
        if path == "/chosen" or path.startswith("/chosen/"):
            continue
        check(path in kernel, "node %s of QEMU's tree is missing" % path, r)
        for name, value in properties.items():
            equal(kernel[path].get(name), value, "%s:%s" % (path, name), r)


for _firmware in FIRMWARES:
    test("firmware-tree-carried-over-%s" % _firmware)(firmware_tree_test(_firmware))


# ---------------------------------------------------------------------------
# "dtb=" and "initrd=" files from the FAT drive the image was loaded from.

FILE_TREE = """/dts-v1/;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    model = "zimg bench file tree";
    zimg-bench-node { compatible = "zavro,zimg-bench"; marker = <0x5a494d47>; };
    chosen { zimg,from-file = "yes"; };
};
"""


def files_test(firmware):
    def run(ctx):
        # 70000 + 10000 + 60000 bytes: the load buffer grows twice, by copy.
        parts = [os.urandom(n) for n in (70000, 10000, 60000)]
        files = {"zimg.dtb": compile_tree(FILE_TREE), "a.img": parts[0], "b.img": parts[1],
                 "sub/c.img": parts[2]}
        names = "dtb=\\zimg.dtb initrd=\\a.img initrd=/b.img initrd=sub/c.img"
        r = zb.boot(ctx.image, firmware=firmware, how=RETURN_WAY[firmware], files=files,
                    options="efi=debug " + names)
        report = check_handoff(ctx, r, bootargs_suffix="efi=debug " + names)
        check("EFI stub: Using DTB from command line" in r.stub_lines(),
              "the image did not take the dtb= file", r)
        tree = parse_fdt(zb.report_tree(report))
        equal(tree.get("/zimg-bench-node", {}).get("marker"), bytes.fromhex("5a494d47"),
              "the file tree's node reached the kernel", r)
        equal(tree["/chosen"].get("zimg,from-file"), b"yes\0", "the file tree's /chosen kept", r)
        equal(tree["/"].get("model"), b"zimg bench file tree\0", "the file tree's root", r)
        check(INITRD_MEDIA_GUID in dict(zb.configuration_tables(report)), "no initrd table", r)
        data = b"".join(parts)
        equal(num(report, "initrd.size"), len(data), "initrd size: the files back to back", r)
        equal(num(report, "initrd.crc32"), zlib.crc32(data), "initrd bytes (CRC32)", r)
        check(num(report, "initrd.base") % (64 * KIB) == 0, "initrd not 64 KiB-aligned", r)
    return run


for _firmware in FIRMWARES:
    test("files-dtb-initrd-%s" % _firmware)(files_test(_firmware))


# ---------------------------------------------------------------------------
# Secure Boot on (Debian's test keys): a "dtb=" option is refused and the boot
# goes on with the firmware's tree, or an empty one.

SECURE_BOOT_DTB = {
    # name: (firmware, ACPI on, the tree expected)
    "acpi-off-edk2": ("edk2", False, "firmware"),
    "acpi-edk2": ("edk2", True, "empty"),
    "uboot": ("uboot", False, "firmware"),
}


def secure_boot_dtb_test(case):
    firmware, acpi, tree = SECURE_BOOT_DTB[case]

    def run(ctx):
        options = "efi=debug dtb=\\zimg.dtb"
        # The file exists: with Secure Boot off it would be loaded.
        common = dict(image=ctx.image, firmware=firmware, how=BOOT_WAY[firmware], options=options,
                      secure_boot=True, acpi=acpi, files={"zimg.dtb": compile_tree(FILE_TREE)})
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            signed = pool.submit(zb.boot, sign=True, **common)
            # U-Boot's keys are enrolled by the bench: prove they are in force.
            unsigned = pool.submit(zb.boot, **common) if firmware == "uboot" else None
            r = signed.result()
            if unsigned is not None:
                u = unsigned.result()
                check(not u.stub_lines() and not u.kernel_reached,
                      "an unsigned image ran under Secure Boot", u)
        report = check_handoff(ctx, r, bootargs=options)
        lines = r.stub_lines()
        for message in ("EFI stub: UEFI Secure Boot is enabled.",
                        "EFI stub: ERROR: Ignoring DTB from command line."):
            check(message in lines, "no %r" % message, r)
        nodes = parse_fdt(zb.report_tree(report))
        check("/zimg-bench-node" not in nodes, "the dtb= file was loaded", r)
        if tree == "empty":
            check("EFI stub: Generating empty DTB" in lines, "no empty tree generated", r)
            equal(sorted(nodes), ["/", "/chosen"], "nodes of the generated tree", r)
        else:
            check("EFI stub: Using DTB from configuration table" in lines,
                  "the firmware's tree was not used", r)
            check("/pl011@9000000" in nodes, "the firmware's tree lacks its UART", r)
    return run


for _case in SECURE_BOOT_DTB:
    test("secure-boot-dtb-ignored-%s" % _case)(secure_boot_dtb_test(_case))


# ---------------------------------------------------------------------------
# A frame with a 128 MiB window (log 27, the decoder's default limit) decodes
# at boot in the 128 KiB work space: the test kernel padded past 64 MiB, with
# a random MiB behind it and again at the end, more than 64 MiB apart, so the
# frame only stays small when the decoder follows a match that far back.

def padded_kernel(blob):
    filler = random.Random(27).randbytes(MIB)
    out = bytearray(blob + filler)
    out += bytes(67 * MIB - len(out))
    return bytes(out + filler)


def frame_window_log(image):
    offset, size = struct.unpack_from("<II", image, 0x08)
    frame = image[offset:offset + size]
    check(struct.unpack_from("<I", frame, 0)[0] == 0xFD2FB528, "no zstd frame at the payload offset")
    check(frame[4] & 0x20 == 0 and frame[5] & 7 == 0, "frame header: descriptor %#x, window %#x"
          % (frame[4], frame[5]))
    return 10 + (frame[5] >> 3), size


def window_log_27_test(firmware):
    def run(ctx):
        mkimage = ctx.config.get("mkimage")
        if not mkimage:
            raise Skip("no zimg-mkimage in this build")
        blob = ctx.kernel_bytes()
        with tempfile.TemporaryDirectory(prefix="zimg-window27.") as work:
            kernel, image = os.path.join(work, "padded.bin"), os.path.join(work, "zimg.efi")
            with open(kernel, "wb") as f:
                f.write(padded_kernel(blob))
            built = subprocess.run([mkimage, "--kernel", kernel, "--code-size", str(ctx.code_size),
                                    "-o", image], capture_output=True, text=True)
            check(built.returncode == 0, "zimg-mkimage failed: " + built.stderr)
            with open(image, "rb") as f:
                log, frame_size = frame_window_log(f.read())
            equal(log, 27, "window log of the frame")
            check(frame_size < len(blob) + MIB + MIB // 2,
                  "frame of %d bytes: the second random MiB was not matched 64 MiB back" % frame_size)
            r = zb.boot(image, firmware=firmware, how=BOOT_WAY[firmware], options="efi=debug")
        check(zb.KERNEL_EXCEPTION not in r.console, "the test kernel took an exception", r)
        check(not any("ZSTD-decompression failed" in line for line in r.stub_lines()),
              "the boot's decoder refused the frame", r)
        check_handoff(ctx, r)
    return run


for _firmware in FIRMWARES:
    test("window-log-27-%s" % _firmware)(window_log_27_test(_firmware))


# A kernel of this test's own that faults right after the jump: a branch at
# offset 0 to an undefined instruction (UDF #0) at FAULT_OFFSET. The rest is
# pseudo-random, so the code around the fault is the kernel's at that offset
# alone.
FAULT_OFFSET = 0x1230
A64_B = 0x14000000      # B imm26, counted in instructions
A64_UDF_0 = 0x00000000


def faulting_kernel():
    blob = bytearray(random.Random(0x1230).randbytes(128 * KIB))
    struct.pack_into("<I", blob, 0, A64_B | FAULT_OFFSET // 4)
    struct.pack_into("<I", blob, FAULT_OFFSET, A64_UDF_0)
    return bytes(blob)


DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zimgbench.py")


def demo_kernel_fault_test(firmware):
    """`./zimg demo` of a kernel that faults: the verdict names where the
    kernel was entered and where it faulted. The options come before the
    image for U-Boot and after it for edk2."""
    def run(ctx):
        mkimage = ctx.config.get("mkimage")
        if not mkimage:
            raise Skip("no zimg-mkimage in this build")
        with tempfile.TemporaryDirectory(prefix="zimg-fault.") as work:
            kernel, image = os.path.join(work, "fault.bin"), os.path.join(work, "fault.efi")
            with open(kernel, "wb") as f:
                f.write(faulting_kernel())
            built = subprocess.run([mkimage, "--kernel", kernel, "--code-size", "64K", "-o", image],
                                   capture_output=True, text=True)
            check(built.returncode == 0, "zimg-mkimage failed: " + built.stderr)
            args = (["--firmware", firmware, image] if firmware == "uboot"
                    else [image, "--firmware", firmware])
            r = subprocess.run([sys.executable, DEMO, "demo", *args, "--timeout", "60"],
                               capture_output=True, text=True, timeout=80)
        out = r.stdout + r.stderr
        m = re.search(r"^The kernel was entered at 0x([0-9a-f]+) and faulted at 0x([0-9a-f]+), "
                      r"offset 0x([0-9a-f]+) of the kernel: a synchronous exception", out, re.M)
        check(m is not None, "no verdict of a fault in the kernel:\n" + out[-3000:])
        base, address, offset = (int(g, 16) for g in m.groups())
        check(base % (64 * KIB) == 0 and address - base == offset == FAULT_OFFSET,
              "entered at %#x, faulted at %#x, offset %#x" % (base, address, offset))
        if firmware == "uboot":
            check("syndrome (ESR) 0x02000000" in out, "no syndrome of an unknown instruction:\n" + out)
        check("did not start the kernel" not in out, "the verdict also says the kernel was not started")
        equal(r.returncode, 1, "exit status of the demo")
    return run


for _firmware in FIRMWARES:
    test("demo-kernel-fault-%s" % _firmware)(demo_kernel_fault_test(_firmware))


def main(argv):
    if len(argv) == 2 and argv[1] == "--list":
        print("\n".join(TESTS))
        return 0
    if len(argv) != 3 or argv[2] not in TESTS:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        config = json.load(f)
    zb.stop_on_signals()
    try:
        TESTS[argv[2]](Context(config))
    except zb.Stopped as stopped:
        zb.end_stopped(stopped)
    except Skip as e:
        print("skipped: %s" % e)
        return SKIP
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
