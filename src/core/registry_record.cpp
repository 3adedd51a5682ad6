#include "core/registry_record.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/string_hash.hpp"

namespace kavex {

namespace {

using Json = nlohmann::json;

// The five fields, in their written order, which is also the order of the
// array form.
enum Field : unsigned { kName, kPid, kSession, kSize, kTs, kFieldCount, kOther = kFieldCount };

constexpr std::string_view kFieldNames[kFieldCount] = {"name", "pid", "session", "size", "ts"};

Field field_of(std::string_view key) noexcept {
  for (unsigned f = 0; f < kFieldCount; ++f) {
    if (kFieldNames[f] == key) return static_cast<Field>(f);
  }
  return kOther;
}

// Event handler for nlohmann's SAX parser that fills an AllocRecord straight
// from the token stream, without building a document. Returning false from a
// handler stops the parse and makes the line a non-record.
//
// Depth 1 is the top-level object or array. Values nested deeper belong to
// ignored keys and are skipped; a container given for one of the five fields
// is a type error.
class RecordReader {
 public:
  explicit RecordReader(AllocRecord& out) : out_(out) {}

  bool complete() const noexcept { return seen_ == (1u << kFieldCount) - 1; }

  // Scalars.
  bool null() { return ignored(); }
  bool boolean(bool) { return ignored(); }
  bool number_integer(Json::number_integer_t v) {
    // Only negative integers arrive here; non-negative ones come unsigned.
    return number(static_cast<double>(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (skipping()) return true;
    Field f = current();
    switch (f) {
      case kPid:
        if (v > std::numeric_limits<std::uint32_t>::max()) return false;
        out_.pid = static_cast<std::uint32_t>(v);
        return take(f);
      case kSize:
        out_.size = v;
        return take(f);
      case kTs:
        out_.ts = static_cast<double>(v);
        return take(f);
      case kOther:
        return take(f);
      default:
        return false;
    }
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return number(v); }
  bool string(Json::string_t& v) {
    if (skipping()) return true;
    Field f = current();
    if (f == kName) {
      out_.name.assign(v);
    } else if (f == kSession) {
      out_.session.assign(v);
    } else if (f != kOther) {
      return false;
    }
    return take(f);
  }
  bool binary(Json::binary_t&) { return false; }  // never produced by JSON text

  // Containers.
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      in_array_ = false;
      ++depth_;
      return true;
    }
    return open_nested();
  }
  bool key(Json::string_t& k) {
    if (skipping()) return true;
    key_ = field_of(k);
    if (key_ != kOther) return (seen_ & (1u << key_)) == 0;
    // Ignored keys may not repeat either. A hashed set keeps a line of a
    // million keys linear: the scan holds the file lock while it reads.
    return other_keys_.insert(k).second;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (depth_ == 0) {
      in_array_ = true;
      ++depth_;
      return true;
    }
    return open_nested();
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool skipping() const noexcept { return depth_ > 1; }

  // The field the next depth-1 value is for.
  Field current() const noexcept {
    if (!in_array_) return key_;
    return index_ < kFieldCount ? static_cast<Field>(index_) : kOther;
  }

  // Records that the depth-1 value for `f` was read; false when `f` is not
  // the field the value belongs to.
  bool take(Field f) {
    if (depth_ == 0) return false;  // a scalar at the top level
    if (f != current()) return false;
    if (in_array_) {
      if (index_ >= kFieldCount) return false;  // more than five values
      ++index_;
    }
    if (f != kOther) seen_ |= 1u << f;
    return true;
  }

  // A number that is not an unsigned integer: only `ts` or an ignored key
  // takes it.
  bool number(double v) {
    if (skipping()) return true;
    Field f = current();
    if (f == kTs) out_.ts = v;
    return (f == kTs || f == kOther) && take(f);
  }

  bool ignored() {
    if (skipping()) return true;
    return take(kOther);
  }

  bool open_nested() {
    if (depth_ == 1 && !take(kOther)) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  AllocRecord& out_;
  unsigned depth_ = 0;
  bool in_array_ = false;
  unsigned index_ = 0;  // array form: the position of the next value
  Field key_ = kOther;  // object form: the field of the key just read
  unsigned seen_ = 0;   // one bit per field read
  std::unordered_set<std::string, SeededStringHash> other_keys_;  // seeded: the keys come from the file
};

}  // namespace

bool parse_record(std::string_view line, AllocRecord& out) {
  RecordReader reader(out);
  const char* first = line.data();
  bool ok = Json::sax_parse(first, first + line.size(), &reader, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
  return ok && reader.complete();
}

namespace {

// Appends `text` as a JSON string: quotation marks, backslashes and control
// characters escaped (the short forms where JSON has them), everything else
// as it is, UTF-8 included.
void append_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, plain);
  out += '"';
}

void append_unsigned(std::uint64_t value, std::string& out) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

bool append_record_line(const AllocRecord& record, std::string& out) {
  if (!std::isfinite(record.ts)) return false;  // JSON has no form for it
  if (!is_valid_utf8(record.name) || !is_valid_utf8(record.session)) return false;
  out += "{\"name\":";
  append_json_string(record.name, out);
  out += ",\"pid\":";
  append_unsigned(record.pid, out);
  out += ",\"session\":";
  append_json_string(record.session, out);
  out += ",\"size\":";
  append_unsigned(record.size, out);
  out += ",\"ts\":";
  // log_allocation always writes 0.0; anything else takes nlohmann's
  // shortest round-trip form, which ends a whole value in ".0".
  if (record.ts == 0.0 && !std::signbit(record.ts)) {
    out += "0.0";
  } else {
    out += Json(record.ts).dump();
  }
  out += "}\n";
  return true;
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace kavex
