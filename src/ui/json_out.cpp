#include "ui/json_out.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>

#include "api/list.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "ui/blocks.hpp"
#include "ui/console.hpp"
#include "ui/shown.hpp"

namespace vorn::cmd {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void jsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [r, len, valid] = DecodeUTF8(s, i);
    if (!valid) {
      out += "\\ufffd";  // not UTF-8
    } else if (r >= 0x80 && r <= 0x9F) {
      // The C1 controls are escaped like the C0 ones: JSON read at a
      // terminal must not act on it either.
      out += "\\u00";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 0xF]);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// The shortest digits that read back as the same number, written as plain
// decimals from 1e-6 up to 1e21 and with an exponent outside that range.
bool jsonFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return false;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const double a = std::fabs(v);
  out += sign;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out.append(".").append(digits.substr(1));
    out += exp10 < 0 ? "e-" : "e+";
    int x = exp10 < 0 ? -exp10 : exp10;
    out += std::to_string(x);
    return true;
  }
  const int n = static_cast<int>(digits.size());
  if (exp10 >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp10 - (n - 1)), '0');
  } else if (exp10 >= 0) {
    out.append(digits.substr(0, static_cast<size_t>(exp10 + 1)))
        .append(".")
        .append(digits.substr(static_cast<size_t>(exp10 + 1)));
  } else {
    out.append("0.").append(static_cast<size_t>(-exp10 - 1), '0').append(digits);
  }
  return true;
}

struct JsonWriter {
  std::string out;
  bool ok = true;

  void newline(int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }

  void value(const nlohmann::json& v, int depth) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::null:
      case T::discarded:
      case T::binary: out += "null"; break;
      case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case T::number_integer: out += std::to_string(v.get<int64_t>()); break;
      case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
      case T::number_float: ok = jsonFloat(out, v.get<double>()) && ok; break;
      case T::string: jsonString(out, v.get_ref<const std::string&>()); break;
      case T::array: {
        if (v.empty()) {
          out += "[]";
          break;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) out.push_back(',');
          first = false;
          newline(depth + 1);
          value(e, depth + 1);
        }
        newline(depth);
        out.push_back(']');
        break;
      }
      case T::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [k, e] : v.items()) {  // keys come sorted
          if (!first) out.push_back(',');
          first = false;
          newline(depth + 1);
          jsonString(out, k);
          out += ": ";
          value(e, depth + 1);
        }
        newline(depth);
        out.push_back('}');
        break;
      }
    }
  }
};

Error encodeJSON(const nlohmann::json& value) {
  JsonWriter w;
  w.value(value, 0);
  if (!w.ok) return Error::New("json: unsupported value: a number that is not finite");
  w.out.push_back('\n');
  return writeOut(w.out);
}

}  // namespace

std::string jsonText(const nlohmann::json& value) {
  JsonWriter w;
  w.value(value, 0);
  w.out.push_back('\n');
  return w.out;
}

Error printJSON(const nlohmann::json& value) {
  return encodeJSON(value);
}

namespace {

// How many records ahead of the one laid out the next is fetched.
constexpr size_t kFetchAhead = 8;

// Lays out records' texts as printJSON writes the records of a list.
class RecordLayout {
 public:
  RecordLayout()
      : reindent_([this](std::string& out, const nlohmann::json& v) {
          // Scalars the re-indenter does not copy as they are go through the writer.
          w_.out.swap(out);
          w_.value(v, 0);
          w_.out.swap(out);
          return w_.ok;
        }) {}

  // Appends records `from` to `to` (exclusive) of a list of `count`, each
  // after its separator.
  Error add(std::string& out, size_t from, size_t to, size_t count, const RecordTexts& text) {
    for (size_t n = from; n < to; ++n) {
      if (n) out.push_back(',');
      out.append("\n  ", 3);
      // Records come in their sorted order, from all over the answer: the
      // start of one a few places on is fetched while this one is laid out.
      if (n + kFetchAhead < count) {
        const char* ahead = text.at(n + kFetchAhead);
        for (size_t line = 0; line < 4; ++line) __builtin_prefetch(ahead + 64 * line);
      }
      if (text.members && text.members(n, keys_, values_, copied_)) {
        if (const Shape& shape = shapeOf(*keys_); shape.plain) {
          VORN_TRY(addMembers(out, shape));
          continue;
        }
      }
      const std::string_view record = text.text(n, room_);
      if (record.starts_with("null")) {
        out.append("null", 4);
      } else if (!reindent_.Leading(out, record, 1)) {
        return layoutError();
      }
    }
    return {};
  }

 private:
  // How the records of one shape are laid out: each member's value after
  // what comes before it ("{", or ",", then the key), in the keys' order.
  // `plain` when the keys are written as they stand (no escapes, nothing
  // the writer escapes) and none is repeated; else each record of the
  // shape is laid out from its text.
  struct Shape {
    const std::vector<std::string>* keys = nullptr;
    bool plain = false;
    std::vector<size_t> order;
    std::vector<std::string> before;
  };

  const Shape& shapeOf(const std::vector<std::string>& keys) {
    for (const Shape& s : shapes_) {
      if (s.keys == &keys) return s;
    }
    Shape& s = shapes_.emplace_back();
    s.keys = &keys;
    s.plain = std::all_of(keys.begin(), keys.end(), [](const std::string& k) {
      return std::all_of(k.begin(), k.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
      });
    });
    s.order.resize(keys.size());
    std::iota(s.order.begin(), s.order.end(), size_t{0});
    std::sort(s.order.begin(), s.order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    for (size_t i = 0; i + 1 < s.order.size(); ++i) s.plain = s.plain && keys[s.order[i]] != keys[s.order[i + 1]];
    for (size_t i = 0; i < s.order.size(); ++i) {
      s.before.push_back(std::string(i ? ",\n    \"" : "{\n    \"") + keys[s.order[i]] + "\": ");
    }
    return s;
  }

  // Why a record could not be laid out.
  Error layoutError() const {
    if (!w_.ok) return Error::New("json: unsupported value: a number that is not finite");
    return Error::New("the engine's answer could not be laid out as JSON");
  }

  // The record of values_ in `shape`, as the writer lays it out.
  Error addMembers(std::string& out, const Shape& shape) {
    if (shape.order.empty()) {
      out.append("{}", 2);
      return {};
    }
    // Most records are laid out in a room of their own with moves in line,
    // then appended in one piece.
    std::array<char, 4096> room;
    char* p = room.data();
    char* const last = room.data() + room.size();
    bool fits = true;
    for (size_t i = 0; i < shape.order.size(); ++i) {
      const std::string_view before = shape.before[i];
      const size_t m = shape.order[i];
      const std::string_view value = values_[m];
      const bool copied = (m < 64 && (copied_ >> m & 1)) || api::CopiedAsItStands(value);
      fits = copied && static_cast<size_t>(last - p) >= before.size() + value.size() + 4;
      if (!fits) break;
      CopyText(p, before.data(), before.size());
      p += before.size();
      CopyText(p, value.data(), value.size());
      p += value.size();
    }
    if (fits) {
      std::memcpy(p, "\n  }", 4);
      out.append(room.data(), static_cast<size_t>(p + 4 - room.data()));
      return {};
    }
    for (size_t i = 0; i < shape.order.size(); ++i) {
      out += shape.before[i];
      const size_t m = shape.order[i];
      const std::string_view value = values_[m];
      if ((m < 64 && (copied_ >> m & 1)) || api::CopiedAsItStands(value)) {
        out += value;
      } else if (!reindent_(out, value, 2)) {
        return layoutError();
      }
    }
    out.append("\n  }", 4);
    return {};
  }

  JsonWriter w_;
  api::Reindenter reindent_;
  std::string room_;  // a record's text made to be laid out
  std::vector<Shape> shapes_;
  const std::vector<std::string>* keys_ = nullptr;
  std::vector<std::string_view> values_;
  uint64_t copied_ = 0;  // values_ known to be written as they stand
};

Error printInOne(size_t count, const RecordTexts& text, const OutSink& write);

// A long list is laid out by two threads, a block of records each in turn.
Error printInTwo(size_t count, const RecordTexts& text, const OutSink& write) {
  constexpr size_t kBlock = 128;
  std::array<RecordLayout, 2> layouts;
  const std::optional<Error> done = writeInTwo((count + kBlock - 1) / kBlock,
                                               [&](int worker, size_t b, std::string& out) {
                                                 if (b == 0) out = "[";
                                                 return layouts[static_cast<size_t>(worker)].add(
                                                     out, b * kBlock, std::min(count, (b + 1) * kBlock), count, text);
                                               },
                                               write);
  if (!done) return printInOne(count, text, write);  // no second thread to be had
  VORN_TRY(*done);
  return write("\n]\n");
}

}  // namespace

Error printJSONTexts(size_t count, const std::function<std::string_view(size_t)>& text, const OutSink& sink) {
  return printJSONTexts(
      count, RecordTexts{[&](size_t n) { return text(n).data(); }, [&](size_t n, std::string&) { return text(n); }, {}},
      sink);
}

Error printJSONTexts(size_t count, const RecordTexts& texts, const OutSink& sink) {
  const OutSink& write = sink ? sink : OutSink(writeOut);
  if (count == 0) return write("[]\n");
  if (count >= kTwoThreadsFrom) return printInTwo(count, texts, write);
  return printInOne(count, texts, write);
}

namespace {

Error printInOne(size_t count, const RecordTexts& text, const OutSink& write) {
  RecordLayout layout;
  // Written a piece at a time: a long list is never held twice.
  constexpr size_t kPiece = 64 * 1024;
  constexpr size_t kRecords = 64;
  std::string out = "[";
  for (size_t n = 0; n < count; n += kRecords) {
    VORN_TRY(layout.add(out, n, std::min(count, n + kRecords), count, text));
    if (out.size() >= kPiece) {
      VORN_TRY(write(out));
      out.clear();
    }
  }
  out += "\n]\n";
  return write(out);
}

}  // namespace

Error printRawJSON(std::string_view body) {
  Result<nlohmann::json> v = ParseJSON(body, "the engine's answer");
  if (v.Ok()) return encodeJSON(*v);
  if (v.Err().Is(ErrJSONTooDeep)) return v.Err();
  if (body.empty()) return {};
  // Text that is not JSON goes out as it came, but a terminal sees it with
  // its control characters shown, never acting on the screen.
  std::string text = stdoutIsTTY() ? visibleLines(body) : std::string(body);
  if (text.back() != '\n') text.push_back('\n');
  return writeOut(text);
}

}  // namespace vorn::cmd
