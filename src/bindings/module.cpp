// The Python module zederid_or: `__version__`, the class `Server` and the
// function `mdns_scan`.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "src/bindings/server.hpp"
#include "src/network/mdns.hpp"

namespace py = pybind11;
using zederid_or::bindings::Server;
using zederid_or::bindings::StartErrorKind;

namespace {

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// The way back to the interpreter lock for a thread that let it go. Once the
// end of the process has begun (our atexit callback, which runs before the
// interpreter marks itself finalizing and stops its daemon threads), a
// thread that comes back parks until the process ends instead: taking the
// lock during finalization ends a thread by a forced unwind, which aborts
// in frames that cannot unwind so. The callback lets the threads already
// on their way through first. Never destroyed: parked threads outlive
// static destructors.
struct Gate {
  std::mutex mutex;
  std::condition_variable passed;
  std::atomic<bool> closed{false};
  int crossing = 0;
  std::atomic<unsigned long> main_thread{0};
};

Gate& gate() {
  static auto* const g = new Gate;
  return *g;
}

[[noreturn]] void park() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Takes the lock back through the gate: `take` is the interpreter's call.
template <class Take>
void through_gate(Take take) {
  auto& g = gate();
  {
    std::unique_lock lock(g.mutex);
    if (g.closed) {
      lock.unlock();
      park();
    }
    ++g.crossing;
  }
  take();
  {
    std::lock_guard lock(g.mutex);
    --g.crossing;
  }
  g.passed.notify_all();
}

// Lets other threads run while this one waits. From the end of the process
// on, a thread that holds the lock keeps it.
class Unlocked {
 public:
  Unlocked()
      : state_(!gate().closed && !finalizing() && PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
  ~Unlocked() {
    if (state_ != nullptr) through_gate([this] { PyEval_RestoreThread(state_); });
  }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
};

// Ctrl-C (or any signal with a Python handler) while unlocked: Python's
// handler only notes the signal; the handler runs when the main thread asks
// (others never run one). True then, with the exception the handler raised
// set. The handler may call this very Server (see Server: nested calls).
bool signalled() {
  if (PyThread_get_thread_ident() != gate().main_thread.load() || gate().closed) return false;
  PyGILState_STATE held{};
  through_gate([&] { held = PyGILState_Ensure(); });
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(held);
  return raised;
}

// The waits of the calls: a signal as above, or the end of the process,
// which stops every server itself and waits for its writers; a call made
// then (a daemon thread's, or a signal handler's run in that wait) keeps
// the lock, and so gives its wait up at once.
bool given_up() { return gate().closed || signalled(); }

// How the process ends once a signal handler raised in the end-of-process
// wait: as Python ends on that exception at the top of the program, once
// Python has finished (its other atexit callbacks run, its files flushed).
// Ended at once, without the static destructors: a writer left behind may
// still run.
std::atomic<int> g_exit_code{0};
std::atomic<bool> g_exit_by_sigint{false};

[[noreturn]] void end_process() {
  std::fflush(nullptr);
  if (g_exit_by_sigint) {
    // What Python does after an uncaught KeyboardInterrupt: the caller
    // (a shell) learns that the program ended on Ctrl-C.
    ::signal(SIGINT, SIG_DFL);
    ::kill(::getpid(), SIGINT);
  }
  ::_exit(g_exit_code);
}

// The exception a handler raised, with the lock held: the exit status it
// gives, as Python's own top level does; nothing is left pending for the
// next atexit callback.
void end_as_raised() {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    PyErr_Clear();
    g_exit_code = 130;
    g_exit_by_sigint = true;
  } else if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    int code = 0;
    PyObject* given = value != nullptr ? PyObject_GetAttrString(value, "code") : nullptr;
    if (given != nullptr && given != Py_None) {
      if (PyLong_Check(given)) {
        code = static_cast<int>(PyLong_AsLong(given));
      } else {
        // As sys.exit("message"): the message on standard error, status 1.
        PyObject_Print(given, stderr, Py_PRINT_RAW);
        std::fputc('\n', stderr);
        code = 1;
      }
    }
    Py_XDECREF(given);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
    g_exit_code = code;
  } else {
    PyErr_Print();
    g_exit_code = 1;
  }
  if (Py_AtExit([] { end_process(); }) != 0) end_process();
}

// The end of the process, run by atexit: every writer of every Server
// stores what it holds, whatever thread holds the Server, and no thread
// takes the lock back after. Ctrl-C, or a signal whose handler raises,
// gives that wait up (Python's handlers run here, between its slices).
void at_exit() {
  auto& g = gate();
  g.closed = true;
  PyThreadState* state = PyEval_SaveThread();
  {
    std::unique_lock lock(g.mutex);
    g.passed.wait(lock, [&] { return g.crossing == 0; });
  }
  const bool main_thread = PyThread_get_thread_ident() == g.main_thread.load();
  bool raised = false;
  (void)Server::stop_all_at_exit([&] {
    if (!main_thread) return false;
    PyEval_RestoreThread(state);
    raised = PyErr_CheckSignals() != 0;
    state = PyEval_SaveThread();
    return raised;
  });
  PyEval_RestoreThread(state);
  // A signal that came as the last writer finished is not left pending for
  // the next atexit callback either: nothing is lost, the process ends on it.
  if (!raised && main_thread) raised = PyErr_CheckSignals() != 0;
  if (raised) end_as_raised();
}

void watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] {
    Server::watch_forks();
    // The child's one thread is its main thread; nobody crosses the gate.
    ::pthread_atfork([] { gate().mutex.lock(); }, [] { gate().mutex.unlock(); },
                     [] {
                       gate().crossing = 0;
                       gate().main_thread = PyThread_get_thread_ident();
                       gate().mutex.unlock();
                     });
  });
}

// The three calls on a server of the parent, in a forked child.
void refuse_if_foreign(const Server& server) {
  if (server.foreign()) raise(PyExc_RuntimeError, "the server belongs to the process that created it");
}

// After a call that waited: an exception a signal handler raised wins over
// whatever the call answers.
void raise_if_signalled() {
  if (PyErr_Occurred() != nullptr) throw py::error_already_set();
}

// A Server's release waits (for a stopped storage writer, the runtime's
// threads) unlocked.
struct ReleaseServer {
  void operator()(Server* server) const noexcept {
    Unlocked unlocked;
    delete server;
  }
};
using ServerHolder = std::unique_ptr<Server, ReleaseServer>;

std::string type_name(const py::handle& value) { return py::str(py::type::handle_of(value).attr("__name__")); }

[[noreturn]] void argument_error(const char* argument, const std::string& detail) {
  raise(PyExc_TypeError, std::string("argument '") + argument + "': " + detail);
}

ServerHolder make_server(const py::object& addr, const py::object& output) {
  if (!PyTuple_Check(addr.ptr())) {
    argument_error("addr", "'" + type_name(addr) + "' object cannot be converted to 'PyTuple'");
  }
  auto items = py::reinterpret_borrow<py::tuple>(addr);
  if (items.size() != 2) {
    argument_error("addr", "expected tuple of length 2, but got tuple of length " + std::to_string(items.size()));
  }
  if (!PyUnicode_Check(items[0].ptr())) {
    argument_error("addr", "'" + type_name(items[0]) + "' object cannot be converted to 'PyString'");
  }
  // Any integer-like value (one with __index__) is a port number.
  if (!PyIndex_Check(items[1].ptr())) {
    argument_error("addr", "'" + type_name(items[1]) + "' object cannot be interpreted as an integer");
  }
  auto port_value = py::reinterpret_steal<py::object>(PyNumber_Index(items[1].ptr()));
  if (!port_value) throw py::error_already_set();
  int overflow = 0;
  long long port = PyLong_AsLongLongAndOverflow(port_value.ptr(), &overflow);
  if (overflow != 0 || port < 0 || port > 65535) {
    PyErr_Clear();
    argument_error("addr", "out of range integral type conversion attempted");
  }
  if (!PyUnicode_Check(output.ptr())) {
    argument_error("output", "'" + type_name(output) + "' object cannot be converted to 'PyString'");
  }
  Py_ssize_t host_size = 0;
  const char* host_text = PyUnicode_AsUTF8AndSize(items[0].ptr(), &host_size);
  if (host_text == nullptr) throw py::error_already_set();
  std::string host(host_text, static_cast<std::size_t>(host_size));
  // The file-system encoding, as os.fsencode: a name Python decoded from
  // non-UTF-8 bytes (surrogate escapes) names the same file here.
  auto encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(output.ptr()));
  if (!encoded) throw py::error_already_set();
  std::string root(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  auto address = zederid_or::bindings::parse_socket_address(host, static_cast<std::uint16_t>(port));
  if (!address) raise(PyExc_ValueError, address.error());
  return ServerHolder(new Server(*address, std::filesystem::path(root)));
}

// Seconds as a scan duration: ValueError unless finite, non-negative and
// below 2^64; rounded to the nanosecond. Durations beyond the clock's range
// (about 292 years) are the same as its largest.
std::chrono::nanoseconds scan_duration(const py::object& timeout) {
  double seconds = PyFloat_AsDouble(timeout.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      argument_error("timeout", "must be real number, not " + type_name(timeout));
    }
    PyErr_Clear();
    seconds = HUGE_VAL;
  }
  if (!std::isfinite(seconds) || seconds < 0.0 || seconds >= 18446744073709551616.0) {
    raise(PyExc_ValueError, "timeout must be a non-negative number of seconds");
  }
  const double nanos = std::round(seconds * 1e9);
  if (nanos >= 9.2e18) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

py::list mdns_scan(const py::object& timeout) {
  const auto duration = scan_duration(timeout);
  std::optional<std::expected<std::vector<zederid_or::network::MdnsBoard>, zederid_or::network::NetworkError>> scanned;
  try {
    Unlocked unlocked;
    scanned = zederid_or::network::mdns_scan(duration, signalled);
  } catch (const boost::system::system_error& e) {
    raise(PyExc_OSError, e.code().message());
  } catch (const std::system_error& e) {
    raise(PyExc_OSError, e.code().message());
  }
  raise_if_signalled();
  if (!scanned) throw py::error_already_set();
  const auto& boards = *scanned;
  if (!boards) raise(PyExc_OSError, std::string(zederid_or::network::display_text(boards.error())));
  py::list out;
  for (const auto& b : *boards) {
    py::dict d;
    b.for_each_member([&](const char* key, const auto& member) { d[key] = member; });
    out.append(std::move(d));
  }
  return out;
}

constexpr const char* kMdnsScanDoc = R"(mdns_scan(timeout=3.0)
--

Scan the local network for boards using mDNS.

Does not require a running server. Blocks for the duration of the scan.

# Arguments
* `timeout` - Duration to scan for in seconds

# Returns
A list of dicts, one per board, with the keys `name`, `host`, `addresses`,
`port`, `board`, `fw` and `mac`.

# Errors
* `ValueError` if the timeout is negative or not finite
* `OSError` if the scan fails

# Example
```python
for board in mdns_scan(3.0):
    print(board["host"], board["addresses"], board["port"])
```)";

constexpr const char* kStartDoc = R"(Start the server

This function starts the server operations in the background.
It by using the attributes passed to the constructor.

Blocks until the server is found to be responsive, or until the timeout
specified by [`SERVER_BRINGUP_TIMEOUT`] is reached. If the server is unresponsive,
it is stopped and an error is returned.

# Errors
* `OSError` if the server fails to start
* `TimeoutError` if the server is unresponsive
* `RuntimeError` if called from a signal handler while another call on this server waits,
  once the program is ending, or in a forked child on a server of its parent
* `KeyboardInterrupt` on Ctrl-C during the wait (or what another signal handler raises);
  no server of this call is left serving then)";

constexpr const char* kStopDoc = R"(Stop the server

This function stops the server operations.
The server can be restarted by calling the `start` method again.

# Errors
* `RuntimeError` in a forked child on a server of its parent
* `KeyboardInterrupt` on Ctrl-C during the wait (or what another signal handler raises);
  the storage writer still stores every event)";

constexpr const char* kIsRunningDoc = R"(Check if the server is running.

If the server has been previously started, this function will attempt to connect to the server
in order to determine whether it is alive.

This function is infalliable.)";

constexpr const char* kAddressDoc = R"(Get the address of the server.

This function is infalliable.)";

constexpr const char* kOutputDoc = R"(Get the output directory of the server.

Errors:
* `ValueError` if the path is not valid utf-8)";

}  // namespace

PYBIND11_MODULE(zederid_or, m) {
  // Docstrings are exactly the texts below, without generated signatures.
  py::options options;
  options.disable_function_signatures();

  m.doc() = "Add bindings for zederid_or";
  m.attr("__version__") = "0.3.0";

  // The class carries its text signature only, in the interpreter's own form.
  // The calls that wait let other threads run, and a Ctrl-C ends their wait
  // with KeyboardInterrupt.
  py::class_<Server, ServerHolder>(m, "Server", "Server(addr, output)\n--\n\n")
      .def(py::init(&make_server), py::arg("addr"), py::arg("output"), "__init__(self, addr, output)\n--\n\n")
      .def(
          "start",
          [](Server& self) {
            refuse_if_foreign(self);
            // Its environment changes are made with the lock held.
            auto started = Server::set_up_logging();
            if (started) {
              Unlocked unlocked;
              started = self.start(given_up);
            }
            raise_if_signalled();
            if (started) return;
            const auto& error = started.error();
            if (error.kind == StartErrorKind::Interrupted) {
              if (PyErr_Occurred() != nullptr) throw py::error_already_set();
              raise(PyExc_RuntimeError, "the process is ending");
            }
            PyObject* type = PyExc_OSError;
            if (error.kind == StartErrorKind::Unresponsive) type = PyExc_TimeoutError;
            if (error.kind == StartErrorKind::Refused) type = PyExc_RuntimeError;
            raise(type, error.message);
          },
          kStartDoc)
      .def(
          "stop",
          [](Server& self) {
            refuse_if_foreign(self);
            {
              Unlocked unlocked;
              (void)self.stop(given_up);
            }
            raise_if_signalled();
          },
          kStopDoc)
      .def(
          "is_running",
          [](Server& self) {
            // A parent's server does not run here (the call answers so).
            std::optional<bool> running;
            {
              Unlocked unlocked;
              running = self.is_running(given_up);
            }
            raise_if_signalled();
            return running.value_or(false);
          },
          kIsRunningDoc)
      .def_property_readonly(
          "address",
          [](const Server& self) {
            const auto address = self.address();
            return py::make_tuple(address.address().to_string(), address.port());
          },
          kAddressDoc)
      .def_property_readonly(
          "output_directory",
          [](const Server& self) {
            const std::string text = self.output().string();
            PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
            if (decoded == nullptr) {
              PyErr_Clear();
              raise(PyExc_ValueError, "path is not valid utf-8");
            }
            return py::reinterpret_steal<py::str>(decoded);
          },
          kOutputDoc);

  m.def("mdns_scan", &mdns_scan, py::arg("timeout") = 3.0, kMdnsScanDoc);

  gate().main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  watch_forks();
  py::module_::import("atexit").attr("register")(py::cpp_function(&at_exit));
}
