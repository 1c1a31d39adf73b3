#!/usr/bin/env python3
"""Boots zimg images under qemu-system-aarch64 with real firmware.

One call of boot() is one run: its own temporary folder, its own copy of the
firmware variables, a timeout, and a machine that ends by itself (PSCI
SYSTEM_OFF from the test kernel, "reset -s" in the edk2 Shell, "poweroff" in
U-Boot) or is stopped once the console shows the run's last expected line.
The result holds the whole serial console, firmware lines included, QEMU's
exit status and the test kernel's report parsed into a dict.

Ways to start an image (the `how` argument):
  edk2  "kernel"     -kernel IMAGE (with -append OPTIONS, -initrd FILE);
                     edk2 falls into its Shell and crashes there when the
                     image returns, so failure paths use "shell".
        "removable"  FAT drive with \\EFI\\BOOT\\BOOTAA64.EFI, no load options.
        "shell"      FAT drive with the image and a startup.nsh that runs
                     `fs0:\\NAME OPTIONS`, prints the returned status as
                     "ZIMG-BENCH-STATUS 0x..", echoes "ZIMG-BENCH-NEXT"
                     and shuts the machine down.
  uboot "qfw"        the image through fw_cfg: `qfw load`, `bootefi ADDR:SIZE`.
        "fat"        FAT drive: `load virtio 0:1`, `bootefi ADDR FDT`.
                     Both run unattended from an environment in pflash,
                     echo "ZIMG-BENCH-NEXT" after `bootefi` and end with
                     `poweroff`; the load options are the environment's
                     `bootargs` (any length, backslashes kept).
  none  "direct"     the flat test kernel itself with -kernel, no firmware.

Standard library only.
"""
import binascii
import json
import os
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import uuid
import zlib

REPORT_BEGIN = "ZIMG-TEST-KERNEL-REPORT-BEGIN"
REPORT_END = "ZIMG-TEST-KERNEL-REPORT-END"
KERNEL_EXCEPTION = "ZIMG-TEST-KERNEL-EXCEPTION"
STATUS_MARKER = "ZIMG-BENCH-STATUS"
# Echoed by the firmware's next command after the image, so a test sees that
# the firmware went on after the image returned.
NEXT_MARKER = "ZIMG-BENCH-NEXT"
SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"

DEFAULT_TOOLS = {
    "qemu": "qemu-system-aarch64",
    "edk2_code": "/usr/share/AAVMF/AAVMF_CODE.fd",
    "edk2_vars_dir": "/usr/share/AAVMF",
    "uboot": "/usr/lib/u-boot/qemu_arm64/u-boot.bin",
    "snakeoil_key": "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key",
    "snakeoil_cert": "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem",
    "swtpm": "swtpm",
    "mkfs_vfat": "mkfs.vfat",
    "mcopy": "mcopy",
    "mmd": "mmd",
    "sbsign": "sbsign",
    "openssl": "openssl",
    "dtc": "dtc",
    "zstd": "zstd",
}

EDK2_AFTER_IMAGE = (r"UEFI Interactive Shell", r"No bootable option or device was found")

# What the firmwares print on a synchronous exception. edk2's exception
# handler gives the address of the instruction alone, then spins; U-Boot's
# gives the syndrome, the address twice (relative to its own relocation, then
# absolute), the registers and the instruction words up to that address, then
# resets the machine.
EDK2_EXCEPTION = r"Synchronous Exception at 0x([0-9A-Fa-f]+)"
UBOOT_ABORT = r'"Synchronous Abort" handler, esr 0x([0-9A-Fa-f]+)'
# How much code around an edk2 exception is read through QEMU's monitor.
EXCEPTION_CODE_BEFORE = 64
EXCEPTION_CODE_AFTER = 64

ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")

# U-Boot's environment in pflash1: CRC32, then "k=v" entries, in a 256 KiB
# area at offset 0 of a 64 MiB flash image.
UBOOT_ENV_SIZE = 0x40000
PFLASH_SIZE = 64 << 20


class BenchError(Exception):
    pass


# QEMU and swtpm of the boots under way. QEMU runs in a session of its own,
# out of reach of a signal to the caller's group: a stop ends them here.
_running = set()


class Stopped(BaseException):
    """A signal (INT, TERM or HUP) stopped the run."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop(signum, frame):
    # One stop is enough: a second signal (the caller's and its group's)
    # must not cut the clean-up short.
    for other in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(other) == _stop:
            signal.signal(other, signal.SIG_IGN)
    for proc in list(_running):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            proc.kill()
    raise Stopped(signum)


def stop_on_signals():
    """INT, TERM and HUP end every boot under way and raise Stopped in the
    main thread, so that its clean-up runs; end_stopped() then ends the
    process by the same signal."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, _stop)


def end_stopped(stopped):
    """Ends the process by the signal that stopped it, as it would have ended
    without clean-up."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    signal.signal(stopped.signum, signal.SIG_DFL)
    os.kill(os.getpid(), stopped.signum)
    os._exit(128 + stopped.signum)


def tool(name):
    """Path of a tool, from the environment (ZIMG_BENCH_<NAME>) or the default."""
    return os.environ.get("ZIMG_BENCH_" + name.upper(), DEFAULT_TOOLS[name])


def clean_console(raw):
    """Console text with terminal escapes and carriage returns removed."""
    return ANSI.sub("", raw).replace("\r", "")


def parse_report(text):
    """The test kernel's report as a dict, or None when no complete report is
    in the console. Keys repeat only by mistake: the last one wins."""
    begin = text.rfind(REPORT_BEGIN)
    if begin < 0:
        return None
    end = text.find(REPORT_END, begin)
    if end < 0:
        return None
    report = {}
    for line in text[begin + len(REPORT_BEGIN):end].split("\n"):
        line = line.strip()
        if "=" in line:
            key, value = line.split("=", 1)
            report[key] = value
    return report


def report_int(report, key, default=None):
    value = report.get(key)
    return default if value is None else int(value, 0)


def report_tree(report):
    """The device tree the kernel was given, reassembled from the report. When
    the kernel dumped less than totalsize (the unused tail of a padded tree),
    the header's totalsize is set to the dumped size so host tools accept it."""
    count = report_int(report, "dtb.hex.count", 0)
    blob = bytearray(b"".join(binascii.unhexlify(report["dtb.hex.%d" % i]) for i in range(count)))
    if len(blob) >= 8 and len(blob) < struct.unpack_from(">I", blob, 4)[0]:
        struct.pack_into(">I", blob, 4, len(blob))
    return bytes(blob)


def tree_source(blob):
    """dtc's text form of a tree."""
    return subprocess.run([tool("dtc"), "-I", "dtb", "-O", "dts", "-q", "-"], input=blob,
                          capture_output=True, check=True).stdout.decode()


def chosen(report):
    """/chosen as {name: bytes}."""
    out = {}
    for key, value in report.items():
        if key.startswith("chosen.") and key.endswith(".hex"):
            out[key[len("chosen."):-len(".hex")]] = binascii.unhexlify(value)
    return out


def descriptors(report, kind="desc"):
    """Memory descriptors of the report ("desc" all, "runtime" the runtime
    ones) as dicts with type, physical, virtual, pages, attribute."""
    out = []
    for i in range(report_int(report, "mmap.%s.count" % kind, 0)):
        t, p, v, n, a = report["mmap.%s.%d" % (kind, i)].split()
        out.append({"type": int(t), "physical": int(p, 0), "virtual": int(v, 0),
                    "pages": int(n, 0), "attribute": int(a, 0)})
    return out


def configuration_tables(report):
    """[(guid text, pointer)] in the system table's order."""
    out = []
    for i in range(report_int(report, "efi.st.table_count", 0)):
        guid = report.get("efi.table.%d.guid" % i)
        if guid is None:
            break
        out.append((guid, int(report["efi.table.%d.pointer" % i], 0)))
    return out


class BootResult:
    def __init__(self, raw, exit_code, timed_out, stopped_on, seconds, workdir, exception_code=None):
        self.raw = raw
        self.console = clean_console(raw)
        self.exit_code = exit_code      # None when the bench stopped QEMU
        self.timed_out = timed_out
        self.stopped_on = stopped_on    # the pattern that ended the run, if any
        self.seconds = seconds
        self.workdir = workdir          # kept only when the caller asked for it
        self.exception_code = exception_code  # (address, bytes) read from memory, see boot()
        self.report = parse_report(self.console)

    @property
    def kernel_reached(self):
        return self.report is not None

    @property
    def status(self):
        """The status the image returned, as the firmware shows it (the edk2
        Shell and U-Boot both drop the error bit), or None."""
        m = re.search(STATUS_MARKER + r" (0x[0-9A-Fa-f]+|\d+)", self.console)
        if m:
            return int(m.group(1), 0)
        m = re.search(r"## Application failed, r = (\d+)", self.console)
        return int(m.group(1)) if m else None

    @property
    def exception(self):
        """The synchronous exception the firmware reported, or None: a dict
        with "address" (of the instruction), "esr" (the syndrome, U-Boot only)
        and "code": (address, bytes), the instruction bytes up to and around
        it, or None when unknown."""
        m = re.search(EDK2_EXCEPTION, self.console)
        if m:
            return {"address": int(m.group(1), 16), "esr": None, "code": self.exception_code}
        m = re.search(UBOOT_ABORT, self.console)
        if not m:
            return None
        rest = self.console[m.end():]
        # The absolute address is the line without "(reloc)".
        elr = re.search(r"^elr: ([0-9a-fA-F]+) lr : [0-9a-fA-F]+ *$", rest, re.M)
        if not elr:
            return None
        address = int(elr.group(1), 16)
        code = None
        m_code = re.search(r"^Code: ((?:[0-9a-fA-F]{8} )*)\(([0-9a-fA-F]{8})\)", rest, re.M)
        if m_code:
            words = m_code.group(1).split() + [m_code.group(2)]
            code = (address - 4 * (len(words) - 1),
                    b"".join(struct.pack("<I", int(w, 16)) for w in words))
        return {"address": address, "esr": int(m.group(1), 16), "code": code}

    @property
    def firmware_went_on(self):
        """The firmware ran its next command after the image returned."""
        return re.search(r"^" + NEXT_MARKER + r"\s*$", self.console, re.M) is not None

    def stub_lines(self):
        """The image's own messages ("EFI stub: ...")."""
        return [line for line in self.console.split("\n") if line.startswith("EFI stub: ")]

    def describe(self, tail=60):
        lines = self.console.rstrip("\n").split("\n")
        return ("exit=%s timed_out=%s stopped_on=%r seconds=%.1f\n--- console (last %d lines) ---\n%s"
                % (self.exit_code, self.timed_out, self.stopped_on, self.seconds, tail,
                   "\n".join(lines[-tail:])))


def _uboot_environment(entries):
    # The import takes a backslash as an escape: double it to keep it.
    data = b"".join(("%s=%s" % (k, v.replace("\\", "\\\\"))).encode() + b"\0"
                    for k, v in entries) + b"\0"
    if len(data) > UBOOT_ENV_SIZE - 4:
        raise BenchError("U-Boot environment too large")
    data += bytes(UBOOT_ENV_SIZE - 4 - len(data))
    env = struct.pack("<I", zlib.crc32(data) & 0xFFFFFFFF) + data
    return env + bytes(PFLASH_SIZE - len(env))


def _fat_image(path, files, size_mib=32):
    """A disk with an MBR and one FAT partition (type EFI system, from 1 MiB)
    holding files {"DIR/NAME": source path or bytes}. U-Boot needs the
    partition table; edk2 takes either."""
    start = 2048
    sectors = size_mib * 2048
    with open(path, "wb") as f:
        f.truncate(sectors * 512)
        mbr = bytearray(512)
        entry = struct.pack("<B3sB3sII", 0x80, b"\xfe\xff\xff", 0xEF, b"\xfe\xff\xff",
                            start, sectors - start)
        mbr[446:446 + 16] = entry
        mbr[510:512] = b"\x55\xaa"
        f.write(mbr)
    subprocess.run([tool("mkfs_vfat"), "--offset", str(start), path, str((sectors - start) // 2)],
                   check=True, capture_output=True)
    drive = "%s@@%d" % (path, start * 512)
    made = set()
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    for name in sorted(files):
        parts = name.strip("/").split("/")
        for depth in range(1, len(parts)):
            d = "/".join(parts[:depth])
            if d not in made:
                subprocess.run([tool("mmd"), "-i", drive, "::/" + d], check=True,
                               capture_output=True, env=env)
                made.add(d)
        source = files[name]
        if isinstance(source, (bytes, bytearray)):
            tmp = path + ".part"
            with open(tmp, "wb") as f:
                f.write(source)
            source = tmp
        subprocess.run([tool("mcopy"), "-i", drive, source, "::/" + "/".join(parts)], check=True,
                       capture_output=True, env=env)


def sign_image(image, out, workdir):
    """Signs with Debian's snakeoil test key (its passphrase is "snakeoil")."""
    key = os.path.join(workdir, "snakeoil.key")
    subprocess.run([tool("openssl"), "pkey", "-in", tool("snakeoil_key"), "-passin",
                    "pass:snakeoil", "-out", key], check=True, capture_output=True)
    subprocess.run([tool("sbsign"), "--key", key, "--cert", tool("snakeoil_cert"), "--output",
                    out, image], check=True, capture_output=True)
    return out


def _guid_bytes(text):
    """An EFI_GUID in its memory layout."""
    return uuid.UUID(text).bytes_le


def _secure_boot_enrolment(workdir):
    """Authenticated variable payloads (EFI_VARIABLE_AUTHENTICATION_2 and a
    signature list) that enrol Debian's snakeoil certificate as db, KEK and
    PK, signed with its own key: {name: path}. Setting them in setup mode,
    PK last, turns Secure Boot on."""
    key = os.path.join(workdir, "snakeoil.key")
    subprocess.run([tool("openssl"), "pkey", "-in", tool("snakeoil_key"), "-passin",
                    "pass:snakeoil", "-out", key], check=True, capture_output=True)
    der = subprocess.run([tool("openssl"), "x509", "-in", tool("snakeoil_cert"), "-outform", "DER"],
                         check=True, capture_output=True).stdout
    owner = _guid_bytes("5a494d47-6265-6e63-8000-736e616b656f")
    esl = (_guid_bytes("a5c059a1-94e4-4aa7-87b5-ab155c2bf072")          # EFI_CERT_X509_GUID
           + struct.pack("<III", 28 + 16 + len(der), 0, 16 + len(der)) + owner + der)
    global_guid = _guid_bytes("8be4df61-93ca-11d2-aa0d-00e098032b8c")
    db_guid = _guid_bytes("d719b2cb-3d3a-4596-a3bc-dad00e67656f")
    timestamp = struct.pack("<HBBBBBBIhBB", 2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)
    out = {}
    for name, guid in (("db", db_guid), ("KEK", global_guid), ("PK", global_guid)):
        signed = os.path.join(workdir, name + ".signed")
        with open(signed, "wb") as f:   # NV | BS | RT | time-based authenticated write
            f.write(name.encode("utf-16-le") + guid + struct.pack("<I", 0x27) + timestamp + esl)
        pkcs7 = subprocess.run([tool("openssl"), "smime", "-sign", "-binary", "-noattr",
                                "-outform", "DER", "-md", "sha256", "-signer", tool("snakeoil_cert"),
                                "-inkey", key, "-in", signed], check=True, capture_output=True).stdout
        certificate = (struct.pack("<IHH", 8 + 16 + len(pkcs7), 0x0200, 0x0EF1)  # WIN_CERT_TYPE_EFI_GUID
                       + _guid_bytes("4aafd29d-68df-49ee-8aa9-347d375665a7") + pkcs7)
        out[name] = os.path.join(workdir, name + ".auth")
        with open(out[name], "wb") as f:
            f.write(timestamp + certificate + esl)
    return out


def _start_swtpm(workdir):
    state = os.path.join(workdir, "tpm")
    os.makedirs(state, exist_ok=True)
    sock = os.path.join(workdir, "swtpm.sock")
    proc = subprocess.Popen([tool("swtpm"), "socket", "--tpm2", "--tpmstate", "dir=" + state,
                             "--ctrl", "type=unixio,path=" + sock, "--terminate"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _running.add(proc)
    deadline = time.time() + 10
    while not os.path.exists(sock):
        if proc.poll() is not None or time.time() > deadline:
            proc.kill()
            raise BenchError("swtpm did not start")
        time.sleep(0.02)
    return proc, sock


def boot(image=None, firmware="edk2", how="kernel", options=None, initrd=None, name="zimg.efi",
         files=None, rng=False, acpi=True, tpm=False, root_port=False, ramfb=False,
         secure_boot=False, sign=False, vars_file="AAVMF_VARS.fd", shell_before=(),
         uboot_before=(), machine=None, memory="1G", qemu_args=(), until=(), send=(), timeout=30,
         keep_workdir=False, read_exception_code=False):
    """Boots once and returns a BootResult.

    image        the .efi file (or, with firmware "none", the flat kernel)
    options      the load options: -append / startup.nsh arguments / bootargs
    initrd       a file for -initrd (edk2 "kernel", U-Boot "qfw")
    files        extra files on the FAT drive {"path/in/fat": path or bytes}
    rng          -device virtio-rng-pci (behind a PCIe root port with root_port)
    acpi         False adds acpi=off: edk2 then publishes a device tree
    tpm          a swtpm TPM 2.0 on the TIS interface
    root_port    -device pcie-root-port (id rp1)
    secure_boot  edk2: vars from AAVMF_VARS.snakeoil.fd; U-Boot: the same
                 snakeoil certificate enrolled as PK, KEK and db before the
                 image runs. sign=True signs the image with its key
    shell_before edk2 Shell commands run before the image (e.g. setvar)
    uboot_before U-Boot commands run before the image is loaded (after
                 `virtio scan` on the "fat" way)
    machine      extra -M properties, e.g. "virtualization=on"
    until        regexes (str or compiled): the run ends once one matches
    send         [(regex, text)]: text typed on the console once regex shows
    read_exception_code  edk2: on a synchronous exception, read the code
                 around its address from memory (QEMU's monitor) into the
                 result's exception_code; U-Boot prints it itself
    """
    work = tempfile.mkdtemp(prefix="zimg-bench-")
    try:
        return _boot(work, image, firmware, how, options, initrd, name, files or {}, rng, acpi,
                     tpm, root_port, ramfb, secure_boot, sign, vars_file, shell_before,
                     uboot_before, machine, memory, list(qemu_args), list(until), list(send), timeout,
                     keep_workdir, read_exception_code)
    finally:
        if not keep_workdir:
            shutil.rmtree(work, ignore_errors=True)


def _boot(work, image, firmware, how, options, initrd, name, files, rng, acpi, tpm, root_port,
          ramfb, secure_boot, sign, vars_file, shell_before, uboot_before, machine, memory,
          qemu_args, until, send, timeout, keep_workdir, read_exception_code):
    m = "virt"
    if not acpi:
        m += ",acpi=off"
    if machine:
        m += "," + machine
    args = [tool("qemu"), "-M", m, "-cpu", "max", "-m", memory, "-nographic", "-nic", "none",
            "-no-reboot"]
    helpers = []
    stops = [re.compile(p) if isinstance(p, str) else p for p in until]
    sends = [(re.compile(p) if isinstance(p, str) else p, t) for p, t in send]

    if image is not None and sign:
        image = sign_image(image, os.path.join(work, "signed.efi"), work)
    if secure_boot:
        vars_file = "AAVMF_VARS.snakeoil.fd"

    if firmware == "edk2":
        vars_copy = os.path.join(work, "vars.fd")
        shutil.copyfile(os.path.join(tool("edk2_vars_dir"), vars_file), vars_copy)
        args += ["-drive", "if=pflash,format=raw,readonly=on,file=" + tool("edk2_code"),
                 "-drive", "if=pflash,format=raw,file=" + vars_copy]
        # edk2 crashes in its Shell after a failed -kernel image; stop there.
        stops.append(re.compile(EDK2_EXCEPTION))
        if how in ("kernel", "removable"):
            # Without a startup.nsh, reaching the Shell (or running out of
            # boot options) means the image returned or was refused.
            stops += [re.compile(p) for p in EDK2_AFTER_IMAGE]
        if how == "kernel":
            args += ["-kernel", image]
            if options is not None:
                args += ["-append", options]
            if initrd is not None:
                args += ["-initrd", initrd]
        elif how == "removable":
            files = dict(files)
            files["EFI/BOOT/BOOTAA64.EFI"] = image
            args += ["-boot", "menu=on,splash-time=0"]
        elif how == "shell":
            files = dict(files)
            files[name] = image
            lines = list(shell_before)
            lines.append("fs0:\\%s%s" % (name.replace("/", "\\"),
                                          "" if not options else " " + options))
            lines.append('echo "%s %%lasterror%%"' % STATUS_MARKER)
            lines.append('echo "%s"' % NEXT_MARKER)
            lines.append("reset -s")
            files["startup.nsh"] = ("\r\n".join(lines) + "\r\n").encode()
            args += ["-boot", "menu=on,splash-time=0"]
            # Any key but ESC skips the Shell's five-second countdown.
            sends.insert(0, (re.compile(r"Press ESC in \d+ seconds"), "\r"))
        else:
            raise BenchError("edk2 cannot start an image by %r" % how)
    elif firmware == "uboot":
        args += ["-bios", tool("uboot")]
        if secure_boot:
            # U-Boot keeps no variables here: enrol the keys on every boot,
            # from the FAT drive.
            files = dict(files)
            enrol = [] if how == "fat" else ["virtio scan"]
            for key, path in _secure_boot_enrolment(work).items():
                files["keys/%s.auth" % key] = path
                enrol += ["load virtio 0:1 ${loadaddr} keys/%s.auth" % key,
                          "setenv -e -nv -bs -rt -at -i ${loadaddr}:${filesize} %s" % key]
            uboot_before = enrol + list(uboot_before)
        # The flash environment replaces U-Boot's built-in one: the load
        # addresses come along.
        env = [("bootdelay", "0"), ("kernel_addr_r", "0x40400000"),
               ("ramdisk_addr_r", "0x44000000"), ("fdt_addr", "0x40000000"),
               ("scriptaddr", "0x40200000"), ("loadaddr", "0x40200000"),
               ("fdt_high", "0xffffffff"), ("initrd_high", "0xffffffff")]
        if how == "qfw":
            size = os.path.getsize(image)
            args += ["-kernel", image]
            if initrd is not None:
                args += ["-initrd", initrd]
            cmd = "".join(c + "; " for c in uboot_before)
            cmd += "qfw load ${kernel_addr_r} ${ramdisk_addr_r}; "
            cmd += "bootefi ${kernel_addr_r}:%x ${fdtcontroladdr}; " % size
            cmd += "echo %s; poweroff" % NEXT_MARKER
        elif how == "fat":
            files = dict(files)
            files[name] = image
            cmd = "virtio scan; " + "".join(c + "; " for c in uboot_before)
            cmd += "load virtio 0:1 ${kernel_addr_r} %s; " % name
            cmd += "bootefi ${kernel_addr_r} ${fdtcontroladdr}; "
            cmd += "echo %s; poweroff" % NEXT_MARKER
        else:
            raise BenchError("U-Boot cannot start an image by %r" % how)
        # `qfw load` sets bootargs only from -append, which is not given, so
        # an entry of the environment carries the load options of any length.
        if options is not None:
            env.append(("bootargs", options))
        env.append(("bootcmd", cmd))
        env_path = os.path.join(work, "uboot-env.img")
        with open(env_path, "wb") as f:
            f.write(_uboot_environment(env))
        args += ["-drive", "if=pflash,format=raw,index=1,file=%s,snapshot=on" % env_path]
    elif firmware == "none":
        if image is not None:
            args += ["-kernel", image]
        if options is not None:
            args += ["-append", options]
        if initrd is not None:
            args += ["-initrd", initrd]
    else:
        raise BenchError("unknown firmware %r" % firmware)

    if files:
        fat = os.path.join(work, "fat.img")
        _fat_image(fat, files)
        args += ["-drive", "if=virtio,format=raw,file=" + fat]
    if root_port:
        args += ["-device", "pcie-root-port,id=rp1,chassis=1"]
    if rng:
        args += ["-device", "virtio-rng-pci" + (",bus=rp1" if root_port else "")]
    if ramfb:
        args += ["-device", "ramfb"]
    if tpm:
        proc, sock = _start_swtpm(work)
        helpers.append(proc)
        args += ["-chardev", "socket,id=chrtpm,path=" + sock, "-tpmdev",
                 "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis-device,tpmdev=tpm0"]
    args += qemu_args

    with open(os.path.join(work, "qemu-command"), "w") as f:
        f.write(" ".join(args) + "\n")
    try:
        return _run(args, work, timeout, stops, sends, keep_workdir,
                    read_exception_code and firmware == "edk2")
    finally:
        for proc in helpers:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            _running.discard(proc)


def _run(args, work, timeout, stops, sends, keep_workdir, read_exception_code=False):
    start = time.time()
    proc = subprocess.Popen(args, cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    _running.add(proc)
    raw = bytearray()
    exception_code = None
    timed_out = False
    stopped_on = None
    end_seen_at = None
    pending = list(sends)
    fd = proc.stdout.fileno()
    try:
        while True:
            now = time.time()
            if now - start > timeout:
                timed_out = True
                break
            if end_seen_at is not None and now - end_seen_at > 10:
                stopped_on = stopped_on or REPORT_END
                break
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    # QEMU closed its output: it is exiting.
                    try:
                        proc.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        pass
                    break
                raw += chunk
                text = clean_console(raw.decode("latin-1"))
                while pending and pending[0][0].search(text):
                    proc.stdin.write(pending.pop(0)[1].encode())
                    proc.stdin.flush()
                if end_seen_at is None and (REPORT_END in text or KERNEL_EXCEPTION in text):
                    # The kernel powers the machine off; give it time to.
                    end_seen_at = now
                hit = next((p.pattern for p in stops if p.search(text)), None)
                if hit is not None and end_seen_at is None:
                    stopped_on = hit
                    time.sleep(0.3)
                    raw += _drain(fd)
                    break
            elif proc.poll() is not None:
                raw += _drain(fd)
                break
        if read_exception_code and stopped_on == EDK2_EXCEPTION and proc.poll() is None:
            # The firmware spins in its handler: the memory is as the fault left it.
            address = int(re.search(EDK2_EXCEPTION, clean_console(raw.decode("latin-1"))).group(1), 16)
            first = max(0, address - EXCEPTION_CODE_BEFORE)
            code = _read_memory(proc, fd, first, address + EXCEPTION_CODE_AFTER - first)
            if code is not None:
                exception_code = (first, code)
    finally:
        exit_code = proc.poll()
        if exit_code is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        _running.discard(proc)
        raw += _drain(fd)
        proc.stdout.close()
        try:
            proc.stdin.close()
        except OSError:
            pass
    with open(os.path.join(work, "console.log"), "wb") as f:
        f.write(raw)
    return BootResult(raw.decode("latin-1"), exit_code, timed_out, stopped_on, time.time() - start,
                      work if keep_workdir else None, exception_code)


def _read_memory(proc, fd, address, length, seconds=5):
    """length bytes (a multiple of 4) of guest memory from address, through
    QEMU's monitor, which -nographic multiplexes on the console (Ctrl-A c);
    None when it does not answer in time."""
    count = length // 4
    proc.stdin.write(b"\x01c" + b"xp /%dwx 0x%x\n" % (count, address))
    proc.stdin.flush()
    answer = bytearray()
    words = {}
    deadline = time.time() + seconds
    while len(words) < count and time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        answer += chunk
        for m in re.finditer(r"^([0-9a-f]+): ((?:0x[0-9a-f]{8} ?)+)$",
                             clean_console(answer.decode("latin-1")), re.M):
            at = int(m.group(1), 16)
            for i, word in enumerate(m.group(2).split()):
                words[at + 4 * i] = int(word, 16)
    if any(address + 4 * i not in words for i in range(count)):
        return None
    return b"".join(struct.pack("<I", words[address + 4 * i]) for i in range(count))


def _drain(fd):
    out = bytearray()
    while True:
        try:
            ready, _, _ = select.select([fd], [], [], 0)
        except (ValueError, OSError):
            break
        if not ready:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    return bytes(out)


# ---------------------------------------------------------------------------
# `zimgbench.py demo IMAGE`: one boot under edk2, the report made readable.

TABLE_NAMES = {
    "800f683f-d08b-423a-a293-965c3c6fe2b4": "final memory map",
    "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2": "memory reservation",
    "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b": "random seed",
    "e03fc20a-85dc-406e-b90e-4ab502371d95": "display information",
    "5568e427-68fc-4f3d-ac74-ca555231cc68": "initial RAM disk location",
    "b7799cb0-eca2-4943-9667-1fae07b747fa": "TPM event log",
    "b1b621d5-f19c-41a5-830b-d9152c69aae0": "device tree (firmware)",
    "8868e871-e4f1-11d3-bc22-0080c73c8881": "ACPI 2.0",
    "f2fd1544-9794-4a2c-992e-e5bbcf20e394": "SMBIOS 3",
    "eb2d1544-9794-4a2c-992e-e5bbcf20e394": "SMBIOS",
    "dcfa911d-26eb-469f-a220-38b7dc461220": "memory attributes",
    "eb66918a-7eef-402a-842e-931d21c38ae9": "RT properties",
}

MEMORY_TYPES = ["reserved", "loader code", "loader data", "boot services code",
                "boot services data", "runtime services code", "runtime services data",
                "conventional", "unusable", "ACPI reclaim", "ACPI NVS", "MMIO", "MMIO port space",
                "PAL code", "persistent"]


def _chosen_value(name, value):
    if name == "bootargs" or (value.endswith(b"\0") and value[:-1].isascii()
                              and value[:-1].decode().isprintable() and len(value) > 1):
        return '"%s"' % value[:-1].decode("utf-8", "replace")
    if len(value) in (4, 8) and name.startswith("zavro,"):
        return "0x%x" % int.from_bytes(value, "big")
    return value.hex()


def format_report(report):
    out = []
    add = out.append
    add("The kernel was entered at 0x%x (exception level %s) with x0=%s x1=%s x2=%s x3=%s"
        % (report_int(report, "load_address"), report.get("current_el"), report.get("x0"),
           report.get("x1"), report.get("x2"), report.get("x3")))
    add("  CRC32 of its code part (%s bytes) as it ran: %s"
        % (report_int(report, "image.code_size"), report.get("image.code_crc32")))
    if report.get("dtb.valid") != "1":
        add("No valid device tree at x0.")
        return "\n".join(out)
    add("")
    add("Device tree at %s: %d bytes used (header totalsize %d), version %s, %d memory reservations"
        % (report.get("dtb.address"), report_int(report, "dtb.dump.size"),
           report_int(report, "dtb.totalsize"), report.get("dtb.version"),
           report_int(report, "dtb.memrsv.count")))
    add("/chosen:")
    for name, value in chosen(report).items():
        add("  %-28s %s" % (name, _chosen_value(name, value)))
    if "efi.system_table" in report:
        add("")
        add("EFI system table at %s (signature ok: %s), RuntimeServices %s, BootServices %s"
            % (report["efi.system_table"], report.get("efi.st.valid") == "1",
               report.get("efi.st.runtime_services"), report.get("efi.st.boot_services")))
        add("Configuration tables:")
        for guid, pointer in configuration_tables(report):
            add("  %s  0x%-12x %s" % (guid, pointer, TABLE_NAMES.get(guid, "")))
    if report.get("mmap.record.valid") == "1":
        add("")
        add("Final memory map (record %s): %s descriptors of %s bytes, version %s"
            % (report.get("mmap.record"), report.get("mmap.desc.count"),
               report_int(report, "mmap.record.descriptor_size"),
               report.get("mmap.record.descriptor_version")))
        add("  the kernel lies in %s memory, the tree in %s memory"
            % (_type_name(report.get("mmap.kernel.type")), _type_name(report.get("mmap.dtb.type"))))
        add("Runtime regions (physical -> virtual):")
        for d in descriptors(report, "runtime"):
            add("  %-22s 0x%010x -> 0x%010x  %d pages"
                % (_type_name(d["type"]), d["physical"], d["virtual"], d["pages"]))
    if "seed.length" in report:
        add("")
        add("Random seed table: %s bytes: %s" % (report["seed.length"], report.get("seed.bytes")))
    if "memreserve.bytes" in report:
        add("Memory reservation record: %s" % report["memreserve.bytes"])
    if "initrd.base" in report:
        add("Initial RAM disk: %s bytes at %s, CRC32 %s"
            % (report_int(report, "initrd.size"), report["initrd.base"], report.get("initrd.crc32")))
    if "display.width" in report:
        add("Display: %sx%s, %s bits per pixel, framebuffer %s"
            % (report["display.width"], report["display.height"], report.get("display.bpp"),
               report.get("display.base")))
    if "event_log.size" in report:
        add("TPM event log: %s bytes, format %s"
            % (report_int(report, "event_log.size"), report.get("event_log.format")))
    if "tpm.pcr9.sha256" in report:
        add("TPM PCR 9 (SHA-256) after the boot: %s" % report["tpm.pcr9.sha256"])
    return "\n".join(out)


def _foreign_kernel(r, kernel):
    """No report from the test kernel: another kernel, or a boot that never
    reached one. The whole console tells which. Success unless the image
    failed, the firmware took control back or something faulted. kernel: the
    bytes the image carries, or None."""
    failed = any(line.startswith("EFI stub: ERROR: ") for line in r.stub_lines())
    exception = r.exception
    # Besides an exception, the run stops early only on the firmware's own
    # lines after the image returned.
    returned = r.firmware_went_on or (r.stopped_on is not None and r.stopped_on != EDK2_EXCEPTION)
    print("No report of the test kernel. The whole console:")
    print("-" * 72)
    print(r.console.rstrip("\n"))
    print("-" * 72)
    if failed or (returned and exception is None):
        print("The image did not start the kernel.")
        return 1
    if exception is not None:
        print(_exception_verdict(exception, kernel, returned))
        return 1
    print("The image's road ended without an error; what follows the firmware's lines is the kernel's.")
    return 0


# The image places the kernel at a multiple of 64 KiB (2 MiB without KASLR).
KERNEL_ALIGN = 64 * 1024


def kernel_offsets(kernel, exception):
    """The offsets into the kernel at which the faulting instruction can lie:
    where the code around it, as the firmware showed it or as read from
    memory, is the kernel's own, the kernel starting on a 64 KiB boundary."""
    address = exception["address"]
    first, code = exception["code"]
    out = []
    for offset in range(address % KERNEL_ALIGN, len(kernel), KERNEL_ALIGN):
        base = address - offset
        # Only the bytes that lie inside the kernel are compared, the
        # faulting instruction among them.
        lo, hi = max(first, base), min(first + len(code), base + len(kernel))
        if hi > address and code[lo - first:hi - first] == kernel[lo - base:hi - base]:
            out.append(offset)
    return out


def _exception_verdict(exception, kernel, returned):
    address = exception["address"]
    what = "a synchronous exception" + ("" if exception["esr"] is None
                                        else ", syndrome (ESR) 0x%08x" % exception["esr"])
    if kernel is None:
        return ("The firmware reported %s at 0x%x; whether that is the kernel's code cannot be told: "
                "the file is no zimg image whose kernel decodes." % (what, address))
    if exception["code"] is None:
        return ("The firmware reported %s at 0x%x; the code there could not be read, so whether "
                "it is the kernel's cannot be told." % (what, address))
    offsets = kernel_offsets(kernel, exception)
    if len(offsets) == 1:
        return ("The kernel was entered at 0x%x and faulted at 0x%x, offset 0x%x of the kernel: %s."
                % (address - offsets[0], address, offsets[0], what))
    if offsets:
        where = (" or ".join("0x%x" % o for o in offsets) if len(offsets) <= 4
                 else "0x%x, 0x%x or %d others" % (offsets[0], offsets[1], len(offsets) - 2))
        return ("The kernel was entered and faulted at 0x%x: the code there matches the kernel's at "
                "offset %s of the kernel: %s." % (address, where, what))
    if returned:
        return ("The image did not start the kernel; the firmware then reported %s at 0x%x."
                % (what, address))
    return ("The firmware reported %s at 0x%x, in code that is not the kernel's: the image or the "
            "firmware faulted, or the kernel jumped outside itself." % (what, address))


def image_kernel(path):
    """The kernel a zimg image carries, decoded with the zstd tool, or None
    when the file is no zimg image or its frame does not decode."""
    with open(path, "rb") as f:
        blob = f.read()
    if len(blob) < 64 or blob[:2] != b"MZ" or blob[4:8] != b"zimg":
        return None
    offset, size = struct.unpack_from("<II", blob, 0x08)
    frame = blob[offset:offset + size]
    if size == 0 or len(frame) != size:
        return None
    try:
        r = subprocess.run([tool("zstd"), "-d", "-c", "-q", "--long=31"], input=frame,
                           capture_output=True)
    except OSError:
        return None
    return r.stdout if r.returncode == 0 else None


def _type_name(t):
    try:
        return MEMORY_TYPES[int(t)]
    except (TypeError, ValueError, IndexError):
        return str(t)


def image_problem(path):
    """What keeps a path from being booted as an image, or None."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return "no such image: %s" % path
    except OSError as e:
        return "cannot read %s: %s" % (path, e.strerror)
    if stat.S_ISDIR(st.st_mode):
        return "%s is a folder, not an image" % path
    if not stat.S_ISREG(st.st_mode):
        return "%s is not a regular file, not an image" % path
    if not os.access(path, os.R_OK):
        return "cannot read %s" % path
    return None


def demo_parser():
    import argparse
    parser = argparse.ArgumentParser(prog="zimg demo", description=
                                     "Boot an image under QEMU with edk2 or U-Boot and show what "
                                     "the kernel received. The options go before or after IMAGE.")
    parser.add_argument("image", nargs="?", metavar="IMAGE",
                        help="the image to boot (default: the test kernel's image)")
    parser.add_argument("--options", default="console=ttyAMA0 zimg.demo=1", metavar="TEXT",
                        help="load options, the kernel's command line (default: %(default)s)")
    parser.add_argument("--firmware", choices=("edk2", "uboot"), default="edk2",
                        help="the firmware (default: edk2)")
    parser.add_argument("--acpi", action="store_true",
                        help="leave ACPI on (edk2 then publishes no device tree)")
    parser.add_argument("--raw", action="store_true", help="print the test kernel's raw report lines too")
    parser.add_argument("--timeout", type=float, default=60, metavar="S",
                        help="seconds before the machine is stopped (default 60)")
    # ./zimg checks the arguments before it builds, then names the image it built.
    parser.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--default-image", help=argparse.SUPPRESS)
    return parser


def _demo(argv):
    parser = demo_parser()
    args = parser.parse_args(argv)
    if args.image is not None:
        problem = image_problem(args.image)
        if problem:
            parser.error(problem)
    if args.check:
        return 0
    image = args.image or args.default_image
    if image is None:
        parser.error("no image given")
    if args.image is None and not os.path.isfile(image):
        print("zimg demo: the test kernel's image was not built (%s)" % image, file=sys.stderr)
        return 1
    # QEMU runs in a folder of its own.
    image = os.path.abspath(image)
    how = "kernel" if args.firmware == "edk2" else "qfw"
    r = boot(image, firmware=args.firmware, how=how, options=args.options, rng=True,
             acpi=args.acpi, timeout=args.timeout, read_exception_code=True)
    print("Booted %s under %s (QEMU virt, %.1f s, QEMU exit status %s%s)"
          % (os.path.basename(image), args.firmware, r.seconds, r.exit_code,
             ", stopped after the time limit" if r.timed_out else ""))
    print("The image's messages:")
    for line in r.stub_lines() or ["  (none)"]:
        print("  " + line)
    print()
    if r.report is None:
        return _foreign_kernel(r, image_kernel(image))
    print(format_report(r.report))
    if args.raw:
        print()
        print("\n".join("%s=%s" % kv for kv in r.report.items() if not kv[0].startswith("dtb.hex.")))
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "demo":
        stop_on_signals()
        try:
            sys.exit(_demo(sys.argv[2:]))
        except Stopped as stopped:
            end_stopped(stopped)
    print("usage: zimgbench.py demo [IMAGE] [--options TEXT] [--firmware edk2|uboot] [--acpi] [--raw] "
          "[--timeout S]", file=sys.stderr)
    sys.exit(2)
