/*
 * Builds, writes and reads the server's Response. The writer skips each absent optional member.
 * write_capped_response first writes into a CappedBuffer over the caller's text. If that write
 * returns a failed status, it writes the refusal made by Response::error in place of the text.
 * Both whole-text parsers go through read_document.
 */
#include "reply.hpp"

#include <utility>

namespace brevane_protocol {

Response::Response(const Response&) = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(const Response&) = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;
bool operator==(const Response&, const Response&) = default;

// Every optional member stays empty, so the refusal is written as only ok and message.
Response Response::error(std::string message) {
  Response response;
  response.ok = false;
  response.message = std::move(message);
  return response;
}

void write_json(JsonWriter& w, const Response& v) {
  w.begin_object();
  // Absent optionals are skipped, not written, so a plain refusal serialises as
  // {"ok":false,"message":"..."}.
  if (v.assets) w.member("assets", *v.assets);
  w.member("ok", v.ok);
  w.member("message", v.message);
  if (v.resume_token) w.member("resume_token", *v.resume_token);
  if (v.snapshot) w.member("snapshot", *v.snapshot);
  if (v.ledger) w.member("ledger", *v.ledger);
  w.end_object();
}

Status write_response_json(ByteSink& sink, const Response& response) { return write_json_to(sink, response); }

std::string capped_response_text(const Response& response) {
  std::string text;
  std::string scratch;
  write_capped_response(response, text, scratch);
  return text;
}

// text is cleared rather than replaced, so its capacity carries over between replies; scratch goes
// to write_json_to to stage the bytes.
void write_capped_response(const Response& response, std::string& text, std::string& scratch) {
  text.clear();
  CappedBuffer buffer(text);
  // Any failed status leads to the refusal. The refusal is then written with a plain JsonWriter
  // over text, so it is not under the cap.
  if (write_json_to(buffer, response, scratch).ok()) return;
  // The partial text is dropped; the refusal is small.
  text.clear();
  JsonWriter w(text);
  write_json(w, Response::error(std::string(RESPONSE_TOO_LARGE_MESSAGE)));
}

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, Response& v) {
  // Resetting first leaves every optional member empty unless the input gives it.
  v = Response{};
  return read_record(r, "struct Response", defaulted("assets", v.assets), required("ok", v.ok),
                     required("message", v.message), required("resume_token", v.resume_token),
                     required("snapshot", v.snapshot), required("ledger", v.ledger));
}
template Status read_json(JsonReader&, Response&);
template Status read_json(ValueReader&, Response&);

Result<Response> read_response_json(std::string_view text) { return read_document<Response>(text); }

Result<LedgerExport> read_ledger_export_json(std::string_view text) {
  return read_document<LedgerExport>(text);
}

}  // namespace brevane_protocol
