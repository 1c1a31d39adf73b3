#!/usr/bin/env python3
"""Tests of the entry script ./zimg.

usage: script_tests.py CONFIG.json TEST
  arguments  --help, usage mistakes and the demo's arguments are answered
             before anything is installed, configured or built
  image      ./zimg image in a build folder of its own: only what an image
             needs is asked for and built; a signal that stops ./zimg stops
             the build and leaves the old image and nothing else

CONFIG.json is the image tests' (tests/build/CMakeLists.txt): the source
folder, and the sysroot of the target build, which the image test's build
folder borrows so that nothing is downloaded. Every run of ./zimg goes
through stand-ins for dpkg-query and cmake that log their calls. Exit
status 77 means skipped: the image test without a target build.
"""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

from buildtest import SKIP, Failure, check, run_test

KIB = 1024

# What only the tests, the demo, the benchmark and the fuzz targets need.
TEST_ONLY_PACKAGES = ("qemu-system-arm", "qemu-efi-aarch64", "u-boot-qemu", "swtpm", "swtpm-tools",
                      "clang", "libclang-rt-14-dev", "libgtest-dev", "libfdt-dev", "sbsigntool")
IMAGE_PACKAGES = ("g++-aarch64-linux-gnu", "lld", "cmake", "ninja-build", "libzstd-dev")




class Script:
    """./zimg with ZIMG_BUILD_DIR=build and logging stand-ins for dpkg-query
    and cmake in front of PATH. With `hold` set in the environment, the
    cmake stand-in writes its process id there and sleeps instead of
    building."""

    def __init__(self, source_dir, work, build):
        self.zimg = os.path.join(source_dir, "zimg")
        self.build = build
        self.log = os.path.join(work, "calls.log")
        self.hold = os.path.join(work, "hold.pid")
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        for name in ("dpkg-query", "cmake"):
            real = shutil.which(name)
            check(real is not None, "no %s on PATH" % name)
            held = ('if [ -n "${ZIMG_TEST_HOLD:-}" ] && [ "$1" = --build ]; then\n'
                    '  echo $$ >"$ZIMG_TEST_HOLD"; exec sleep 100\nfi\n') if name == "cmake" else ""
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\nprintf "%%s\\n" "%s $*" >>"%s"\n%sexec "%s" "$@"\n'
                        % (name, self.log, held, real))
            os.chmod(path, 0o755)
        self.env = dict(os.environ, ZIMG_BUILD_DIR=build, PATH=bin_dir + ":" + os.environ["PATH"])
        self.env.pop("ZIMG_TEST_HOLD", None)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def forget_calls(self):
        if os.path.exists(self.log):
            os.unlink(self.log)

    def run(self, *args, timeout=300):
        return subprocess.run([self.zimg, *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def start(self, *args, env=None):
        return subprocess.Popen([self.zimg, *args], env=dict(self.env, **(env or {})),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL)


def listing(folder):
    return sorted(os.listdir(folder))


# ---- arguments ----

def test_arguments(config, work):
    """Nothing is asked of dpkg, configured or built, and nothing is added
    to the build folder, for each of these. The folder has the target
    build's sysroot, if there is one, so that a mistake downloads nothing."""
    build = os.path.join(work, "build")
    os.mkdir(build)
    if config["sysroot"]:
        os.symlink(config["sysroot"], os.path.join(build, "sysroot"))
    before = listing(build)
    script = Script(config["source_dir"], work, build)
    image = os.path.join(work, "image.efi")
    with open(image, "wb") as f:
        f.write(b"MZ")
    missing = os.path.join(work, "missing.efi")
    demo_options = ("--firmware", "--options", "--acpi", "--raw", "--timeout")
    # (arguments, exit status, stream, texts expected in it)
    cases = [
        (["help"], 0, "stdout", ["./zimg image --kernel FILE", *demo_options]),
        (["setup", "--bogus"], 2, "stderr", ["zimg setup: unknown argument '--bogus'", "./zimg setup"]),
        (["build", "--bogus"], 2, "stderr", ["zimg build: unknown argument '--bogus'", "./zimg build"]),
        (["build", "--help"], 0, "stdout", ["./zimg build"]),
        (["setup", "-h"], 0, "stdout", ["./zimg setup"]),
        (["image", "--help"], 0, "stdout", ["./zimg image --kernel FILE", "not built yet"]),
        (["bench", "--help"], 0, "stdout", ["usage: zimg bench", "--kernel"]),
        (["fuzz", "--help"], 0, "stdout", ["./zimg fuzz [SECONDS] [TARGET...]"]),
        (["demo", "--help"], 0, "stdout", ["usage: zimg demo", *demo_options]),
        (["demo", work], 2, "stderr", ["%s is a folder, not an image" % work]),
        (["demo", "/dev/null"], 2, "stderr", ["/dev/null is not a regular file"]),
        (["demo", missing], 2, "stderr", ["no such image: " + missing]),
        (["demo", "--firmware", "uboot", missing], 2, "stderr", ["no such image: " + missing]),
        (["demo", missing, "--firmware", "uboot", "--raw"], 2, "stderr", ["no such image: " + missing]),
        (["demo", "--firmware", "bios", image], 2, "stderr", ["--firmware: invalid choice: 'bios'"]),
        (["demo", image, "--colour"], 2, "stderr", ["unrecognized arguments: --colour"]),
        (["bogus"], 2, "stderr", ["zimg: unknown command 'bogus'"]),
    ]
    failures = []
    for args, status, stream, texts in cases:
        script.forget_calls()
        r = script.run(*args, timeout=60)
        out = r.stdout if stream == "stdout" else r.stderr
        name = " ".join(a.replace(work, "WORK") for a in args)
        if r.returncode != status or any(t not in out for t in texts):
            failures.append("%s: exit %d (expected %d), %s: %r" % (name, r.returncode, status, stream, out[:600]))
        elif script.calls() or listing(build) != before:
            failures.append("%s: ran %s, left %s in the build folder" % (name, script.calls(), listing(build)))
    check(not failures, "\n".join(failures))


# ---- ./zimg image ----

def incompressible_kernel(path, size):
    with open(path, "wb") as f:
        f.write(random.Random(size).randbytes(size))


def alive(pid):
    """A process that has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def processes_naming(text):
    """Live processes whose command line holds text."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in cmdline and alive(int(entry)):
            out.append(cmdline)
    return out


def stop(p, sig):
    """Sends sig to ./zimg; False when it has not ended 30 s later (it is then killed)."""
    p.send_signal(sig)
    try:
        p.communicate(timeout=30)
        return True
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return False


def test_image(config, work):
    build = os.path.join(work, "build")
    os.mkdir(build)
    os.symlink(config["sysroot"], os.path.join(build, "sysroot"))
    script = Script(config["source_dir"], work, build)
    kernel = os.path.join(work, "kernel.bin")
    with open(kernel, "wb") as f:
        f.write(random.Random(1).randbytes(128 * KIB))
    outdir, tmpdir = os.path.join(work, "out"), os.path.join(work, "tmp")
    os.mkdir(outdir)
    os.mkdir(tmpdir)
    target = os.path.join(outdir, "zimg.efi")

    # A first image: only what an image needs is asked for and built.
    r = script.run("image", "--kernel", kernel, "--code-size", "64K", "-o", target)
    check(r.returncode == 0, "./zimg image failed:\n" + r.stdout + r.stderr)
    check(r.stdout.startswith("zimg image: ") and r.stdout.count("\n") == 1,
          "the builder's summary line is not all of the standard output: %r" % r.stdout)
    asked = {word for call in script.calls() if call.startswith("dpkg-query ") for word in call.split()[1:]}
    check(not asked & set(TEST_ONLY_PACKAGES), "asked for test packages: %s" % sorted(asked & set(TEST_ONLY_PACKAGES)))
    check(set(IMAGE_PACKAGES) <= asked, "did not ask for %s" % sorted(set(IMAGE_PACKAGES) - asked))
    check(listing(build) == ["image", "sysroot"], "build folders: %s" % listing(build))
    built = []
    for folder in ("image",):
        for root, dirs, files in os.walk(os.path.join(build, folder)):
            dirs[:] = [d for d in dirs if d != "CMakeFiles"]
            built += [os.path.relpath(os.path.join(root, f), build) for f in files
                      if f.endswith((".a", ".bin", ".elf", ".efi")) or
                      os.access(os.path.join(root, f), os.X_OK)]
    check(sorted(built) == ["image/target/libzimg_boot.a", "image/tools/mkimage/zimg-mkimage"],
          "built more than the boot archive and the builder: %s" % sorted(built))

    # Now that the builder is built, --help is its own, and nothing is run for it.
    script.forget_calls()
    r = script.run("image", "--help", timeout=60)
    check(r.returncode == 0 and r.stdout.startswith("usage: zimg image --kernel FILE"),
          "./zimg image --help: exit %d, %r" % (r.returncode, r.stdout[:200]))
    check(script.calls() == [], "./zimg image --help ran %s" % script.calls())

    old = b"the image that was there before"
    big = os.path.join(work, "big.bin")
    incompressible_kernel(big, 8 * 1024 * KIB)   # seconds of work for one thread
    args = ["image", "--kernel", big, "--code-size", "64K", "-o", target, "--threads", "1"]
    failures = []

    # Stopped while it prepares (a build that would take long): the build
    # stops, and no builder starts.
    for sig in (signal.SIGTERM, signal.SIGINT):
        with open(target, "wb") as f:
            f.write(old)
        if os.path.exists(script.hold):
            os.unlink(script.hold)
        p = script.start(*args, env={"ZIMG_TEST_HOLD": script.hold, "TMPDIR": tmpdir})
        deadline = time.time() + 60
        while p.poll() is None and time.time() < deadline and not (
                os.path.exists(script.hold) and open(script.hold).read().strip()):
            time.sleep(0.01)
        if p.poll() is not None:
            raise Failure("./zimg image ended before its build: %s" % (p.communicate(),))
        held = int(open(script.hold).read())
        if not stop(p, sig):
            failures.append("signal %d while it builds: ./zimg did not end" % sig)
            continue
        if p.returncode != -sig or alive(held):
            failures.append("signal %d while it builds: exit %d, the build %s" %
                            (sig, p.returncode, "still runs" if alive(held) else "ended"))
        if open(target, "rb").read() != old or listing(outdir) != ["zimg.efi"]:
            failures.append("signal %d while it builds: the output folder holds %s" % (sig, listing(outdir)))

    # Stopped while the builder compresses: it ends as the builder does,
    # leaving the old image and nothing else.
    for sig in (signal.SIGTERM, signal.SIGINT):
        with open(target, "wb") as f:
            f.write(old)
        p = script.start(*args, env={"TMPDIR": tmpdir})
        # The builder has begun its output once a second file is beside it.
        deadline = time.time() + 60
        while p.poll() is None and time.time() < deadline and len(listing(outdir)) < 2:
            time.sleep(0.01)
        if p.poll() is not None:
            raise Failure("the image was built before it could be stopped: %s" % (p.communicate(),))
        stop(p, sig)
        left = processes_naming(target)
        if p.returncode != -sig:
            failures.append("signal %d while the builder runs: exit %d" % (sig, p.returncode))
        if open(target, "rb").read() != old or listing(outdir) != ["zimg.efi"] or listing(tmpdir):
            failures.append("signal %d while the builder runs: left %s and %s in TMPDIR"
                            % (sig, listing(outdir), listing(tmpdir)))
        if left:
            failures.append("signal %d while the builder runs: still running: %s" % (sig, left))
    check(not failures, "\n".join(failures))


TESTS = {"arguments": test_arguments, "image": test_image}


def main(argv):
    if len(argv) != 3 or argv[2] not in TESTS:
        print(__doc__)
        return 2
    with open(argv[1]) as f:
        config = json.load(f)
    suffix = "/usr/lib/aarch64-linux-gnu/libzstd.a"
    config["sysroot"] = None
    if config.get("boot_archive") and config.get("libzstd", "").endswith(suffix):
        config["sysroot"] = config["libzstd"][:-len(suffix)]
    elif argv[2] == "image":
        print("SKIPPED: no target build (configure the host build with -DZIMG_TARGET_DIR=...)")
        return SKIP
    return run_test(argv[2], lambda work: TESTS[argv[2]](config, work), "zimg-script-test.")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
