/*
 * Writes JSON values as text into a staging string that is handed to a sink when one is set, and
 * formats floats so that whole numbers keep a ".0". Each value writer calls separate() before its
 * token and then records in last_ a character standing for the kind of token just written. Float
 * writing has three diversions, checked in order: collecting raw bit patterns, visiting the place
 * a value came from, or recording what the written text reads back as through convert_float.
 * Callers end with finish() to flush the staged text and learn the first sink error.
 */
#include "json_writer.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json_reader.hpp"

namespace brevane_protocol {

// All or nothing: an empty write always succeeds, even on a full buffer; otherwise a write that
// would take the buffer past RESPONSE_LIMIT_BYTES fails and leaves it unchanged, so with 10 bytes
// to spare an 11-byte write fails.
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

// After the first error, staged text is dropped instead of written, and the staging string is
// cleared either way.
void JsonWriter::flush() {
  if (!error_ && !out_->empty()) {
    Status s = sink_->write_all(*out_);
    if (!s.ok()) error_ = std::move(s).error();
  }
  out_->clear();
}

void JsonWriter::write_key(std::string_view name) {
  write_string(name);
  put(':');
  // Overrides the '"' that write_string left, so the next token sees a key rather than a finished
  // string value.
  last_ = ':';
}

void JsonWriter::write_null() {
  separate();
  append("null");
  last_ = 'l';
}

void JsonWriter::write_boolean(bool value) {
  separate();
  append(value ? "true" : "false");
  last_ = 'e';
}

void JsonWriter::write_u64(std::uint64_t value) {
  separate();
  // Twenty digits cover UINT64_MAX, so 24 bytes always fit.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  append(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  last_ = '0';
}

void JsonWriter::f64(double value) { float_value(value, nullptr); }

void JsonWriter::float_value(double value, const double* place) {
  if (float_bits_ != nullptr) {
    float_bits_->push_back(std::bit_cast<std::uint64_t>(value));
    return;
  }
  if (float_visitor_ != nullptr) {
    if (place != nullptr) float_visitor_->visit(*place);
    return;
  }
  if (!std::isfinite(value)) {
    // Only the first non-finite member is kept; the value itself is written as null.
    if (!non_finite_member_) non_finite_member_ = last_member_;
    null();
    return;
  }
  separate();
  const std::size_t start = out_->size();
  append_float_text(*out_, value);
  // Only values tied to a place can be read back, since a changed value is reported by its place.
  if (read_backs_ != nullptr && place != nullptr) {
    note_read_back(place, value, std::string_view(*out_).substr(start));
  }
  maybe_flush();
  last_ = '0';
}

void JsonWriter::note_read_back(const double* place, double value, std::string_view text) {
  double back = 0.0;
  // Text that convert_float refuses marks the whole record unreadable and records no bits for this
  // value.
  if (!convert_float(text, back).ok()) {
    read_backs_->unreadable = true;
    return;
  }
  // Bit for bit, so that a zero whose sign the text keeps is never taken for its opposite.
  const auto bits = std::bit_cast<std::uint64_t>(back);
  read_backs_->bits.push_back(bits);
  if (bits != std::bit_cast<std::uint64_t>(value)) read_backs_->changed.emplace_back(place, back);
}

void JsonWriter::raw_value(std::string_view json) {
  if (floats_only()) return;
  separate();
  if (sink_ != nullptr && json.size() >= kFlushBytes) {
    // Straight to the sink: a large text staged first would grow the staging buffer to its size,
    // and a caller that keeps that buffer would keep that much for every connection.
    flush();
    if (!error_) {
      Status s = sink_->write_all(json);
      if (!s.ok()) error_ = std::move(s).error();
    }
  } else {
    append(json);
  }
  // An empty raw text writes nothing, so the kind of the last token stays as it was.
  last_ = json.empty() ? last_ : '0';
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape text of a byte that needs one, or nullptr.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of eight bytes needs an escape. Each test is exact for the word as a whole,
// which is all a skip needs; most text has no escapes, so words are skipped whole.
inline bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // A byte below the limit borrows and sets its high bit; the ~v mask drops bytes whose own high
  // bit was set. XOR turns a byte equal to '"' or '\\' into zero, which below(…, 1) finds.
  const auto below = [&](std::uint64_t v, std::uint64_t limit) { return ((v - kOnes * limit) & ~v & kHighs) != 0; };
  return below(word, 0x20) || below(word ^ (kOnes * '"'), 1) || below(word ^ (kOnes * '\\'), 1);
}

// run marks where the pending unescaped bytes start; they are copied in one append when an escape
// or the end is reached. For a"b: at '"' it appends a, then \", then finally b.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!word_needs_escape(word)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i++]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - 1 - run);
    run = i;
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

void JsonWriter::write_string(std::string_view text) {
  separate();
  out_->push_back('"');
  append_escaped(*out_, text);
  out_->push_back('"');
  maybe_flush();
  last_ = '"';
}

// Zero keeps its sign as -0.0 or 0.0. Exponents from -5 to 15 give plain decimals: 150 has digits
// 15, n=2 and exponent 2, so one zero is padded to give 150.0; 1.25 gives 1.25; 0.001 has exponent
// -3 and gives 0.001. Others stay scientific with a signed exponent: 1e16 gives 1e+16, 1.5e-7
// gives 1.5e-7.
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
  // The '+' is skipped because from_chars accepts no leading plus; a '-' is left for it to parse.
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
