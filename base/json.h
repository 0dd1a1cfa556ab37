// JSON output rules shared by API answers, events and data files: compact, object keys of
// nlohmann objects in ascending byte order, '<' '>' '&' written as \u003c \u003e \u0026, and
// invalid UTF-8 replaced by U+FFFD instead of throwing.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace mx {

std::string dumpJSON(const nlohmann::json& value);

// A streaming writer for large files whose keys keep the order in which they are written.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject() {
    sep();
    out_ += '{';
    first_ = true;
  }
  void endObject() {
    out_ += '}';
    first_ = false;
  }
  void beginArray() {
    sep();
    out_ += '[';
    first_ = true;
  }
  void endArray() {
    out_ += ']';
    first_ = false;
  }
  void key(std::string_view k) {
    sep();
    appendString(out_, k);
    out_ += ':';
    first_ = true;
  }
  void string(std::string_view s) {
    sep();
    appendString(out_, s);
  }
  void integer(int64_t v);
  void boolean(bool b) {
    sep();
    out_ += b ? "true" : "false";
  }
  void null() {
    sep();
    out_ += "null";
  }

  // Appends s as a quoted JSON string under the rules above.
  static void appendString(std::string& out, std::string_view s);

 private:
  void sep() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace mx
