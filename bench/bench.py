#!/usr/bin/env python3
"""zimg's benchmark: the image builder and the boot road, side by side with
the zstd tool and a bare decode of the same kernel, in one run.

  bench.py --build DIR --work DIR [--kernel FILE] [--repetitions N]

DIR is a host build configured with -DZIMG_BENCH=ON (./zimg bench makes
build/bench, without sanitizers). Without --kernel the payload is made from
Debian's AArch64 cross libraries: real AArch64 code and data, 50 to 80 MiB.

It prints figures and their ratios to the goals; it fails only when a step
cannot run, never on a figure.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import time

# Where the cross toolchain keeps its AArch64 libraries (g++-aarch64-linux-gnu).
CROSS_LIBRARY_DIRS = ("/usr/aarch64-linux-gnu/lib", "/usr/lib/gcc-cross/aarch64-linux-gnu")
PAYLOAD_LIMIT = 80 << 20
PAGE = 4096
# The bench's kernels say their first 64 KiB are code: the host records every
# cache-line operation of the code part, which would weigh on the road with a
# cost the hardware does not have.
CODE_SIZE = 64 * 1024
MIB = 1024.0 * 1024.0


def progress(text):
    print("zimg bench: " + text, file=sys.stderr, flush=True)


def run(args):
    """Runs a command; returns its standard output. Exits on failure."""
    proc = subprocess.run(args, capture_output=True)
    if proc.returncode != 0:
        sys.exit("zimg bench: %s failed (exit %d):\n%s"
                 % (" ".join(args), proc.returncode, proc.stderr.decode(errors="replace")))
    return proc.stdout


def run_with_rusage(args):
    """(seconds, peak RSS in KiB of the command and its children) of one run.
    The child is reaped by wait4 here, which hands back its resource usage."""
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stderr.close()
    if proc.returncode != 0:
        sys.exit("zimg bench: %s failed (exit %d):\n%s"
                 % (" ".join(args), proc.returncode, err.decode(errors="replace")))
    return seconds, usage.ru_maxrss


def make_payload(path):
    """The cross libraries (.so and .a files, sorted, symlinks skipped)
    concatenated up to PAYLOAD_LIMIT, padded to whole 4 KiB pages."""
    files = []
    for top in CROSS_LIBRARY_DIRS:
        for root, dirs, names in os.walk(top):
            dirs.sort()
            for name in sorted(names):
                full = os.path.join(root, name)
                if os.path.islink(full) or not os.path.isfile(full):
                    continue
                if name.endswith(".a") or ".so" in name:
                    files.append(full)
    total = 0
    with open(path + ".tmp", "wb") as out:
        for full in files:
            with open(full, "rb") as f:
                data = f.read(PAYLOAD_LIMIT - total)
            out.write(data)
            total += len(data)
            if total >= PAYLOAD_LIMIT:
                break
        if total < 16 << 20:
            sys.exit("zimg bench: only %d bytes of AArch64 libraries in %s: install "
                     "g++-aarch64-linux-gnu, or give --kernel FILE" % (total, ", ".join(CROSS_LIBRARY_DIRS)))
        pad = -total % PAGE
        out.write(b"\0" * pad)
    os.replace(path + ".tmp", path)
    return total + pad


def payload_region(image):
    """The image's payload: frame and size trailer, found through the header
    (payload offset at 0x08, frame size at 0x0C)."""
    with open(image, "rb") as f:
        data = f.read()
    if data[:2] != b"MZ" or data[4:8] != b"zimg":
        sys.exit("zimg bench: %s is no zimg image" % image)
    offset, size = struct.unpack_from("<II", data, 8)
    return data[offset:offset + size + 4], size


def ratio(a, b):
    return a / b if b else float("nan")


def verdict(ok):
    return "met" if ok else "MISSED"


def main(argv):
    parser = argparse.ArgumentParser(prog="zimg bench", description=__doc__.split("\n\n")[0])
    # Given by ./zimg bench.
    parser.add_argument("--build", required=True, help=argparse.SUPPRESS)
    parser.add_argument("--work", required=True, help=argparse.SUPPRESS)
    parser.add_argument("--kernel", help="the kernel to compress (default: made from the cross libraries)")
    parser.add_argument("--repetitions", type=int, default=5, help="boot-road runs (default 5)")
    args = parser.parse_args(argv)

    mkimage = os.path.join(args.build, "tools", "mkimage", "zimg-mkimage")
    boot_bench = os.path.join(args.build, "bench", "zimg-boot-bench")
    zstd = shutil.which("zstd")
    for path, what in ((mkimage, "zimg-mkimage"), (boot_bench, "zimg-boot-bench")):
        if not os.access(path, os.X_OK):
            sys.exit("zimg bench: %s not found at %s (build with -DZIMG_BENCH=ON)" % (what, path))
    if zstd is None:
        sys.exit("zimg bench: the zstd tool is not installed (package zstd)")
    os.makedirs(args.work, exist_ok=True)

    if args.kernel:
        kernel = os.path.abspath(args.kernel)
        if not os.path.isfile(kernel):
            sys.exit("zimg bench: no such kernel: %s" % args.kernel)
        kernel_bytes = os.path.getsize(kernel)
        source = kernel
    else:
        kernel = os.path.join(args.work, "cross-libraries.bin")
        progress("making the payload from the AArch64 cross libraries")
        kernel_bytes = make_payload(kernel)
        source = "Debian's AArch64 cross libraries (%s), padded to 4 KiB" % ", ".join(CROSS_LIBRARY_DIRS)
    if kernel_bytes < CODE_SIZE:
        sys.exit("zimg bench: the kernel must have at least %d bytes" % CODE_SIZE)

    image = os.path.join(args.work, "bench.efi")
    progress("zimg-mkimage (its defaults)")
    mk_seconds, mk_rss = run_with_rusage([mkimage, "--kernel", kernel, "--code-size", str(CODE_SIZE),
                                          "-o", image])
    region, frame_bytes = payload_region(image)
    trailer = struct.unpack_from("<I", region, len(region) - 4)[0]
    if trailer != kernel_bytes:
        sys.exit("zimg bench: the image's size trailer says %d, the kernel has %d bytes" % (trailer, kernel_bytes))

    z19 = os.path.join(args.work, "kernel.19.zst")
    progress("zstd -19 --long=27 -T0")
    z19_seconds, z19_rss = run_with_rusage([zstd, "-q", "-f", "-19", "--long=27", "-T0", kernel, "-o", z19])
    z22 = os.path.join(args.work, "kernel.22.zst")
    progress("zstd --ultra -22 --long=27 -T0 (the slowest step)")
    z22_seconds, z22_rss = run_with_rusage([zstd, "-q", "-f", "--ultra", "-22", "--long=27", "-T0",
                                            kernel, "-o", z22])
    z19_bytes = os.path.getsize(z19)
    z22_bytes = os.path.getsize(z22)

    progress("boot road and bare decode, %d runs each" % args.repetitions)
    out = run([boot_bench, image, str(CODE_SIZE), str(args.repetitions)])
    road = dict(line.split("=", 1) for line in out.decode().split("\n") if "=" in line)
    road_best, bare_best = float(road["road_best_ms"]), float(road["bare_best_ms"])
    road_median, bare_median = float(road["road_median_ms"]), float(road["bare_median_ms"])

    kib = 1024
    memory_limit = 2 * kernel_bytes + z19_rss * kib
    print("zimg bench: %s" % source if not args.kernel else "zimg bench: kernel %s" % kernel)
    print("  %s bytes (%.1f MiB); %d processors" % (format(kernel_bytes, ","), kernel_bytes / MIB,
                                                   os.cpu_count() or 0))
    print()
    print("Frame size                           bytes   vs zstd -19 --long=27   ratio to kernel")
    for name, size in (("zimg-mkimage (default)", frame_bytes), ("zstd -19 --long=27", z19_bytes),
                       ("zstd --ultra -22 --long=27", z22_bytes)):
        print("  %-27s %12s   %8.4f                %.4f" % (name, format(size, ","), ratio(size, z19_bytes),
                                                        ratio(size, kernel_bytes)))
    print("  goal: zimg-mkimage's frame no larger than zstd -19 --long=27: %s"
          % verdict(frame_bytes <= z19_bytes))
    print()
    print("Build time and peak memory        seconds   vs zstd -19 -T0   peak MiB")
    for name, seconds, rss in (("zimg-mkimage (default)", mk_seconds, mk_rss),
                               ("zstd -19 --long=27 -T0", z19_seconds, z19_rss),
                               ("zstd --ultra -22 --long=27 -T0", z22_seconds, z22_rss)):
        print("  %-30s %7.2f   %8.2f          %8.1f" % (name, seconds, ratio(seconds, z19_seconds),
                                                        rss * kib / MIB))
    print("  goal: build time within 1.2x of zstd -19 --long=27 -T0: %s (%.2fx)"
          % (verdict(mk_seconds <= 1.2 * z19_seconds), ratio(mk_seconds, z19_seconds)))
    print("  goal: peak memory below 2 x kernel + zstd's working memory (its peak at -19 --long=27 -T0)"
          " = %.1f MiB: %s (%.1f MiB)" % (memory_limit / MIB, verdict(mk_rss * kib < memory_limit),
                                          mk_rss * kib / MIB))
    print()
    print("Boot road on the host (simulated firmware, no sanitizers), %s runs   best ms   median ms   ratio (best)"
          % road["repetitions"])
    print("  efi_image_entry to the jump into the kernel       %9.2f   %9.2f   %.4f"
          % (road_best, road_median, ratio(road_best, bare_best)))
    print("  ZSTD_decompressDCtx of the same frame alone       %9.2f   %9.2f   1.0000" % (bare_best, bare_median))
    print("  goal: boot road within 1.03x of the bare decode: %s (%.4fx best, %.4fx median)"
          % (verdict(road_best <= 1.03 * bare_best), ratio(road_best, bare_best),
             ratio(road_median, bare_median)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
