// The one compact JSON text form of every protocol value: byte sinks, the streaming writer,
// and the writers of the primitive kinds that records are made of.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace brevane_protocol {

using Vec3 = std::array<double, 3>;
using Quat = std::array<double, 4>;

// Where a writer's bytes go. A refused write ends the writer; what was appended stays.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write_all(std::string_view bytes) = 0;
};

// The public transports' reply limit; exactly this many bytes are still allowed.
inline constexpr std::size_t RESPONSE_LIMIT_BYTES = 8388608;

// Appends `bytes` when the buffer stays within RESPONSE_LIMIT_BYTES; otherwise appends nothing
// and fails with "response too large".
Status capped_buffer_write_all(std::string& buffer, std::string_view bytes);

// The capped response buffer of the public transport: a string of its own, or one the caller
// keeps (and so keeps its capacity) across replies.
class CappedBuffer final : public ByteSink {
 public:
  CappedBuffer() = default;
  explicit CappedBuffer(std::string& target) : data_(&target) {}
  CappedBuffer(const CappedBuffer&) = delete;
  CappedBuffer& operator=(const CappedBuffer&) = delete;

  Status write_all(std::string_view bytes) override { return capped_buffer_write_all(*data_, bytes); }
  const std::string& data() const { return *data_; }
  std::string take() { return std::move(*data_); }

 private:
  std::string own_;
  std::string* data_ = &own_;
};

// What a text's floats read back as, where that differs from the value written: the float
// reader is not exactly rounded, so some shortest digit strings read back as a neighbour.
// Each entry names the written float in place, so the caller can make its value what reading
// the text gives.
struct FloatReadBacks {
  std::vector<std::pair<const double*, double>> changed;
  std::vector<std::uint64_t> bits;  // the bits of every float written in place, as read back
  bool unreadable = false;          // a written float whose text the reader refuses (out of range)

  void clear() {
    changed.clear();
    bits.clear();
    unreadable = false;
  }
};

// Sees every float that a writer writes in place, in writing order, and where it lives.
class FloatVisitor {
 public:
  virtual void visit(const double& value) = 0;

 protected:
  ~FloatVisitor() = default;
};

// Streams JSON text into a string (which never refuses) or into a sink. The first refused
// sink write sticks: later writes are dropped and finish() reports it.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(&out) {}
  explicit JsonWriter(ByteSink& sink) : out_(&pending_), sink_(&sink) {}
  // Stages the sink's bytes in `scratch` (emptied first) instead of a buffer of its own: a
  // caller that writes one value after another keeps that buffer's capacity between them.
  JsonWriter(ByteSink& sink, std::string& scratch) : out_(&scratch), sink_(&sink) { scratch.clear(); }
  // Writes no text, only lists the bits of every float in order: the cheap way to tell apart
  // two values that compare equal (==) but differ in the sign of a zero.
  explicit JsonWriter(std::vector<std::uint64_t>& float_bits) : out_(&pending_), float_bits_(&float_bits) {}
  // Writes no text, only shows `visitor` every float written in place.
  explicit JsonWriter(FloatVisitor& visitor) : out_(&pending_), float_visitor_(&visitor) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Hands buffered bytes to the sink; returns the first sink error, if any.
  Status finish();

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Writes `"name":`; the member's value follows.
  // In the floats-only modes, everything but floats returns at once, inline: those walks visit
  // every member of a world.
  void key(std::string_view name) {
    if (!floats_only()) write_key(name);
  }

  void null() {
    if (!floats_only()) write_null();
  }
  void boolean(bool value) {
    if (!floats_only()) write_boolean(value);
  }
  void u64(std::uint64_t value) {
    if (!floats_only()) write_u64(value);
  }
  void f64(double value);
  // A float that lives in the value being written, so that a read-back can name it.
  void f64_in_place(const double& value) { float_value(value, &value); }
  void string(std::string_view text) {
    if (!floats_only()) write_string(text);
  }
  // Already valid JSON text, written as one value.
  void raw_value(std::string_view json);

  template <class T>
  void member(std::string_view name, const T& value);

  // From now on, floats written in place that read back as another value are listed in
  // `read_backs`; the listed places must outlive the list.
  void note_read_backs(FloatReadBacks* read_backs) { read_backs_ = read_backs; }

  // The member name under which the first non-finite float was written (as null), if any:
  // such a value can never be read back.
  const std::optional<std::string_view>& non_finite_member() const { return non_finite_member_; }

 private:
  void write_key(std::string_view name);
  void write_null();
  void write_boolean(bool value);
  void write_u64(std::uint64_t value);
  void write_string(std::string_view text);
  // A value or key needs a comma unless it opens a container, follows a key or starts the text.
  void separate() {
    if (last_ != 0 && last_ != '{' && last_ != '[' && last_ != ':') put(',');
  }
  void put(char c) { out_->push_back(c); maybe_flush(); }
  // Only floats are looked at: no text is written.
  bool floats_only() const { return float_bits_ != nullptr || float_visitor_ != nullptr; }
  void open(char c) {
    if (floats_only()) return;
    separate();
    put(c);
    last_ = c;
  }
  void close(char c) {
    if (floats_only()) return;
    put(c);
    last_ = c;
  }
  void append(std::string_view bytes) { out_->append(bytes); maybe_flush(); }
  void maybe_flush() {
    if (sink_ != nullptr && out_->size() >= kFlushBytes) flush();
  }
  void flush();
  void float_value(double value, const double* place);
  void note_read_back(const double* place, double value, std::string_view text);

  static constexpr std::size_t kFlushBytes = 64 * 1024;
  std::string* out_;  // with a sink: the bytes not yet handed to it
  std::string pending_;
  ByteSink* sink_ = nullptr;
  std::optional<Error> error_;
  std::string_view last_member_;  // member names are literals of the writers
  std::optional<std::string_view> non_finite_member_;
  FloatReadBacks* read_backs_ = nullptr;
  std::vector<std::uint64_t>* float_bits_ = nullptr;
  FloatVisitor* float_visitor_ = nullptr;
  char last_ = 0;
};

// Appends the float text form of a finite value (shortest round-trip digits); used by f64().
void append_float_text(std::string& out, double value);

// Writers of the primitive kinds. Records define their own write_json beside their type.
inline void write_json(JsonWriter& w, bool v) { w.boolean(v); }
inline void write_json(JsonWriter& w, std::uint8_t v) { w.u64(v); }
inline void write_json(JsonWriter& w, std::uint32_t v) { w.u64(v); }
inline void write_json(JsonWriter& w, std::uint64_t v) { w.u64(v); }
inline void write_json(JsonWriter& w, const double& v) { w.f64_in_place(v); }
inline void write_json(JsonWriter& w, const std::string& v) { w.string(v); }
inline void write_json(JsonWriter& w, std::string_view v) { w.string(v); }
inline void write_json(JsonWriter& w, const char* v) { w.string(v); }

template <std::size_t N>
void write_json(JsonWriter& w, const std::array<double, N>& v);
template <class T>
void write_json(JsonWriter& w, const std::optional<T>& v);
template <class T>
void write_json(JsonWriter& w, const std::vector<T>& v);
template <class T>
void write_json(JsonWriter& w, const std::map<std::string, T>& v);
template <class T>
void write_json(JsonWriter& w, const std::map<std::uint64_t, T>& v);

template <std::size_t N>
void write_json(JsonWriter& w, const std::array<double, N>& v) {
  w.begin_array();
  for (const double& x : v) w.f64_in_place(x);
  w.end_array();
}

template <class T>
void write_json(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void write_json(JsonWriter& w, const std::vector<T>& v) {
  w.begin_array();
  for (const T& x : v) write_json(w, x);
  w.end_array();
}

// Maps keyed by name are written in byte order of their keys, as std::map keeps them.
template <class T>
void write_json(JsonWriter& w, const std::map<std::string, T>& v) {
  w.begin_object();
  for (const auto& [k, x] : v) {
    w.key(k);
    write_json(w, x);
  }
  w.end_object();
}

// Maps keyed by number are written in numeric order, the key as decimal text.
template <class T>
void write_json(JsonWriter& w, const std::map<std::uint64_t, T>& v) {
  w.begin_object();
  for (const auto& [k, x] : v) {
    w.key(std::to_string(k));
    write_json(w, x);
  }
  w.end_object();
}

template <class T>
void JsonWriter::member(std::string_view name, const T& value) {
  last_member_ = name;
  key(name);
  write_json(*this, value);
}

// The compact text of one value.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  JsonWriter w(out);
  write_json(w, value);
  return out;
}

// Writes `value` into `sink`; the sink's first error, if any.
template <class T>
Status write_json_to(ByteSink& sink, const T& value) {
  JsonWriter w(sink);
  write_json(w, value);
  return w.finish();
}

// The same, staging the bytes in the caller's `scratch`.
template <class T>
Status write_json_to(ByteSink& sink, const T& value, std::string& scratch) {
  JsonWriter w(sink, scratch);
  write_json(w, value);
  return w.finish();
}

}  // namespace brevane_protocol
