// Listing a resource. A list can hold hundreds of thousands of records: the
// answer is read once, each record's values are read where they lie in it,
// and only a sort key and the record's place are kept per record, with the
// row's cells as shown (or, for JSON, the record's own text) when the answer
// is let go of as it comes in. The table is measured as the answer is read
// (a large one's rows made on a second thread while the first reads on)
// and written a piece at a time; JSON output re-indents each record's text.
#include "resource/listing.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numeric>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "api/list.hpp"
#include "core/text.hpp"
#include "platform/console.hpp"
#include "platform/memory.hpp"
#include "resource/naming.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/json_out.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"
#include "ui/table.hpp"

namespace vorn::cmd {

using api::Str;

namespace {

// The first column's value, the sort key (the label for a row without
// columns).
// A null item of the list (kept as such for JSON) reads as an empty record.
const Record& readable(const Record& rec) {
  static const Record empty = api::json::object();
  return rec.is_null() ? empty : rec;
}

std::string firstOf(const resource& r, const Record& item) {
  const Record& rec = readable(item);
  return r.columns.empty() ? r.label(rec) : r.columns[0].val(rec);
}

// The records kept by the filter and --mine.
bool wanted(const resource& r, const ListingQuery& q, const Record& item) {
  const Record& rec = readable(item);
  if (q.mine && Str(rec, "user") != q.owner) return false;
  if (TrimView(q.filter).empty()) return true;
  std::vector<std::string> values{r.label(rec), r.id(rec), Str(rec, "status")};
  for (const auto& key : r.search) values.push_back(Str(rec, key));
  return matchFilterAny(q.filter, values);
}

std::vector<std::string> headsOf(const resource& r) {
  std::vector<std::string> heads;
  for (const auto& col : r.columns) heads.push_back(col.head);
  return heads;
}

bool paintsStatus(const column& col) {
  return col.head == "STATUS" || col.head == "STATE";
}

// The column of the records' ids, which lookups take the start of.
bool showsIds(const resource& r, size_t j) {
  return j > 0 && !r.idField.empty() && r.columns[j].key == r.idField;
}

// A short text as a key, compared whole in a few words: its first and last
// eight bytes (of a text under eight, its own bytes as TestEachByte reads
// them), which are all of it, and its size.
struct ShortText {
  static constexpr size_t kLongest = 16;
  uint64_t a = 0, b = 0;
  size_t size = SIZE_MAX;  // none yet

  static ShortText Of(std::string_view t) {
    const char* p = t.data();
    const size_t n = t.size();
    auto load = [p](size_t at, auto word) {
      std::memcpy(&word, p + at, sizeof word);
      return static_cast<uint64_t>(word);
    };
    ShortText k;
    k.size = n;
    if (n >= 8) {
      k.a = load(0, uint64_t{});
      k.b = load(n - 8, uint64_t{});
    } else if (n >= 4) {
      k.a = load(0, uint32_t{}) | load(n - 4, uint32_t{}) << 32;
    } else if (n >= 2) {
      k.a = load(0, uint16_t{}) | load(n - 2, uint16_t{}) << 16;
    } else if (n == 1) {
      k.a = static_cast<unsigned char>(p[0]);
    }
    return k;
  }
  // One of 2^bits slots: the top bits of a product that every bit of the
  // text reaches (its low bits would see only the text's first bytes, and
  // texts that differ further on, "node-1" and "node-2", would share one).
  size_t Slot(unsigned bits) const {
    constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>((((a * kMix) ^ b ^ size) * kMix) >> (64 - bits));
  }
  bool operator==(const ShortText&) const = default;
};

// Whether every byte is printable ASCII (a blank to '~').
bool printableAscii(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  return (TestEachByte(s,
                       [](uint64_t x) {
                         const uint64_t del = x ^ (kOnes * 0x7f);
                         return x | ((x - kOnes * 0x20) & ~x) | ((del - kOnes) & ~del);
                       }) &
          kHigh) == 0;
}

// Where the values a listing reads sit among the keys it asks for.
class Reading {
 public:
  Reading(const resource& r, const ListingQuery& q) : r_(r), q_(q) {
    filtered_ = !TrimView(q.filter).empty();
    const size_t shown = q.json ? std::min<size_t>(1, r.columns.size()) : r.columns.size();
    for (size_t j = 0; j < shown; ++j) {
      const column& col = r.columns[j];
      if (!col.key.empty()) {
        oneKey_.push_back(at(col.key));
        keysOf_.emplace_back();
      } else {
        // A column made of the record reads the keys it declares; one that
        // declares none may read any, and needs whole records.
        if (col.keys.empty()) lean_ = false;
        oneKey_.push_back(-1);
        std::vector<size_t> ks;
        for (const auto& k : col.keys) ks.push_back(static_cast<size_t>(at(k)));
        keysOf_.push_back(std::move(ks));
      }
    }
    if (r.columns.empty() || filtered_) {
      name_ = at(r.nameField);
      id_ = at(r.idField);
    }
    if (filtered_) {
      status_ = at("status");
      for (const auto& k : r.search) search_.push_back(at(k));
    }
    if (q.mine) user_ = at("user");
    for (size_t j = 0; j < oneKey_.size(); ++j) plain_.push_back(oneKey_[j] >= 0 && !r.columns[j].format);
    made_.resize(std::max<size_t>(1, r.columns.size()));
    // The first cell is also the sort key, made apart.
    formatted_.resize(oneKey_.size());
    for (size_t j = 1; j < oneKey_.size(); ++j) {
      if (oneKey_[j] >= 0 && r.columns[j].format) formatted_[j].resize(kFormattedSlots);
    }
    values_.resize(keys_.size());
    texts_.resize(keys_.size());
    shown_.resize(r.columns.size());
  }

  // Whether the listing can be made from value texts alone.
  bool lean() const { return lean_; }
  const std::vector<std::string>& keys() const { return keys_; }

  // Whether the record whose values are given is listed.
  bool keeps(const std::string_view* v) {
    if (q_.mine && text(v, user_) != q_.owner) return false;
    if (!filtered_) return true;
    std::vector<std::string> values{label(v), std::string(text(v, id_)), std::string(text(v, status_))};
    for (int k : search_) values.emplace_back(text(v, k));
    return matchFilterAny(q_.filter, values);
  }

  // The value of column j (or the label, for a row without columns), as
  // the column's val gives it. It lasts until column j is read again.
  std::string_view cell(const std::string_view* v, size_t j) {
    std::string& scratch = made_[j];
    if (r_.columns.empty()) {
      scratch = label(v);
      return scratch;
    }
    const column& col = r_.columns[j];
    if (oneKey_[j] >= 0) {
      std::string_view value = text(v, oneKey_[j]);
      if (!col.format) return value;
      scratch = col.format(value);
      return scratch;
    }
    for (size_t k = 0; k < keys_.size(); ++k) values_[k] = {};
    for (size_t k : keysOf_[j]) values_[k] = v[k];
    Record rec;
    api::RecordOf(keys_, values_.data(), rec);
    scratch = col.val(rec);
    return scratch;
  }

  // The cells of a table row as shown; they last until the next row. Bit
  // j of what it returns (of the first 64 columns) is set when cell j is
  // printable ASCII, its width its size; for the first, it is also the
  // value's text as it stands: cell(v, 0) is the same text. `plainText`
  // tells that the record's strings are known to be printable ASCII but
  // for DEL, without escapes (as the scan's template reads them).
  uint64_t row(const std::string_view* v, std::vector<std::string_view>& cells, bool plainText = false) {
    cells.resize(r_.columns.size());
    uint64_t asIs = 0;
    // Through locals: a cell written could otherwise be what the vectors
    // hold, read again for the next.
    std::string_view* const out = cells.data();
    const size_t count = cells.size();
    const char* const plain = plain_.data();
    const int* const oneKey = oneKey_.data();
    for (size_t j = 0; j < count; ++j) {
      if (plain[j] && shownAsIs(v[oneKey[j]], out[j], plainText)) {
        if (j < 64) asIs |= uint64_t{1} << j;
        continue;
      }
      if (!formatted_[j].empty() && v[oneKey_[j]].size() <= ShortText::kLongest) {
        // Formatted cells recur (sizes, times, flags): each is made once
        // for the value text it is made of, while its slot keeps it.
        const ShortText value = ShortText::Of(v[oneKey_[j]]);
        // Two slots for each text, so that a few texts sharing one do not
        // keep taking it from each other: the first that holds it, or else
        // the first that is free, or else the second.
        const size_t slot = value.Slot(kFormattedBits);
        Formatted* made = &formatted_[j][slot];
        if (!(made->value == value)) {
          Formatted* const other = &formatted_[j][slot ^ 1];
          if (other->value == value || made->value.size != SIZE_MAX) made = other;
        }
        if (!(made->value == value)) {
          std::string_view c = cell(v, j);
          made->shown.assign(ShowCell(trimSpace(c).empty() ? std::string_view("-") : c, shown_[j]));
          made->ascii = printableAscii(made->shown);
          made->value = value;
        }
        out[j] = made->shown;
        if (made->ascii && j < 64) asIs |= uint64_t{1} << j;
        continue;
      }
      std::string_view c = cell(v, j);
      out[j] = ShowCell(trimSpace(c).empty() ? std::string_view("-") : c, shown_[j]);
    }
    return asIs;
  }

 private:
  // Most values are shown as their text stands: a string of printable ASCII
  // without escapes (not blank, not "--") shows what is between its quotes,
  // a short integer its digits. True with `shown` set for those.
  static bool shownAsIs(std::string_view value, std::string_view& shown, bool plainText) {
    if (value.size() > 2 && value.front() == '"') {
      std::string_view inner = value.substr(1, value.size() - 2);
      if (inner.front() == ' ' || inner.back() == ' ' || inner == "--") return false;
      // Eight bytes at a time: none below a blank, none of DEL, '\\' or
      // beyond ASCII (only DEL left to look for in plain text).
      constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      auto del = [](uint64_t x) {
        const uint64_t y = x ^ (kOnes * 0x7f);
        return (y - kOnes) & ~y;
      };
      const uint64_t odd = plainText ? TestEachByte(inner, del) : TestEachByte(inner, [&del](uint64_t x) {
        const uint64_t slash = x ^ (kOnes * '\\');
        return x | ((x - kOnes * 0x20) & ~x) | del(x) | ((slash - kOnes) & ~slash);
      });
      if (odd & kHigh) return false;
      shown = inner;
      return true;
    }
    if (value.empty() || value.size() > 15 || value == "-0") return false;
    for (size_t i = value.front() == '-' ? 1 : 0; i < value.size(); ++i) {
      if (value[i] < '0' || value[i] > '9') return false;
    }
    if (value == "-") return false;
    shown = value;
    return true;
  }

  int at(const std::string& key) {
    auto it = std::find(keys_.begin(), keys_.end(), key);
    if (it != keys_.end()) return static_cast<int>(it - keys_.begin());
    keys_.push_back(key);
    return static_cast<int>(keys_.size() - 1);
  }

  std::string_view text(const std::string_view* v, int k) {
    if (k < 0) return {};
    return api::StrOf(v[k], texts_[static_cast<size_t>(k)]);
  }

  std::string label(const std::string_view* v) {
    std::string_view n = r_.nameField.empty() ? std::string_view{} : text(v, name_);
    if (!n.empty()) return std::string(n);
    return std::string(text(v, id_));
  }

  const resource& r_;
  const ListingQuery& q_;
  bool filtered_ = false;
  bool lean_ = true;
  std::vector<std::string> keys_;
  std::vector<int> oneKey_;
  std::vector<char> plain_;  // per column: read from one key, not formatted
  std::vector<std::vector<size_t>> keysOf_;
  int name_ = -1, id_ = -1, status_ = -1, user_ = -1;
  std::vector<int> search_;
  std::vector<std::string_view> values_;
  std::vector<std::string> made_;  // per column: a value made for it
  // Per formatted column but the first: cells made, by the value text they
  // were made of.
  struct Formatted {
    ShortText value;
    std::string shown;
    bool ascii = false;
  };
  static constexpr unsigned kFormattedBits = 8;
  static constexpr size_t kFormattedSlots = size_t{1} << kFormattedBits;
  std::vector<std::vector<Formatted>> formatted_;
  std::vector<std::string> shown_;  // per column: a value escaped for showing
  std::vector<std::string> texts_;  // a scratch per key for decoded values
};

// The records of a listing in the order they are shown: by their first
// cell with its case folded, ties in the answer's order. Each record
// keeps the first sixteen bytes of its key (folded, big-endian) beside its
// place, so that comparisons mostly stay in one small array; where the key
// lies in full is kept only for keys longer than that (or holding a NUL
// byte, which the padding could not tell apart).
class Sorting {
 public:
  // A key's first kHead bytes (folded, padded with NUL) decide between
  // most keys; only keys that agree in all of them are compared whole.
  static constexpr size_t kHead = 16;
  struct Entry {
    uint64_t head[kHead / 8];
    uint32_t at;     // the record's place, as the listing gives it (where its text or cells lie)
    uint32_t index;  // the record's position among those added
  };

  void reserve(size_t n) { entries_.Expect(n); }
  size_t size() const { return entries_.size(); }

  // Adds the next record, whose key may lie in `body`. False when the
  // listing outgrows its 32-bit places.
  bool add(std::string_view key, std::string_view body, uint32_t at = 0) {
    if (entries_.size() >= kCopied) return false;
    Entry e{{}, at, static_cast<uint32_t>(entries_.size())};
    // The head's bytes, eight at a time in the order they stand.
    uint64_t word[kHead / 8] = {};
    if (!key.empty()) std::memcpy(word, key.data(), std::min(key.size(), kHead));
    constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
    bool whole = key.size() <= kHead;
    if (((word[0] | word[1]) & kHigh) == 0) {
      // ASCII: capitals lowered a word at a time (no byte carries into the
      // next, all being below 0x80). A NUL byte inside the key could not be
      // told apart from the padding.
      for (uint64_t& w : word) {
        const uint64_t upper = (w + kOnes * (0x80 - 'A')) & ~(w + kOnes * (0x80 - 'Z' - 1)) & kHigh;
        w |= upper >> 2;
      }
      whole = whole && (key.empty() || std::memchr(key.data(), 0, key.size()) == nullptr);
    } else {
      // Beyond ASCII, the head is taken from the folded key (whose length
      // may differ), and the whole key decides the rest.
      const std::string folded = FoldCase(key);
      word[0] = word[1] = 0;
      std::memcpy(word, folded.data(), std::min(folded.size(), kHead));
      whole = false;
    }
    for (size_t w = 0; w < kHead / 8; ++w) {
      e.head[w] = __builtin_bswap64(word[w]);
      anyOnes_[w] |= e.head[w];
      allOnes_[w] &= e.head[w];
    }
    const uint32_t index = e.index;
    entries_.PushBack(e);
    if (whole) return true;
    // The whole key: where it lies in the answer, or a copy.
    if (key.size() >= kCopied) return false;
    longKeys_.resize(index + 1);
    if (key.data() >= body.data() && key.data() + key.size() <= body.data() + body.size()) {
      longKeys_[index] = Place{static_cast<uint32_t>(key.data() - body.data()), static_cast<uint32_t>(key.size())};
      return true;
    }
    if (keyText_.size() + key.size() >= kCopied) return false;
    longKeys_[index] = Place{static_cast<uint32_t>(keyText_.size()) | kCopied, static_cast<uint32_t>(key.size())};
    keyText_ += key;
    return true;
  }

  // Sorts what was added (long keys read in `body`); order()[n] is then
  // the n-th record shown. What only the sorting needed is let go.
  void sort(std::string_view body) {
    auto before = [&](const Entry& a, const Entry& b) {
      for (size_t w = 0; w < kHead / 8; ++w) {
        if (a.head[w] != b.head[w]) return a.head[w] < b.head[w];
      }
      if (isLong(a) || isLong(b)) {
        char x[kHead], y[kHead];
        const int c = CompareFold(keyOf(a, body, x), keyOf(b, body, y));
        if (c != 0) return c < 0;
      }
      return a.index < b.index;
    };
    if (entries_.size() >= kRadixFrom && sortPacked()) return;
    if (entries_.size() < kRadixFrom || !sortByHeads()) {
      std::sort(entries_.begin(), entries_.end(), before);
    } else if (!longKeys_.empty()) {
      // Heads in order, ties in the order added: only runs of one head
      // holding a long key are left to order by the whole key.
      auto same = [](const Entry& a, const Entry& b) { return a.head[0] == b.head[0] && a.head[1] == b.head[1]; };
      for (auto run = entries_.begin(); run != entries_.end();) {
        auto end = std::find_if_not(run + 1, entries_.end(), [&](const Entry& e) { return same(*run, e); });
        if (end - run > 1 && std::any_of(run, end, [&](const Entry& e) { return isLong(e); })) {
          std::sort(run, end, before);
        }
        run = end;
      }
    }
    longKeys_ = {};
    keyText_ = {};
    // Each entry's place, in a word laid where the entry began to be read
    // (as sortPacked lays them).
    char* const room = reinterpret_cast<char*>(entries_.begin());
    for (size_t n = 0; n < entries_.size(); ++n) {
      Entry e;
      std::memcpy(&e, room + n * sizeof e, sizeof e);
      const uint64_t word = e.at;
      std::memcpy(room + n * sizeof word, &word, sizeof word);
    }
    order_ = {reinterpret_cast<const uint64_t*>(room), entries_.size()};
  }

  // After sort(): the records in the order shown, each as a word whose
  // low half (At) is the place it was added with. The entries are gone:
  // the words are laid in their room.
  std::span<const uint64_t> order() const { return order_; }
  static uint32_t At(uint64_t placed) { return static_cast<uint32_t>(placed); }

 private:
  struct Place {
    uint32_t at = 0, size = 0;  // size 0: a key held whole by its entry
  };
  static constexpr uint32_t kCopied = 0x80000000u;  // an `at` in keyText_

  // Lists from this size on are put in the order of their heads a byte at
  // a time, least significant first (each pass keeping the order of the
  // one before), skipping the bytes all heads share: a few passes over the
  // entries in place of a comparison sort's many.
  static constexpr size_t kRadixFrom = 1024;

  // Sorts the entries by their heads, ties in the order they were added.
  // False, with nothing changed, when there is no room for a second array.
  bool sortByHeads() {
    const size_t n = entries_.size();
    constexpr size_t kBytes = kHead;
    // Only the bytes in which some heads differ are counted and sorted by.
    const std::vector<size_t> differ = differingBytes();
    std::vector<std::array<uint32_t, 256>> counts(kBytes);
    for (const Entry& e : entries_) {
      for (size_t p : differ) ++counts[p][byteOf(e, p)];
    }
    platform::LargeArray<Entry> other;
    other.Expect(n);
    if (!other.Extend(n)) return false;
    for (auto d = differ.rbegin(); d != differ.rend(); ++d) {
      const size_t p = *d;
      std::array<uint32_t, 256>& count = counts[p];
      if (std::find(count.begin(), count.end(), static_cast<uint32_t>(n)) != count.end()) continue;  // shared
      uint32_t at = 0;
      for (uint32_t& c : count) at += std::exchange(c, at);
      for (const Entry& e : entries_) other[count[byteOf(e, p)]++] = e;
      entries_.Swap(other);
    }
    return true;
  }

  // Most lists' heads differ in a few bytes, each taking few values (the
  // digits of numbered names): each head's rank in each of those bytes,
  // packed into the high half of a word whose low half is the entry's
  // place, sorts the list in a couple of passes over a third of the
  // memory, laid out in the entries' own (first the words, then the room
  // the passes move them to): nothing more is taken, or first touched.
  // False, with nothing changed, when the ranks do not fit in half a word
  // or some key is longer than its head.
  bool sortPacked() {
    const size_t n = entries_.size();
    if (!longKeys_.empty()) return false;
    const std::vector<size_t> differ = differingBytes();
    std::vector<std::array<uint32_t, 256>> counts(differ.size());
    for (const Entry& e : entries_) {
      for (size_t d = 0; d < differ.size(); ++d) ++counts[d][byteOf(e, differ[d])];
    }
    // Per byte: each value's rank among those met, and the bits they take.
    std::vector<std::array<uint8_t, 256>> rank(differ.size());
    std::vector<unsigned> bits(differ.size());
    unsigned keyBits = 0;
    for (size_t d = 0; d < differ.size(); ++d) {
      unsigned r = 0;
      for (size_t c = 0; c < 256; ++c) {
        rank[d][c] = static_cast<uint8_t>(r);
        if (counts[d][c] != 0) ++r;
      }
      bits[d] = static_cast<unsigned>(std::bit_width(r - 1));
      keyBits += bits[d];
    }
    if (keyBits > 32) return false;
    // Word i is written where entry i began to be read, never over an
    // entry not read yet (8i + 8 <= 24i from the second on).
    static_assert(sizeof(Entry) == 3 * sizeof(uint64_t));
    char* const room = reinterpret_cast<char*>(entries_.begin());
    constexpr unsigned kDigit = 11;
    const unsigned passes = (keyBits + kDigit - 1) / kDigit;
    std::vector<std::array<uint32_t, 1u << kDigit>> digits(passes);
    auto digitOf = [](uint64_t k, unsigned pass) {
      return static_cast<size_t>(k >> (32 + pass * kDigit)) & ((1u << kDigit) - 1);
    };
    for (size_t i = 0; i < n; ++i) {
      Entry e;
      std::memcpy(&e, room + i * sizeof e, sizeof e);
      uint64_t k = 0;
      for (size_t d = 0; d < differ.size(); ++d) k = k << bits[d] | rank[d][byteOf(e, differ[d])];
      k = k << 32 | e.at;
      std::memcpy(room + i * sizeof k, &k, sizeof k);
      for (unsigned pass = 0; pass < passes; ++pass) ++digits[pass][digitOf(k, pass)];
    }
    // A digit at a time, least significant first, each pass keeping the
    // order of the one before: ties stay in the order added.
    auto* words = reinterpret_cast<uint64_t*>(room);
    uint64_t* other = words + n;
    for (unsigned pass = 0; pass < passes; ++pass) {
      std::array<uint32_t, 1u << kDigit>& count = digits[pass];
      if (std::find(count.begin(), count.end(), static_cast<uint32_t>(n)) != count.end()) continue;  // shared
      uint32_t at = 0;
      for (uint32_t& c : count) at += std::exchange(c, at);
      for (size_t i = 0; i < n; ++i) other[count[digitOf(words[i], pass)]++] = words[i];
      std::swap(words, other);
    }
    order_ = {words, n};
    return true;
  }

  static uint8_t byteOf(const Entry& e, size_t p) { return static_cast<uint8_t>(e.head[p / 8] >> (56 - 8 * (p % 8))); }

  // The places of the head bytes in which some heads differ, in order.
  std::vector<size_t> differingBytes() const {
    std::vector<size_t> differ;
    for (size_t p = 0; p < kHead; ++p) {
      const uint64_t bits = anyOnes_[p / 8] ^ allOnes_[p / 8];
      if (static_cast<uint8_t>(bits >> (56 - 8 * (p % 8))) != 0) differ.push_back(p);
    }
    return differ;
  }

  bool isLong(const Entry& e) const { return e.index < longKeys_.size() && longKeys_[e.index].size != 0; }

  // The key of an entry (a short one written into `room`).
  std::string_view keyOf(const Entry& e, std::string_view body, char (&room)[kHead]) const {
    if (isLong(e)) {
      const Place k = longKeys_[e.index];
      return (k.at & kCopied) ? std::string_view(keyText_).substr(k.at & ~kCopied, k.size) : body.substr(k.at, k.size);
    }
    size_t n = 0;
    for (; n < kHead; ++n) {
      const auto c = static_cast<char>(e.head[n / 8] >> (56 - 8 * (n % 8)));
      if (c == 0) break;
      room[n] = c;
    }
    return std::string_view(room, n);
  }

  platform::LargeArray<Entry> entries_;
  std::span<const uint64_t> order_;  // once sorted, in the entries' room
  // The bits set in any head, and in every head.
  static_assert(kHead / 8 == 2);
  uint64_t anyOnes_[kHead / 8] = {}, allOnes_[kHead / 8] = {~uint64_t{0}, ~uint64_t{0}};
  std::vector<Place> longKeys_;  // by entry index, up to the last long key
  std::string keyText_;
};

// Records taken on a thread of their own while the answer is still being
// read: the reading thread notes where each record and its values lie in
// the piece of the answer being read, copies the piece into one of a few
// batches in one go once it is read through, and the taker's thread hands
// the records to `take` in turn. Whatever `take` touches is the taker's
// alone until Finish. When no thread can be started, records are taken in
// line.
class Taker {
 public:
  // As a RecordVisitor, with whether the record's text is plain (as the
  // scan's template reads it): false when a record could not be taken.
  using Take = std::function<bool(std::string_view raw, const std::string_view* values, bool plain)>;
  Taker(size_t keys, Take take) : keys_(keys), take_(std::move(take)), values_(keys) {}
  ~Taker() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      closed_ = stopping_ = true;
    }
    handedOn_.notify_one();
    thread_.join();
  }
  Taker(const Taker&) = delete;
  Taker& operator=(const Taker&) = delete;

  // The text the records added next lie in, until PieceRead.
  void Piece(std::string_view text) { piece_ = text; }

  void Add(std::string_view raw, const std::string_view* values, bool plain) {
    if (inLine_) {
      if (!failed_ && !take_(raw, values, plain)) failed_ = true;
      return;
    }
    // A record outside the piece (none is, as the scan reads) is copied on
    // its own.
    const bool inPiece = raw.data() >= piece_.data() && raw.data() + raw.size() <= piece_.data() + piece_.size();
    if (base_ && (!inPiece || raw.data() < base_)) copyRead();
    if (!filling_ && !begin()) return Add(raw, values, plain);
    Batch& b = *filling_;
    if (!base_) {
      base_ = raw.data();
      baseAt_ = b.text.Size();
      read_ = 0;
    }
    uint32_t* mark = b.marks.Extend(2 + 2 * keys_);
    const size_t at = static_cast<size_t>(raw.data() - base_);
    *mark++ = static_cast<uint32_t>(baseAt_ + at);
    *mark++ = static_cast<uint32_t>(raw.size()) | (plain ? kPlain : 0);
    for (size_t k = 0; k < keys_; ++k, mark += 2) {
      const std::string_view v = values[k];
      mark[1] = static_cast<uint32_t>(v.size());
      if (v.empty()) {
        mark[0] = 0;
      } else if (v.data() >= raw.data() && v.data() + v.size() <= raw.data() + raw.size()) {
        mark[0] = static_cast<uint32_t>(baseAt_ + static_cast<size_t>(v.data() - base_));
      } else {
        // Values lie in their record's text; one that does not is copied.
        mark[0] = static_cast<uint32_t>(b.aside.size()) | kAside;
        b.aside.append(v);
      }
    }
    read_ = std::max(read_, at + raw.size());
    if (!inPiece) copyRead();
  }

  // The piece is read through: the records added from it are copied.
  void PieceRead() {
    if (base_) copyRead();
    piece_ = {};
  }

  // Waits for every record added to be taken. `taken` is false when one
  // could not be; an error is what taking one threw.
  Error Finish(bool& taken) {
    if (thread_.joinable()) {
      if (base_) copyRead();
      if (filling_) hand();
      {
        std::lock_guard lk(mu_);
        closed_ = true;
      }
      handedOn_.notify_one();
      thread_.join();
    }
    taken = !failed_;
    return error_;
  }

 private:
  static constexpr size_t kBatches = 4;
  static constexpr size_t kBatchBytes = 256 << 10;
  static constexpr uint32_t kAside = 0x80000000u;  // a value's place in `aside`
  static constexpr uint32_t kPlain = 0x80000000u;  // a record's size: its text is plain
  // Each batch's part of the huge page, for its texts and then its marks.
  static constexpr size_t kSlot = 512 << 10, kSlotText = 384 << 10;
  static_assert(kBatches * kSlot == size_t{2} << 20 && kSlotText % 4 == 0);

  // Room for a batch's texts or marks in its slot, moved to memory of its
  // own when it outgrows it.
  template <typename T>
  class Room {
   public:
    // Empty, in the slot, or in the memory of its own it grew into before
    // when that is larger.
    void Reset(T* slot, size_t capacity) {
      const bool own = own_.size() > capacity;
      data_ = own ? own_.data() : slot;
      capacity_ = own ? own_.size() : capacity;
      size_ = 0;
    }
    // Room for n more, where they are to be written.
    T* Extend(size_t n) {
      if (n > capacity_ - size_) {
        std::vector<T> bigger(std::max(size_ + n, 2 * capacity_));
        if (size_) std::memcpy(bigger.data(), data_, size_ * sizeof(T));
        own_.swap(bigger);
        data_ = own_.data();
        capacity_ = own_.size();
      }
      T* const at = data_ + size_;
      size_ += n;
      return at;
    }
    T* Data() { return data_; }
    const T* Data() const { return data_; }
    size_t Size() const { return size_; }

   private:
    T* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
    std::vector<T> own_;
  };
  // The pieces' texts one after another, any value that lay elsewhere, and
  // per record: where its text is and its size, then where each value is
  // and its size (0: none).
  // (Each on cache lines of its own, as the reading thread fills one while
  // the taker's reads another.)
  struct alignas(64) Batch {
    Room<char> text;
    std::string aside;
    Room<uint32_t> marks;
  };

  // A batch to fill, once the taker has room for it. False when records
  // are to be taken in line instead.
  bool begin() {
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        inLine_ = true;
        return false;
      }
    }
    {
      std::unique_lock lk(mu_);
      for (readerWaits_ = true; handed_ - done_ >= kBatches;) taken_.wait(lk);
      readerWaits_ = false;
      filling_ = &batches_[handed_ % kBatches];
    }
    // Each batch has its part of one huge page made at the start (a page
    // fault, where small pages would take hundreds).
    if (slots_.Size() == 0) {
      slots_.Expect(kBatches * kSlot);
      static_cast<void>(slots_.Extend(kBatches * kSlot));  // else each batch has memory of its own
    }
    if (slots_.Size() != 0) {
      char* const slot = slots_.Data() + static_cast<size_t>(filling_ - batches_.data()) * kSlot;
      filling_->text.Reset(slot, kSlotText);
      filling_->marks.Reset(reinterpret_cast<uint32_t*>(slot + kSlotText), (kSlot - kSlotText) / sizeof(uint32_t));
    } else {
      filling_->text.Reset(nullptr, 0);
      filling_->marks.Reset(nullptr, 0);
    }
    filling_->aside.clear();
    return true;
  }

  // Copies the text of the records added since the last copy, then hands
  // the batch over once it is full.
  void copyRead() {
    Batch& b = *filling_;
    if (b.text.Size() + read_ >= kAside) throw std::length_error("a batch of records is too long");
    std::memcpy(b.text.Extend(read_), base_, read_);
    base_ = nullptr;
    if (b.text.Size() >= kBatchBytes) hand();
  }

  void hand() {
    filling_ = nullptr;
    bool waits = false;
    {
      std::lock_guard lk(mu_);
      ++handed_;
      waits = takerWaits_;
    }
    if (waits) handedOn_.notify_one();
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      for (takerWaits_ = true; done_ == handed_ && !closed_;) handedOn_.wait(lk);
      takerWaits_ = false;
      if (done_ == handed_ || stopping_) return;
      const Batch& b = batches_[done_ % kBatches];
      lk.unlock();
      if (!failed_) takeAll(b);
      lk.lock();
      ++done_;
      if (readerWaits_) {
        lk.unlock();
        taken_.notify_one();
        lk.lock();
      }
    }
  }

  void takeAll(const Batch& b) {
    try {
      const size_t step = 2 + 2 * keys_, used = b.marks.Size();
      const char* const text = b.text.Data();
      const char* const aside = b.aside.data();
      const uint32_t* const marks = b.marks.Data();
      for (size_t m = 0; m + step <= used; m += step) {
        const std::string_view raw(text + marks[m], marks[m + 1] & ~kPlain);
        for (size_t k = 0; k < keys_; ++k) {
          const uint32_t at = marks[m + 2 + 2 * k], size = marks[m + 3 + 2 * k];
          const char* in = (at & kAside) ? aside + (at & ~kAside) : text + at;
          values_[k] = size ? std::string_view(in, size) : std::string_view{};
        }
        if (!take_(raw, values_.data(), (marks[m + 1] & kPlain) != 0)) {
          failed_ = true;
          return;
        }
      }
    } catch (...) {
      error_ = CurrentException();
      failed_ = true;
    }
  }

  const size_t keys_;
  const Take take_;
  std::array<Batch, kBatches> batches_;
  platform::GrowingBuffer slots_;
  // Shared, under mu_. Each thread is woken only when it waits: the taker
  // for a batch (or the end), the reader for room.
  alignas(64) std::mutex mu_;
  std::condition_variable handedOn_, taken_;
  size_t handed_ = 0, done_ = 0;  // batches handed to the taker, and taken
  bool closed_ = false, stopping_ = false;
  bool takerWaits_ = false, readerWaits_ = false;
  // The reading thread's own: the batch it fills; the piece being read,
  // whose records not copied yet begin at base_ and take read_ bytes, to be
  // copied at baseAt_ in the batch.
  alignas(64) Batch* filling_ = nullptr;
  std::thread thread_;
  bool inLine_ = false;
  std::string_view piece_;
  const char* base_ = nullptr;
  size_t baseAt_ = 0, read_ = 0;
  // The taker's own until Finish.
  alignas(64) bool failed_ = false;
  Error error_;
  std::vector<std::string_view> values_;
};

// Values that recur down a column of a long list kept for -o json (a
// status, a node, a size) are kept once: a kept record names the column's
// copy with a byte instead of holding the text again, so that much less
// memory is first touched (on a virtual machine the dearest part of keeping
// a list), and what is known of a copy is worked out once. Each column
// holds the first kCodes different texts of up to kLongest bytes it meets;
// one whose texts mostly differ (names, ids) soon stops looking.
class Recurring {
 public:
  static constexpr unsigned kCodes = 127;
  static constexpr size_t kLongest = 64;
  static constexpr size_t kColumns = 64;

  // Room for the first n columns, made before their codes are asked for.
  void Columns(size_t n) {
    if (n > cols_.size()) cols_.resize(std::min(n, kColumns));
  }

  // The code of `text` in column j (given one when there is room), or -1
  // for a text kept as it stands. `known` tells what is known of a new one.
  template <typename Known>
  int code(size_t j, std::string_view text, Known known) {
    if (j >= kColumns || text.size() > kLongest) return -1;
    Column& c = cols_[j];
    if (c.off) return -1;
    const ShortText key = ShortText::Of(text);
    size_t s = key.Slot(kSlotBits);
    for (;; s = (s + 1) % kSlots) {
      const Slot& slot = c.slots[s];
      if (slot.code == kEmpty) break;
      // A text of up to sixteen bytes is its key; a longer one is compared whole.
      if (slot.key == key && (key.size <= 16 || std::memcmp(c.text.data() + slot.at, text.data(), key.size) == 0)) {
        ++c.found;
        return slot.code;
      }
    }
    if (++c.missed == kJudgedAfter && c.found < c.missed) {
      // Most texts differ: each row would only pay for looking.
      c.off = true;
      return -1;
    }
    if (c.entries.size() >= kCodes) return -1;
    const auto code = static_cast<uint8_t>(c.entries.size());
    c.slots[s] = Slot{key, static_cast<uint32_t>(c.text.size()), code};
    c.entries.push_back(Entry{static_cast<uint32_t>(c.text.size()), static_cast<uint32_t>(text.size()), known(text)});
    c.text.append(text);
    return code;
  }

  // The text of a code given in column j, and what was known of it.
  std::string_view text(size_t j, unsigned code) const {
    const Column& c = cols_[j];
    const Entry& e = c.entries[code];
    return std::string_view(c.text).substr(e.at, e.size);
  }
  bool known(size_t j, unsigned code) const { return cols_[j].entries[code].known; }

 private:
  static constexpr unsigned kSlotBits = 8;
  static constexpr size_t kSlots = size_t{1} << kSlotBits;  // twice the codes, so that few are tried
  static constexpr uint8_t kEmpty = 0xFF;
  static constexpr uint32_t kJudgedAfter = 512;
  struct Slot {
    ShortText key;
    uint32_t at = 0;  // the text's place in the column's text
    uint8_t code = kEmpty;
  };
  struct Entry {
    uint32_t at, size;
    bool known;
  };
  struct Column {
    std::array<Slot, kSlots> slots{};
    std::vector<Entry> entries;
    std::string text;
    uint32_t found = 0, missed = 0;
    bool off = false;
  };

  std::vector<Column> cols_;
};

Error nothing(const resource& r, const ListingQuery& q) {
  const bool narrowed = !TrimView(q.filter).empty() || q.mine;
  errOut(narrowed ? "No " + r.plural + " match.\n" : "No " + r.plural + ".\n");
  return {};
}

}  // namespace

// The one-pass listing, which may take in the answer as it arrives.
class Listing::Pass {
 public:
  Pass(const resource& r, const ListingQuery& q, const OutSink& sink)
      : r_(r),
        q_(q),
        reading_(r, q),
        table_(headsOf(r), q.styled, sink, q.fit),
        sink_(sink),
        scanner_(reading_.keys(), [this](std::string_view raw, const std::string_view* v) {
          const bool plain = scanner_.KeysLike() != 0;
          if (!taker_) return take(raw, v, plain);
          taker_->Add(raw, v, plain);
          return true;
        }) {
    for (size_t j = 0; j < r.columns.size(); ++j) {
      if (paintsStatus(r.columns[j])) table_.PaintStatus(j);
      if (showsIds(r, j)) table_.MarkIds(j);
    }
    // Keys written as they stand into a record's kept members.
    for (const std::string& key : reading_.keys()) {
      for (char c : key) plainKeys_ = plainKeys_ && c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
    }
  }

  // Takes in the records complete in the answer's first bytes; `declared`
  // is the answer's whole length when known (0: not known). How much of
  // the text's start is read through and let go of: what the listing keeps
  // of a record (its cells, or its text) is copied as it is read.
  size_t Feed(std::string_view begun, size_t declared) {
    if (!reading_.lean() || failed_ || begun.size() >= kLimit) return 0;
    if (!sized_) plan(declared, begun.size(), true);
    text_ = begun;
    if (taker_) taker_->Piece(begun);
    const size_t done = scanner_.FeedAndLetGo(begun);
    if (taker_) taker_->PieceRead();
    letGo_ = letGo_ || done != 0;
    return done;
  }

  // The listing of the whole answer (of the rest of it, after Feed let go
  // of some), made the general way when the one pass does not take the
  // answer in.
  Error Write(std::string_view rest, const std::function<Result<std::string>()>& again) {
    bool read = false;
    if (reading_.lean() && !failed_ && rest.size() < kLimit) {
      if (!sized_) plan(rest.size(), rest.size(), false);
      text_ = rest;
      if (taker_) taker_->Piece(rest);
      read = scanner_.Finish(rest);
      if (taker_) taker_->PieceRead();
    }
    if (taker_) {
      bool taken = false;
      VORN_TRY(taker_->Finish(taken));
      if (!taken) failed_ = true;
    }
    if (read && !failed_) return write(rest);
    // Whatever the one pass does not take in is read the general way: the
    // same records, or the same error. Nothing was written yet. When the
    // answer's start is gone, a malformed answer is refused as it stands
    // (asking again would only fetch it twice); a second list is read anew.
    std::string whole;
    if (letGo_) {
      if (failed_ || rest.size() >= kLimit) return Error::New("the list is too long to show");
      if (!scanner_.SecondList() || !again) {
        return Error::New("the engine's answer is not a list that can be read: it is malformed");
      }
      VORN_ASSIGN(whole, again());
      rest = whole;
    }
    VORN_ASSIGN(Records all, api::Records(rest, q_.json));
    return writeListingOf(r_, std::move(all), q_, sink_);
  }

 private:
  static constexpr size_t kLimit = 0x80000000u;  // places are 31-bit offsets
  // Marks an entry of a table that keeps cells whose record was kept as
  // its text instead.
  static constexpr uint32_t kText = 0x80000000u;
  // Marks a record kept packed for -o json.
  static constexpr uint32_t kPacked = 0x80000000u;
  static constexpr uint32_t kNoShape = 0xFFFFFFFFu;
  static constexpr size_t kShapes = 64;  // shapes held, at most
  // How many rows ahead of the one written the next is fetched.
  static constexpr size_t kFetchAhead = 8;

  // A table keeps its rows' cells as they are read: always for an answer
  // `fed` in pieces and let go of (a record whose cells would take more room
  // than its text keeps that text instead, so that the listing never holds
  // more than the answer), else up to keepCellsUpTo. JSON keeps each
  // record's text, copied when the answer is let go of. The size the answer
  // is expected to have (`seen` when none is declared) sets the room made
  // for its records.
  void plan(size_t declared, size_t seen, bool fed) {
    sized_ = true;
    fed_ = fed;
    keep_ = !q_.json && (fed ? q_.keepCellsUpTo != 0 : declared != 0 && declared <= q_.keepCellsUpTo);
    scanner_.GatherMembers(fed && q_.json);
    expected_ = declared ? declared : seen;
    if (fed && q_.json && declared) kept_.Expect(declared);
    // A large table's rows are made on a second thread while the answer is
    // read on this one.
    if (fed && keep_ && expected_ >= q_.twoThreadsFrom) {
      taker_ = std::make_unique<Taker>(reading_.keys().size(), [this](std::string_view raw, const std::string_view* v,
                                                                      bool plain) { return take(raw, v, plain); });
    }
  }

  // One record as the scan reads it (`plain` as Reading::row takes it).
  bool take(std::string_view raw, const std::string_view* v, bool plain) {
    if (!reserved_) {
      // Room for as many records as the first one says the answer holds, so
      // that nothing is copied as the lists grow (room not written to costs
      // no memory).
      reserved_ = true;
      const size_t guess = expected_ / (raw.size() + 1) * 5 / 4 + 16;
      sorting_.reserve(guess);
    }
    if (!reading_.keeps(v)) return true;
    if (!q_.json && fed_ && keep_) {
      // Most rows' first cell is the key as it stands: the row is read once.
      const uint64_t asIs = reading_.row(v, cells_, plain);
      if (asIs & 1) return keepRow(raw, v, cells_[0], asIs) || fail();
    }
    // The key outlives the row's cells, which may be made where it lies;
    // where it was tells whether it lies in the record's text.
    const std::string_view first = reading_.cell(v, 0);
    key_.assign(first);
    const char* keyIn = first.data();
    const bool inRaw = keyIn >= raw.data() && keyIn + first.size() <= raw.data() + raw.size();
    const std::string_view key = inRaw ? first : std::string_view(key_);
    // Where the record lies in the answer, when it is read again from there.
    auto place = [&] { return static_cast<uint32_t>(raw.data() - text_.data()); };
    if (q_.json) {
      if (!fed_) return sorting_.add(key, text_, place()) || fail();
      return keepRecord(raw, keyIn) || fail();
    }
    const uint64_t asIs = reading_.row(v, cells_, plain);
    if (!fed_ && !keep_) {
      table_.Measure(cells_, asIs);
      return sorting_.add(key, text_, place()) || fail();  // read again from the answer
    }
    return keepRow(raw, v, key, asIs) || fail();
  }

  // Keeps the row in cells_ (bit j of `asIs` tells that cell j is printable
  // ASCII) with its sort key, which lies in `raw` or is key_: its cells each
  // after its length, or, when the answer is let go of and that is shorter
  // (or no cells are kept), the record's text.
  bool keepRow(std::string_view raw, const std::string_view* v, std::string_view key, uint64_t asIs) {
    table_.Measure(cells_, asIs);
    // Cells are kept as they stand: a table's rows are shorter than their
    // records, and looking for the recurring ones costs more than it saves.
    size_t row = 0;
    for (std::string_view c : cells_) row += cellSize(c.size(), -1);
    if (fed_ && (!keep_ || row > raw.size())) {
      // Kept as its text (only the members its row reads), read again to
      // write the row.
      if (key.data() != key_.data()) key_.assign(key);
      const bool slimmed = slim(raw, v);
      keptTexts_ = true;
      return keepText(slimmed ? std::string_view(slim_) : raw, raw, key.data(), v, slimmed, kText);
    }
    if (kept_.Size() == 0) kept_.Expect(expected_ / (raw.size() + 1) * row);
    const size_t at = kept_.Size();
    if (at + row >= kLimit || !kept_.Extend(row)) return false;
    char* p = kept_.Data() + at;
    for (std::string_view c : cells_) p = putCell(p, c, -1);
    // The key is found in the first cell when it is that cell.
    const std::string_view kept = kept_.View();
    const bool keyFirst = !cells_.empty() && (cells_[0].data() == key.data() || cells_[0] == key);
    return sorting_.add(keyFirst ? kept.substr(at + cellSize(key.size(), -1) - key.size(), key.size()) : key, kept,
                        static_cast<uint32_t>(at));
  }

  // Keeps `text` (the record's text `raw`, or the members of it its row
  // reads, when `slimmed`) in kept_, with its sort key (in key_, and at
  // `keyIn` when it lies in the record's text) found in the copy where it
  // can be. `flag` marks the entry.
  bool keepText(std::string_view text, std::string_view raw, const char* keyIn, const std::string_view* v,
                bool slimmed = false, uint32_t flag = 0) {
    const size_t n = key_.size();
    auto within = [&](std::string_view t) { return keyIn >= t.data() && keyIn + n <= t.data() + t.size(); };
    size_t keyAt = std::string_view::npos;
    if (!slimmed) {
      if (within(raw)) keyAt = static_cast<size_t>(keyIn - raw.data());
    } else {
      for (size_t k = 0; k < reading_.keys().size(); ++k) {
        if (!v[k].empty() && within(v[k])) {
          keyAt = slimAt_[k] + static_cast<size_t>(keyIn - v[k].data());
          break;
        }
      }
    }
    const size_t at = kept_.Size();
    if (at + text.size() >= kLimit || !kept_.Append(text)) return false;
    const std::string_view kept = kept_.View();
    return sorting_.add(keyAt == std::string_view::npos ? std::string_view(key_) : kept.substr(at + keyAt, n), kept,
                        static_cast<uint32_t>(at) | flag);
  }

  // Keeps a record's text for -o json, in a packed form when that is
  // smaller: the number of its shape (its keys in turn, held once for all
  // the records that have it), then each member's value text after its
  // length. Most lists have one shape, whose keys then take no room.
  bool keepRecord(std::string_view raw, const char* keyIn) {
    const std::vector<api::ListMember>& members = scanner_.Members();
    // Records read by one template of keys have one shape.
    const uint32_t like = scanner_.KeysLike();
    uint32_t shape = kNoShape;
    if (like != 0 && like == shapeLike_) {
      shape = lastShape_;
    } else if (raw.starts_with('{')) {
      shape = shapeOf(members);
      shapeLike_ = shape == kNoShape ? 0 : like;
    }
    if (shape == kNoShape) return keepText(raw, raw, keyIn, nullptr);
    // Laid out in place in one pass, in room for the most it can take (a
    // member's cell takes at most one byte more than its text in the
    // record), then cut to what it took; kept as its text instead when that
    // is shorter. The key is found in the copy where it lies in a value.
    const api::ListMember* const member = members.data();  // through locals, as in a row
    const size_t count = members.size();
    const size_t most = numberSize(shape) + raw.size() + count;
    const size_t at = kept_.Size();
    if (at + most >= kLimit || !kept_.Extend(most)) return false;
    char* const start = kept_.Data() + at;
    char* p = putNumber(start, shape);
    size_t keyAt = std::string_view::npos;
    const size_t keySize = key_.size();
    recurring_.Columns(count);
    for (size_t m = 0; m < count; ++m) {
      const std::string_view value = member[m].value;
      const int code = recurring_.code(m, value, api::CopiedAsItStands);
      // A key that lies in a value kept by its code is found in key_.
      if (code < 0 && keyIn >= value.data() && keyIn + keySize <= value.data() + value.size()) {
        keyAt = static_cast<size_t>(p + cellSize(value.size(), -1) - value.size() - start) +
                static_cast<size_t>(keyIn - value.data());
      }
      p = putCell(p, value, code);
    }
    const auto size = static_cast<size_t>(p - start);
    if (size >= raw.size()) {
      kept_.Truncate(at);
      return keepText(raw, raw, keyIn, nullptr);
    }
    kept_.Truncate(at + size);
    const std::string_view kept = kept_.View();
    return sorting_.add(keyAt == std::string_view::npos ? std::string_view(key_) : kept.substr(at + keyAt, key_.size()),
                        kept, static_cast<uint32_t>(at) | kPacked);
  }

  // The number of a record's shape (its keys' texts in turn), or kNoShape
  // when a list has more shapes than are worth holding.
  uint32_t shapeOf(const std::vector<api::ListMember>& members) {
    auto same = [&](uint32_t id) {
      return std::equal(members.begin(), members.end(), shapes_[id].begin(), shapes_[id].end(),
                        [](const api::ListMember& m, const std::string& key) { return m.key == key; });
    };
    if (lastShape_ != kNoShape && same(lastShape_)) return lastShape_;
    for (uint32_t id = 0; id < shapes_.size(); ++id) {
      if (same(id)) return lastShape_ = id;
    }
    if (shapes_.size() >= kShapes) return kNoShape;
    std::vector<std::string>& keys = shapes_.emplace_back();
    for (const api::ListMember& m : members) keys.emplace_back(m.key);
    return lastShape_ = static_cast<uint32_t>(shapes_.size() - 1);
  }

  // Numbers (lengths, shapes) kept seven bits to a byte, low bits first,
  // the last byte below 0x80.
  static char* putNumber(char* out, size_t n) {
    for (; n >= 0x80; n >>= 7) *out++ = static_cast<char>(n | 0x80);
    *out++ = static_cast<char>(n);
    return out;
  }
  static size_t numberSize(size_t n) {
    size_t bytes = 1;
    for (; n >= 0x80; n >>= 7) ++bytes;
    return bytes;
  }
  // A kept cell (or value): a byte below 0x80 gives the size of the text
  // that follows; 0x80 + c, below kLongCell, names text c of its column's
  // recurring ones; kLongCell is followed by the size, then the text.
  static constexpr unsigned char kLongCell = 0xFF;
  static_assert(0x80 + Recurring::kCodes <= kLongCell);
  static size_t cellSize(size_t n, int code) { return code >= 0 ? 1 : n < 0x80 ? 1 + n : 1 + numberSize(n) + n; }
  [[gnu::always_inline]] static char* putCell(char* p, std::string_view text, int code) {
    if (code >= 0) {
      *p++ = static_cast<char>(0x80 + code);
      return p;
    }
    if (text.size() < 0x80) {
      *p++ = static_cast<char>(text.size());
    } else {
      *p++ = static_cast<char>(kLongCell);
      p = putNumber(p, text.size());
    }
    CopyText(p, text.data(), text.size());
    return p + text.size();
  }
  // The cell at p, of column j; p moves past it.
  std::string_view getCell(const char*& p, size_t j) const {
    const auto b = static_cast<unsigned char>(*p++);
    size_t n = b;
    if (b >= 0x80) {
      if (b != kLongCell) return recurring_.text(j, b - 0x80u);
      n = getNumber(p);
    }
    const std::string_view text(p, n);
    p += n;
    return text;
  }
  static size_t getNumber(const char*& p) {
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(*p++);
      n |= size_t{b & 0x7Fu} << shift;
      if (b < 0x80) return n;
    }
  }

  // The keys of a record kept packed, with its values' texts in `values`;
  // bit m of `copied` (of the first 64) is set when value m is known to be
  // written as its text stands.
  const std::vector<std::string>& members(const char* p, std::vector<std::string_view>& values,
                                          uint64_t& copied) const {
    const std::vector<std::string>& keys = shapes_[getNumber(p)];
    values.resize(keys.size());
    copied = 0;
    for (size_t m = 0; m < values.size(); ++m) {
      const auto b = static_cast<unsigned char>(*p);
      values[m] = getCell(p, m);
      if (b >= 0x80 && b != kLongCell && recurring_.known(m, b - 0x80u)) copied |= uint64_t{1} << m;
    }
    return keys;
  }

  // The text of a record kept packed, made in `room`.
  std::string_view unpack(const char* p, std::string& room) const {
    const std::vector<std::string>& keys = shapes_[getNumber(p)];
    room.assign(1, '{');
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k) room.push_back(',');
      room.append(1, '"').append(keys[k]).append("\":", 2);
      room.append(getCell(p, k));
    }
    room.push_back('}');
    return room;
  }

  bool fail() {
    failed_ = true;
    return false;
  }

  // The record as an object of the members a row reads, with their values'
  // texts as they stand (so never longer than the record), in slim_;
  // slimAt_[k] is where value k begins in it. False for a record this
  // cannot be done for, which is then kept whole.
  bool slim(std::string_view raw, const std::string_view* v) {
    const std::vector<std::string>& keys = reading_.keys();
    slim_.assign(1, '{');
    slimAt_.resize(keys.size());
    if (!plainKeys_) return false;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (v[k].empty()) continue;
      if (slim_.size() > 1) slim_ += ',';
      slim_.append(1, '"').append(keys[k]).append("\":", 2);
      slimAt_[k] = slim_.size();
      slim_ += v[k];
    }
    slim_ += '}';
    return slim_.size() <= raw.size();
  }

  size_t width() const { return r_.columns.size(); }

  Error write(std::string_view body) {
    // Records' texts lie in the answer, or in kept_ when it was let go of.
    const std::string_view kept = kept_.View();
    sorting_.sort(fed_ || keep_ ? kept : body);
    const std::span<const uint64_t> order = sorting_.order();
    const std::string_view texts = fed_ ? kept : body;
    if (q_.json) {
      if (!fed_) {
        return printJSONTexts(
            order.size(), [&](size_t n) { return texts.substr(Sorting::At(order[n])); }, sink_);
      }
      return printJSONTexts(order.size(),
                            RecordTexts{[&](size_t n) { return texts.data() + (Sorting::At(order[n]) & ~kPacked); },
                                        [&](size_t n, std::string& room) {
                                          const uint32_t at = Sorting::At(order[n]);
                                          if (at & kPacked) return unpack(texts.data() + (at & ~kPacked), room);
                                          return texts.substr(at);
                                        },
                                        [&](size_t n, const std::vector<std::string>*& keys,
                                            std::vector<std::string_view>& values, uint64_t& copied) {
                                          const uint32_t at = Sorting::At(order[n]);
                                          if (!(at & kPacked)) return false;
                                          keys = &members(texts.data() + (at & ~kPacked), values, copied);
                                          return true;
                                        }},
                            sink_);
    }
    if (order.empty()) return nothing(r_, q_);
    VORN_TRY(table_.Begin());
    auto keptCells = [&](size_t n, std::vector<std::string_view>& cells) {
      // Rows come in their sorted order, from all over what was kept: the
      // cells of one a few places on are fetched while this one is read.
      if (n + kFetchAhead < order.size()) {
        const char* ahead = kept.data() + Sorting::At(order[n + kFetchAhead]);
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 64);
      }
      cells.resize(width());
      const char* p = kept.data() + Sorting::At(order[n]);
      for (size_t j = 0; j < width(); ++j) cells[j] = getCell(p, j);
    };
    if (keep_ && !keptTexts_) {
      // Kept cells are only read, so two threads may lay the rows out.
      VORN_TRY(table_.Rows(order.size(), keptCells));
      return table_.End();
    }
    // Rows read again from their records' texts, in turn.
    std::vector<std::string_view> v(reading_.keys().size());
    api::ValuePicker picker(reading_.keys());
    for (size_t n = 0; n < order.size(); ++n) {
      const uint32_t at = Sorting::At(order[n]);
      if (keep_ && !(at & kText)) {
        keptCells(n, cells_);
      } else {
        picker.Pick(texts.substr(at & ~kText), v.data());
        reading_.row(v.data(), cells_);
      }
      VORN_TRY(table_.Row(cells_));
    }
    return table_.End();
  }

  const resource& r_;
  const ListingQuery& q_;
  Reading reading_;
  TableWriter table_;
  const OutSink& sink_;
  api::ListScanner scanner_;
  std::string_view text_;  // the answer as far as it is in
  bool sized_ = false, reserved_ = false, fed_ = false, keep_ = false, letGo_ = false;
  std::atomic<bool> failed_ = false;  // set by the taker's thread too
  bool keptTexts_ = false;            // a table keeping cells kept some records as their texts
  size_t expected_ = 0;
  // Per record kept: its sort key and where its text lies (in the answer,
  // or in kept_ when copied there), or where its cells lie in kept_.
  Sorting sorting_;
  std::vector<std::string_view> cells_;
  std::string key_;
  platform::GrowingBuffer kept_;
  Recurring recurring_;  // the texts that recur in kept_'s columns
  std::string slim_;
  std::vector<size_t> slimAt_;
  bool plainKeys_ = true;
  // Records kept packed: the shapes met, and a record's members as read.
  std::vector<std::vector<std::string>> shapes_;
  uint32_t lastShape_ = kNoShape;
  uint32_t shapeLike_ = 0;  // the scanner's template whose records have lastShape_
  // Takes the records on a thread of its own, when it is there (last, so
  // that it stops before what it takes them into goes).
  std::unique_ptr<Taker> taker_;
};

Listing::Listing(const resource& r, const ListingQuery& q, const OutSink& sink)
    : pass_(std::make_unique<Pass>(r, q, sink)) {}
Listing::~Listing() = default;

size_t Listing::Feed(std::string_view begun, size_t declared) {
  return pass_->Feed(begun, declared);
}

Error Listing::Write(std::string_view rest, const std::function<Result<std::string>()>& again) {
  return pass_->Write(rest, again);
}

Error writeListingOf(const resource& r, Records all, const ListingQuery& q, const OutSink& sink) {
  std::vector<size_t> kept;
  kept.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (wanted(r, q, all[i])) kept.push_back(i);
  }
  // The first column's cells: the sort key, and reused by the table.
  std::vector<std::string> firsts(kept.size());
  Sorting sorting;
  sorting.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    firsts[i] = firstOf(r, all[kept[i]]);
    // Each record's place is its index among those kept.
    if (!sorting.add(firsts[i], {}, static_cast<uint32_t>(i))) return Error::New("the list is too long to show");
  }
  sorting.sort({});
  std::vector<uint32_t> order;
  order.reserve(kept.size());
  for (const uint64_t placed : sorting.order()) order.push_back(Sorting::At(placed));

  if (q.json) {
    api::json arr = api::json::array();
    arr.get_ref<api::json::array_t&>().reserve(kept.size());
    for (size_t i : order) arr.push_back(std::move(all[kept[i]]));
    return sink(jsonText(arr));
  }
  if (kept.empty()) return nothing(r, q);
  Table t = NewTable(headsOf(r));
  for (size_t j = 0; j < r.columns.size(); ++j) {
    if (paintsStatus(r.columns[j])) t.PaintStatus(j);
    if (showsIds(r, j)) t.MarkIds(j);
  }
  for (size_t i : order) {
    const Record& rec = readable(all[kept[i]]);
    std::vector<std::string> cells;
    cells.reserve(r.columns.size());
    for (size_t j = 0; j < r.columns.size(); ++j) {
      cells.push_back(dash(j == 0 ? firsts[i] : r.columns[j].val(rec)));
    }
    t.Row(std::move(cells));
  }
  return sink(t.Render(q.styled, q.fit));
}

Error writeListing(const resource& r, std::string_view body, const ListingQuery& q, const OutSink& sink) {
  return Listing(r, q, sink).Write(body, nullptr);
}

Error runList(const resource& r, cli::Command& cmd, const std::vector<std::string>& args, bool mine) {
  ListingQuery q;
  q.filter = args.empty() ? "" : args[0];
  VORN_TRY(validateFilter(q.filter));
  q.mine = mine;
  q.json = jsonOutput();
  q.styled = styled();
  q.fit = tableFit();
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  const OutSink sink = writeOut;
  if (r.list) {
    VORN_ASSIGN(Records all, r.fetch(ctx, c));
    if (mine) {
      VORN_ASSIGN(Record self, me(ctx, c));
      q.owner = usersRow.id(self);
    }
    return writeListingOf(r, std::move(all), q, sink);
  }
  if (mine) {
    VORN_ASSIGN(std::string body, c.Get(ctx, r.path));
    VORN_ASSIGN(Record self, me(ctx, c));
    q.owner = usersRow.id(self);
    return writeListing(r, body, q, sink);
  }
  // The records are read as the answer comes in.
  Listing pass(r, q, sink);
  VORN_ASSIGN(std::string body, c.Get(ctx, r.path, [&pass](std::string_view begun, size_t declared) {
    return pass.Feed(begun, declared);
  }));
  return pass.Write(body, [&] { return c.Get(ctx, r.path); });
}

}  // namespace vorn::cmd
