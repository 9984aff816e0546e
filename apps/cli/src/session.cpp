#include "session.hpp"

#include <algorithm>
#include <sstream>
#include <utility>

#include "credentials.hpp"
#include "file_io.hpp"
#include "json_writer.hpp"
#include "names.hpp"
#include "utf8.hpp"
#include "waits.hpp"

namespace brevane {

using brevane_protocol::Error;
using brevane_protocol::Request;
using brevane_protocol::Response;
using brevane_protocol::Result;
using brevane_protocol::Status;

namespace {

Error cannot_connect(const std::string& server, std::string cause) {
  return Error("cannot connect to " + server + "; start brevane-server first").caused_by(std::move(cause));
}

// "server disconnected", the words for a stream that ended or failed, with the server's
// address and what was seen.
Error disconnected(Error seen) { return std::move(seen).context("server disconnected"); }

std::string describe_limit(std::size_t bytes) {
  constexpr std::size_t mebibyte = 1024 * 1024;
  if (bytes % mebibyte == 0) return std::to_string(bytes / mebibyte) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// ---- Connection ---------------------------------------------------------------------------

Connection::Connection(brevane_protocol::LineConnection line, std::string server, std::size_t max_line_bytes)
    : line_(std::move(line)), server_(std::move(server)), max_line_bytes_(max_line_bytes) {}

Result<Connection> Connection::open(const std::string& server, std::size_t max_line_bytes) {
  Result<brevane_protocol::HostPort> parts = brevane_protocol::parse_host_port(server);
  if (!parts.ok()) return cannot_connect(server, std::move(parts).error().message());
  // Stricter than the transport: an empty host is just as malformed here.
  if (parts->host.empty()) return cannot_connect(server, "invalid socket address");
  Result<brevane_protocol::LineConnection> line =
      brevane_protocol::LineConnection::open(server, IO_TIMEOUT, max_line_bytes);
  if (!line.ok()) return cannot_connect(server, std::move(line).error().message());
  return Connection(std::move(line).value(), server, max_line_bytes);
}

Error Connection::failed(Error error, const char* timed_out, const char* nothing) {
  if (line_.timed_out()) {
    return Error(timed_out).caused_by(server_).caused_by(std::string(nothing) + " within " +
                                                         std::to_string(IO_TIMEOUT.count()) + " s");
  }
  // Closed before the server said a word. What the reset came from cannot be seen from here,
  // so the message says what happened and names the common cause only as a possibility.
  if (line_.closed_unheard()) return disconnected(brevane_protocol::closed_without_reply(server_, &error));
  return disconnected(std::move(error).context(server_));
}

Status Connection::write_all(std::string_view bytes) {
  Status sent = line_.write_all(bytes);
  if (!sent.ok()) return failed(std::move(sent).error(), "timed out sending to the server", "no byte taken");
  return sent;
}

Result<std::optional<std::string>> Connection::read_line() {
  Result<std::optional<std::string>> line = line_.read_line();
  if (line.ok() && line_.closed_unheard()) return disconnected(brevane_protocol::closed_without_reply(server_, nullptr));
  if (!line.ok()) {
    if (line_.line_too_long()) {
      return Error("server response exceeds " + describe_limit(max_line_bytes_) + " limit").caused_by(server_);
    }
    return failed(std::move(line).error(), "timed out waiting for the server's reply", "no reply");
  }
  if (*line && !brevane_protocol::is_valid_utf8(**line)) {
    return Error("server response is not valid UTF-8").caused_by(server_);
  }
  return line;
}

Error Connection::closed_after_reply() const { return disconnected(Error(server_)); }

// ---- Exchange -----------------------------------------------------------------------------

Result<Response> exchange(Connection& connection, const Request& request) {
  std::string line = brevane_protocol::to_json(request);
  line.push_back('\n');
  BREVANE_TRY(connection.write_all(line));
  BREVANE_ASSIGN_OR_RETURN(std::optional<std::string> reply_line, connection.read_line());
  if (!reply_line) return connection.closed_after_reply();
  Result<Response> reply = brevane_protocol::read_response_json(*reply_line);
  if (!reply.ok()) return brevane_protocol::invalid_reply(connection.server(), std::move(reply).error(), *reply_line);
  if (!reply->ok) return Error(reply->message);
  return reply;
}

// ---- Session ------------------------------------------------------------------------------

Status check_pilot_name(std::string_view pilot) {
  // No upper length here: the server judges that.
  const bool allowed =
      !pilot.empty() && std::all_of(pilot.begin(), pilot.end(), brevane_protocol::is_name_character);
  if (!allowed) return Error("pilot name must use letters, numbers, '_' or '-'");
  return {};
}

namespace {

Request connect_request(const std::string& pilot, std::optional<std::string> resume_token) {
  Request::Connect connect;
  connect.supports_pioneer_interior = false;
  connect.protocol_version = 1;
  connect.pilot = pilot;
  connect.resume_token = std::move(resume_token);
  return Request(std::move(connect));
}

// The server's refusals of a token say nothing of the file: to them the client adds the pilot,
// the server, the credentials file it read (`read`) or did not find, and what to do. Other
// refusals pass as they are.
Error with_token_advice(Error refusal, const std::string& server, const std::string& pilot, const std::string& path,
                        bool read) {
  const std::string& said = refusal.message();
  if (!read && said == "resume token required for existing pilot") {
    return std::move(refusal)
        .caused_by("pilot " + pilot + " exists on " + server + ", and no credentials file was found at " + path)
        .caused_by("run brevane in the folder where the pilot was created, or name its credentials file with "
                   "--credentials PATH");
  }
  if (read && said == "invalid resume token") {
    return std::move(refusal)
        .caused_by("the credentials read from " + path + " do not hold the token of pilot " + pilot + " on " + server)
        .caused_by("name the file saved when the pilot was created with --credentials PATH");
  }
  if (read && said == "unknown pilot; omit resume token to create") {
    return std::move(refusal)
        .caused_by("pilot " + pilot + " does not exist on " + server + ", yet credentials for it were read from " +
                   path + " (kept from another world, or from before a restore)")
        .caused_by("move that file aside to create the pilot anew");
  }
  return refusal;
}

// The file names a server or pilot other than this run's: said with the file, what differs and
// what to do. The server text is compared as typed, so the same server named another way is
// refused too.
Error not_these_credentials(const Credentials& saved, const std::string& server, const std::string& pilot,
                            const std::string& path) {
  const bool other_server = saved.server != server;
  const bool other_pilot = saved.pilot != pilot;
  std::string written_for;
  std::string advice;
  if (other_server && other_pilot) {
    written_for = "pilot " + saved.pilot + " on " + saved.server + ", not pilot " + pilot + " on " + server;
    advice = "give --server " + saved.server + " --pilot " + saved.pilot +
             ", or name another credentials file with --credentials PATH";
  } else if (other_server) {
    written_for = "server " + saved.server + ", not " + server;
    advice = "give --server " + saved.server +
             ", as when the pilot was created, or name another credentials file with --credentials PATH";
  } else {
    written_for = "pilot " + saved.pilot + ", not " + pilot;
    advice = "give --pilot " + saved.pilot + ", or name the credentials file of pilot " + pilot +
             " with --credentials PATH";
  }
  return Error("credentials belong to another server or pilot")
      .caused_by("the credentials file " + path + " was written for " + written_for)
      .caused_by(std::move(advice));
}

// Puts the token in place and says so. A folder that could not be synced after the rename
// leaves the file in place with an error: it is said to be saved, since it is, and the error
// then ends the run.
Status write_credentials(PendingCredentialsFile& file, const Credentials& credentials, const std::string& path,
                         std::ostream& err) {
  Status written = file.write(credentials);
  if (file.written()) err << "Pilot credentials saved to " << path << "\n";
  return written;
}

// The file is prepared before the server is asked: the token is shown only once, so a path
// that cannot hold it must be refused while the pilot does not exist yet. A connect that
// creates nothing (refused, failed, or answered without a token) drops it unwritten, which
// takes away what preparing it created; a run killed meanwhile leaves the path untouched.
Status create_pilot(Connection& connection, const std::string& server, const std::string& pilot,
                    const std::string& path, std::ostream& err) {
  BREVANE_ASSIGN_OR_RETURN(PendingCredentialsFile file, PendingCredentialsFile::open(path));
  Result<Response> reply = exchange(connection, connect_request(pilot, std::nullopt));
  if (!reply.ok()) return with_token_advice(std::move(reply).error(), server, pilot, path, false);
  if (!reply->resume_token) return {};
  return write_credentials(file, Credentials{server, pilot, *reply->resume_token}, path, err);
}

Status resume_pilot(Connection& connection, const std::string& server, const std::string& pilot,
                    const Credentials& saved, const std::string& path, std::ostream& err) {
  if (saved.server != server || saved.pilot != pilot) return not_these_credentials(saved, server, pilot, path);
  Result<Response> reply = exchange(connection, connect_request(pilot, saved.resume_token));
  if (!reply.ok()) return with_token_advice(std::move(reply).error(), server, pilot, path, true);
  // Any token the server hands out is kept: it cannot be asked for again.
  if (!reply->resume_token) return {};
  BREVANE_ASSIGN_OR_RETURN(PendingCredentialsFile file, PendingCredentialsFile::open(path));
  return write_credentials(file, Credentials{server, pilot, *reply->resume_token}, path, err);
}

}  // namespace

Result<Connection> open_session(const Options& options, const Command& command, std::ostream& err) {
  BREVANE_ASSIGN_OR_RETURN(Connection connection, Connection::open(options.server));
  if (!options.pilot) {
    if (command.needs_pilot) return Error("this command needs --pilot NAME");
    return connection;
  }
  const std::string& pilot = *options.pilot;
  BREVANE_TRY(check_pilot_name(pilot));
  const std::string path = options.credentials_path
                               ? *options.credentials_path
                               : default_credentials_path(sanitize_server_for_filename(options.server), pilot);

  BREVANE_ASSIGN_OR_RETURN(std::optional<Credentials> saved, load_credentials(path));
  if (saved) {
    BREVANE_TRY(resume_pilot(connection, options.server, pilot, *saved, path, err));
  } else {
    BREVANE_TRY(create_pilot(connection, options.server, pilot, path, err));
  }
  return connection;
}

Status run_invocation(const Options& options, const Command& command, std::ostream& out, std::ostream& err,
                      const WaitTiming& timing) {
  BREVANE_ASSIGN_OR_RETURN(Connection connection, open_session(options, command, err));
  return finish_command(connection, options.pilot, command, out, timing);
}

Status run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  BREVANE_ASSIGN_OR_RETURN(Invocation invocation, parse_command_line(args));
  if (invocation.help) {
    out << HELP_TEXT;
    out.flush();
    if (!out) return Error("cannot write to standard output");
    return {};
  }
  return run_invocation(invocation.options, invocation.command, out, err);
}

namespace {

int exit_status(const Status& status, std::ostream& err) {
  if (status.ok()) return 0;
  err << "Brevane: " << status.error().joined() << "\n";
  err.flush();
  return 1;
}

}  // namespace

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return exit_status(run(args, out, err), err);
}

int main(const std::vector<std::string>& args, int out_fd, std::ostream& err) {
  std::ostringstream out;
  Status status = run(args, out, err);
  if (status.ok()) {
    Status written = brevane_protocol::write_all(out_fd, out.view());
    if (!written.ok()) status = std::move(written).error().context("cannot write to standard output");
  }
  return exit_status(status, err);
}

}  // namespace brevane
