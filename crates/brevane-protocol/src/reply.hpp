// The server's one reply to every request, and the capped form in which the public
// transport sends it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "assets_view.hpp"
#include "json_reader.hpp"
#include "json_writer.hpp"
#include "ledger.hpp"
#include "result.hpp"
#include "snapshot.hpp"

namespace brevane_protocol {

// What the public transport answers instead of a reply that does not fit its cap.
inline constexpr std::string_view RESPONSE_TOO_LARGE_MESSAGE =
    "response exceeds public transport limit; use operator export";

// The four optional members are the only ones in the protocol that are left out of the JSON
// object, rather than written as null, when absent.
struct Response {
  std::optional<AssetsView> assets;
  bool ok = false;
  std::string message;
  std::optional<std::string> resume_token;
  std::optional<Snapshot> snapshot;
  std::optional<LedgerExport> ledger;

  // A refusal: not ok, `message`, nothing else.
  static Response error(std::string message);

  // Defaulted in the .cpp: inline, these were compiled again in every file that copied,
  // moved, destroyed or compared one.
  Response() = default;
  Response(const Response&);
  Response(Response&&) noexcept;
  Response& operator=(const Response&);
  Response& operator=(Response&&) noexcept;
  ~Response();

  friend bool operator==(const Response&, const Response&);
};

void write_json(JsonWriter& w, const Response& v);

// A reply into a socket stream or any other sink; the sink's first error, if any.
Status write_response_json(ByteSink& sink, const Response& response);

// The reply's text within the public transport's RESPONSE_LIMIT_BYTES, or, when it does not
// fit, the text of the refusal RESPONSE_TOO_LARGE_MESSAGE.
std::string capped_response_text(const Response& response);
// The same text into `text`, which keeps its capacity for the next reply; `scratch` stages the
// writer's bytes. A connection that answers many requests allocates its buffers once.
void write_capped_response(const Response& response, std::string& text, std::string& scratch);

// In the object form only `ok` and `message` must be given; the array form needs all six
// elements, since only `assets` has a stated default.
template <class R>
Status read_json(R& r, Response& v);

// One reply line (or any whole text): the Response and only whitespace after it.
Result<Response> read_response_json(std::string_view text);

// A whole ledger export, as a saved file holds it; only whitespace may follow.
Result<LedgerExport> read_ledger_export_json(std::string_view text);

}  // namespace brevane_protocol
