#!/usr/bin/env python3
"""Host-level tests of `zud-agent enroll` and `zud-agent uninstall`.

The real executable runs as root inside a private mount namespace in which /etc, /usr and /var
are overlay mounts whose upper directories live in the test's own
directory, so every change the agent makes lands there and the real host stays untouched. Each
command enters a fresh namespace over the same upper directories, so the state carries over from
one command to the next. The service managers are fake programs that record their arguments and
end with a chosen status; the connection test goes to a local mosquitto with a password file.

Usage: host_test.py [unittest arguments]; ZUD_AGENT names the executable, ZUD_DEB the package.
"""

import base64
import json
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

AGENT = os.environ.get("ZUD_AGENT", "")
DEB = os.environ.get("ZUD_DEB", "")
DOC_URL = os.environ.get("ZUD_DOC_URL", "")

AGENT_ID = "agent-7f3a"
SECRET = "s3cret&<pw>"
CONFIG = "/etc/zud-agent/agent.json"
UNIT = "/etc/systemd/system/zud-agent.service"
INIT_SCRIPT = "/etc/init.d/zud-agent"
INSTALLED = "/usr/local/bin/zud-agent"
PACKAGED = "/usr/bin/zud-agent"
PACKAGED_UNIT = "/usr/lib/systemd/system/zud-agent.service"
SPOOL = "/var/lib/zud-agent"
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Everything the agent may touch; removed from the overlay first so that the tests start from
# a host without the agent whatever the real host holds.
AGENT_PATHS = ["/etc/zud-agent", UNIT, INIT_SCRIPT, INSTALLED, INSTALLED + ".tmp", PACKAGED, SPOOL,
               PACKAGED_UNIT]

ROOT_ENROLL = "enroll ben\u00f6tigt root (sudo zud-agent enroll \u2026)"
ROOT_UNINSTALL = "uninstall ben\u00f6tigt root (sudo zud-agent uninstall)"
USAGE_ENROLL = "verwendung: zud-agent enroll <zud-server-url> <token>"

EN, DE = "C.UTF-8", "de_DE.UTF-8"


def token(payload):
    raw = json.dumps(payload).encode()
    return "zuda1." + base64.urlsafe_b64encode(raw).decode().rstrip("=")


VALID_TOKEN = token({"u": AGENT_ID, "k": SECRET})


def expected_unit(exe):
    return ("[Unit]\n"
            "Description=ZUD Remote Agent (verbindet diesen Server ausgehend mit dem ZUD-Server)\n"
            f"Documentation={DOC_URL}\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "# Ohne Enrollment (Konfiguration) startet der Dienst nicht.\n"
            f"ConditionPathExists={CONFIG}\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            f"ExecStart={exe} run\n"
            "Restart=always\n"
            "RestartSec=10\n"
            "# Der Agent f\u00fchrt Verwaltungs-Kommandos des ZUD-Servers als root aus\n"
            "# (Paketverwaltung, Docker, Firewall) - wie eine SSH-Root-Session.\n"
            "User=root\n"
            "ProtectHostname=no\n"
            "NoNewPrivileges=no\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n")


def expected_packaged_unit():
    """The package's unit: enrollment's, with a reload line that asks for the restart into the
    executable on disk."""
    start = f"ExecStart={PACKAGED} run\n"
    return expected_unit(PACKAGED).replace(start, start + "ExecReload=/bin/kill -HUP $MAINPID\n")


def expected_init_script(exe):
    return ("#!/sbin/openrc-run\n"
            "name=\"zud-agent\"\n"
            "description=\"ZUD Remote Agent\"\n"
            "\n"
            f"command=\"{exe}\"\n"
            "command_args=\"run\"\n"
            "output_log=\"/var/log/zud-agent.log\"\n"
            "error_log=\"/var/log/zud-agent.log\"\n"
            "\n"
            "# supervise-daemon: nur damit wirkt der Wiederanlauf (Gegenstueck zu\n"
            "# Restart=always in der systemd-Unit).\n"
            "supervisor=\"supervise-daemon\"\n"
            "pidfile=\"/run/supervise-zud-agent.pid\"\n"
            "respawn_delay=10\n"
            "respawn_max=0\n"
            "\n"
            "depend() {\n"
            "\tneed net\n"
            "}\n"
            "\n"
            "start_pre() {\n"
            f"\tif [ ! -e {CONFIG} ]; then\n"
            "\t\teerror \"zud-agent ist noch nicht eingerichtet "
            "(zud-agent enroll <url> <token>).\"\n"
            "\t\treturn 1\n"
            "\tfi\n"
            "}\n")


def expected_config(url):
    return ("{\n"
            f'  "url": "{url}",\n'
            f'  "agent_id": "{AGENT_ID}",\n'
            '  "secret": "s3cret\\u0026\\u003cpw\\u003e"\n'
            "}\n")


def enroll_lines(url, copied, lang=EN):
    if lang == DE:
        lines = [f"Verbindungstest zu {url} ...", "Verbindung und Anmeldung erfolgreich."]
        if copied:
            lines.append(f"Binary nach {INSTALLED} installiert.")
        return lines + [f"zud-agent eingerichtet und gestartet (Konfiguration: {CONFIG}).",
                        "Der Server erscheint in ZUD in wenigen Sekunden als online."]
    lines = [f"Testing connection to {url} ...", "Connection and authentication succeeded."]
    if copied:
        lines.append(f"Binary installed to {INSTALLED}.")
    return lines + [f"zud-agent set up and started (configuration: {CONFIG}).",
                    "The server will show up as online in ZUD within a few seconds."]


def uninstall_lines(lang=EN):
    if lang == DE:
        return ["zud-agent entfernt. Falls per apt installiert: `apt remove zud-agent`.",
                "Den Server-Eintrag in ZUD anschliessend ueber die Oberflaeche loeschen."]
    return ["zud-agent removed. If installed via apt: `apt remove zud-agent`.",
            "Afterwards delete the server entry in the ZUD web interface."]


def console(stdout):
    """The administrator's lines: standard output without the logger's records."""
    return [l for l in stdout.split("\n")[:-1] if not l.startswith("time=")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """A mosquitto with one WebSocket listener on loopback and a password file."""

    def __init__(self, directory):
        self.port = free_port()
        passwd = os.path.join(directory, "passwd")
        subprocess.run(["mosquitto_passwd", "-b", "-c", passwd, AGENT_ID, SECRET], check=True,
                       capture_output=True)
        conf = os.path.join(directory, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("user root\nper_listener_settings false\nallow_anonymous false\n"
                    f"password_file {passwd}\npersistence false\n"
                    # mosquitto cannot bind a WebSocket listener to one address (the agent
                    # still connects over loopback only), and refuses to run with WebSocket
                    # listeners alone: a plain loopback listener keeps it company.
                    f"listener {free_port()} 127.0.0.1\nprotocol mqtt\n"
                    f"listener {self.port}\nprotocol websockets\n")
        self.log = open(os.path.join(directory, "mosquitto.log"), "w")
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if self.proc.poll() is not None:
                    self.log.close()
                    raise RuntimeError("mosquitto did not start")
                time.sleep(0.05)
        else:
            self.stop()
            raise RuntimeError("mosquitto did not listen")
        self.url = f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()


class Host:
    """A private view of the host (see the module text)."""

    # /var too by default: `uninstall` removes /var/lib/zud-agent.
    def __init__(self, directory, overlay_var=True, systemd_running=False):
        self.dir = directory
        os.chmod(directory, 0o755)  # the unprivileged cases must reach the fake programs
        self.trees = ["/etc", "/usr"] + (["/var"] if overlay_var else [])
        for tree in self.trees:
            name = tree.strip("/")
            os.makedirs(os.path.join(directory, name + ".upper"))
            os.makedirs(os.path.join(directory, name + ".work"))
        self.systemd_running = systemd_running
        self.fakebin = os.path.join(directory, "fakebin")
        self.behave = os.path.join(directory, "behave")
        os.makedirs(self.fakebin)
        os.makedirs(self.behave)
        os.chmod(self.behave, 0o777)
        self.record = os.path.join(directory, "record")
        open(self.record, "w").close()
        os.chmod(self.record, 0o666)  # so a command run without root rights would show up too
        for program in ["systemctl", "rc-update", "rc-service"]:
            self._write_fake(program)
        self.sh("rm -rf " + " ".join(AGENT_PATHS))
        self.baseline = self.changes()

    def _write_fake(self, program):
        # Appends "<program> <args>" to the record; with behave/<program>.<first argument>
        # present it prints the file's second line and exits with the status on its first.
        # Only shell built-ins: the OpenRC PATH holds nothing but the fake programs.
        path = os.path.join(self.fakebin, program)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n"
                    f"printf '%s\\n' \"{program} $*\" >> {self.record}\n"
                    f"f={self.behave}/{program}.$1\n"
                    "if [ -f \"$f\" ]; then\n"
                    "  { read -r st; IFS= read -r out; } < \"$f\"\n"
                    "  [ -n \"$out\" ] && printf '%s\\n' \"$out\"\n"
                    "  exit \"$st\"\n"
                    "fi\n"
                    "exit 0\n")
        os.chmod(path, 0o755)

    def behave_as(self, program, first_arg, status, output=""):
        with open(os.path.join(self.behave, f"{program}.{first_arg}"), "w") as f:
            f.write(f"{status}\n{output}\n")

    def hide(self, program):
        os.remove(os.path.join(self.fakebin, program))

    def recorded(self):
        with open(self.record) as f:
            lines = f.read().split("\n")[:-1]
        open(self.record, "w").close()
        return lines

    def _prelude(self):
        script = "set -e\n"
        for tree in self.trees:
            name = tree.strip("/")
            script += (f"mount -t overlay overlay -o lowerdir={tree},"
                       f"upperdir={self.dir}/{name}.upper,workdir={self.dir}/{name}.work {tree}\n")
        if self.systemd_running:
            script += "mount -t tmpfs tmpfs /run\nmkdir -p /run/systemd/system\n"
        return script

    def run(self, argv, lang=EN, path=None, uid=None, extra_env=None, timeout=60):
        """Runs argv inside the namespace with a clean environment."""
        env = {"PATH": path if path is not None else self.fakebin + ":" + SYSTEM_PATH,
               "LANG": lang}
        env.update(extra_env or {})
        inner = list(argv)
        if uid is not None:
            inner = ["/usr/bin/setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                     "--"] + inner
        # The namespace set-up runs with the system PATH; the command then gets env's.
        script = self._prelude() + 'exec env -i "$@"\n'
        env_args = [f"{k}={v}" for k, v in env.items()]
        full = ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh"]
        full += env_args + inner
        return subprocess.run(full, capture_output=True, timeout=timeout,
                              env={"PATH": SYSTEM_PATH})

    def sh(self, script, check=True):
        r = self.run(["/bin/sh", "-c", script], path=SYSTEM_PATH)
        if check and r.returncode != 0:
            raise RuntimeError(f"{script!r} failed: {r.stderr.decode()}")
        return r.stdout.decode()

    def read(self, path):
        r = self.run(["/bin/cat", path], path=SYSTEM_PATH)
        return r.stdout.decode() if r.returncode == 0 else None

    def mode(self, path):
        out = self.sh(f"stat -c %a {path} 2>/dev/null || true")
        return int(out, 8) if out.strip() else None

    def exists(self, path):
        return self.mode(path) is not None

    def changes(self):
        """Every entry that differs from the real host, as (tree, relative path, kind)."""
        found = set()
        for tree in self.trees:
            upper = os.path.join(self.dir, tree.strip("/") + ".upper")
            for root, dirs, files in os.walk(upper):
                for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
                    full = os.path.join(root, name)
                    st = os.lstat(full)
                    kind = "whiteout" if stat.S_ISCHR(st.st_mode) else "file"
                    found.add((tree, os.path.relpath(full, upper), kind))
        return found

    def new_changes(self):
        return self.changes() - self.baseline


class HostTestCase(unittest.TestCase):
    broker = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root for mount namespaces")
        if not AGENT or not os.path.exists(AGENT):
            raise RuntimeError(f"ZUD_AGENT={AGENT!r} does not name the built executable")
        cls.broker_dir = tempfile.mkdtemp(prefix="zud-setup-broker-")
        try:
            cls.broker = Broker(cls.broker_dir)
        except Exception:
            shutil.rmtree(cls.broker_dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.broker:
            cls.broker.stop()
        shutil.rmtree(cls.broker_dir, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zud-setup-host-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.host = self.make_host()

    def make_host(self):
        return Host(self.tmp)

    # Helpers shared by the cases.

    def enroll(self, url=None, tok=VALID_TOKEN, exe=None, **kw):
        return self.host.run([exe or AGENT, "enroll", url or self.broker.url, tok], **kw)

    def assert_success(self, r, lines):
        self.assertEqual(r.stderr.decode(), "")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(console(r.stdout.decode()), lines)

    def assert_failure(self, r, error, lines=(), lang=EN):
        prefix = "Fehler: " if lang == DE else "Error: "
        self.assertEqual(r.stderr.decode(), prefix + error + "\n")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(console(r.stdout.decode()), list(lines))

    def assert_untouched(self):
        self.assertEqual(self.host.new_changes(), set())

    def assert_config(self, url=None):
        self.assertEqual(self.host.read(CONFIG), expected_config(url or self.broker.url))
        self.assertEqual(self.host.mode(CONFIG), 0o600)
        self.assertEqual(self.host.mode("/etc/zud-agent"), 0o700)

    def assert_installed_copy(self):
        self.assertEqual(self.host.mode(INSTALLED), 0o755)
        with open(AGENT, "rb") as f:
            built = f.read()
        r = self.host.run(["/bin/cat", INSTALLED], path=SYSTEM_PATH)
        self.assertTrue(r.stdout == built, "installed executable differs from the build")
        # No temporary copy is left beside it.
        self.assertFalse(self.host.exists(INSTALLED + ".tmp"))

    def verify_unit(self, path):
        if not shutil.which("systemd-analyze"):
            return
        r = self.host.run(["systemd-analyze", "verify", path], path=SYSTEM_PATH)
        # Parse problems are only warnings for systemd-analyze: its whole output must be empty.
        self.assertEqual((r.returncode, r.stdout.decode() + r.stderr.decode()), (0, ""))


SYSTEMD_ENROLL = ["systemctl daemon-reload", "systemctl enable --now zud-agent"]
OPENRC_ENROLL = ["rc-update add zud-agent default", "rc-service zud-agent start"]


class RootCheck(HostTestCase):
    def test_enroll_without_root_changes_nothing_whatever_the_arguments(self):
        for tok in [VALID_TOKEN, "not-a-token"]:
            for lang in [EN, DE]:
                r = self.enroll(tok=tok, uid=65534, lang=lang)
                self.assert_failure(r, ROOT_ENROLL, lang=lang)
        self.assertEqual(self.host.recorded(), [])
        self.assert_untouched()

    def test_uninstall_without_root_runs_and_removes_nothing(self):
        self.assertEqual(self.enroll().returncode, 0)
        self.host.recorded()
        before = self.host.changes()
        r = self.host.run([AGENT, "uninstall"], uid=65534)
        self.assert_failure(r, ROOT_UNINSTALL)
        self.assertEqual(self.host.recorded(), [])
        self.assertEqual(self.host.changes(), before)
        self.assertTrue(self.host.exists(CONFIG))


class TokenAndArguments(HostTestCase):
    def test_malformed_input_fails_with_its_error_and_changes_nothing(self):
        url = self.broker.url
        cases = [
            # (arguments after "enroll", expected error or its beginning + "*")
            ([url, ""], "token ung\u00fcltig: kein ZUD-Agent-Token (Pr\u00e4fix zuda1. fehlt)"),
            ([url, "ZUDA1." + VALID_TOKEN[6:]],
             "token ung\u00fcltig: kein ZUD-Agent-Token (Pr\u00e4fix zuda1. fehlt)"),
            ([url, " " + VALID_TOKEN],
             "token ung\u00fcltig: kein ZUD-Agent-Token (Pr\u00e4fix zuda1. fehlt)"),
            ([url, VALID_TOKEN + " "], "token ung\u00fcltig: token dekodieren: *"),
            ([url, "zuda1.e30="], "token ung\u00fcltig: token dekodieren: *"),
            ([url, "zuda1."], "token ung\u00fcltig: token lesen: *"),
            ([url, token({"u": 5, "k": "x"})], "token ung\u00fcltig: token lesen: *"),
            ([url, "zuda1." + base64.urlsafe_b64encode(b"null").decode().rstrip("=")],
             "token ung\u00fcltig: unvollst\u00e4ndiges Token"),
            ([url, token({"u": AGENT_ID})], "token ung\u00fcltig: unvollst\u00e4ndiges Token"),
            # The token is decoded before the address is looked at.
            (["ftp://host", "zuda1."], "token ung\u00fcltig: token lesen: *"),
            (["   ", VALID_TOKEN], "leere server-adresse"),
            (["ftp://host", VALID_TOKEN], 'server-adresse "ftp://host": nur http(s) erlaubt'),
            (["https://", VALID_TOKEN], 'server-adresse "https://": host fehlt'),
            (["bad host", VALID_TOKEN], 'server-adresse "https://bad host": *'),
            ([], USAGE_ENROLL),
            ([url], USAGE_ENROLL),
            ([url, VALID_TOKEN, "extra"], USAGE_ENROLL),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                r = self.host.run([AGENT, "enroll"] + args)
                stderr = r.stderr.decode()
                if error.endswith("*"):
                    self.assertTrue(stderr.startswith("Error: " + error[:-1]), stderr)
                    self.assertTrue(stderr.endswith("\n") and stderr.count("\n") == 1, stderr)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stdout.decode(), "")
                else:
                    self.assert_failure(r, error)
        self.assertEqual(self.host.recorded(), [])
        self.assert_untouched()

    def test_german_prefix_keeps_german_error_text(self):
        r = self.host.run([AGENT, "enroll", self.broker.url, "zuda1."], lang=DE)
        self.assertTrue(r.stderr.decode().startswith("Fehler: token ung\u00fcltig: token lesen: "))
        self.assertEqual(r.returncode, 1)


class SystemdEnroll(HostTestCase):
    def test_enrolls_with_normalised_address_and_five_lines(self):
        typed = f"  HTTP://127.0.0.1:{self.broker.port}/some/path?x=1#frag "
        for lang in [EN, DE]:
            with self.subTest(lang=lang):
                r = self.enroll(url=typed, lang=lang)
                self.assert_success(r, enroll_lines(self.broker.url, copied=True, lang=lang))
                self.assertEqual(self.host.recorded(), SYSTEMD_ENROLL)
        self.assert_config()
        self.assert_installed_copy()
        self.assertEqual(self.host.read(UNIT), expected_unit(INSTALLED))
        self.assertEqual(self.host.mode(UNIT), 0o644)
        self.verify_unit(UNIT)
        self.assertEqual({("/etc", "zud-agent/agent.json", "file"),
                          ("/etc", "systemd/system/zud-agent.service", "file"),
                          ("/usr", "local/bin/zud-agent", "file")}, self.host.new_changes())

    def test_password_in_address_is_hidden_on_console(self):
        url = f"http://admin:hunter2@127.0.0.1:{self.broker.port}"
        r = self.enroll(url=url)
        # The user information logs in instead of the agent: the broker refuses it.
        self.assertEqual(r.returncode, 1)
        out = r.stdout.decode() + r.stderr.decode()
        self.assertNotIn("hunter2", out)
        hidden = f"http://admin:xxxxx@127.0.0.1:{self.broker.port}"
        self.assertEqual(console(r.stdout.decode())[0], f"Testing connection to {hidden} ...")

    def test_pinned_fingerprint_is_stored(self):
        fp = "ab" * 32
        r = self.enroll(tok=token({"u": AGENT_ID, "k": SECRET, "f": fp}))
        self.assert_success(r, enroll_lines(self.broker.url, copied=True))
        config = json.loads(self.host.read(CONFIG))
        self.assertEqual(config["cert_fingerprint"], fp)


class OpenRCEnroll(HostTestCase):
    def test_writes_init_script_and_registers_service(self):
        self.host.hide("systemctl")
        for lang in [EN, DE]:
            with self.subTest(lang=lang):
                r = self.enroll(path=self.host.fakebin, lang=lang)
                self.assert_success(r, enroll_lines(self.broker.url, copied=True, lang=lang))
                self.assertEqual(self.host.recorded(), OPENRC_ENROLL)
        self.assert_config()
        self.assert_installed_copy()
        self.assertEqual(self.host.read(INIT_SCRIPT), expected_init_script(INSTALLED))
        self.assertEqual(self.host.mode(INIT_SCRIPT), 0o755)
        r = self.host.run(["sh", "-n", INIT_SCRIPT], path=SYSTEM_PATH)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertFalse(self.host.exists(UNIT))

    def test_both_managers_count_as_systemd(self):
        r = self.enroll(path=self.host.fakebin)  # systemctl and rc-update both present
        self.assert_success(r, enroll_lines(self.broker.url, copied=True))
        self.assertEqual(self.host.recorded(), SYSTEMD_ENROLL)
        self.assertTrue(self.host.exists(UNIT))
        self.assertFalse(self.host.exists(INIT_SCRIPT))


class Placement(HostTestCase):
    def test_running_from_installed_place_copies_nothing(self):
        self.host.sh(f"cp {AGENT} {INSTALLED}")
        before = self.host.changes()
        r = self.enroll(exe=INSTALLED)
        self.assert_success(r, enroll_lines(self.broker.url, copied=False))
        self.assertEqual(self.host.read(UNIT), expected_unit(INSTALLED))
        # Only the configuration and the unit are new.
        self.assertEqual(self.host.changes() - before,
                         {("/etc", "zud-agent/agent.json", "file"),
                          ("/etc", "systemd/system/zud-agent.service", "file")})

    def test_packaged_executable_is_named_and_nothing_copied(self):
        self.host.sh(f"printf '#!/bin/sh\\n' > {PACKAGED} && chmod 755 {PACKAGED}")
        r = self.enroll()
        self.assert_success(r, enroll_lines(self.broker.url, copied=False))
        self.assertEqual(self.host.read(UNIT), expected_unit(PACKAGED))
        self.assertFalse(self.host.exists(INSTALLED))
        self.assertEqual(self.host.read(PACKAGED), "#!/bin/sh\n")

    def test_existing_installed_executable_is_replaced(self):
        self.host.sh(f"printf old > {INSTALLED} && chmod 700 {INSTALLED}")
        # A copy left by an earlier failed rename is reused: gone after the copy.
        self.host.sh(f"printf leftover > {INSTALLED}.tmp && chmod 755 {INSTALLED}.tmp")
        r = self.enroll()
        self.assert_success(r, enroll_lines(self.broker.url, copied=True))
        self.assert_installed_copy()  # new content, from the reused copy of mode 0755

    def test_missing_install_directory_fails_after_writing_the_configuration(self):
        self.host.sh("rm -rf /usr/local/bin")
        r = self.enroll()
        self.assert_failure(
            r, f"binary nach {INSTALLED} installieren: open /usr/local/bin/zud-agent.tmp: "
            "no such file or directory",
            lines=enroll_lines(self.broker.url, copied=False)[:2])
        self.assert_config()
        self.assertFalse(self.host.exists("/usr/local/bin"))
        self.assertFalse(self.host.exists(UNIT))
        self.assertEqual(self.host.recorded(), [])


class ExistingDefinitions(HostTestCase):
    def test_existing_unit_is_left_alone(self):
        self.host.sh(f"printf '[Unit]\\nDescription=mine\\n' > {UNIT} && chmod 600 {UNIT}")
        r = self.enroll()
        self.assert_success(r, enroll_lines(self.broker.url, copied=True))
        self.assertEqual(self.host.read(UNIT), "[Unit]\nDescription=mine\n")
        self.assertEqual(self.host.mode(UNIT), 0o600)
        self.assertEqual(self.host.recorded(), SYSTEMD_ENROLL)

    def test_packaged_unit_suppresses_own_unit(self):
        for packaged in ["/usr/lib/systemd/system/zud-agent.service",
                         "/lib/systemd/system/zud-agent.service"]:
            with self.subTest(packaged=packaged):
                self.host.sh(f"rm -f {PACKAGED_UNIT} && printf pkg > {packaged}")
                r = self.enroll()
                self.assert_success(r, enroll_lines(self.broker.url, copied=True))
                self.assertFalse(self.host.exists(UNIT))
                self.assertEqual(self.host.read(packaged), "pkg")
                self.assertEqual(self.host.recorded(), SYSTEMD_ENROLL)

    def test_existing_init_script_is_left_alone(self):
        self.host.hide("systemctl")
        self.host.sh(f"printf '#!/bin/sh\\n# mine\\n' > {INIT_SCRIPT} && chmod 700 {INIT_SCRIPT}")
        r = self.enroll(path=self.host.fakebin)
        self.assert_success(r, enroll_lines(self.broker.url, copied=True))
        self.assertEqual(self.host.read(INIT_SCRIPT), "#!/bin/sh\n# mine\n")
        self.assertEqual(self.host.mode(INIT_SCRIPT), 0o700)
        self.assertEqual(self.host.recorded(), OPENRC_ENROLL)


class ServiceManagerFailures(HostTestCase):
    def test_failed_enabling_then_second_enrollment_completes(self):
        self.host.behave_as("systemctl", "enable", 3, "Failed to enable unit: boom")
        r = self.enroll()
        self.assert_failure(
            r, "systemctl [enable --now zud-agent]: exit status 3 - Failed to enable unit: boom\n",
            lines=enroll_lines(self.broker.url, copied=True)[:3])
        self.assertEqual(self.host.recorded(), SYSTEMD_ENROLL)
        self.assert_config()
        self.assert_installed_copy()
        self.assertEqual(self.host.read(UNIT), expected_unit(INSTALLED))

        # Mark the unit: the second run must not rewrite it.
        self.host.sh(f"printf '# kept\\n' >> {UNIT}")
        os.remove(os.path.join(self.host.behave, "systemctl.enable"))
        r = self.enroll()
        self.assert_success(r, enroll_lines(self.broker.url, copied=True))
        self.assertEqual(self.host.recorded(), SYSTEMD_ENROLL)
        self.assertEqual(self.host.read(UNIT), expected_unit(INSTALLED) + "# kept\n")

    def test_failed_daemon_reload_skips_enabling(self):
        self.host.behave_as("systemctl", "daemon-reload", 1)
        r = self.enroll()
        self.assert_failure(r, "systemctl [daemon-reload]: exit status 1 - ",
                            lines=enroll_lines(self.broker.url, copied=True)[:3])
        self.assertEqual(self.host.recorded(), ["systemctl daemon-reload"])

    def test_openrc_failed_registration_skips_start(self):
        self.host.hide("systemctl")
        self.host.behave_as("rc-update", "add", 1, " * rc-update: runlevel missing")
        r = self.enroll(path=self.host.fakebin)
        self.assert_failure(
            r, "[rc-update add zud-agent default]: exit status 1 - "
            " * rc-update: runlevel missing\n",
            lines=enroll_lines(self.broker.url, copied=True)[:3])
        self.assertEqual(self.host.recorded(), ["rc-update add zud-agent default"])
        self.assertTrue(self.host.exists(INIT_SCRIPT))

    def test_openrc_failed_start_stays_registered(self):
        self.host.hide("systemctl")
        self.host.behave_as("rc-service", "zud-agent", 2)
        r = self.enroll(path=self.host.fakebin)
        self.assert_failure(r, "[rc-service zud-agent start]: exit status 2 - ",
                            lines=enroll_lines(self.broker.url, copied=True)[:3])
        self.assertEqual(self.host.recorded(), OPENRC_ENROLL)

    def test_no_service_manager_writes_unit_then_fails_to_start_systemctl(self):
        self.host.hide("systemctl")
        self.host.hide("rc-update")
        r = self.enroll(path=self.host.fakebin)
        self.assert_failure(
            r, 'systemctl [daemon-reload]: programm "systemctl" nicht gefunden (PATH) - ',
            lines=enroll_lines(self.broker.url, copied=True)[:3])
        self.assertEqual(self.host.read(UNIT), expected_unit(INSTALLED))

    def test_no_service_manager_and_no_unit_directory(self):
        self.host.hide("systemctl")
        self.host.hide("rc-update")
        self.host.sh("rm -rf /etc/systemd/system")
        r = self.enroll(path=self.host.fakebin)
        self.assert_failure(
            r, f"unit schreiben: open {UNIT}: no such file or directory",
            lines=enroll_lines(self.broker.url, copied=True)[:3])
        self.assertFalse(self.host.exists("/etc/systemd/system"))
        self.assert_config()


class ConnectionFailures(HostTestCase):
    def test_rejected_credentials_write_nothing(self):
        r = self.enroll(tok=token({"u": AGENT_ID, "k": "wrong"}))
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.decode().startswith("Error: verbindungstest fehlgeschlagen: "),
                        r.stderr.decode())
        self.assertEqual(console(r.stdout.decode()),
                         [f"Testing connection to {self.broker.url} ..."])
        self.assertEqual(self.host.recorded(), [])
        self.assert_untouched()

    def test_unreachable_broker_writes_nothing(self):
        url = f"http://127.0.0.1:{free_port()}"
        r = self.enroll(url=url, lang=DE)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.decode().startswith("Fehler: verbindungstest fehlgeschlagen: "),
                        r.stderr.decode())
        self.assertEqual(console(r.stdout.decode()), [f"Verbindungstest zu {url} ..."])
        self.assertEqual(self.host.recorded(), [])
        self.assert_untouched()


class Removal(HostTestCase):
    def test_removal_on_systemd(self):
        self.assertEqual(self.enroll().returncode, 0)
        # What the service kept: a waiting result and the lock.
        self.host.sh(f"mkdir -m 0700 {SPOOL} && printf x > {SPOOL}/1.entry && : > {SPOOL}/lock")
        self.host.recorded()
        r = self.host.run([AGENT, "uninstall"])
        self.assert_success(r, uninstall_lines())
        self.assertEqual(self.host.recorded(),
                         ["systemctl disable --now zud-agent", "systemctl daemon-reload"])
        for path in ["/etc/zud-agent", UNIT, INSTALLED, SPOOL]:
            self.assertFalse(self.host.exists(path), path)
        self.assert_untouched()

    def test_removal_from_the_installed_executable_itself(self):
        self.assertEqual(self.enroll().returncode, 0)
        r = self.host.run([INSTALLED, "uninstall", "ignored"], lang=DE)
        self.assert_success(r, uninstall_lines(DE))
        self.assertFalse(self.host.exists(INSTALLED))
        self.assert_untouched()

    def test_removal_on_openrc_keeps_init_script(self):
        self.host.hide("systemctl")
        self.assertEqual(self.enroll(path=self.host.fakebin).returncode, 0)
        self.host.recorded()
        r = self.host.run([AGENT, "uninstall"], path=self.host.fakebin)
        self.assert_success(r, uninstall_lines())
        self.assertEqual(self.host.recorded(),
                         ["rc-service zud-agent stop", "rc-update del zud-agent default"])
        self.assertEqual(self.host.read(INIT_SCRIPT), expected_init_script(INSTALLED))
        self.assertFalse(self.host.exists("/etc/zud-agent"))
        self.assertFalse(self.host.exists(INSTALLED))

    def test_written_unit_goes_whatever_the_service_manager(self):
        self.host.hide("systemctl")
        self.host.sh(f"printf x > {UNIT}")
        r = self.host.run([AGENT, "uninstall"], path=self.host.fakebin)
        self.assert_success(r, uninstall_lines())
        self.assertFalse(self.host.exists(UNIT))
        # The daemon-reload after it finds no systemctl and is not reported.
        self.assertEqual(self.host.recorded(),
                         ["rc-service zud-agent stop", "rc-update del zud-agent default"])

    def test_openrc_stop_failure_still_deletes_from_runlevel(self):
        self.host.hide("systemctl")
        self.host.behave_as("rc-service", "zud-agent", 1, "not running")
        r = self.host.run([AGENT, "uninstall"], path=self.host.fakebin)
        self.assert_success(r, uninstall_lines())
        self.assertEqual(self.host.recorded(),
                         ["rc-service zud-agent stop", "rc-update del zud-agent default"])

    def test_never_installed_host_twice(self):
        self.host.behave_as("systemctl", "disable", 1,
                            "Unit file zud-agent.service does not exist.")
        for _ in range(2):
            r = self.host.run([AGENT, "uninstall"])
            self.assert_success(r, uninstall_lines())
            self.assertEqual(self.host.recorded(), ["systemctl disable --now zud-agent"])
        self.assert_untouched()

    def test_never_installed_host_without_service_manager(self):
        r = self.host.run([AGENT, "uninstall"], path="/nonexistent")
        self.assert_success(r, uninstall_lines())
        self.assert_untouched()

    def test_packaged_unit_only_is_disabled_but_kept(self):
        self.host.sh(f"printf pkg > {PACKAGED_UNIT}")
        before = self.host.changes()
        r = self.host.run([AGENT, "uninstall"])
        self.assert_success(r, uninstall_lines())
        self.assertEqual(self.host.recorded(), ["systemctl disable --now zud-agent"])
        self.assertEqual(self.host.read(PACKAGED_UNIT), "pkg")
        self.assertEqual(self.host.changes(), before)

    def test_leftover_temporary_copy_stays(self):
        self.host.sh(f"printf x > {INSTALLED}.tmp")
        r = self.host.run([AGENT, "uninstall"])
        self.assert_success(r, uninstall_lines())
        self.assertEqual(self.host.read(INSTALLED + ".tmp"), "x")


class Package(HostTestCase):
    """The Debian package: install, enroll, `apt remove`, uninstall from a copy."""

    def make_host(self):
        if not DEB or not os.path.exists(DEB):
            self.fail(f"ZUD_DEB={DEB!r} does not name the built package (target deb)")
        return Host(self.tmp, overlay_var=True, systemd_running=True)

    def test_package_cycle_leaves_host_clean(self):
        # apt runs dpkg with a PATH of its own; put the fake service managers first there too.
        self._cycle(["apt-get", "remove", "-y", "-q",
                     "-o", f"DPkg::Path={self.host.fakebin}:{SYSTEM_PATH}", "zud-agent"])

    def test_package_cycle_with_dpkg_remove(self):
        self._cycle(["dpkg", "-r", "zud-agent"])

    def _cycle(self, remove):
        host = self.host
        etc_usr_before = {c for c in host.changes() if c[0] != "/var"}
        r = host.run(["dpkg", "-i", DEB])
        self.assertEqual(r.returncode, 0, r.stderr.decode() + r.stdout.decode())
        self.assertEqual(host.recorded(), ["systemctl --system daemon-reload"])
        self.assertEqual(host.mode(PACKAGED), 0o755)
        self.assertEqual(host.read("/lib/systemd/system/zud-agent.service"),
                         expected_packaged_unit())
        self.verify_unit("/lib/systemd/system/zud-agent.service")
        r = host.run(["zud-agent", "version"])
        self.assertTrue(r.stdout.decode().startswith("zud-agent "), r.stdout.decode())

        # Enrollment uses the package's executable and unit and writes neither.
        r = host.run(["zud-agent", "enroll", self.broker.url, VALID_TOKEN])
        self.assert_success(r, enroll_lines(self.broker.url, copied=False))
        self.assertEqual(host.recorded(), SYSTEMD_ENROLL)
        self.assertFalse(host.exists(UNIT))
        self.assertFalse(host.exists(INSTALLED))
        self.assert_config()

        r = host.run(remove, extra_env={"DEBIAN_FRONTEND": "noninteractive"})
        self.assertEqual(r.returncode, 0, r.stderr.decode() + r.stdout.decode())
        self.assertEqual(host.recorded(), ["systemctl --system disable --now zud-agent.service",
                                           "systemctl --system daemon-reload"])
        self.assertFalse(host.exists(PACKAGED))
        self.assertFalse(host.exists(PACKAGED_UNIT))

        copy = os.path.join(self.tmp, "copy")
        os.makedirs(copy)
        shutil.copy(AGENT, copy)
        r = host.run([os.path.join(copy, "zud-agent"), "uninstall"])
        self.assert_success(r, uninstall_lines())
        self.assertEqual(host.recorded(), ["systemctl disable --now zud-agent"])

        # Nothing of the agent is left in /etc or /usr.
        self.assertEqual({c for c in host.changes() if c[0] != "/var"}, etc_usr_before)
        status = host.sh("dpkg-query -W -f='${db:Status-Abbrev}' zud-agent 2>/dev/null || true")
        self.assertIn(status.strip(), ["", "un", "rc"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
