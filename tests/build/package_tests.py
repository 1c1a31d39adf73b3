#!/usr/bin/env python3
"""Package builds: the one-step build a packager runs, and its install.

usage: package_tests.py CONFIG.json TEST
  package-refusals  configurations that cannot make a working builder stop
                    at configure or build time, with a message that says why
  one-step          configure with ZIMG_SYSROOT alone (no network), build,
                    install into a staging folder (set-up of the two below);
                    with this build's generator and build type, so that the
                    two installs can be compared
  one-step-image    the installed builder makes the same images as the test
                    run's two-build builder
  reproducible-install  the one-step install and the test run's install,
                    made in other build folders, are the same files, byte for byte

CONFIG.json is written by tests/build/CMakeLists.txt. The one-step build is
made in CONFIG's one_step folder, fresh on every run. Exit status 77 means
skipped.
"""
import json
import os
import shutil
import subprocess
import sys

from buildtest import Skipped, check, run_test




def run(cmd, env=None, **kwargs):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(cmd, capture_output=True, text=True, env=full_env, **kwargs)


def cmake_configure(config, build, *options, prefix=()):
    return run([*prefix, config["cmake"], "-S", config["source_dir"], "-B", build, "-G", config["generator"],
                f"-DCMAKE_MAKE_PROGRAM={config['make_program']}",
                f"-DCMAKE_BUILD_TYPE={config['build_type']}", *options])


def offline():
    """A prefix that runs a command without any network, where the machine
    lets an unprivileged namespace be made; else none."""
    probe = ["unshare", "--net", "--map-root-user", "true"]
    try:
        if subprocess.run(probe, capture_output=True).returncode == 0:
            return probe[:-1]
    except FileNotFoundError:
        pass
    print("note: no private network namespace here; the one-step build runs with the network")
    return []


def test_refusals(config, work):
    """Each case must stop before anything is installed, naming the way out."""
    failures = []

    # Neither a sysroot nor a target build folder.
    build = os.path.join(work, "no-target")
    r = cmake_configure(config, build, "-DBUILD_TESTING=OFF")
    if r.returncode == 0 or "-DZIMG_SYSROOT=DIR" not in r.stderr or "-DZIMG_TARGET_DIR=DIR" not in r.stderr:
        failures.append(f"no sysroot, no target folder: configure exit {r.returncode}, stderr: {r.stderr!r}")

    # A target folder that is configured but not built: the host configure
    # succeeds, its build stops with the command that builds the target.
    target, host = os.path.join(work, "target"), os.path.join(work, "host")
    r = cmake_configure(config, target, f"-DCMAKE_TOOLCHAIN_FILE={config['toolchain']}",
                        f"-DZIMG_SYSROOT={config['sysroot']}", "-DBUILD_TESTING=OFF")
    check(r.returncode == 0, "configuring a target folder failed: " + r.stderr)
    r = cmake_configure(config, host, f"-DZIMG_TARGET_DIR={target}", "-DBUILD_TESTING=OFF")
    check(r.returncode == 0, "configuring against an unbuilt target folder failed: " + r.stderr)
    r = run([config["cmake"], "--build", host])
    output = r.stdout + r.stderr
    if r.returncode == 0 or f"cmake --build {target}" not in output:
        failures.append(f"target configured, not built: build exit {r.returncode}, output: {output!r}")
    check(not failures, "\n".join(failures))


def test_one_step(config, work):
    one_step = config["one_step"]
    shutil.rmtree(one_step, ignore_errors=True)
    build, staging = os.path.join(one_step, "build"), os.path.join(one_step, "staging")
    no_network = offline()
    r = cmake_configure(config, build, "-DBUILD_TESTING=OFF", f"-DZIMG_SYSROOT={config['sysroot']}",
                        "-DCMAKE_INSTALL_PREFIX=/usr", prefix=no_network)
    check(r.returncode == 0, "the one-step configure failed:\n" + r.stdout + r.stderr)
    check("CMake Warning" not in r.stderr, "the one-step configure warns:\n" + r.stderr)
    r = run([*no_network, config["cmake"], "--build", build, "-j", str(config["jobs"])])
    check(r.returncode == 0, "the one-step build failed:\n" + r.stdout + r.stderr)
    r = run([config["cmake"], "--install", build], env={"DESTDIR": staging})
    check(r.returncode == 0, "the one-step install failed:\n" + r.stdout + r.stderr)
    check(os.access(os.path.join(staging, "usr", "bin", "zimg-mkimage"), os.X_OK),
          "the one-step install has no bin/zimg-mkimage")


def test_one_step_image(config, work):
    if not config["test_kernel"]:
        raise Skipped("the target build has no test kernel")
    installed = os.path.join(config["one_step"], "staging", "usr", "bin", "zimg-mkimage")
    cases = [("default options", []), ("level 3, two threads", ["--level", "3", "--threads", "2"])]
    failures = []
    for name, options in cases:
        images = []
        for i, builder in enumerate((installed, config["mkimage"])):
            out = os.path.join(work, f"{i}.efi")
            r = run([builder, "--kernel", config["test_kernel"], "--code-size", config["code_size"], "-o", out,
                     *options])
            check(r.returncode == 0, f"{name}: {builder} failed: {r.stderr}")
            images.append(open(out, "rb").read())
        if images[0] != images[1]:
            failures.append(f"{name}: the one-step install's builder makes another image")
    check(not failures, "\n".join(failures))


def tree(root):
    """relative path -> (mode, bytes) of every file and link under root."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            content = os.readlink(path).encode() if os.path.islink(path) else open(path, "rb").read()
            files[os.path.relpath(path, root)] = (st.st_mode, content)
    return files


def test_reproducible_install(config, work):
    staging = os.path.join(work, "staging")
    r = run([config["cmake"], "--install", config["host_build"], "--prefix", "/usr"], env={"DESTDIR": staging})
    check(r.returncode == 0, "installing the test run's build failed:\n" + r.stdout + r.stderr)
    ours, theirs = tree(staging), tree(os.path.join(config["one_step"], "staging"))
    check(ours, "the test run's install is empty")
    differences = [f"only in one install: {p}" for p in sorted(set(ours) ^ set(theirs))]
    differences += [f"{p}: {'mode' if ours[p][0] != theirs[p][0] else 'bytes'} differ"
                    for p in sorted(set(ours) & set(theirs)) if ours[p] != theirs[p]]
    check(not differences, "two build folders give other installs:\n" + "\n".join(differences))


TESTS = {"package-refusals": test_refusals, "one-step": test_one_step, "one-step-image": test_one_step_image,
         "reproducible-install": test_reproducible_install}


def main(argv):
    if len(argv) < 3 or argv[2] not in TESTS:
        print(__doc__)
        return 2
    config = json.load(open(argv[1]))
    return run_test(argv[2], lambda work: TESTS[argv[2]](config, work), "zimg-package-test.")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
