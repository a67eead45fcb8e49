"""The Python module against a live `kavra serve` echo peer on loopback.

KAVRA_TOOL names the kavra program (default: the build's, else the one on
PATH); KAVRA_LIBRARY the library or its folder, as for the module itself.
"""

import ctypes
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

import kavra

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _tool():
    """The kavra program: KAVRA_TOOL, else one built in this source tree, else
    the installed one. Without it the tests fail: a skip would read like a pass."""
    if os.environ.get("KAVRA_TOOL"):
        return os.environ["KAVRA_TOOL"]
    for build in sorted(ROOT.glob("build*")):
        if (build / "tools" / "kavra").exists():
            return str(build / "tools" / "kavra")
    installed = shutil.which("kavra")
    if installed:
        return installed
    pytest.fail("no kavra program found (set KAVRA_TOOL, build it, or install the kavra package)")


def _patient(seconds):
    """A wait of the test's own, stretched by the factor in KAVRA_TEST_SLOWDOWN
    on a slow machine, as the rest of the suite's."""
    try:
        factor = int(os.environ.get("KAVRA_TEST_SLOWDOWN", "1"))
    except ValueError:
        factor = 1
    return seconds * (factor if 1 <= factor <= 1000 else 1)


def _stats_when(client, done):
    """The client's counters once done(counters) holds, or at the limit: the
    worker counts a frame after handing its body over, so the counters may
    trail what recv returned."""
    deadline = time.monotonic() + _patient(5)
    stats = client.stats()
    while not done(stats) and time.monotonic() < deadline:
        time.sleep(0.01)
        stats = client.stats()
    return stats


@pytest.fixture(scope="module")
def server():
    process = subprocess.Popen([_tool(), "serve", "--listen", "127.0.0.1:0", "--duration", "60"],
                               stdout=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        assert match, line
        yield int(match.group(1))
    finally:
        process.kill()
        process.wait()


def test_echo_keeps_order_and_content_and_accounts_for_every_pdu(server):
    bodies = [bytes([i % 256]) * size for i, size in enumerate((1, 14, 999, kavra.MAX_PDU_LENGTH))]
    with kavra.Client("127.0.0.1", server) as client:
        assert client.connected
        for body in bodies:
            client.send(body)
        assert [client.recv(timeout=_patient(5)) for _ in bodies] == bodies
        # Every frame counted, and none more handed over.
        stats = _stats_when(client, lambda s: s["frames_received"] == len(bodies)
                            and s["frames_sent"] == len(bodies))
        assert client.recv(timeout=0) is None
    assert stats["pdus_accepted"] == len(bodies)
    assert stats["pdus_accepted"] == (stats["frames_sent"] + stats["send_dropped"]
                                      + stats["send_queued"] + stats["send_buffered"])
    assert stats["frames_received"] == len(bodies)
    assert stats["bytes_received"] == sum(map(len, bodies))
    assert stats["connected"] and not stats["gave_up"]


def test_concurrent_senders_each_keep_their_order(server):
    # More echoes than the receive queue holds come back before anyone reads:
    # blocking keeps them in the socket instead of dropping them.
    with kavra.Client("127.0.0.1", server, receive_overflow=kavra.RECEIVE_OVERFLOW_BLOCK) as client:
        def send_all(tag):
            for n in range(200):
                client.send(b"%c%d" % (tag, n))

        senders = [threading.Thread(target=send_all, args=(tag,)) for tag in b"ab"]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        received = [client.recv(timeout=_patient(5)) for _ in range(400)]
        assert None not in received
        assert client.stats()["receive_drops_queue_full"] == 0
    for tag in b"ab":
        assert [int(b[1:]) for b in received if b[0] == tag] == list(range(200))


def test_errors_are_exceptions_with_the_library_codes(server):
    with kavra.Client("127.0.0.1", server) as client:
        with pytest.raises(kavra.KavraError) as error:
            client.send(b"x" * (kavra.MAX_PDU_LENGTH + 1))
        assert error.value.code == -3
        assert client.stats()["pdus_accepted"] == 0
    with pytest.raises(kavra.KavraError) as error:
        kavra.Client("127.0.0.1", 1, reconnect=0, connect_timeout_ms=2000).open()
    assert error.value.code == kavra.ERR_CONNECT
    with pytest.raises(TypeError):
        kavra.Client("127.0.0.1", server, no_such_option=1)
    assert kavra.library_version() >= (0, 1, 0)


def test_module_and_library_are_one_release():
    assert kavra.__version__ == "%d.%d.%d" % kavra.library_version()


@pytest.mark.skipif(os.name == "nt", reason="builds its stand-in library with cc")
def test_a_library_of_another_release_is_refused_in_one_line(tmp_path):
    # A stand-in for the previous release's library: it has kavra_version and
    # nothing else, as a library whose other functions differ would.
    source = tmp_path / "old.c"
    source.write_text("unsigned kavra_version(void) { return 300; }\n")
    old = tmp_path / "libkavra.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(old), str(source)], check=True)
    probe = "import kavra\ntry:\n    kavra.library_version()\nexcept OSError as e:\n    print(e)\n"
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True,
                            env=dict(os.environ, KAVRA_LIBRARY=str(old),
                                     PYTHONPATH=str(pathlib.Path(kavra.__file__).parent)))
    assert result.stdout == (f"kavra {kavra.__version__} (Python) needs the library's release "
                             f"{kavra._RELEASE}, but {old} is 0.3.0\n")


def test_stats_structure_is_the_libraries():
    # Built from the library's field list: a list that no longer describes
    # kavra_stats shows here as another size or a field out of place.
    lib = kavra._lib()
    structure = lib.stats_structure
    assert ctypes.sizeof(structure) == lib.kavra_stats_size()
    names = [name for name, _ in structure._fields_]
    assert names[:4] == ["size", "connected", "gave_up", "reserved"]
    assert (structure.pdus_accepted.offset, structure.send_dropped.offset) == (16, 16 + 27 * 8)
    assert names[-4:] == ["encrypted", "tls_version", "last_connect_error", "resumed_handshakes"]
    assert lib.stats_flags == ("connected", "gave_up")
    assert len(set(names)) == len(names)


def test_tls_options_reach_the_library_and_a_failure_names_its_reason(server):
    # A CA file that does not exist fails the attempt before it connects.
    with pytest.raises(kavra.KavraError) as error:
        kavra.Client("127.0.0.1", server, reconnect=0, tls=1,
                     tls_ca_file=ROOT / "no-such-ca.pem").open()
    assert error.value.code == kavra.ERR_CONNECT
    reason = "cannot be used" if kavra.tls_available() else "has no TLS"
    assert reason in str(error.value)
    with kavra.Client("127.0.0.1", server) as client:
        client.send(b"plain")
        assert client.recv(timeout=_patient(5)) == b"plain"
        stats = client.stats()
    assert (stats["encrypted"], stats["tls_version"], stats["last_connect_error"]) == (0, 0, 0)


class _ConnectProxy:
    """An HTTP CONNECT proxy of the test's own on loopback: it keeps each
    request's head, answers 200 and relays the tunnel both ways."""

    def __init__(self):
        self.heads = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            head = b""
            while b"\r\n\r\n" not in head:
                piece = client.recv(1024)
                if not piece:
                    break
                head += piece
            self.heads.append(head.decode("latin-1"))
            target = head.split(b" ")[1].decode()
            host, port = target.rsplit(":", 1)
            upstream = socket.create_connection((host, int(port)))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._relay, args=(a, b), daemon=True).start()

    @staticmethod
    def _relay(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        finally:
            sink.close()

    def close(self):
        self._listener.close()


def test_a_proxy_url_reaches_the_library_and_a_bad_one_hides_its_password(server):
    with pytest.raises(kavra.KavraError) as error:
        kavra.Client("127.0.0.1", server, proxy="ftp://someone:s3cret@127.0.0.1:1").open()
    assert error.value.code == -1  # KAVRA_ERR_ARGUMENT
    assert "ftp" in str(error.value) and "s3cret" not in str(error.value)
    proxy = _ConnectProxy()
    try:
        url = f"http://someone:s3cret@127.0.0.1:{proxy.port}"
        with kavra.Client("127.0.0.1", server, proxy=url) as client:
            client.send(b"through the tunnel")
            assert client.recv(timeout=_patient(5)) == b"through the tunnel"
    finally:
        proxy.close()
    assert len(proxy.heads) == 1
    assert proxy.heads[0].startswith(f"CONNECT 127.0.0.1:{server} HTTP/1.1\r\n")
    # Basic credentials: base64 of "someone:s3cret".
    assert "Proxy-Authorization: Basic c29tZW9uZTpzM2NyZXQ=\r\n" in proxy.heads[0]


@pytest.fixture()
def source():
    process = subprocess.Popen([_tool(), "serve", "--listen", "127.0.0.1:0", "--mode", "source",
                                "--rate", "200000", "--size", "20-300", "--duration", "60"],
                               stdout=subprocess.PIPE, text=True)
    try:
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)", process.stdout.readline())
        assert match
        yield int(match.group(1))
    finally:
        process.kill()
        process.wait()


def test_asyncio_receives_every_body_in_order_without_a_thread(source):
    import asyncio

    count = 10_000
    threads = threading.active_count()

    async def take_all(client):
        numbers = []
        async for body in client:
            numbers.append(int(body.split(b" ")[2]))
            if len(numbers) == count:
                break
        # Taken to the last: the handle is no longer readable.
        return numbers

    with kavra.Client("127.0.0.1", source) as client:
        numbers = asyncio.run(asyncio.wait_for(take_all(client), 60))
        assert threading.active_count() == threads
        stats = client.stats()
    assert numbers == list(range(1, count + 1))
    assert stats["receive_drops_queue_full"] == 0


def test_arecv_waiters_share_the_handle_and_a_stop_ends_the_iteration(server):
    import asyncio

    async def exchange(client):
        # Two coroutines wait at once; two echoes wake them, one each.
        waiting = [asyncio.ensure_future(client.arecv()) for _ in range(2)]
        await asyncio.sleep(0)
        client.send(b"one")
        client.send(b"two")
        bodies = sorted(await asyncio.wait_for(asyncio.gather(*waiting), 10))
        assert kavra._lib().kavra_client_stop(client._handle) == kavra.OK
        rest = [body async for body in client]
        return bodies, rest

    with kavra.Client("127.0.0.1", server) as client:
        assert client.send_wait(b"x" * 10, timeout=1)
        assert client.recv(timeout=5) == b"x" * 10
        assert asyncio.run(exchange(client)) == ([b"one", b"two"], [])


def test_asyncio_example_echoes_through_the_server(server):
    example = ROOT / "examples" / "asyncio_echo.py"
    # The example imports the module these tests import.
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(kavra.__file__).parent))
    done = subprocess.run([sys.executable, str(example), "20000", "127.0.0.1", str(server)],
                          capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert "asyncio_echo: 20000 messages came back in order" in done.stdout
