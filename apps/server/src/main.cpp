// brevane-server: reads the command line, opens the world and serves it until killed.
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "probe.hpp"
#include "server.hpp"
#include "tcp.hpp"
#include "tls.hpp"

namespace brevane_server {
namespace {

Status run(const std::vector<std::string>& args) {
  BREVANE_ASSIGN_OR_RETURN(CommandLine line, parse_server_command_line(args));
  if (line.mode == CommandLine::Mode::help) {
    std::fputs(SERVER_HELP_TEXT, stdout);
    std::fflush(stdout);
    return brevane_protocol::ok_status();
  }
  const ServerOptions& options = line.options;
  if (line.mode == CommandLine::Mode::probe) {
    return tls::check_health(*options.tls_health, *options.tls_ca, *options.tls_server_name);
  }
  BREVANE_ASSIGN_OR_RETURN(std::optional<tls::Identity> identity,
                           tls::load(options.tls_cert, options.tls_key, options.ws_bind.has_value()));
  if (identity || options.ws_bind) return Error("the WebSocket listener is not available in this build");

  BREVANE_ASSIGN_OR_RETURN(Server server, Server::open(options.db));
  auto shared = std::make_shared<PoisonableLock<Server>>(std::move(server));
  auto heartbeat = std::make_shared<SimulationHeartbeat>();
  start_tick_thread(shared, heartbeat);

  BREVANE_ASSIGN_OR_RETURN(Socket listener, bind_listener(options.bind));
  BREVANE_ASSIGN_OR_RETURN(std::string address, local_address(listener));
  std::printf("Brevane server listening on %s\n", address.c_str());
  std::fflush(stdout);
  auto slots = std::make_shared<SessionSlots>();
  run_accept_loop(listener, shared, slots);
}

}  // namespace
}  // namespace brevane_server

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  brevane_protocol::Status status = brevane_server::run(args);
  if (!status.ok()) {
    std::fputs(brevane_server::format_server_error(status.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
