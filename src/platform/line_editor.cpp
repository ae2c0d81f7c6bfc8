/*
 * Reads lines from the terminal through libedit, with completion, key handling and a history kept
 * in a file. Open loads the history, creates the libedit objects and binds the keys to handlers.
 * ReadLine then blocks in el_wgets, and the handlers that run meanwhile find the shared State
 * through libedit's client data. They leave flags there that ReadLine turns into a status. Each
 * line that is not blank goes into libedit's history, the list in memory and, if it is in use, the
 * file.
 */
#include "platform/line_editor.hpp"

#include <fcntl.h>
#include <histedit.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstring>

#include "core/text.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/shared_library.hpp"

namespace vorn::platform {

// The casts between the two kinds of buffer, and the element by element copy in insert, depend on
// this.
static_assert(sizeof(wchar_t) == sizeof(char32_t), "libedit's wide characters are UTF-32 here");

// ---- UTF-8 ----

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // Each step moves on by the bytes the character took, so DecodeUTF8 must report at least one or
  // the loop would not end.
  for (size_t i = 0; i < s.size();) {
    const UTF8Char ch = DecodeUTF8(s, i);
    out.push_back(ch.code);
    i += ch.len;
  }
  return out;
}

std::string EncodeUtf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) AppendUTF8(out, c);
  return out;
}

// ---- history ----

long FindInHistory(const std::vector<std::string>& entries, std::string_view needle, long before) {
  const std::string folded = FoldCase(needle);
  // The search runs from `before` - 1 down to 0. With 3 entries and `before` 10 it looks at 2, 1
  // and 0; passing a found index back in gives the next older match, and 0 gives -1.
  before = std::min(before, static_cast<long>(entries.size()));
  for (long i = before - 1; i >= 0; --i) {
    if (FoldCase(entries[static_cast<size_t>(i)]).find(folded) != std::string::npos) return i;
  }
  return -1;
}

namespace {

// Empty lines are skipped and a last line without a line break still counts: "a\n\nb" gives "a"
// and "b".
std::vector<std::string> historyLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string AppendHistory(std::string_view text, std::string_view line, size_t limit) {
  std::vector<std::string> lines = historyLines(text);
  lines.emplace_back(line);
  // The oldest lines go first. With a limit of 2, the text "a\nb\n" and the line "c" make three
  // lines, `from` is 1 and the result is "b\nc\n".
  size_t from = lines.size() > limit ? lines.size() - limit : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// ---- the editor ----

namespace {

// libedit is loaded when the interactive shell starts: every other command
// is spared it and the terminal libraries it brings.
struct EditLibrary {
  // decltype takes the types from histedit.h without calling or linking the functions, so the
  // pointers follow the header's signatures.
  decltype(&::el_init) el_init = nullptr;
  decltype(&::el_end) el_end = nullptr;
  decltype(&::el_get) el_get = nullptr;
  decltype(&::el_set) el_set = nullptr;
  decltype(&::el_wset) el_wset = nullptr;
  decltype(&::el_wline) el_wline = nullptr;
  decltype(&::el_winsertstr) el_winsertstr = nullptr;
  decltype(&::el_cursor) el_cursor = nullptr;
  decltype(&::el_deletestr) el_deletestr = nullptr;
  decltype(&::el_wpush) el_wpush = nullptr;
  decltype(&::el_wgets) el_wgets = nullptr;
  decltype(&::history_init) history_init = nullptr;
  decltype(&::history_end) history_end = nullptr;
  decltype(&::history) history = nullptr;
  bool loaded = false;
};

const EditLibrary& editLib() {
  static const EditLibrary lib = [] {
    EditLibrary l;
    // As the pointers are used after `so` is gone, its destructor must leave the library mapped.
    SharedLibrary so("libedit.so.2");
    so.Bind(l.el_init, "el_init");
    so.Bind(l.el_end, "el_end");
    so.Bind(l.el_get, "el_get");
    so.Bind(l.el_set, "el_set");
    so.Bind(l.el_wset, "el_wset");
    so.Bind(l.el_wline, "el_wline");
    so.Bind(l.el_winsertstr, "el_winsertstr");
    so.Bind(l.el_cursor, "el_cursor");
    so.Bind(l.el_deletestr, "el_deletestr");
    so.Bind(l.el_wpush, "el_wpush");
    so.Bind(l.el_wgets, "el_wgets");
    so.Bind(l.history_init, "history_init");
    so.Bind(l.history_end, "history_end");
    so.Bind(l.history, "history");
    l.loaded = so.Complete();
    return l;
  }();
  return lib;
}

}  // namespace

struct LineEditor::State {
  EditLine* el = nullptr;
  ::History* hist = nullptr;
  LineEditorOptions opt;
  std::vector<std::string> entries;
  std::string prompt;
  bool interrupted = false;
  bool ended = false;
  // Why the history file is not used, when it is not.
  Error historyProblem;

  ~State() {
    // The editor goes first because it was given the history to use. Either pointer can be null
    // when Open gave up halfway.
    if (el) editLib().el_end(el);
    if (hist) editLib().history_end(hist);
  }
};

namespace {

// The handlers receive only the EditLine; the State comes from the client data that Open sets.
LineEditor::State* stateOf(EditLine* el) {
  void* data = nullptr;
  editLib().el_get(el, EL_CLIENTDATA, &data);
  return static_cast<LineEditor::State*>(data);
}

// libedit asks for this whenever it draws the prompt, so `prompt` must not change while a line is
// being read.
char* promptText(EditLine* el) {
  return stateOf(el)->prompt.data();
}

std::u32string currentLine(EditLine* el, size_t* cursor = nullptr) {
  const LineInfoW* li = editLib().el_wline(el);
  // The cursor is turned into an index in characters, not bytes. The text ends at `lastchar`, so
  // its length is taken from there and not from a terminator.
  if (cursor) *cursor = static_cast<size_t>(li->cursor - li->buffer);
  return std::u32string(reinterpret_cast<const char32_t*>(li->buffer), static_cast<size_t>(li->lastchar - li->buffer));
}

void insert(EditLine* el, const std::u32string& text) {
  if (text.empty()) return;
  std::wstring w(text.begin(), text.end());
  editLib().el_winsertstr(el, w.c_str());
}

void toEnd(EditLine* el) {
  const LineInfoW* li = editLib().el_wline(el);
  // el_cursor moves by a relative amount, so it gets the distance that is left: 6 for a cursor at
  // 4 in a line of 10 characters.
  editLib().el_cursor(el, static_cast<int>(li->lastchar - li->cursor));
}

void writeOut(std::string_view text) {
  (void)WriteAll(1, text);
}

// Lists the candidates in columns below the line.
void listCandidates(const std::u32string& typed, const std::vector<std::u32string>& items) {
  std::vector<std::string> shown;
  size_t width = 0;
  for (const auto& item : items) {
    shown.push_back(EncodeUtf8(typed + item));
    width = std::max(width, typed.size() + item.size());
  }
  int cols = 80;
  if (auto size = WindowSize(1); size.Ok() && size->cols > 0) cols = size->cols;
  // Each column takes the widest candidate and two spaces, and there is at least one column even
  // when that is wider than the terminal. Seven candidates of width 18 on 80 columns give 4 per
  // row and 2 rows.
  size_t per = std::max<size_t>(1, static_cast<size_t>(cols) / (width + 2));
  size_t rows = (shown.size() + per - 1) / per;
  std::string out = "\n";
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < per; ++c) {
      // The order runs down the columns: with 2 rows, the first row shows candidates 0, 2, 4 and
      // 6.
      size_t i = c * rows + r;
      if (i >= shown.size()) break;
      out += shown[i];
      // The last cell of a row gets no padding. The others are padded by their count of
      // characters, since their byte length would misalign text outside ASCII.
      bool last = c + 1 == per || (c + 1) * rows + r >= shown.size();
      if (!last) out += std::string(width + 2 - DecodeUtf8(shown[i]).size(), ' ');
    }
    out += "\n";
  }
  writeOut(out);
}

// The candidates are only the text still to be added at the cursor. Tab inserts a single
// candidate, or else the start that all share, and lists them only when they share none.
unsigned char onTab(EditLine* el, int) {
  LineEditor::State* s = stateOf(el);
  if (!s->opt.complete) return CC_ERROR;
  size_t cursor = 0;
  std::u32string line = currentLine(el, &cursor);
  Completions c = s->opt.complete(line, cursor);
  std::vector<std::u32string>& items = c.items;
  if (items.empty()) return CC_REFRESH_BEEP;
  // Repeated equal candidates count as one, so they are completed rather than listed.
  bool allSame = std::all_of(items.begin(), items.end(), [&](const auto& i) { return i == items.front(); });
  if (allSame) {
    insert(el, items.front() + (c.noSpace ? U"" : U" "));
    return CC_REFRESH;
  }
  // `common` shrinks to the start shared by all candidates so far: "port" and "pose" leave 2, and
  // "po" is inserted.
  size_t common = items.front().size();
  for (const auto& i : items) {
    size_t k = 0;
    while (k < common && k < i.size() && i[k] == items.front()[k]) ++k;
    common = k;
  }
  if (common > 0) {
    insert(el, items.front().substr(0, common));
    return CC_REFRESH;
  }
  // Capping the length at the cursor keeps the subtraction below from wrapping around.
  size_t typedLen = std::min(c.length, cursor);
  listCandidates(line.substr(cursor - typedLen, typedLen), items);
  // The list was written past libedit, which must therefore draw the prompt and the line again
  // below it.
  return CC_REDISPLAY;
}

// The key that ends the read after Ctrl-C, once the cursor has been shown
// at the end of the line.
constexpr wchar_t kInterruptDone[] = L"\x1f";

// Ctrl-C takes two steps. This one returns CC_CURSOR so that libedit first shows the cursor at the
// end of the line; the pushed key then calls onInterruptDone, which ends the read. The "^C" that
// ReadLine writes thus lands after the text and not in the middle of it.
unsigned char onInterrupt(EditLine* el, int) {
  LineEditor::State* s = stateOf(el);
  s->interrupted = true;
  toEnd(el);
  editLib().el_wpush(el, kInterruptDone);
  return CC_CURSOR;
}

unsigned char onInterruptDone(EditLine* el, int) {
  // Without the flag the key was typed by the user, and it does nothing.
  return stateOf(el)->interrupted ? CC_EOF : CC_NORM;
}

// Ctrl-D leaves on an empty line, deletes the character under the cursor inside a line and does
// nothing at the end of one.
unsigned char onEndOfInput(EditLine* el, int) {
  LineEditor::State* s = stateOf(el);
  size_t cursor = 0;
  std::u32string line = currentLine(el, &cursor);
  if (line.empty()) {
    s->ended = true;
    return CC_EOF;
  }
  if (cursor < line.size()) {
    // el_deletestr deletes before the cursor, so the cursor first steps over the character. In
    // "abc" with the cursor at 1 it moves to 2, "b" goes, and "ac" is left with the cursor at 1.
    editLib().el_cursor(el, 1);
    editLib().el_deletestr(el, 1);
    return CC_REFRESH;
  }
  return CC_NORM;
}

// Text is UTF-8 throughout; the editor counts characters by the locale.
void useUtf8() {
  // Takes the character type from the environment and falls back to C.UTF-8 when that is not
  // UTF-8. The other locale categories stay as they are.
  std::setlocale(LC_CTYPE, "");
  const char* set = nl_langinfo(CODESET);
  if (!set || std::strcmp(set, "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

// Creates the history file private to the user, or makes an existing one so.
Error privateFile(const std::string& path) {
  // The mode given here counts only when the file is created, so fchmod follows for one that
  // exists. Nothing is truncated, and the saved history stays.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Format("opening {}: {}", path, std::strerror(errno));
  int rc = ::fchmod(fd, 0600);
  // Kept now because close may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error::Format("making {} private: {}", path, std::strerror(err));
  return {};
}

}  // namespace

LineEditor::LineEditor(std::unique_ptr<State> state) : s_(std::move(state)) {}
LineEditor::~LineEditor() = default;

Result<std::unique_ptr<LineEditor>> LineEditor::Open(LineEditorOptions options) {
  auto s = std::make_unique<State>();
  s->opt = std::move(options);
  if (!s->opt.historyFile.empty()) {
    // A history file that cannot be used leaves the session without one.
    Error problem = privateFile(s->opt.historyFile);
    if (!problem) {
      Result<std::string> text = ReadFile(s->opt.historyFile);
      if (text.Ok()) s->entries = historyLines(*text);
      if (!text.Ok()) problem = text.Err();
    }
    if (problem) {
      s->historyProblem = problem;
      // The empty name is also what keeps ReadLine from writing the file later.
      s->opt.historyFile.clear();
    }
    if (s->entries.size() > s->opt.historyLimit) {
      s->entries.erase(s->entries.begin(), s->entries.end() - static_cast<long>(s->opt.historyLimit));
    }
  }
  // This must come before libedit starts and receives the history, because it converts narrow text
  // by the current locale.
  useUtf8();
  if (!editLib().loaded) return Error::New("cannot start the line editor: libedit (libedit2) is not installed");
  s->el = editLib().el_init("vorn", stdin, stdout, stderr);
  s->hist = editLib().history_init();
  if (!s->el || !s->hist) return Error::New("cannot start the line editor");
  HistEvent ev;
  editLib().history(s->hist, &ev, H_SETSIZE, static_cast<int>(std::min<size_t>(s->opt.historyLimit, INT_MAX)));
  // Oldest first, so that the newest entry is the first one reached going back.
  for (const auto& e : s->entries) editLib().history(s->hist, &ev, H_ENTER, e.c_str());

  EditLine* el = s->el;
  // The State stays at this address when its unique_ptr moves into the LineEditor, so the pointer
  // remains good for the handlers.
  editLib().el_set(el, EL_CLIENTDATA, s.get());
  // Choosing the editor resets the key map, so it has to come before the bindings below.
  editLib().el_set(el, EL_EDITOR, "emacs");
  editLib().el_set(el, EL_SIGNAL, 1);
  editLib().el_set(el, EL_HIST, editLib().history, s->hist);
  editLib().el_set(el, EL_PROMPT, promptText);
  // Ctrl-C is read as a key at the prompt, not sent as a signal.
  editLib().el_set(el, EL_SETTY, "-d", "-isig", nullptr);
  // The wide form keeps the names as given; the narrow one copies them and
  // never frees the copies.
  editLib().el_wset(el, EL_ADDFN, L"vorn-complete", L"complete the word", onTab);
  editLib().el_wset(el, EL_ADDFN, L"vorn-interrupt", L"drop the line", onInterrupt);
  editLib().el_wset(el, EL_ADDFN, L"vorn-interrupt-done", L"end the read after Ctrl-C", onInterruptDone);
  editLib().el_wset(el, EL_ADDFN, L"vorn-eof", L"leave on an empty line", onEndOfInput);
  // Bindings refer to the functions by name, so these must have been added already.
  editLib().el_set(el, EL_BIND, "^I", "vorn-complete", nullptr);
  editLib().el_set(el, EL_BIND, "^C", "vorn-interrupt", nullptr);
  // "^_" is the character 0x1f that kInterruptDone holds; the two must change together.
  editLib().el_set(el, EL_BIND, "^_", "vorn-interrupt-done", nullptr);
  editLib().el_set(el, EL_BIND, "^D", "vorn-eof", nullptr);
  // Ctrl-R: the editor's own incremental search back through the history,
  // the match shown as the text looked for is typed.
  editLib().el_set(el, EL_BIND, "^R", "em-inc-search-prev", nullptr);
  return std::unique_ptr<LineEditor>(new LineEditor(std::move(s)));
}

Result<ReadStatus> LineEditor::ReadLine(const std::string& prompt, std::string& line) {
  State& s = *s_;
  line.clear();
  // The prompt and both flags must be set before el_wgets, which draws the one and runs the
  // handlers that set the others.
  s.prompt = prompt;
  s.interrupted = false;
  s.ended = false;
  int count = 0;
  const wchar_t* got = editLib().el_wgets(s.el, &count);
  // Asked first because an interrupted read also returns null, which would otherwise pass for the
  // end of the input.
  if (s.interrupted) {
    writeOut("^C\n");
    return ReadStatus::Interrupted;
  }
  if (!got && count < 0 && errno == EINTR) {
    // A signal that arrived while waiting for the line drops it, as Ctrl-C does.
    writeOut("^C\n");
    return ReadStatus::Interrupted;
  }
  if (!got) {
    // With a null line, a negative count is a read error and zero is the end of the input.
    if (count < 0) return Error::Format("reading a line: {}", std::strerror(errno));
    writeOut(s.ended ? "exit\n" : "\n");
    return ReadStatus::End;
  }
  std::u32string chars(reinterpret_cast<const char32_t*>(got), static_cast<size_t>(count));
  while (!chars.empty() && (chars.back() == U'\n' || chars.back() == U'\r')) chars.pop_back();
  line = EncodeUtf8(chars);
  // A blank line is returned to the caller but stays out of the history.
  if (line.find_first_not_of(" \t") == std::string::npos) return ReadStatus::Line;

  HistEvent ev;
  editLib().history(s.hist, &ev, H_ENTER, line.c_str());
  s.entries.push_back(line);
  // One line is added at a time, so removing one is enough to keep to the limit.
  if (s.entries.size() > s.opt.historyLimit) s.entries.erase(s.entries.begin());
  if (!s.opt.historyFile.empty()) {
    // Re-read so that lines saved meanwhile by another session are kept.
    auto old = ReadFile(s.opt.historyFile);
    std::string text = AppendHistory(old.Ok() ? *old : std::string(), line, s.opt.historyLimit);
    (void)WriteFileAtomic(s.opt.historyFile, text, 0600);
  }
  return ReadStatus::Line;
}

// Oldest first. The reference lasts as long as the editor, but ReadLine changes the list, so
// references to single entries do not survive a read.
const std::vector<std::string>& LineEditor::History() const {
  return s_->entries;
}

// Set once by Open; it holds no error when the history file is in use or none was asked for.
Error LineEditor::HistoryProblem() const {
  return s_->historyProblem;
}

}  // namespace vorn::platform
