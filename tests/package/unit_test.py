#!/usr/bin/python3
# The systemd unit in packaging/: systemd-analyze verify accepts it, and its ExecStartPre
# applies SENSOR_STTY to the device only when set, runs stty itself (no shell reads the
# device path or the setting as code) and fails the start when stty fails. The command line is
# taken from the unit and run the way systemd runs it, against a pseudo-terminal.
# Usage: unit_test.py IONRELAY_BINARY SOURCE_DIR
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

BINARY = SOURCE = ""
LIMIT = 20


def unit_text():
    with open(f"{SOURCE}/packaging/ionrelay.service") as f:
        return f.read()


def exec_start_pre():
    """The ExecStartPre command as systemd would run it: split into words, "$$" made "$"."""
    lines = re.findall(r"^ExecStartPre=(.*)$", unit_text(), re.M)
    assert len(lines) == 1, lines
    line = lines[0]
    # systemd substitutes $NAME and ${NAME} in command lines; the unit must leave that to the
    # shell, which reads the values from its environment instead of from its script.
    assert re.search(r"(?<!\$)\$(?!\$)", line.replace("$$", "")) is None, line
    return [word.replace("$$", "$") for word in shlex.split(line)]


class Unit(unittest.TestCase):
    def test_systemd_analyze_verify_accepts_the_unit(self):
        analyze = shutil.which("systemd-analyze")
        self.assertIsNotNone(analyze, "systemd-analyze is missing (apt-get install systemd)")
        with tempfile.TemporaryDirectory() as d:
            # The installed unit names /usr/bin/ionrelay; here it names the built binary.
            with open(f"{d}/ionrelay.service", "w") as f:
                f.write(unit_text().replace("/usr/bin/ionrelay", BINARY))
            # The manual page it names is checked once installed (tests/package/run.sh).
            r = subprocess.run([analyze, "verify", "--man=no", f"{d}/ionrelay.service"],
                               capture_output=True, text=True, timeout=LIMIT)
            self.assertEqual((r.returncode, r.stderr), (0, ""))


class SensorStty(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ionrelay-stty-")
        self.master, self.slave = os.openpty()
        # A device path that a shell would take apart if it ever read it as code.
        self.device = os.path.join(self.dir, "by-id with space $(touch pwned) `touch pwned` *")
        os.symlink(os.ttyname(self.slave), self.device)
        # The start's working directory holds a file named like a setting: filename expansion
        # of '*' would turn it into "raw".
        self.cwd = os.path.join(self.dir, "work")
        os.mkdir(self.cwd)
        open(os.path.join(self.cwd, "raw"), "w").close()
        self.before = self.settings()

    def tearDown(self):
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "pwned")),
                         "the shell ran text from a setting")
        os.close(self.master)
        os.close(self.slave)
        shutil.rmtree(self.dir)

    def settings(self):
        return subprocess.run(["stty", "-a"], stdin=self.slave, capture_output=True,
                              text=True, check=True, timeout=LIMIT).stdout

    def run_pre(self, **settings):
        env = {"PATH": "/usr/bin:/bin"}
        env.update({k: v for k, v in settings.items() if v is not None})
        return subprocess.run(exec_start_pre(), env=env, cwd=self.cwd, capture_output=True,
                              text=True, timeout=LIMIT)

    def test_the_setting_is_applied_to_the_device(self):
        r = self.run_pre(SENSOR_DEVICE_FILE=self.device, SENSOR_STTY="115200 raw -echo")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        after = self.settings()
        self.assertIn("speed 115200 baud", after)
        self.assertRegex(after, r"(^|\s)-echo(\s|$)")
        self.assertRegex(after, r"(^|\s)-icanon(\s|$)")
        self.assertNotEqual(after, self.before)

    def test_unset_or_empty_setting_leaves_the_device_alone(self):
        for stty in (None, ""):
            for device in (self.device, "/nonexistent/tty"):
                r = self.run_pre(SENSOR_DEVICE_FILE=device, SENSOR_STTY=stty)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""), (stty, device))
        self.assertEqual(self.settings(), self.before)

    def test_a_failing_stty_fails_the_start(self):
        # Each word is one stty argument: no shell syntax, no filename expansion ('*' would
        # otherwise become the names in the working directory).
        for stty in ("115200; touch pwned", "$(touch pwned)", "*", "9600 nonsense"):
            r = self.run_pre(SENSOR_DEVICE_FILE=self.device, SENSOR_STTY=stty)
            self.assertNotEqual(r.returncode, 0, stty)
            self.assertIn("stty: invalid argument", r.stderr, stty)
        self.assertEqual(self.settings(), self.before)
        r = self.run_pre(SENSOR_DEVICE_FILE="/nonexistent/tty", SENSOR_STTY="115200")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("/nonexistent/tty", r.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: unit_test.py IONRELAY_BINARY SOURCE_DIR")
    BINARY, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
