#!/usr/bin/env python3
"""A board installed as the README's systemd section says, in a booted Debian
12 container (systemd-nspawn -b over a root that debootstrap makes from the
configured Debian mirror), reached with stock telnet from another network
namespace.  The README's command blocks are run as written, so the README
and this test cannot tell different stories.  Checked:

- callers from outside register and log off, over IPv4 and IPv6; the
  sysop's name is refused to them, and the first sysop registers it at the
  local console as the README says, then logs on under it over telnet; a
  co-sysop registers as the README says, and the HatchWay shell opens on
  drive D: (the board's files) under the README's install;
- "systemctl stop" leaves no run flag; a stop of a node whose caller sits
  in a long door ends the door and the call within 5 s, the call booked,
  neither the run flag nor the line list record left;
- a missing language file, and a missing runtime library, leave the unit
  failed with the node's exit code after one start (judged by the journal
  of that start), the reason in the journal;
- a node bound to an address that comes up after its start answers once
  it does;
- the README's lines for watching a node, run as printed, draw the node's
  window in the veltrin user's tmux;
- the README's backup is 0600 and holds the whole board, and its restore,
  after the board is gone, brings back a board that logs the same caller
  on; the README's logrotate snippet rotates the log;
- a node killed with SIGKILL with a caller on it is started again by
  systemd, and the same caller then logs on at once at the other node;
- the log renamed as the README says is written anew; the program
  installed over itself while nodes run, as the README says, answers the
  next call;
- programs a node runs (a door's shell script, zip, unzip, a pty) work
  under the unit's rules, and write nowhere but the board's directory;
- every file under the board's directory is 0600, every directory 0700.

Usage: board_container.py SOURCE_DIR PROGRAM.  Runs as root; the programs it
needs are in scripts/packages.d.  Exit status 0 when all went so, 77 (a
skip) when root or a tool is missing and VELTRIN_REQUIRE_PEERS is not 1.
VELTRIN_SERVICE_ROOT may name a root made before by the same debootstrap,
to try changes quickly by hand; it is copied, never changed."""
import fnmatch
import os
import re
import shutil
import subprocess
import sys
import time

import pexpect

SRC, PROGRAM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
WAIT = 120  # a loaded machine: a node hashes a password, systemd restarts
# The container's and the namespaces' names, unique on the host.
TAG = os.environ.get("VELTRIN_SERVICE_TAG") or "vt%d" % os.getpid()
BBS_NS, CALLER_NS = TAG + "b", TAG + "c"
BBS_V4, CALLER_V4 = "10.253.48.1", "10.253.48.2"
BBS_V6, CALLER_V6 = "fd48:b::1", "fd48:b::2"
BOARD = "/srv/veltrin"
TREE = "/root/veltrin"  # the tree the README's commands run in
TOOLS = ["debootstrap", "systemd-nspawn", "ip", "telnet", "nsenter", "unshare", "ldd", "dpkg"]
PASSWORD = "secret1"
CHOICE = "your choice:"
REGISTRATION = [
    (r"register as a new user\? \(y/N\)", "y\r"),
    (r"Your terminal:", "3\r"),
    (r"full-screen editor\? \(Y/n\)", "n\r"),
    (r"hot keys.*\? \(Y/n\)", "n\r"),
    (r"Lines on your screen:", "\r"),
    (r"frames.*\? \(y/N\)", "n\r"),
    (r"(Pause|pause).*\? \(Y/n\)", "n\r"),
    (r"Your city and country:", "Springfield\r"),
    (r"voice phone number:", "555-1234\r"),
    (r"date of birth \(DD-MM-YY\):", "01-02-80\r"),
    (r"Choose a password:", PASSWORD + "\r"),
    (r"password again:", PASSWORD + "\r"),
    (r"correct\? \(Y/n\)", "y\r"),
    (r"Password:", PASSWORD + "\r"),
    (r"Press Enter", "\r"),
    (r"\(Y/n\)", "y\r"),
    (r"\(y/N\)", "n\r"),
]


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def say(*what):
    print("[%s]" % " ".join(str(w) for w in what), flush=True)


def run(argv, **kw):
    """A host command; its output goes to the transcript."""
    say("$", " ".join(argv))
    return subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, **kw)


# --- the container ----------------------------------------------------------

def debian_mirror():
    """The host's configured Debian mirror (deb822 or one-line form)."""
    for d, names in [("/etc/apt/sources.list.d", None), ("/etc/apt", ["sources.list"])]:
        for name in sorted(names or (os.listdir(d) if os.path.isdir(d) else [])):
            path = os.path.join(d, name)
            if not (name.endswith(".sources") or name.endswith(".list")) or not os.path.isfile(path):
                continue
            text = open(path).read()
            for stanza in re.split(r"\n\s*\n", text):
                uris = re.search(r"^URIs:\s*(\S+)", stanza, re.M)
                suites = re.search(r"^Suites:(.*)$", stanza, re.M)
                if uris and suites and "bookworm" in suites.group(1).split():
                    return uris.group(1)
            m = re.search(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+bookworm\s", text, re.M)
            if m:
                return m.group(1)
    return "http://deb.debian.org/debian"


def runtime_packages():
    """The Debian packages of the libraries the program is linked with."""
    out = subprocess.run(["ldd", PROGRAM], check=True, capture_output=True, text=True).stdout
    libs = [m.group(1) for m in re.finditer(r"=>\s*(/\S+)", out)]
    pkgs = set()
    for lib in libs:
        real = os.path.realpath(lib)
        for path in (lib, real, re.sub(r"^/usr", "", real), "/usr" + real):
            r = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
            if r.returncode == 0:
                pkgs.add(r.stdout.split(":")[0].split(",")[0].strip())
                break
        else:
            raise Failed("no package holds " + lib)
    return sorted(pkgs)


def make_root(root):
    given = os.environ.get("VELTRIN_SERVICE_ROOT")
    if given:
        run(["cp", "-a", given + "/.", root])
        return
    # systemd boots the container, sudo runs the README's commands; zip and
    # unzip are the archivers the node's programs run under the unit; tmux
    # and logrotate serve the README's watching and rotating of the log.
    pkgs = ["systemd", "systemd-sysv", "sudo", "zip", "unzip", "tmux", "logrotate"] + \
        runtime_packages()
    start = time.monotonic()
    run(["debootstrap", "--variant=minbase", "--include=" + ",".join(pkgs), "bookworm", root,
         debian_mirror()], stdout=subprocess.DEVNULL)
    say("debootstrap took %.0f s" % (time.monotonic() - start))


def name_host(root):
    """The container's host name resolves, as on an installed system (sudo
    asks)."""
    name = open(root + "/etc/hostname").read().strip()
    with open(root + "/etc/hosts", "a") as hosts:
        hosts.write("127.0.1.1\t%s\n" % name)


def written_by_nodes():
    """The .gitignore patterns of what a node running on the sample writes
    there (the tree may come as an archive, without git): (negated,
    pattern relative to sample/) in order."""
    pats = []
    for path, prefix in [(SRC + "/.gitignore", "/sample/"), (SRC + "/sample/.gitignore", "")]:
        for line in open(path).read().splitlines():
            line = line.strip()
            negated = line.startswith("!")
            line = line.lstrip("!")
            if not line or line.startswith("#"):
                continue
            if line.startswith(prefix):
                pats.append((negated, line[len(prefix):].lstrip("/")))
            elif "/" not in line.rstrip("/"):
                pats.append((negated, line))  # a name anywhere in the tree
    return pats


def ignored(rel, pats):
    """Whether git would leave the file sample/`rel` out, by the patterns."""
    parts = rel.split("/")
    out = False
    for negated, pat in pats:
        pat = pat.rstrip("/")
        if "/" in pat:
            hit = fnmatch.fnmatchcase(rel, pat)
        else:
            hit = any(fnmatch.fnmatchcase(part, pat) for part in parts)
        if hit:
            out = not negated
    return out


def stage_tree(root):
    """What the README's commands read from the tree: the sample as the
    tree holds it (not what nodes run on it wrote there), the unit, its
    settings, and the program with its messages file beside it."""
    tree = root + TREE
    os.makedirs(tree + "/build")
    os.makedirs(tree + "/scripts")
    pats = written_by_nodes()
    for top, _, names in os.walk(SRC + "/sample"):
        for name in names:
            rel = os.path.relpath(os.path.join(top, name), SRC + "/sample")
            if not ignored(rel, pats):
                os.makedirs(os.path.dirname(tree + "/sample/" + rel), exist_ok=True)
                shutil.copy2(SRC + "/sample/" + rel, tree + "/sample/" + rel)
    for f in ["veltrin.env", "veltrin@.service"]:
        shutil.copy2(SRC + "/scripts/" + f, tree + "/scripts/" + f)
    shutil.copy2(PROGRAM, tree + "/build/veltrin")
    shutil.copy2(os.path.join(os.path.dirname(PROGRAM), "veltrin.msg"), tree + "/build/veltrin.msg")


def make_network():
    """Two namespaces joined by a veth pair: the board's (the container's)
    and the caller's, each with IPv4 and IPv6 addresses."""
    run(["ip", "netns", "add", BBS_NS])
    run(["ip", "netns", "add", CALLER_NS])
    run(["ip", "link", "add", TAG + "c", "netns", CALLER_NS, "type", "veth", "peer", "name",
         TAG + "b", "netns", BBS_NS])
    for ns, dev, v4, v6 in [(BBS_NS, TAG + "b", BBS_V4, BBS_V6),
                            (CALLER_NS, TAG + "c", CALLER_V4, CALLER_V6)]:
        run(["ip", "-n", ns, "addr", "add", v4 + "/24", "dev", dev])
        run(["ip", "-n", ns, "addr", "add", v6 + "/64", "dev", dev, "nodad"])
        run(["ip", "-n", ns, "link", "set", dev, "up"])
        run(["ip", "-n", ns, "link", "set", "lo", "up"])


def drop_network():
    for ns in (BBS_NS, CALLER_NS):
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


class Container:
    def __init__(self, root, log):
        self.root = root
        os.makedirs("/run/systemd/nspawn", exist_ok=True)
        # nspawn keeps its state there; without systemd as the host's init
        # nothing would clear it, and no machine is registered.
        run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd/nspawn"])
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "-b", "-D", root, "-M", TAG, "--register=no", "--keep-unit",
             "--network-namespace-path=/run/netns/" + BBS_NS, "--console=pipe"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT
        self.leader = None
        while self.leader is None:
            check(self.proc.poll() is None, "systemd-nspawn ended at once")
            check(time.monotonic() < deadline, "the container never started")
            for task in os.listdir("/proc/%d/task" % self.proc.pid):
                kids = open("/proc/%d/task/%s/children" % (self.proc.pid, task)).read().split()
                if kids and open("/proc/%s/comm" % kids[0]).read().strip() == "systemd":
                    self.leader = int(kids[0])
            time.sleep(0.1)
        # Until systemd has its socket, systemctl cannot reach it.
        state = ""
        while state in ("", "offline", "unknown"):
            check(time.monotonic() < deadline, "the container's systemd never answered")
            time.sleep(0.2)
            state = self.sh("systemctl is-system-running --wait", check=False).strip()
        say("the container's systemd:", state)
        check(state in ("running", "degraded"), "the container did not boot: " + state)

    def argv(self, command):
        return ["nsenter", "-t", str(self.leader), "-a", "env", "-i",
                "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                "HOME=/root", "TERM=xterm", "LANG=C.UTF-8", "bash", "-c", command]

    def sh(self, command, check=True, quiet=False):
        """A shell command in the container, from the README's tree; its
        output."""
        if not quiet:
            say("container$", command)
        r = subprocess.run(self.argv("cd %s && %s" % (TREE, command)), stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, errors="replace")
        if not quiet or r.returncode != 0:
            sys.stdout.write(r.stdout + r.stderr)
        if check and r.returncode != 0:
            raise Failed("exit code %d of: %s" % (r.returncode, command))
        return r.stdout

    def unit(self, node, prop):
        return self.sh("systemctl show -p %s --value veltrin@%d" % (prop, node), quiet=True).strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # the container is shut down
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        subprocess.run(["umount", "/run/systemd/nspawn"])


# --- the README -------------------------------------------------------------

def readme_blocks():
    text = open(SRC + "/README.md").read()
    return [b for b in re.findall(r"^```\n(.*?)^```$", text, re.M | re.S)]


def readme_block(word):
    """The README's command block holding `word`, as lines."""
    found = [b for b in readme_blocks() if word in b]
    check(len(found) == 1, "the README has %d command blocks with %r" % (len(found), word))
    return [line for line in found[0].splitlines() if line.strip()]


def readme_line(word):
    lines = [line for b in readme_blocks() for line in b.splitlines() if word in line]
    check(len(lines) == 1, "the README has %d command lines with %r" % (len(lines), word))
    return lines[0]


# --- callers ----------------------------------------------------------------

def board_port():
    settings = open(SRC + "/scripts/veltrin.env").read()
    m = re.search(r"^VELTRIN_PORT1=tcp:(?:.*:)?(\d+)\s*$", settings, re.M)
    check(m, "scripts/veltrin.env gives no TCP port")
    return m.group(1)


class Out:
    def __init__(self, tag):
        self.tag = tag

    def write(self, s):
        sys.stdout.write(s.replace("\n", "\n[%s] " % self.tag))

    def flush(self):
        sys.stdout.flush()


def call(address, tag, port=None):
    """Stock telnet from the caller's namespace; returns at the name prompt.
    A caller who finds every line busy or the port closed (the nodes of the
    last calls starting again) calls again, as the README says."""
    deadline = time.monotonic() + WAIT
    while True:
        c = pexpect.spawn("ip", ["netns", "exec", CALLER_NS, "telnet", address,
                                 port or board_port()],
                          timeout=WAIT, encoding="latin-1", dimensions=(25, 80))
        c.logfile_read = Out(tag)
        if c.expect(["full name:", "All lines are busy", pexpect.EOF]) == 0:
            return c
        c.close(force=True)
        check(time.monotonic() < deadline, "no line answers at %s" % address)
        time.sleep(0.5)


def to_menu(c):
    pats = [CHOICE, "already logged on"] + [p for p, _ in REGISTRATION]
    while True:
        i = c.expect(pats)
        check(i != 1, "the caller was refused as logged on at another line")
        if i == 0:
            return
        c.send(REGISTRATION[i - 2][1])


def log_on(c, name):
    c.send(name + "\r")
    to_menu(c)


def log_on_known(c, name):
    """A caller the board knows: the password, not a registration."""
    c.send(name + "\r")
    check(c.expect(["Password:", r"register as a new user\? \(y/N\)"]) == 0,
          "the board does not know " + name)
    c.send(PASSWORD + "\r")
    to_menu(c)


def log_off(c):
    c.send("G\r")
    c.expect("Goodbye!")
    c.send("y\r")
    c.expect(pexpect.EOF)
    c.close()


def sysop_shell(c):
    """Whether the caller may enter the HatchWay shell (level 100 and flag Z
    in the sample's main menu); back at the menu either way.  Entered, the
    shell starts on drive D: as the README's install gives it (the board's
    files) and lists it."""
    c.send("!\r")
    if c.expect(["security level is too low", "Command processor for"]) == 0:
        c.expect("Press Enter")
        c.send("\r")
        c.expect(CHOICE)
        return False
    i = c.expect([r"D:\\?[^\r\n]*>", "has no directory[^\r\n]*", CHOICE])
    check(i == 0, "the HatchWay shell did not start on drive D: " + c.after)
    c.send("DIR\r")
    c.expect(r"(?i)uploads")
    c.expect(">")
    c.send("EXIT\r")
    c.expect(CHOICE)
    return True


def hang_up(c):
    c.close(force=True)


# --- the checks -------------------------------------------------------------

def listening(box, port):
    """Whether a socket in the board's namespace listens on the port."""
    for name in ("tcp", "tcp6"):
        for line in open("/proc/%d/net/%s" % (box.leader, name)).read().splitlines()[1:]:
            f = line.split()
            if f[1].endswith(":%04X" % int(port)) and f[3] == "0A":
                return True
    return False


def wait_for(what, cond):
    deadline = time.monotonic() + WAIT
    while not cond():
        check(time.monotonic() < deadline, "never: " + what)
        time.sleep(0.2)


def wait_answering(box, nodes):
    def up():
        return all(box.unit(n, "ActiveState") == "active" for n in nodes) and \
            listening(box, board_port())
    wait_for("nodes %s answering" % (nodes,), up)


def node_sockets(box):
    """The established calls of the port in the board's namespace: socket
    inode -> node number of the process holding it."""
    inodes = set()
    port = ":%04X" % int(board_port())
    for name in ("tcp", "tcp6"):
        for line in open("/proc/%d/net/%s" % (box.leader, name)).read().splitlines()[1:]:
            f = line.split()
            if f[1].endswith(port) and f[3] == "01":
                inodes.add(f[9])
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmd = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
            if not cmd[0].endswith(b"/veltrin"):
                continue
            node = [int(a[2:]) for a in cmd if a.startswith(b"-N")]
            for fd in os.listdir("/proc/%s/fd" % pid):
                m = re.match(r"socket:\[(\d+)\]", os.readlink("/proc/%s/fd/%s" % (pid, fd)))
                if m and m.group(1) in inodes and node:
                    found[m.group(1)] = node[0]
        except OSError:
            continue
    return found


def call_at_node(box, address, tag):
    """A call, and the node that answered it."""
    before = node_sockets(box)
    c = call(address, tag)
    new = [n for i, n in node_sockets(box).items() if i not in before]
    check(len(new) == 1, "no one node holds the new call: %s" % new)
    return c, new[0]


def check_first_sysop(box):
    """The sysop's name is refused from outside; the first sysop registers it
    at the local console as the README says."""
    c = call(BBS_V4, "outside")
    c.send("Sample Sysop\r")
    pats = ["This name is reserved."] + [p for p, _ in REGISTRATION]
    while True:
        i = c.expect(pats)
        if i == 0:
            break
        c.send(REGISTRATION[i - 1][1])
    hang_up(c)
    argv = box.argv("cd %s && %s" % (TREE, readme_line("-L -N3")))
    c = pexpect.spawn(argv[0], argv[1:], timeout=WAIT, encoding="latin-1", dimensions=(25, 80))
    c.logfile_read = Out("local")
    # The window of the console draws the screen: blanks at line ends may not
    # be written, so the prompts are matched without them.
    c.expect("full name:")
    c.send("Sample Sysop\r")
    to_menu(c)
    check(sysop_shell(c), "the sysop cannot enter the sysop's shell")
    log_off(c)
    c = call(BBS_V4, "sysop")
    log_on(c, "Sample Sysop")
    check(sysop_shell(c), "the sysop over telnet cannot enter the sysop's shell")
    log_off(c)


def main():
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return missing(tool + " is not installed (scripts/packages.d)")
    if os.geteuid() != 0:
        return missing("the container needs root")
    if os.environ.get("VELTRIN_SERVICE_TAG") != TAG:
        # Mounts made below go with this private mount namespace.
        os.environ["VELTRIN_SERVICE_TAG"] = TAG
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", "--fork",
                              sys.executable] + sys.argv)
    work = "/run/" + TAG
    os.makedirs(work)
    run(["mount", "-t", "tmpfs", "-o", "size=2g,mode=0755", "tmpfs", work])
    root = work + "/root"
    os.makedirs(root)
    box = None
    try:
        make_root(root)
        name_host(root)
        stage_tree(root)
        make_network()
        box = Container(root, open(work + "/console.log", "w"))
        scenario(box)
        say("all checks passed")
        return 0
    except (Failed, pexpect.TIMEOUT, pexpect.EOF, subprocess.CalledProcessError) as e:
        say("FAILED:", type(e).__name__, e)
        if box is not None:
            box.sh("journalctl --no-pager -n 80 -u 'veltrin@*'", check=False)
        return 1
    finally:
        if box is not None:
            box.stop()
        drop_network()
        subprocess.run(["umount", "-l", work])
        os.rmdir(work)


def missing(why):
    if os.environ.get("VELTRIN_REQUIRE_PEERS") == "1":
        say(why, "(VELTRIN_REQUIRE_PEERS=1: every peer must run)")
        return 1
    say(why, "- skipped")
    return 77


def journal_cursor(box):
    out = box.sh("journalctl -q -n 0 --show-cursor", quiet=True)
    m = re.search(r"^-- cursor: (\S+)", out, re.M)
    check(m, "no journal cursor: " + out)
    return m.group(1)


def check_one_failed_start(box, node, what, want_code=None):
    """Starts the stopped node, which cannot start: it fails with its code,
    and the journal shows this one start and no later one.  (The unit's
    restart counter counts every call's end before: it says nothing of this
    start.)"""
    cursor = journal_cursor(box)
    box.sh("systemctl start veltrin@%d" % node, check=False)
    wait_for("veltrin@%d failed" % node, lambda: box.unit(node, "ActiveState") == "failed")
    code = box.unit(node, "ExecMainStatus")
    journal = box.sh("journalctl -q --no-pager -o cat --after-cursor='%s' -u veltrin@%d" %
                     (cursor, node))
    starts = len(re.findall(r"^Started ", journal, re.M))
    say(what + ": exit code", code, "starts", starts)
    check(code not in ("", "0") and (want_code is None or code == str(want_code)),
          "%s: exit code %s" % (what, code))
    check(starts == 1 and "Scheduled restart job" not in journal,
          "%s: the node was started again" % what)
    check(re.search(r"status=%s/" % code, journal), "%s: the journal shows no status %s" %
          (what, code))
    prevent = box.unit(node, "RestartPreventExitStatus")
    check(code in prevent.split(), "exit code %s is not in %s" % (code, prevent))
    return journal


def check_start_failure(box):
    """A node that cannot start fails at once, with its code, and says why
    in the journal too."""
    box.sh("mv %s/lang/english.lng %s/lang/english.lng.away" % (BOARD, BOARD))
    journal = check_one_failed_start(box, 1, "a missing language file", 202)
    check("english.lng" in journal, "the journal does not name the missing file")
    box.sh("mv %s/lang/english.lng.away %s/lang/english.lng" % (BOARD, BOARD))
    box.sh("systemctl reset-failed veltrin@1 && systemctl start veltrin@1 veltrin@2")
    wait_answering(box, [1, 2])


def check_missing_library(box):
    """A program that cannot run for a shared library it lacks (copied to a
    machine without the runtime packages) leaves the unit failed after one
    start."""
    m = re.search(r"libsodium\S* => (/\S+)", box.sh("ldd /opt/veltrin/veltrin"))
    check(m, "the program is not linked with libsodium")
    lib = m.group(1)
    box.sh("systemctl stop veltrin@1 && mv %s /root/lib.away" % lib)
    try:
        journal = check_one_failed_start(box, 1, "a missing shared library", 127)
        check("libsodium" in journal, "the journal does not name the missing library")
    finally:
        box.sh("mv /root/lib.away %s" % lib)
    box.sh("systemctl reset-failed veltrin@1 && systemctl start veltrin@1")
    wait_answering(box, [1, 2])


WORK = """set -e
cd %s/temp
echo a door wrote this > door.txt
zip -q work.zip door.txt
unzip -l work.zip | grep -q door.txt
gzip -k door.txt
script -qec "tty" /dev/null | grep -q /dev/pts/
for p in /run/lock/x /opt/veltrin/x /etc/x /home/x /root/x; do
  if touch $p 2>/dev/null; then echo "wrote $p"; exit 1; fi
done
rm -f door.txt door.txt.gz work.zip
echo the programs ran
""" % BOARD


def check_programs_run(box):
    """What a node runs, doors and archivers, runs under the unit's rules
    too: a copy of the unit with a script for its program, once."""
    box.sh("cat > %s/temp/work.sh <<'EOF'\n%sEOF" % (BOARD, WORK))
    box.sh("chown veltrin:veltrin %s/temp/work.sh" % BOARD)
    box.sh("sed -e 's#^ExecStart=.*#ExecStart=/bin/sh %s/temp/work.sh#' -e 's#^Type=.*#Type=oneshot#'"
           " -e '/^Restart/d' /etc/systemd/system/veltrin@.service"
           " > /etc/systemd/system/veltrin-work@.service && systemctl daemon-reload" % BOARD)
    box.sh("systemctl start veltrin-work@9", check=False)
    out = box.sh("journalctl --no-pager -o cat -u veltrin-work@9")
    check("the programs ran" in out, "a door's programs failed under the unit")
    box.sh("rm %s/temp/work.sh /etc/systemd/system/veltrin-work@.service && "
           "systemctl daemon-reload" % BOARD)


def check_killed_node(box):
    """A node killed with a caller on it: systemd starts it again, and the
    caller logs on at once at the other node."""
    c, node = call_at_node(box, BBS_V4, "killed")
    log_on(c, "Outside Caller")
    other = 3 - node
    restarts = int(box.unit(node, "NRestarts"))
    box.sh("kill -9 %s" % box.unit(node, "MainPID"))
    c.expect(pexpect.EOF)
    c.close()
    wait_for("node %d started again" % node,
             lambda: int(box.unit(node, "NRestarts")) > restarts and
             box.unit(node, "ActiveState") == "active")
    wait_answering(box, [1, 2])
    # A call held on the restarted node leaves the other one to answer.
    while True:
        holder, at = call_at_node(box, BBS_V4, "holder")
        if at == node:
            break
        # The node that took this call ends with it and is started again:
        # the next call waits for its new start, not the port alone.
        ended = int(box.unit(at, "NRestarts"))
        hang_up(holder)
        wait_for("node %d started again" % at,
                 lambda: int(box.unit(at, "NRestarts")) > ended and
                 box.unit(at, "ActiveState") == "active")
        wait_answering(box, [1, 2])
    c, at = call_at_node(box, BBS_V6, "again")
    check(at == other, "the call went to node %d" % at)
    log_on(c, "Outside Caller")
    log_off(c)
    hang_up(holder)


DOOR = """echo $$ > %s/temp/door.pid
echo the door runs
exec sleep 600
""" % BOARD


def last_caller(box):
    """The last record of the last callers (the name and the line), and the
    whole file."""
    data = open(box.root + BOARD + "/lastcall.vel", "rb").read()
    rec = data[-60:]
    return rec[1:1 + rec[0]].decode("latin-1"), rec[37], data


def check_stop_in_door(box):
    """systemctl stop of a node whose caller sits in a long door: the door
    and the call end within seconds, the call is booked, and neither the
    run flag nor the line list record stays."""
    box.sh("cat > %s/door.sh <<'EOF'\n%sEOF" % (BOARD, DOOR))
    box.sh("echo 'Exec \"/bin/sh %s/door.sh\" 0 \"Door|\" X' >> %s/menus/main.mnu" %
           (BOARD, BOARD))
    box.sh("chown veltrin:veltrin %s/door.sh && chmod 600 %s/door.sh" % (BOARD, BOARD))
    before = last_caller(box)[2]
    ended = "grep -ac 'Call ended by SIGTERM' %s/veltrin.log || true" % BOARD
    ended_before = int(box.sh(ended, quiet=True))
    c, node = call_at_node(box, BBS_V4, "door")
    log_on_known(c, "Outside Caller")
    c.send("X\r")
    c.expect("the door runs")
    start = time.monotonic()
    box.sh("systemctl stop veltrin@%d" % node)
    took = time.monotonic() - start
    c.expect(pexpect.EOF)
    c.close()
    say("systemctl stop with a caller in a door took %.1f s" % took)
    check(took < 5, "the stop took %.1f s" % took)
    check(box.unit(node, "Result") == "success", "the stop ended as " + box.unit(node, "Result"))
    box.sh("! kill -0 $(cat %s/temp/door.pid) 2>/dev/null && rm %s/temp/door.pid" %
           (BOARD, BOARD))
    name, line, after = last_caller(box)
    check(after != before and (name, line) == ("Outside Caller", node),
          "the call is not booked among the last callers: %s at line %d" % (name, line))
    check(int(box.sh(ended, quiet=True)) == ended_before + 1,
          "the log does not say how the call ended")
    flags = box.sh("ls -a %s/flags" % BOARD)
    check("vel_run.%03d" % node not in flags, "the run flag is left: " + flags)
    check("!llist.vel" not in flags, "the line list record is left: " + flags)
    box.sh("systemctl start veltrin@%d" % node)
    wait_answering(box, [1, 2])


# A node bound to an address that comes up after it started (a network
# still coming up at boot): the caller's network reaches it then.
LATE_V4, LATE_PORT = "10.253.48.3", "2324"


def check_address_later(box):
    """A node bound to an address the machine has not yet waits for it, and
    answers once it comes."""
    # Its own settings file, read after the board's.
    box.sh("echo VELTRIN_PORT1=tcp:%s:%s > /etc/veltrin/node4.env && "
           "mkdir -p /etc/systemd/system/veltrin@4.service.d && printf '[Service]\\n"
           "EnvironmentFile=/etc/veltrin/node4.env\\n' > "
           "/etc/systemd/system/veltrin@4.service.d/address.conf && systemctl daemon-reload" %
           (LATE_V4, LATE_PORT))
    box.sh("systemctl start veltrin@4")
    wait_for("node 4 waiting for its address",
             lambda: "waiting for the address" in box.sh(
                 "journalctl -q --no-pager -o cat -u veltrin@4", quiet=True))
    check(box.unit(4, "ActiveState") == "active", "node 4 is " + box.unit(4, "ActiveState"))
    run(["ip", "-n", BBS_NS, "addr", "add", LATE_V4 + "/24", "dev", TAG + "b"])
    c = call(LATE_V4, "late", LATE_PORT)
    hang_up(c)
    box.sh("systemctl stop veltrin@4")
    run(["ip", "-n", BBS_NS, "addr", "del", LATE_V4 + "/24", "dev", TAG + "b"])


# What the sysop types into "systemctl edit": an editor that writes the
# README's indented lines where the edit's comment says.
EDITOR = """#!/bin/sh
for f in "$@"; do
  sed -i '2r /root/dropin.txt' "$f"
done
"""


def check_watching(box):
    """The README's lines for watching node 1 under systemd, run as printed,
    give the node its window in the veltrin user's tmux."""
    lines = readme_block("tmux -L veltrin new-session")
    edit = [i for i, line in enumerate(lines) if "systemctl edit" in line]
    check(len(edit) == 1, "no systemctl edit among the lines")
    i = edit[0]
    before, dropin, after = lines[:i], [], lines[i + 1:]
    while after and after[0].startswith("    "):
        dropin.append(after.pop(0)[4:])
    tty = ""
    for line in before:
        out = box.sh(line)
        if "pane_tty" in line:
            tty = out.strip()
    check(tty.startswith("/dev/pts/"), "no terminal from the README's lines: " + tty)
    box.sh("cat > /root/dropin.txt <<'EOF'\n%s\nEOF" %
           "\n".join(dropin).replace("/dev/pts/N", tty))
    box.sh("cat > /usr/local/bin/editor <<'EOF'\n%sEOF\nchmod 755 /usr/local/bin/editor" % EDITOR)
    # (systemctl edit wants a terminal, as the sysop has.)
    argv = box.argv("cd %s && %s" % (TREE, lines[i]))
    say("container$", lines[i])
    c = pexpect.spawn(argv[0], argv[1:], timeout=WAIT, encoding="latin-1")
    c.logfile_read = Out("edit")
    c.expect(pexpect.EOF)
    c.close()
    check(c.exitstatus == 0, "systemctl edit ended with %s" % c.exitstatus)
    check(tty in box.sh("systemctl cat veltrin@1"), "the drop-in does not name the terminal")
    attach = after.pop()
    check("attach" in attach, "the README's lines do not end in attaching")
    for line in after:
        box.sh(line)
    wait_answering(box, [1, 2])
    wait_for("node 1's window in the tmux", lambda: "Waiting for a call" in box.sh(
        "sudo -u veltrin tmux -L veltrin capture-pane -p -t node1", quiet=True))
    # The sysop attaches and sees the node's window, then leaves it.
    argv = box.argv("cd %s && %s" % (TREE, attach))
    c = pexpect.spawn(argv[0], argv[1:], timeout=WAIT, encoding="latin-1", dimensions=(25, 80))
    c.logfile_read = Out("window")
    c.expect("Today's callers")
    c.send("\x02d")  # tmux's detach
    c.expect(pexpect.EOF)
    c.close()
    box.sh("systemctl revert veltrin@1 && sudo -u veltrin tmux -L veltrin kill-server && "
           "rm /usr/local/bin/editor /root/dropin.txt && systemctl restart veltrin@1")
    wait_answering(box, [1, 2])


def check_backup(box):
    """The README's backup is the root's alone and holds the whole board;
    its restore, after the board is gone, brings back a board that logs the
    same caller on."""
    for line in readme_block("tar -czf"):
        box.sh(line)
    backup = "/root/veltrin-backup.tar.gz"
    mode = box.sh("stat -c %%a %s" % backup).strip()
    check(mode == "600", "the backup is %s" % mode)
    held = box.sh("tar -tzf %s" % backup, quiet=True).split()
    for f in ["srv/veltrin/users.vel", "etc/veltrin/veltrin.env", "opt/veltrin/veltrin",
              "opt/veltrin/veltrin.msg", "etc/systemd/system/veltrin@.service",
              "etc/systemd/system/veltrin@4.service.d/address.conf"]:
        check(f in held, "the backup lacks " + f)
    # The board is lost: its files, the program, the unit and its drop-ins.
    box.sh("systemctl stop veltrin@1 veltrin@2 && rm -r %s /etc/veltrin /opt/veltrin "
           "/etc/systemd/system/veltrin@* && systemctl daemon-reload" % BOARD)
    for line in readme_block("tar -C / -xzf"):
        box.sh(line)
    wait_answering(box, [1, 2])
    c = call(BBS_V4, "restored")
    log_on_known(c, "Outside Caller")
    log_off(c)
    box.sh("rm -r /etc/systemd/system/veltrin@4.service.d /etc/veltrin/node4.env && "
           "systemctl daemon-reload")


def check_logrotate(box):
    """The README's logrotate snippet rotates the log; the next line of a
    node starts a new file."""
    box.sh("cat > /etc/logrotate.d/veltrin <<'EOF'\n%s\nEOF" %
           "\n".join(readme_block("su veltrin veltrin")))
    box.sh("logrotate -f /etc/logrotate.d/veltrin")
    box.sh("test -s %s/veltrin.log.1" % BOARD)
    wait_answering(box, [1, 2])
    c = call(BBS_V4, "rotated")
    log_on_known(c, "Outside Caller")
    log_off(c)
    box.sh("test -s %s/veltrin.log" % BOARD)


def scenario(box):
    install = [line for line in readme_block("sudo useradd") if not line.startswith("telnet")]
    for line in install:
        box.sh(line)
    wait_answering(box, [1, 2])

    # Callers from outside, over IPv4 and IPv6.
    check_first_sysop(box)
    c = call(BBS_V4, "v4")
    log_on(c, "Outside Caller")
    check(not sysop_shell(c), "a new caller entered the sysop's shell")
    log_off(c)
    # A co-sysop registers with the sysop's level and flags.
    box.sh(readme_line("goodusers.ctl"))
    c = call(BBS_V4, "cosysop")
    log_on(c, "Jane Cosysop")
    check(sysop_shell(c), "the co-sysop cannot enter the sysop's shell")
    log_off(c)
    c = call(BBS_V6, "v6")
    log_on(c, "Outside Caller")
    log_off(c)

    # A stop leaves no run flag behind.
    box.sh("systemctl stop veltrin@1 veltrin@2")
    flags = box.sh("ls %s/flags" % BOARD)
    check("vel_run" not in flags, "a run flag is left after systemctl stop: " + flags)

    check_start_failure(box)
    check_missing_library(box)
    check_programs_run(box)

    check_killed_node(box)
    check_stop_in_door(box)
    check_address_later(box)
    check_watching(box)
    check_backup(box)

    # The log renamed is written anew; the program installed over itself
    # while nodes run answers the next call.
    for line in readme_block("veltrin.log.1"):
        box.sh(line)
    busy = box.sh("cp build/veltrin /opt/veltrin/veltrin 2>&1 || true")
    check("Text file busy" in busy, "cp over the running program: " + busy)
    for line in readme_block("install -m 755 build/veltrin"):
        box.sh(line)
    wait_answering(box, [1, 2])
    c = call(BBS_V4, "after")
    log_on(c, "Outside Caller")
    log_off(c)
    box.sh("test -s %s/veltrin.log && test -s %s/veltrin.log.1" % (BOARD, BOARD))
    check_logrotate(box)

    # Nothing of the board is open to other users.
    loose = box.sh("find %s \\( -type d ! -perm 0700 \\) -o \\( ! -type d ! -perm 0600 \\)"
                   " -printf '%%m %%p\\n'" % BOARD)
    check(loose == "", "open to other users:\n" + loose)


if __name__ == "__main__":
    sys.exit(main())
