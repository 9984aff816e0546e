// The one compact JSON text form of every protocol value: byte sinks, the streaming writer,
// and the writers of the primitive kinds that records are made of.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// Streams JSON text into a string (which never refuses) or into a sink. The first refused
// sink write sticks: later writes are dropped and finish() reports it.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(&out) {}
  explicit JsonWriter(ByteSink& sink) : out_(&pending_), sink_(&sink) {}
  // Stages the sink's bytes in `scratch` (emptied first) instead of a buffer of its own: a
  // caller that writes one value after another keeps that buffer's capacity between them.
  JsonWriter(ByteSink& sink, std::string& scratch) : out_(&scratch), sink_(&sink) { scratch.clear(); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Hands buffered bytes to the sink; returns the first sink error, if any.
  Status finish();

  void begin_object() { separate(); put('{'); last_ = '{'; }
  void end_object() { put('}'); last_ = '}'; }
  void begin_array() { separate(); put('['); last_ = '['; }
  void end_array() { put(']'); last_ = ']'; }
  // Writes `"name":`; the member's value follows.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void u64(std::uint64_t value);
  void f64(double value);
  void string(std::string_view text);
  // Already valid JSON text, written as one value.
  void raw_value(std::string_view json);

  template <class T>
  void member(std::string_view name, const T& value);

  // The member name under which the first non-finite float was written (as null), if any:
  // such a value can never be read back.
  const std::optional<std::string_view>& non_finite_member() const { return non_finite_member_; }

 private:
  // A value or key needs a comma unless it opens a container, follows a key or starts the text.
  void separate() {
    if (last_ != 0 && last_ != '{' && last_ != '[' && last_ != ':') put(',');
  }
  void put(char c) { out_->push_back(c); maybe_flush(); }
  void append(std::string_view bytes) { out_->append(bytes); maybe_flush(); }
  void maybe_flush() {
    if (sink_ != nullptr && out_->size() >= kFlushBytes) flush();
  }
  void flush();

  static constexpr std::size_t kFlushBytes = 64 * 1024;
  std::string* out_;  // with a sink: the bytes not yet handed to it
  std::string pending_;
  ByteSink* sink_ = nullptr;
  std::optional<Error> error_;
  std::string_view last_member_;  // member names are literals of the writers
  std::optional<std::string_view> non_finite_member_;
  char last_ = 0;
};

// Appends the float text form of a finite value (shortest round-trip digits); used by f64().
void append_float_text(std::string& out, double value);

// Writers of the primitive kinds. Records define their own write_json beside their type.
inline void write_json(JsonWriter& w, bool v) { w.boolean(v); }
inline void write_json(JsonWriter& w, std::uint8_t v) { w.u64(v); }
inline void write_json(JsonWriter& w, std::uint32_t v) { w.u64(v); }
inline void write_json(JsonWriter& w, std::uint64_t v) { w.u64(v); }
inline void write_json(JsonWriter& w, double v) { w.f64(v); }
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
  for (double x : v) w.f64(x);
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
