"""A one-node Slurm cluster of its own for the tests: a munge key and munged,
a minimal slurm.conf, slurmctld and slurmd, all under one directory, started
as child processes in the foreground and stopped by their process ids.
Nothing of the machine's own configuration is read or changed."""

import os
import shutil
import socket
import subprocess
import time

DAEMONS = ("munged", "slurmctld", "slurmd")
COMMANDS = ("sbatch", "squeue", "scancel", "sinfo")


class Unavailable(Exception):
    """Why no cluster could be started here: one line, the reason to skip."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find(name):
    for directory in (os.environ.get("PATH", "").split(os.pathsep) + ["/usr/sbin", "/sbin"]):
        candidate = os.path.join(directory, name)
        if directory and os.access(candidate, os.X_OK):
            return candidate
    return None


class Cluster:
    """start() the daemons under `directory`; env() the environment under
    which sbatch and squeue reach them; stop() them."""

    def __init__(self, directory):
        self.directory = os.path.abspath(directory)
        self.processes = []

    def path(self, *names):
        return os.path.join(self.directory, *names)

    def env(self):
        env = dict(os.environ)
        env["SLURM_CONF"] = self.path("slurm.conf")
        return env

    def write_config(self):
        host = socket.gethostname().split(".")[0]
        cpus = os.cpu_count() or 1
        lines = [
            "ClusterName=tubeflowtests",
            # By the loopback address: a fresh machine's name may not resolve.
            f"SlurmctldHost={host}(127.0.0.1)",
            "SlurmUser=root",
            "SlurmdUser=root",
            f"SlurmctldPort={free_port()}",
            f"SlurmdPort={free_port()}",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            f"AuthInfo=socket={self.path('munge.socket')}",
            f"StateSaveLocation={self.path('state')}",
            f"SlurmdSpoolDir={self.path('spool')}",
            f"SlurmctldPidFile={self.path('slurmctld.pid')}",
            f"SlurmdPidFile={self.path('slurmd.pid')}",
            f"SlurmctldLogFile={self.path('slurmctld.log')}",
            f"SlurmdLogFile={self.path('slurmd.log')}",
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_CPU",
            "SchedulerType=sched/builtin",
            "MpiDefault=none",
            "ReturnToService=2",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "JobCompType=jobcomp/none",
            "SlurmctldTimeout=30",
            "SlurmdTimeout=30",
            "KillWait=5",
            "MinJobAge=600",
            "SlurmctldParameters=enable_configless",
            f"NodeName={host} NodeAddr=127.0.0.1 CPUs={cpus} State=UNKNOWN",
            "PartitionName=tests Nodes=ALL Default=YES MaxTime=INFINITE State=UP OverSubscribe=FORCE:4",
        ]
        with open(self.path("slurm.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def spawn(self, name, argv):
        log = open(self.path(f"{name}.out"), "w")
        self.processes.append(subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                               stdin=subprocess.DEVNULL, env=self.env(),
                                               start_new_session=True))
        log.close()

    def start(self, timeout=30):
        if os.geteuid() != 0:
            raise Unavailable("Slurm's daemons need root here (SlurmUser root)")
        missing = [n for n in DAEMONS + COMMANDS if not find(n)]
        if missing:
            raise Unavailable(f"no {', '.join(missing)} (tools/install-dependencies installs "
                              "slurm-wlm and munge)")
        for d in ("state", "spool", "munge"):
            os.makedirs(self.path(d), exist_ok=True)
        os.chmod(self.path("munge"), 0o700)
        key = self.path("munge", "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        self.write_config()
        self.spawn("munged", [find("munged"), "--foreground", "--force",
                              f"--socket={self.path('munge.socket')}", f"--key-file={key}",
                              f"--pid-file={self.path('munged.pid')}",
                              f"--log-file={self.path('munged.log')}",
                              f"--seed-file={self.path('munge', 'munged.seed')}"])
        self.wait_for(lambda: os.path.exists(self.path("munge.socket")), timeout, "munged")
        self.spawn("slurmctld", [find("slurmctld"), "-D", "-i", "-f", self.path("slurm.conf")])
        self.spawn("slurmd", [find("slurmd"), "-D", "-f", self.path("slurm.conf")])
        self.wait_for(self.node_idle, timeout, "slurmd")

    def node_idle(self):
        done = subprocess.run([find("sinfo"), "--noheader", "--format=%T"], env=self.env(),
                              capture_output=True, text=True)
        return done.returncode == 0 and done.stdout.strip() in ("idle", "mixed", "allocated")

    def wait_for(self, ready, timeout, what):
        deadline = time.monotonic() + timeout
        while not ready():
            dead = [p for p in self.processes if p.poll() is not None]
            if dead or time.monotonic() > deadline:
                self.stop()
                raise Unavailable(f"{what} did not start within {timeout} s (see "
                                  f"{self.path(what + '.out')}, {self.path(what + '.log')})")
            time.sleep(0.2)

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes = []

    def log_tail(self, lines=20):
        text = []
        for name in ("slurmctld.log", "slurmd.log"):
            try:
                with open(self.path(name)) as f:
                    text += [f"{name}: {line.rstrip()}" for line in f.readlines()[-lines:]]
            except OSError:
                pass
        return "\n".join(text)


def keep_logs(cluster, destination):
    """Copies the daemons' logs beside a failed test's output."""
    for name in ("slurmctld.log", "slurmd.log", "munged.log"):
        if os.path.exists(cluster.path(name)):
            shutil.copy(cluster.path(name), os.path.join(destination, name))
