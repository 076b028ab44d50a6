"""A throwaway PostgreSQL server for the tests, as the C++ suites have one
(tests/support/PostgresServer.hpp): a new cluster in a short scratch folder,
listening only on a socket there, stopped and removed at the end, and by a
guard process when the test process dies first.

Debian keeps the server programs off PATH; `pg_config --bindir` names their
folder. initdb and the server refuse root, so as root (as CI runs) they run
as the user `postgres` through runuser, with the folder given to it."""

import os
import pwd
import shutil
import subprocess
import tempfile
from pathlib import Path
from urllib.parse import quote

import pytest

DATABASE = "quellix_test"
RECORDER = "recorder"
# Odd on purpose: a message or a report that shows it is easy to find.
PASSWORD = "s3cret-Pa55"
# Only a name for the socket file: the server listens on no network.
PORT = 5432

# Reads its standard input, a pipe only the test process writes to, to the
# end, however that process ended; then stops the server and removes the
# folder. Deaf to the terminal's signals, in a session of its own.
_GUARD = ("trap '' HUP INT TERM QUIT; cat >/dev/null; dir=$1; shift; "
          "\"$@\" >/dev/null 2>&1; rm -rf \"$dir\"")


def _bindir():
    pg_config = shutil.which("pg_config")
    if pg_config is None:
        return None
    result = subprocess.run([pg_config, "--bindir"], capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else None


def _as_root():
    return os.geteuid() == 0


def missing():
    """Why no server can be started here, or None when one can."""
    if shutil.which("pg_config") is None:
        return "PostgreSQL is not installed: no pg_config on PATH (bash tools/setup.sh tests)"
    bindir = _bindir()
    if not bindir:
        return "pg_config --bindir failed"
    for program in ("initdb", "pg_ctl", "postgres", "psql"):
        if not os.access(Path(bindir) / program, os.X_OK):
            return f"no {program} in {bindir} (the postgresql package)"
    if _as_root():
        if shutil.which("runuser") is None:
            return "running as root and no runuser on PATH"
        try:
            pwd.getpwnam("postgres")
        except KeyError:
            return "running as root and no user 'postgres' to run the server as"
    return None


def need_postgres():
    """Skips the test when no server can be started; under CI, where a skip
    would hide that it never ran, fails it."""
    why = missing()
    if why is not None:
        if os.environ.get("CI"):
            pytest.fail(f"{why}: CI runs every test that needs a PostgreSQL server")
        pytest.skip(why)


class PostgresServer:
    """Started when made; raises RuntimeError naming the step that failed,
    with its output and the end of the server's log."""

    def __init__(self):
        self._bindir = _bindir()
        # Short: a socket's path has at most 107 bytes.
        self.socket_folder = tempfile.mkdtemp(prefix="qpg-", dir="/tmp")
        self._guard = None
        try:
            if _as_root():
                user = pwd.getpwnam("postgres")
                os.chown(self.socket_folder, user.pw_uid, user.pw_gid)
            self._guard = subprocess.Popen(
                ["/bin/sh", "-c", _GUARD, "qpg-guard", self.socket_folder,
                 *self._server_command("pg_ctl", "stop", "-m", "immediate")],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            self._initialise()
            self.start()
            self.psql(f"CREATE ROLE {RECORDER} WITH LOGIN PASSWORD '{PASSWORD}'", "postgres")
            self.fresh_database(DATABASE)
        except BaseException:
            self.close()
            raise

    password = PASSWORD

    def uri_of(self, database):
        """The superuser's, who needs no password over the socket."""
        return (f"postgresql:///{quote(database, safe='')}?host={quote(self.socket_folder)}"
                f"&port={PORT}&user=postgres")

    def password_uri_of(self, database):
        """The role's that must give its password."""
        return (f"postgresql://{RECORDER}:{PASSWORD}@/{quote(database, safe='')}"
                f"?host={quote(self.socket_folder)}&port={PORT}")

    @property
    def uri(self):
        return self.uri_of(DATABASE)

    @property
    def password_uri(self):
        return self.password_uri_of(DATABASE)

    def fresh_database(self, name):
        """A new empty database the password role may make a schema in; its
        superuser URI."""
        quoted = '"' + name.replace('"', '""') + '"'
        self.psql(f"CREATE DATABASE {quoted}", "postgres")
        self.psql(f"GRANT CREATE ON DATABASE {quoted} TO {RECORDER}", "postgres")
        return self.uri_of(name)

    def psql_at(self, connection, sql):
        """`sql` through a connection URI, never asking for a password: the
        finished process, failures included."""
        return subprocess.run(
            [f"{self._bindir}/psql", "-X", "-q", "-A", "-t", "-w", "-v", "ON_ERROR_STOP=1",
             "-d", connection, "-c", sql],
            stdin=subprocess.DEVNULL, capture_output=True, text=True)

    def psql(self, sql, database=DATABASE):
        """`sql` run by the superuser as one request (one transaction unless
        it says BEGIN and COMMIT itself); the last statement's rows,
        unaligned, one a line, fields between '|'."""
        result = self.psql_at(self.uri_of(database), sql)
        if result.returncode != 0:
            self._fail(f'psql -c "{sql}"', result.stdout + result.stderr)
        return result.stdout

    def start(self):
        self._step("pg_ctl start", self._server_command(
            "pg_ctl", "start", "-w", "-l", f"{self.socket_folder}/log", "-o",
            f"-k {self.socket_folder} -p {PORT} -c listen_addresses='' -c fsync=off"))

    def stop_immediately(self):
        """As a power cut would: no checkpoint, the server gone when it
        returns."""
        self._step("pg_ctl stop -m immediate",
                   self._server_command("pg_ctl", "stop", "-m", "immediate"))

    def postmaster_pid(self):
        """The postmaster's process id from its lock file; 0 when it runs not."""
        try:
            return int(Path(self.socket_folder, "data", "postmaster.pid").read_text().split()[0])
        except (OSError, IndexError, ValueError):
            return 0

    def close(self):
        """Stops the server (fast, else immediately) and removes the folder."""
        if Path(self.socket_folder, "data", "postmaster.pid").exists():
            if subprocess.run(self._server_command("pg_ctl", "stop", "-m", "fast"),
                              capture_output=True).returncode != 0:
                subprocess.run(self._server_command("pg_ctl", "stop", "-m", "immediate"),
                               capture_output=True)
        shutil.rmtree(self.socket_folder, ignore_errors=True)
        if self._guard is not None:
            self._guard.stdin.close()
            self._guard.wait()
            self._guard = None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def _server_command(self, program, *arguments):
        command = [f"{self._bindir}/{program}", *arguments, "-D", f"{self.socket_folder}/data"]
        return ["runuser", "-u", "postgres", "--", *command] if _as_root() else command

    def _step(self, name, command):
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True)
        if result.returncode != 0:
            self._fail(name, result.stdout + result.stderr)

    def _fail(self, what, output):
        try:
            log = Path(self.socket_folder, "log").read_text(errors="replace").splitlines()[-20:]
        except OSError:
            log = []
        raise RuntimeError(f"PostgreSQL test server in {self.socket_folder}: {what} failed:\n"
                           f"{output}\n--- end of the server's log ---\n" + "\n".join(log))

    def _initialise(self):
        """Trust for the superuser over the socket, the password role's
        scram-sha-256 line in front of it (the first line that matches wins);
        no fsync: these are tests, not a store."""
        self._step("initdb", self._server_command(
            "initdb", "-A", "trust", "-U", "postgres", "-E", "UTF8", "--locale=C", "-N"))
        hba = Path(self.socket_folder, "data", "pg_hba.conf")
        hba.write_text(f"local all {RECORDER} scram-sha-256\n" + hba.read_text())


@pytest.fixture
def postgres_server():
    """A server of the test's own."""
    need_postgres()
    with PostgresServer() as server:
        yield server
