#include "json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace brevane_protocol {

Status capped_buffer_write_all(std::string& buffer, std::string_view bytes) {
  if (bytes.empty()) return ok_status();
  // The buffer never exceeds the limit, so limit - size cannot underflow.
  if (buffer.size() > RESPONSE_LIMIT_BYTES || bytes.size() > RESPONSE_LIMIT_BYTES - buffer.size()) {
    return Error("response too large");
  }
  buffer.append(bytes);
  return ok_status();
}

Status JsonWriter::finish() {
  if (sink_ != nullptr) flush();
  if (error_) return *error_;
  return ok_status();
}

void JsonWriter::flush() {
  if (!error_ && !out_->empty()) {
    Status s = sink_->write_all(*out_);
    if (!s.ok()) error_ = std::move(s).error();
  }
  out_->clear();
}

void JsonWriter::key(std::string_view name) {
  string(name);
  put(':');
  last_ = ':';
}

void JsonWriter::null() {
  separate();
  append("null");
  last_ = 'l';
}

void JsonWriter::boolean(bool value) {
  separate();
  append(value ? "true" : "false");
  last_ = 'e';
}

void JsonWriter::u64(std::uint64_t value) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  append(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  last_ = '0';
}

void JsonWriter::f64(double value) {
  if (!std::isfinite(value)) {
    if (!non_finite_member_) non_finite_member_ = last_member_;
    null();
    return;
  }
  separate();
  append_float_text(*out_, value);
  maybe_flush();
  last_ = '0';
}

void JsonWriter::raw_value(std::string_view json) {
  separate();
  append(json);
  last_ = json.empty() ? last_ : '0';
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape text of a byte that needs one, or nullptr.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void JsonWriter::string(std::string_view text) {
  separate();
  out_->push_back('"');
  append_escaped(*out_, text);
  out_->push_back('"');
  maybe_flush();
  last_ = '"';
}

void append_float_text(std::string& out, double value) {
  if (value == 0.0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  // Scientific to_chars gives the shortest round-trip digits, nearest on ties: d[.ddd]e±XX.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* end = res.ptr;
  const char* e_pos = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(end - buf)));
  char digits[24];
  int n = 0;
  for (const char* p = buf; p < e_pos; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  int exponent = 0;
  std::from_chars(e_pos + (e_pos[1] == '+' ? 2 : 1), end, exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= n - 1) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(exponent - n + 1), '0');
      out.append(".0");
    } else if (exponent >= 0) {
      out.append(digits, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  out.push_back(exponent >= 0 ? '+' : '-');
  char ebuf[8];
  auto eres = std::to_chars(ebuf, ebuf + sizeof ebuf, exponent < 0 ? -exponent : exponent);
  out.append(ebuf, static_cast<std::size_t>(eres.ptr - ebuf));
}

}  // namespace brevane_protocol
