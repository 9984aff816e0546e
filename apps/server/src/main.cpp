// brevane-server: reads the command line, opens the world and serves it until SIGINT or SIGTERM
// stops it (or it is killed).
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_io.hpp"
#include "frame/ownership_lock.hpp"
#include "frame/server.hpp"
#include "net/command_line.hpp"
#include "net/probe.hpp"
#include "net/stop.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "net/websocket.hpp"

namespace brevane_server {
namespace {

// The listen addresses, resolved before the database is opened.
struct ListenAddresses {
  ListenAddress plain;
  std::optional<ListenAddress> websocket;
};

Result<ListenAddresses> resolve_listen_addresses(const ServerOptions& options) {
  BREVANE_ASSIGN_OR_RETURN(ListenAddress plain, ListenAddress::resolve(options.bind));
  ListenAddresses addresses{std::move(plain), std::nullopt};
  if (options.ws_bind) {
    BREVANE_ASSIGN_OR_RETURN(ListenAddress websocket, ListenAddress::resolve(*options.ws_bind));
    addresses.websocket = std::move(websocket);
  }
  return addresses;
}

// The listeners, bound before the database is opened, and the addresses they will be said to
// listen on: a port that cannot be had, or read back, ends the start before anything is made or
// stored. They listen only once the world is open: a client that connects before, to a start
// that may yet fail, is refused at once rather than held in a backlog and reset at the failure.
struct Listeners {
  Socket plain;
  std::string plain_given;  // the address as given, which a failure names
  std::string plain_address;
  std::optional<Socket> websocket;
  std::string websocket_given;
  std::string websocket_address;
};

Result<Listeners> bind_listeners(const ListenAddresses& addresses) {
  Listeners listeners;
  BREVANE_ASSIGN_OR_RETURN(listeners.plain, bind_port(addresses.plain));
  listeners.plain_given = addresses.plain.text();
  BREVANE_ASSIGN_OR_RETURN(listeners.plain_address, local_address(listeners.plain));
  if (addresses.websocket) {
    BREVANE_ASSIGN_OR_RETURN(Socket bound, bind_port(*addresses.websocket));
    listeners.websocket_given = addresses.websocket->text();
    BREVANE_ASSIGN_OR_RETURN(listeners.websocket_address, local_address(bound));
    listeners.websocket = std::move(bound);
  }
  return listeners;
}

Status start_listeners(const Listeners& listeners) {
  BREVANE_TRY(start_listening(listeners.plain, listeners.plain_given));
  if (listeners.websocket) BREVANE_TRY(start_listening(*listeners.websocket, listeners.websocket_given));
  return brevane_protocol::ok_status();
}

// Starts the WebSocket listener's thread with the shared rate limits, full.
std::thread start_websocket(const ServerOptions& options, Socket listener, std::optional<tls::Identity> identity,
                            const SharedServer& server, const std::shared_ptr<SimulationHeartbeat>& heartbeat,
                            const std::shared_ptr<SessionSlots>& slots, const std::shared_ptr<StopControl>& stop) {
  PublicFrontEnd front;
  front.server = server;
  front.limits = std::make_shared<PoisonableLock<Limits>>(std::chrono::steady_clock::now());
  front.origins = std::make_shared<const std::vector<std::string>>(options.ws_origins);
  front.heartbeat = heartbeat;
  if (identity) front.identity = std::make_shared<const tls::Identity>(std::move(*identity));
  front.public_pilot_cap = options.ws_max_pilots;
  front.stop = stop;
  std::optional<std::thread> thread = start_ws_listener(std::move(listener), front, slots);
  if (!thread) std::abort();
  return std::move(*thread);
}

// Serves the opened world on the bound listeners until the stop, then ends every thread and
// closes the database; the process's exit status. A failure on the way ends the threads
// already started, and closes the database, all the same.
Result<int> serve_until_stopped(const ServerOptions& options, Listeners listeners,
                                std::optional<tls::Identity> identity, Server server,
                                const std::shared_ptr<StopControl>& stop) {
  BREVANE_TRY(watch_stop_signals(stop, STOP_LIMIT));
  auto shared = std::make_shared<ServerLock>(std::move(server));
  auto heartbeat = std::make_shared<SimulationHeartbeat>();
  ServingThreads threads(stop);
  threads.tick = start_tick_thread(shared, heartbeat, stop);

  std::printf("Brevane server listening on %s\n", listeners.plain_address.c_str());
  if (listeners.websocket) std::printf("Brevane WebSocket listening on %s /ws\n", listeners.websocket_address.c_str());
  std::fflush(stdout);
  auto slots = std::make_shared<SessionSlots>();
  if (listeners.websocket) {
    threads.websocket_listener = start_websocket(options, std::move(*listeners.websocket), std::move(identity), shared,
                                                 heartbeat, slots, stop);
  }
  run_accept_loop(listeners.plain, shared, slots, stop);
  // No connection starts once both listeners have ended.
  threads.join();
  return finish_stop(*shared, *slots, *stop);
}

// The process's exit status, or the error that ends it.
Result<int> run(const std::vector<std::string>& args) {
  BREVANE_ASSIGN_OR_RETURN(CommandLine line, parse_server_command_line(args));
  if (line.mode == CommandLine::Mode::help) {
    // A closed or full output is a failure like any other, not a silent success.
    Status written = brevane_protocol::write_all(STDOUT_FILENO, SERVER_HELP_TEXT);
    if (!written.ok()) return std::move(written).error().context("cannot write to standard output");
    return 0;
  }
  const ServerOptions& options = line.options;
  if (line.mode == CommandLine::Mode::probe) {
    BREVANE_TRY(tls::check_health(*options.tls_health, *options.tls_ca, *options.tls_server_name));
    return 0;
  }
  // Every address, port and TLS file is checked before the database is opened: a start that
  // fails on one makes nothing and stores nothing.
  BREVANE_ASSIGN_OR_RETURN(const ListenAddresses addresses, resolve_listen_addresses(options));
  BREVANE_ASSIGN_OR_RETURN(std::optional<tls::Identity> identity,
                           tls::load(options.tls_cert, options.tls_key, options.ws_bind.has_value()));

  const std::string refused = "cannot open world database " + options.db;
  // Before the ports: a second start of a running server is told that its database is owned.
  if (Status owned = refuse_if_owned(options.db); !owned.ok()) return std::move(owned).error().context(refused);
  BREVANE_ASSIGN_OR_RETURN(Listeners listeners, bind_listeners(addresses));
  // Made before the open, so that its one fault, which ends the process, leaves nothing behind.
  // A signal during the open still ends the process at once, which loses nothing committed.
  auto stop = std::make_shared<StopControl>();
  Result<Server> server = Server::open(options.db);
  if (!server.ok()) return std::move(server).error().context(refused);
  // Only from here on can a client connect. A listen fails only on a port shared at the bind
  // (see bind_port) that another socket has listened on since.
  BREVANE_TRY(start_listeners(listeners));
  return serve_until_stopped(options, std::move(listeners), std::move(identity), std::move(server).value(), stop);
}

}  // namespace
}  // namespace brevane_server

int main(int argc, char** argv) {
  // A write past a file size limit (a start script's `ulimit -f`, a service manager's limit)
  // must fail with EFBIG, which SQLite reports like a full disk, rather than kill the server
  // without a word. First, before anything is opened or made.
  std::signal(SIGXFSZ, SIG_IGN);
  // Every connection thread parses and frees a whole world under the server lock. With an
  // allocator arena per thread, each of 64 connections keeps the pages of its largest world:
  // about 650 MB at 1000 pilots, against 40 MB with two arenas shared by all threads, for the
  // same throughput (the lock serializes that work anyway). Set before any thread starts.
  mallopt(M_ARENA_MAX, 2);
  // Each write of the world row has SQLite copy the whole text twice into fresh buffers. With
  // glibc's sliding thresholds those came from mmap or from a heap top trimmed after every
  // command, so every command faulted its pages in again: 18-30 faults per request at 100
  // pilots, 480-670 at 1000, and up to 30% more CPU per request under 64 clients (threads
  // taking turns move the work between arenas). Fixed thresholds keep the pages; peak memory
  // at 1000 pilots under 64 clients stays about 40 MB.
  constexpr int kKeptHeapBytes = 32 << 20;
  mallopt(M_MMAP_THRESHOLD, kKeptHeapBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptHeapBytes);
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  brevane_protocol::Result<int> status = brevane_server::run(args);
  if (!status.ok()) {
    std::fputs(brevane_server::format_server_error(status.error()).c_str(), stderr);
    return 1;
  }
  return *status;
}
