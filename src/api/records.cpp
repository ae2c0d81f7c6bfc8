// Reading answers: paths, records, the text form of values and error messages.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "api/client.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace vorn::api {

namespace {

// The shortest decimal digits that read back as `v` (v > 0, finite), and the
// decimal exponent of the first digit: v = 0.d1d2d3... * 10^(exp+1).
void shortestDigits(double v, std::string& digits, int& exp) {
  char buf[64];
  // Without a precision argument to_chars picks the fewest digits that read back exactly; that
  // form is far shorter than 64 characters, so the result code is not checked. 1500 is written as
  // "1.5e+03", which leaves digits "15" and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exp = 0;
  // from_chars accepts a leading "-" but not a "+", so the plus sign has to be stepped over or the
  // exponent would stay 0.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
}

// Formats a finite number: plain decimal unless the exponent is below
// `minExp` or at least `maxExp`; then d.ddde±XX with at least `expDigits`
// digits of exponent.
std::string formatNumber(double v, int minExp, int maxExp, int expDigits) {
  // Zero is answered here because shortestDigits needs a value above 0. Negative zero compares
  // equal to 0 and so loses its sign.
  if (v == 0) return "0";
  std::string out;
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits;
  int exp = 0;
  shortestDigits(v, digits, exp);
  // With the limits -4 and 21, 0.00001 has exponent -5 and comes out as "1e-05" when two exponent
  // digits are asked for, or "1e-5" with one.
  if (exp < minExp || exp >= maxExp) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    std::string e = std::to_string(exp < 0 ? -exp : exp);
    while (static_cast<int>(e.size()) < expDigits) e.insert(e.begin(), '0');
    out += e;
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // The first digit stands -exp places after the point, so -exp - 1 zeros go before it: 0.00015
    // has digits "15" and exponent -4, giving "0." + "000" + "15".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // Digits before the point. 1500 (digits "15", exponent 3) needs 4, so two zeros are added; 12.5
  // (digits "125", exponent 1) needs 2, so the point goes after "12".
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out += '.';
    out.append(digits, intLen);
  }
  return out;
}

double asDouble(const json& v) {
  // The unsigned test has to come first: is_number_integer is also true for unsigned values, and
  // reading one above the signed 64-bit range as long long would turn it negative.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<unsigned long long>());
  if (v.is_number_integer()) return static_cast<double>(v.get<long long>());
  return v.get<double>();
}

// A number in its default text form: integers (below 1e21) in plain decimal,
// others in their shortest form, with an exponent below 1e-4 and from 1e21.
std::string numberText(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    double d = asDouble(v);
    if (std::fabs(d) < 1e21) {
      // Exact below 2^53; above, the same digits a 64-bit float would show.
      if (std::fabs(d) < 9007199254740992.0) return v.dump();
    }
    // From 2^53 on the value passes through a double, so neighbouring integers can share one text:
    // 9007199254740993 is shown as 9007199254740992.
    return formatNumber(d, -4, 21, 2);
  }
  return formatNumber(asDouble(v), -4, 21, 2);
}

// A number as compact JSON writes it: exponent below 1e-6 and from 1e21,
// without padding of the exponent.
std::string jsonNumber(const json& v) {
  // Small integers are dumped exactly; the rest goes through a double as in numberText, but with
  // other limits, so 0.00001 stays "0.00001" here while numberText gives "1e-05".
  if ((v.is_number_integer() || v.is_number_unsigned()) && std::fabs(asDouble(v)) < 9007199254740992.0) {
    return v.dump();
  }
  return formatNumber(asDouble(v), -6, 21, 1);
}

// Walks the tree itself instead of dumping it whole, so that numbers at every depth go through
// jsonNumber. It appends to `out` and calls itself once for each nested value, so the stack grows
// with the nesting of the input.
void compactJSON(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // std::map: sorted keys
        if (!first) out += ',';
        first = false;
        // Wrapping the key in a json value gets it quoted and escaped. The replace handler puts
        // U+FFFD in place of invalid UTF-8, where the default handler would throw.
        out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
        out += ':';
        compactJSON(it.value(), out);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        compactJSON(e, out);
      }
      out += ']';
      return;
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: out += jsonNumber(v); return;
    default: out += v.dump(-1, ' ', false, json::error_handler_t::replace); return;
  }
}

// How the engine's answers are named in errors of reading them.
constexpr std::string_view kAnswer = "the engine's answer";
// How many characters of an error answer's text a message holds.
constexpr size_t kMessageLimit = 1000;

// An unlisted status gives an empty string, not a null pointer: StatusLine reads the first
// character without a null check.
const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// One value of a validation item's `loc` in its default text form.
std::string locText(const json& v) {
  // Null is handled before StrValue, which would turn it into an empty text and leave nothing in
  // front of the colon in Detail.
  if (v.is_null()) return "<nil>";
  if (v.is_string() || v.is_number() || v.is_boolean()) return StrValue(v);
  std::string out;
  compactJSON(v, out);
  return out;
}

}  // namespace

// Null, an empty string and the string "--" all give an empty text, so a caller cannot tell them
// apart. A string at the top is copied without quotes, but strings inside a list or object keep
// theirs, since those go through compactJSON: ["a",1] reads as ["a",1].
std::string StrValue(const json& v) {
  std::string out;
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return {};
    case json::value_t::boolean: out = v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: out = numberText(v); break;
    case json::value_t::string: out = v.get_ref<const std::string&>(); break;
    default: compactJSON(v, out); break;
  }
  if (out == "--") out.clear();
  return out;
}

// A record that is not an object and a missing key read like a null value: all give an empty text
// and no error.
std::string Str(const Record& rec, std::string_view key) {
  if (!rec.is_object()) return {};
  auto it = rec.find(key);
  if (it == rec.end()) return {};
  return StrValue(*it);
}

// Accepts a bare list or an object holding one under "items". An empty body, a missing "items" and
// a null "items" are all an empty list, not an error. `keepNull` decides whether a null item stays
// null or becomes an empty object; either way it keeps its place, so positions match the answer.
Result<std::vector<Record>> Records(std::string_view body, bool keepNull) {
  std::string_view s = TrimView(body);
  if (s.empty()) return std::vector<Record>{};
  VORN_ASSIGN(json doc, ParseJSON(s, kAnswer));
  // Points into `doc`, which is local to this call; that is why the items can be moved out below
  // instead of copied.
  json* list = &doc;
  if (s.front() != '[') {
    if (!doc.is_object()) return Error::New("the answer is not a JSON object or list");
    auto it = doc.find("items");
    if (it == doc.end() || it->is_null()) return std::vector<Record>{};
    list = &*it;
  }
  if (!list->is_array()) return Error::New("the answer's items are not a list");
  std::vector<Record> out;
  out.reserve(list->size());
  for (auto& item : *list) {
    if (item.is_null()) {
      out.emplace_back(keepNull ? json() : json::object());
    } else if (item.is_object()) {
      out.push_back(std::move(item));
    } else {
      // One item of another kind fails the whole answer; the records gathered so far are dropped.
      return Error::New("an item of the answer is not a JSON object");
    }
  }
  return out;
}

// Prefixes are matched with their closing slash, and the other names exactly, so "runs" becomes
// "/api/v1/runs" and "/healthz" becomes "/api/v1/healthz", while "/health" stays.
std::string FullPath(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p.starts_with("/api/v1/") || p == "/api/v1" || p == "/health" || p == "/metrics") return p;
  return "/api/v1" + p;
}

// Picks the most telling text of an error answer: a string `detail`, the `message` of an object,
// or a joined list of validation items. Any other shape, and a body that is not JSON, falls
// through to the trimmed body at the end.
std::string Detail(std::string_view body) {
  json doc = ParseOrDiscard(body);
  if (!doc.is_discarded() && doc.is_object()) {
    auto it = doc.find("detail");
    if (it != doc.end()) {
      const json& d = *it;
      // Returns empty instead of falling through to the body, so MakeHTTPError shows the status
      // line.
      if (d.is_null()) return {};
      if (d.is_string()) return d.get<std::string>();
      if (d.is_object()) {
        auto m = d.find("message");
        if (m != d.end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
          return m->get<std::string>();
        }
      } else if (d.is_array() && !d.empty()) {
        // The whole list is checked before any text is built, so one odd item sends the entire
        // answer to the raw body and no half-made message comes out. A missing or null `loc` or
        // `msg` is still accepted.
        bool shaped = true;
        for (const auto& item : d) {
          if (!item.is_object()) {
            shaped = false;
            break;
          }
          auto loc = item.find("loc");
          auto msg = item.find("msg");
          if ((loc != item.end() && !loc->is_array() && !loc->is_null()) ||
              (msg != item.end() && !msg->is_string() && !msg->is_null())) {
            shaped = false;
            break;
          }
        }
        if (shaped) {
          std::string out;
          bool first = true;
          for (const auto& item : d) {
            // Joined item by item: an item with nothing to say still counts.
            if (!first) out += "; ";
            first = false;
            auto loc = item.find("loc");
            if (loc != item.end() && loc->is_array() && !loc->empty()) {
              // The last element of `loc` is used as the name: loc ["body","port"] with msg "field
              // required" gives "port: field required".
              out += locText(loc->back());
              out += ": ";
            }
            auto msg = item.find("msg");
            if (msg != item.end() && msg->is_string()) out += msg->get<std::string>();
          }
          return out;
        }
      }
    }
  }
  return std::string(TrimView(body));
}

std::string StatusLine(int status) {
  const char* reason = reasonPhrase(status);
  if (*reason == '\0') return std::to_string(status);
  return std::to_string(status) + " " + reason;
}

// No value means the body does not look like an HTML page; an empty string means it is a page
// without a usable title. MakeHTTPError words the two cases differently.
std::optional<std::string> HTMLTitle(std::string_view body) {
  std::string_view t = TrimView(body);
  // A UTF-8 byte order mark would hide the "<" tested next; white space may follow it, hence the
  // second trim.
  if (t.starts_with("\xEF\xBB\xBF")) t = TrimView(t.substr(3));
  if (!t.starts_with("<")) return std::nullopt;
  // Tags are searched in this lower-cased copy, but the title is cut from `t` to keep its case.
  // The offsets fit both only as long as lower-casing keeps the byte length.
  const std::string head = ToLower(t.substr(0, 4096));
  bool page = head.starts_with("<!doctype html") || head.starts_with("<html") ||
              head.find("<head") != std::string::npos || head.find("<body") != std::string::npos ||
              head.find("<title") != std::string::npos;
  if (!page) return std::nullopt;
  size_t open = head.find("<title");
  if (open == std::string::npos) return std::string();
  // Looking for ">" skips attributes of the title tag.
  size_t from = head.find('>', open);
  if (from == std::string::npos) return std::string();
  ++from;
  size_t to = head.find("</title", from);
  // A title not closed within the first 4096 bytes runs to the end of that part.
  if (to == std::string::npos) to = head.size();
  std::string_view raw = t.substr(from, to - from);
  // The few entities a title uses, and its white space as one blank.
  static const std::pair<std::string_view, std::string_view> entities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}};
  std::string title;
  bool blank = false;
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      ++i;
      continue;
    }
    // A run of white space is written when the next character arrives, so blanks at the start and
    // end disappear.
    if (blank && !title.empty()) title += ' ';
    blank = false;
    bool replaced = false;
    if (c == '&') {
      for (const auto& [name, text] : entities) {
        if (raw.substr(i).starts_with(name)) {
          title += text;
          // Jumping past the entity means its replacement is not read again: "&amp;lt;" becomes
          // "&lt;" and not "<".
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      title += c;
      ++i;
    }
  }
  return Shorten(title, 100);
}

Error MakeHTTPError(int status, std::string body) {
  // An error page can be large; its start says what went wrong. A page made
  // for a browser (a proxy's or a web server's) says it in its title.
  std::string msg;
  // The message is built completely before `body` is moved into the detail below; both HTMLTitle
  // and Detail read it.
  if (std::optional<std::string> title = HTMLTitle(body)) {
    msg = StatusLine(status) + (title->empty() ? " (an HTML page)" : " (an HTML page: " + *title + ")");
  } else {
    msg = Shorten(Detail(body), kMessageLimit);
  }
  if (msg.empty()) msg = StatusLine(status);
  auto detail = std::make_shared<HTTPError>();
  detail->Status = status;
  // The detail keeps the full body, though the message is shortened, so a caller can still read
  // what was cut.
  detail->Body = std::move(body);
  return Error::WithDetail(std::move(msg), std::move(detail));
}

const Error ErrNotSignedIn = Error::New("not signed in - run 'vorn login'");
const Error ErrTwoFactor = Error::New("a two-factor code is required");

}  // namespace vorn::api
