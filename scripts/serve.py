"""The server of scripts/run-server: serves on ADDR PORT with the acquisition
root OUTPUT (its arguments) until Ctrl-C or SIGTERM, which stop it alike."""
import errno
import signal
import socket
import sys
import time

import zederid_or

addr, port, output = sys.argv[1], int(sys.argv[2]), sys.argv[3]


def port_taken():
    # Probed as the server binds, address reuse on: a port an earlier run
    # left in TIME_WAIT is free for it.
    with socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((addr, port))
        except OSError as error:
            return error.errno == errno.EADDRINUSE
    return False


if port and port_taken():
    sys.exit(f"port {port} of {addr} is taken (is scripts/run-server already running?); "
             "PORT= picks another, PORT=0 any free one: PORT=0 bash scripts/run-server")

# A shell that starts us in the background hands SIGINT down ignored, and
# the server then leaves it so: take it back before the server starts, so
# that Ctrl-C and SIGTERM both stop it.
signal.signal(signal.SIGINT, signal.default_int_handler)
server = zederid_or.Server((addr, port), output)
try:
    server.start()
except OSError as error:
    sys.exit(f"the server did not start: {error}")


def stop_as_on_ctrl_c(signum, frame):
    # kill, systemd and container managers send SIGTERM: it takes the road
    # of Ctrl-C, on which the server logs the stop, stops its workers (the
    # output acquisition's files closed complete) and drains.
    signal.raise_signal(signal.SIGINT)


signal.signal(signal.SIGTERM, stop_as_on_ctrl_c)
try:
    print(f"zederid_or {zederid_or.__version__} serving http://{addr}:{server.address[1]}/ "
          f"(acquisitions in {output}); Ctrl-C or SIGTERM stops it", flush=True)
    while server.is_running():
        time.sleep(0.5)
except KeyboardInterrupt:
    # The server ends its own cleanup of the interrupt (its listener closes
    # once it has drained) before stop ends the server task.
    deadline = time.monotonic() + 10
    while server.is_running() and time.monotonic() < deadline:
        time.sleep(0.05)
finally:
    server.stop()
