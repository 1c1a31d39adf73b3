"""What the build tests share: their failures and skips, and how one test
runs in a folder of its own and ends (0 passed, 1 failed, 77 skipped)."""
import tempfile

SKIP = 77


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run_test(name, test, prefix):
    """Runs test(work) in a new temporary folder and returns the exit status."""
    with tempfile.TemporaryDirectory(prefix=prefix) as work:
        try:
            test(work)
        except Failure as e:
            print(f"FAIL {name}: {e}")
            return 1
        except Skipped as e:
            print(f"SKIPPED: {e}")
            return SKIP
    print(f"PASS {name}")
    return 0
