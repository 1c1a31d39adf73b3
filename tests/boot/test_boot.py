#!/usr/bin/env python3
"""Boot tests under QEMU with real firmware.

usage: test_boot.py --list
       test_boot.py CONFIG.json TEST

CONFIG.json is written by tests/boot/CMakeLists.txt. Exit status 0 passed,
1 failed, 77 skipped (the reason is printed). Tests marked `handoff` need a
boot that reaches the kernel; they are skipped until the configuration says
it does (-DZIMG_BOOT_REACHES_KERNEL=ON) or ZIMG_BOOT_REACHES_KERNEL=1 is set
in the environment (=0 forces the skip).
"""
import json
import os
import re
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


def test(name, handoff=False):
    def register(function):
        TESTS[name] = (function, handoff)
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
# Complete boots: skipped until the hand-off reaches the kernel.

def check_handoff(ctx, r, bootargs=None, bootargs_suffix=None):
    """What every boot into the kernel must show."""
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
    identity = all(d["virtual"] == d["physical"] for d in runtime)
    if not identity:
        for d in runtime:
            check(d["virtual"] >= 0x20000000 and d["virtual"] & 0xFFFF == d["physical"] & 0xFFFF,
                  "runtime descriptor %r has a bad virtual start" % d, r)
    return report


@test("handoff-edk2-kernel", handoff=True)
def handoff_edk2_kernel(ctx):
    options = "console=ttyAMA0 zimg.bench=1 efi=debug"
    r = zb.boot(ctx.image, how="kernel", options=options)
    report = check_handoff(ctx, r, bootargs=options)
    # edk2 without acpi=off publishes no tree: the kernel gets a generated one.
    dts = zb.tree_source(zb.report_tree(report))
    check(re.search(r"#address-cells = <0x0*2>", dts) and re.search(r"#size-cells = <0x0*2>", dts),
          "generated tree lacks #address-cells/#size-cells of 2", r)


@test("handoff-edk2-acpi-off", handoff=True)
def handoff_edk2_acpi_off(ctx):
    options = "zimg.bench=acpi-off"
    r = zb.boot(ctx.image, how="kernel", options=options, acpi=False)
    report = check_handoff(ctx, r, bootargs=options)
    equal(report.get("console.source"), "tree", "console found in the firmware's tree", r)
    check("pl011@9000000" in zb.tree_source(zb.report_tree(report)),
          "the firmware's tree was not carried over", r)


@test("handoff-edk2-removable", handoff=True)
def handoff_edk2_removable(ctx):
    r = zb.boot(ctx.image, how="removable")
    report = check_handoff(ctx, r)
    check("bootargs" not in zb.chosen(report), "bootargs written for empty load options", r)


@test("handoff-edk2-shell", handoff=True)
def handoff_edk2_shell(ctx):
    # The Shell passes its whole command line, the program's path first.
    r = zb.boot(ctx.image, how="shell", options="efi=debug zimg.bench=shell")
    check_handoff(ctx, r, bootargs_suffix="efi=debug zimg.bench=shell")


@test("handoff-uboot-qfw", handoff=True)
def handoff_uboot_qfw(ctx):
    r = zb.boot(ctx.image, firmware="uboot", how="qfw", options="zimg.bench=qfw")
    check_handoff(ctx, r, bootargs="zimg.bench=qfw")


@test("handoff-uboot-fat", handoff=True)
def handoff_uboot_fat(ctx):
    r = zb.boot(ctx.image, firmware="uboot", how="fat", options="zimg.bench=fat")
    check_handoff(ctx, r, bootargs="zimg.bench=fat")


@test("handoff-secure-boot", handoff=True)
def handoff_secure_boot(ctx):
    r = zb.boot(ctx.image, how="kernel", options="zimg.bench=sb", secure_boot=True, sign=True)
    check_handoff(ctx, r, bootargs="zimg.bench=sb")


@test("handoff-nokaslr", handoff=True)
def handoff_nokaslr(ctx):
    r = zb.boot(ctx.image, how="kernel", options="nokaslr", rng=True)
    report = check_handoff(ctx, r, bootargs="nokaslr")
    check(num(report, "load_address") % (2 * MIB) == 0, "nokaslr: kernel not 2 MiB-aligned", r)
    check("kaslr-seed" not in zb.chosen(report), "nokaslr: a kaslr-seed was written", r)


@test("handoff-kaslr", handoff=True)
def handoff_kaslr(ctx):
    addresses = set()
    for _ in range(2):
        r = zb.boot(ctx.image, how="kernel", options="zimg.bench=kaslr", rng=True)
        report = check_handoff(ctx, r, bootargs="zimg.bench=kaslr")
        seed = zb.chosen(report).get("kaslr-seed")
        check(seed is not None and len(seed) == 8, "kaslr-seed missing or not 8 bytes", r)
        addresses.add(num(report, "load_address"))
        check(num(report, "seed.length") >= 32, "seed table lacks the RNG's 32 bytes", r)
    # Two random 64 KiB slots out of thousands: equal ones mean no randomness.
    check(len(addresses) == 2, "the kernel landed at the same address twice: %s" % addresses)


@test("handoff-initrd", handoff=True)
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


@test("handoff-tpm-event-log", handoff=True)
def handoff_tpm_event_log(ctx):
    r = zb.boot(ctx.image, how="kernel", options="zimg.bench=tpm", tpm=True, timeout=60)
    report = check_handoff(ctx, r, bootargs="zimg.bench=tpm")
    check(EVENT_LOG_TABLE_GUID in dict(zb.configuration_tables(report)), "no event-log table", r)
    equal(num(report, "event_log.format"), 2, "event-log format (crypto-agile)", r)
    check(num(report, "event_log.size") > 0, "empty event log", r)


@test("handoff-seed-variable", handoff=True)
def handoff_seed_variable(ctx):
    seed = bytes(range(0x40, 0x40 + 24))
    r = zb.boot(ctx.image, how="shell", options="zimg.bench=seed", shell_before=[
        "setvar RandomSeed -guid %s -bs -rt -nv =%s" % (SEED_TABLE_GUID, seed.hex())])
    report = check_handoff(ctx, r, bootargs_suffix="zimg.bench=seed")
    # No RNG device: the table holds the variable's bytes alone.
    equal(num(report, "seed.length"), len(seed), "seed table length", r)
    equal(report.get("seed.bytes"), seed.hex(), "seed table bytes", r)


@test("handoff-display", handoff=True)
def handoff_display(ctx):
    r = zb.boot(ctx.image, how="kernel", options="zimg.bench=ramfb", ramfb=True)
    report = check_handoff(ctx, r, bootargs="zimg.bench=ramfb")
    check(DISPLAY_INFO_TABLE_GUID in dict(zb.configuration_tables(report)), "no display table", r)
    equal(num(report, "display.type"), 0x70, "display type", r)
    equal((num(report, "display.width"), num(report, "display.height"), num(report, "display.bpp")),
          (800, 600, 32), "display geometry", r)


@test("handoff-el2", handoff=True)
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


@test("handoff-pci-bus-master-stop", handoff=True)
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


@test("handoff-dtb-file-missing", handoff=True)
def handoff_dtb_file_missing(ctx):
    # A "dtb=" file that cannot be loaded ends the boot: the image returns.
    r = zb.boot(ctx.image, how="shell", options="dtb=\\missing.dtb")
    check("EFI stub: ERROR: Failed to load device tree!" in r.stub_lines(),
          "no device-tree load error", r)
    check(not r.kernel_reached, "the kernel was entered", r)
    check(r.status not in (None, 0), "no error status returned to the Shell", r)


def main(argv):
    if len(argv) == 2 and argv[1] == "--list":
        print("\n".join(TESTS))
        return 0
    if len(argv) != 3 or argv[2] not in TESTS:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        config = json.load(f)
    function, handoff = TESTS[argv[2]]
    if handoff:
        switch = os.environ.get("ZIMG_BOOT_REACHES_KERNEL")
        enabled = switch == "1" if switch is not None else config.get("boot_reaches_kernel")
        if not enabled:
            print("skipped: expected to pass once the hand-off lands (enable with "
                  "-DZIMG_BOOT_REACHES_KERNEL=ON or ZIMG_BOOT_REACHES_KERNEL=1)")
            return SKIP
    try:
        function(Context(config))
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
