// Tables fitted to a terminal's width, and the jq programs of --jq.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "platform/jq.hpp"
#include "ui/blocks.hpp"
#include "ui/table.hpp"

namespace vorn::cmd {
namespace {

const std::string kEllipsis = "\u2026";

// The text without its colour and bold sequences.
std::string StripSGR(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view l : Lines(text)) out.emplace_back(l);
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST(TableFit, CellsOfCharacters) {
  struct Case {
    std::string text;
    size_t cells;
  } cases[] = {
      {"", 0},
      {"web-01", 6},
      {"\u00e9t\u00e9", 3},       // accented Latin: one cell each
      {"\u6771\u4eac", 4},        // CJK: two each
      {"\ud55c\uad6d\uc5b4", 6},  // Hangul syllables
      {"e\u0301", 1},             // a combining accent takes none
      {"\xef\xbc\xa1"
       "b",
       3},                   // a fullwidth letter
      {"\U0001F680 go", 5},  // a pictograph
      {"\xff"
       "a",
       2},                  // a byte that starts no character
      {"\u2500\u2500", 2},  // the rules' own character
  };
  for (const auto& c : cases) EXPECT_EQ(CellCount(c.text), c.cells) << c.text;
}

TEST(TableFit, WidthsCutFromTheWidest) {
  auto col = [](size_t width, size_t floor, bool cuttable) { return FitColumn{width, floor, cuttable}; };
  struct Case {
    const char* name;
    std::vector<FitColumn> cols;
    size_t columns;
    std::vector<size_t> want;
  } cases[] = {
      {"fits already", {col(10, 8, false), col(20, 8, true)}, 40, {10, 20}},
      {"exactly the width", {col(10, 8, false), col(20, 8, true)}, 32, {10, 20}},
      {"the one text column loses what is too much", {col(10, 8, false), col(30, 8, true)}, 32, {10, 20}},
      {"the widest first, down to the next",
       {col(4, 8, false), col(30, 8, true), col(12, 8, true)},
       4 + 20 + 12 + 4,
       {4, 20, 12}},
      {"equal columns lose in turn, the rightmost first",
       {col(4, 8, false), col(20, 8, true), col(20, 8, true)},
       4 + 4 + 37,
       {4, 19, 18}},
      {"never below the floor", {col(10, 8, false), col(30, 8, true), col(30, 11, true)}, 20, {10, 8, 11}},
      {"a column under its floor is left alone", {col(10, 8, false), col(5, 8, true)}, 10, {10, 5}},
      {"the first, status and id columns are never cut",
       {col(40, 8, false), col(9, 8, false), col(36, 8, false), col(30, 8, true)},
       60,
       {40, 9, 36, 8}},
      {"nothing at all", {}, 10, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fitWidths(c.cols, c.columns), c.want) << c.name;
}

TEST(TableFit, ShortestUniquePrefixes) {
  struct Case {
    const char* name;
    std::vector<std::string_view> ids;
    std::vector<size_t> want;
  } cases[] = {
      {"random ids need no more than eight", {"7e3a9c01-0000", "b2c4d6e8-1111", "0f1e2d3c-2222"}, {8, 8, 8}},
      {"a shared start makes each one longer", {"7e3a9c01-0000", "7e3a9c01-0001", "7e3a9c02-0000"}, {13, 13, 8}},
      {"only as long as its own neighbours need", {"aaaaaaaaaa1", "aaaaaaaaaa2", "bbbbbbbbbbbb"}, {11, 11, 8}},
      {"case does not make ids differ", {"ABCDEFGH12", "abcdefgh13"}, {10, 10}},
      {"short ids stay whole", {"12", "7", "123"}, {2, 1, 3}},
      {"the same id twice is shown whole", {"deadbeef-99", "deadbeef-99"}, {11, 11}},
      {"characters are kept whole",
       {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9a", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9b"},
       {17, 17}},
      {"one id", {"0123456789"}, {8}},
  };
  for (const auto& c : cases) EXPECT_EQ(uniquePrefixes(c.ids, 8), c.want) << c.name;
}

TEST(TableFit, CutCells) {
  struct Case {
    std::string cell;
    size_t width;
    bool cells;
    std::string want;
  } cases[] = {
      {"short", 8, true, "short"},
      {"exactly8", 8, true, "exactly8"},
      {"nine char", 8, true, "nine ch" + kEllipsis},
      {"\u6771\u4eac\u90fd\u6e2f\u533a", 8, true, "\u6771\u4eac\u90fd" + kEllipsis},   // 6 cells and the mark
      {"\u6771\u4eac\u90fd\u6e2f\u533a", 6, true, "\u6771\u4eac" + kEllipsis},         // 5 cells: no half character
      {"\u6771\u4eac\u90fd\u6e2f\u533a", 4, false, "\u6771\u4eac\u90fd" + kEllipsis},  // counted in characters
      {"abc", 0, true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cutCell(c.cell, c.width, c.cells), c.want) << c.cell << " " << c.width;
}

// A listing-like table: name, status, id and two text columns.
Table sampleTable() {
  Table t({"NAME", "STATUS", "ID", "NODE", "NOTES"});
  t.PaintStatus(1);
  t.MarkIds(2);
  t.Row({"web-frontend-with-a-long-name", "running", "7e3a9c01-0000-4000-8000-000000000001", "node-eu-west-1",
         "serves the shop's pages to the world"});
  t.Row({"db", "shutoff", "7e3a9c01-0001-4000-8000-000000000002", "node-2",
         "\u6771\u4eac\u306e\u30c7\u30fc\u30bf\u30d9\u30fc\u30b9\u3067\u3059"});
  t.Row({"cache", "crashed", "b2c4d6e8-1111-4000-8000-000000000003", "node-3", "-"});
  return t;
}

TEST(TableFit, RenderedAtAWidth) {
  const Table t = sampleTable();
  const std::vector<std::string> fullIds = {"7e3a9c01-0000-4000-8000-000000000001",
                                            "7e3a9c01-0001-4000-8000-000000000002",
                                            "b2c4d6e8-1111-4000-8000-000000000003"};
  // The narrowest it can be: the name, the status, ids of 13 and two text
  // columns of 8.
  const size_t narrowest = 29 + 2 + 7 + 2 + 13 + 2 + 8 + 2 + 8;
  for (bool styledLayout : {false, true}) {
    for (size_t columns : {40u, 80u, 120u, 200u}) {
      TableFit fit;
      fit.cells = true;
      fit.columns = columns;
      const std::string text = t.Render(styledLayout, fit);
      std::vector<std::string> ids;
      for (const std::string& line : lines(StripSGR(text))) {
        EXPECT_LE(CellCount(line), std::max(columns, narrowest)) << line;
        if (line.empty() || line.find("\u2500") != std::string::npos || StartsWith(line, "NAME")) continue;
        std::vector<std::string_view> f = Fields(line);
        ASSERT_GE(f.size(), 4u) << line;
        ids.emplace_back(f[2]);
      }
      ASSERT_EQ(ids.size(), 3u) << text;
      for (size_t k = 0; k < ids.size(); ++k) {
        EXPECT_TRUE(StartsWith(fullIds[k], ids[k])) << ids[k];
        EXPECT_GE(ids[k].size(), 8u);
      }
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u) << "ids stay unique";
      EXPECT_NE(text.find("web-frontend-with-a-long-name"), std::string::npos) << "the name is never cut";
      for (const char* status : {"running", "shutoff", "crashed"}) EXPECT_NE(text.find(status), std::string::npos);
      if (columns == 200) {
        EXPECT_EQ(text, t.Render(styledLayout, TableFit{true, true, 0})) << "wide enough: nothing changes";
        EXPECT_EQ(ids, fullIds);
        continue;
      }
      EXPECT_EQ(ids, (std::vector<std::string>{"7e3a9c01-0000", "7e3a9c01-0001", "b2c4d6e8"})) << columns;
      if (columns == 120) {
        EXPECT_EQ(text.find(kEllipsis), std::string::npos) << "shorter ids are enough\n" << text;
        continue;
      }
      EXPECT_NE(text.find(kEllipsis), std::string::npos) << text;
      // Wide characters are counted as the two cells they take.
      for (const std::string& line : lines(StripSGR(text))) {
        if (StartsWith(line, "db ")) {
          EXPECT_NE(line.find("\u6771"), std::string::npos) << line;
        }
      }
    }
  }
}

TEST(TableFit, NoLimitAndNoHeads) {
  const Table t = sampleTable();
  EXPECT_EQ(t.Render(false, TableFit{}), t.Render(false));
  EXPECT_EQ(t.Render(true, TableFit{}), t.Render(true));
  TableFit noHeads;
  noHeads.heads = false;
  for (bool styledLayout : {false, true}) {
    const std::string text = t.Render(styledLayout, noHeads);
    EXPECT_EQ(text.find("NAME"), std::string::npos) << text;
    EXPECT_EQ(text.find("\u2500"), std::string::npos) << text;
    std::vector<std::string> ls = lines(text);
    ASSERT_FALSE(ls.empty());
    const std::string& first = styledLayout ? ls[1] : ls[0];
    // Columns as wide as their cells alone: "db" and "cache" are padded to
    // the name, never to a head.
    EXPECT_EQ(first.substr(0, 31), "web-frontend-with-a-long-name  ") << text;
    EXPECT_EQ(lines(text).size(), styledLayout ? 5u : 3u) << text;  // styled: a blank line before and after
  }
  // Rows of differing lengths, plain: the head line left out too.
  Table uneven({"A", "B"});
  uneven.Row({"x"});
  uneven.Row({"y", "z", "w"});
  EXPECT_EQ(uneven.Render(false, noHeads), "x\ny  z  w\n");
}

// Ids in either case are told apart as lookups tell them apart: ignoring it.
TEST(TableFit, IdsOfEitherCase) {
  Table t({"NAME", "ID", "NOTES"});
  t.MarkIds(1);
  t.Row({"a", "ABCDEF12-0000-0000", "x"});
  t.Row({"b", "abcdef13-0000-0000", "y"});
  t.Row({"c", "abcdef12-0000-0001", "z"});
  TableFit fit;
  fit.cells = true;
  fit.columns = 20;
  EXPECT_EQ(t.Render(false, fit),
            "NAME  ID                  NOTES\n"
            "a     ABCDEF12-0000-0000  x\n"
            "b     abcdef13            y\n"
            "c     abcdef12-0000-0001  z\n");
}

// A long fitted table made by two threads is what one row at a time makes.
TEST(TableFit, LongTableInTwoThreads) {
  std::vector<std::vector<std::string>> rows;
  for (size_t n = 0; n < 2 * kTwoThreadsFrom + 3; ++n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", n * 2654435761u % 100000, n);
    rows.push_back({"vm-" + std::to_string(n), n % 2 ? "running" : "shutoff", id, std::string(n % 50, 'x')});
  }
  auto cellsOf = [&](size_t n, std::vector<std::string_view>& cells) { cells.assign(rows[n].begin(), rows[n].end()); };
  TableFit fit;
  fit.cells = true;
  fit.columns = 50;
  auto make = [&](std::string& into) {
    TableWriter t(
        {"NAME", "STATUS", "ID", "NOTES"}, true,
        [&into](std::string_view piece) {
          into += piece;
          return Error{};
        },
        fit);
    t.PaintStatus(1);
    t.MarkIds(2);
    std::vector<std::string_view> cells;
    for (size_t n = 0; n < rows.size(); ++n) {
      cellsOf(n, cells);
      t.Measure(cells);
    }
    return t;
  };
  std::string oneByOne, inBlocks;
  TableWriter a = make(oneByOne);
  ASSERT_FALSE(a.Begin());
  std::vector<std::string_view> cells;
  for (size_t n = 0; n < rows.size(); ++n) {
    cellsOf(n, cells);
    ASSERT_FALSE(a.Row(cells));
  }
  ASSERT_FALSE(a.End());
  TableWriter b = make(inBlocks);
  ASSERT_FALSE(b.Begin());
  ASSERT_FALSE(b.Rows(rows.size(), cellsOf));
  ASSERT_FALSE(b.End());
  EXPECT_EQ(inBlocks, oneByOne);
  std::set<std::string> ids;
  for (const std::string& line : lines(StripSGR(oneByOne))) {
    if (line.empty() || line.find("NAME") != std::string::npos || line.find("\u2500") != std::string::npos) continue;
    EXPECT_LE(CellCount(line), 50u) << line;
    ids.insert(std::string(Fields(line)[2]));
  }
  EXPECT_EQ(ids.size(), rows.size());
}

TEST(Jq, ResultsAndErrors) {
  struct Case {
    const char* name;
    std::string expression;
    std::string input;
    std::vector<std::string> want;
    std::string error;  // the start of the error's text
  } cases[] = {
      {"strings are raw", ".[] | .name", R"([{"name":"web"},{"name":"db \"x\""}])", {"web", "db \"x\""}, ""},
      {"numbers", ".[] | .n * 2", R"([{"n":1},{"n":2.5}])", {"2", "5"}, ""},
      {"objects and lists are compact",
       ".[0]",
       R"([{"a":[1,2],"b":{"c":null}}])",
       {R"({"a":[1,2],"b":{"c":null}})"},
       ""},
      {"booleans and null", ".a, .b, .c", R"({"a":true,"b":false})", {"true", "false", "null"}, ""},
      {"several values in a row", ".x", "{\"x\":1}\n{\"x\":2}\n", {"1", "2"}, ""},
      {"no output", "empty", "[1]", {}, ""},
      {"nothing in", ".", "", {}, ""},
      {"an error of the program", ".[] | .name", R"(["web"])", {}, "Cannot index string with"},
      {"an error after results", ".[] | .name", R"([{"name":"a"},3])", {"a"}, "Cannot index number with"},
      {"an error of its own", R"(error("stop here"))", "{}", {}, "stop here"},
      {"text that is not JSON", ".", "Saved web to web.qcow2\n", {}, "cannot read it as JSON"},
  };
  for (const auto& c : cases) {
    Result<platform::JqProgram> p = platform::JqProgram::Compile(c.expression);
    ASSERT_TRUE(p.Ok()) << c.name << ": " << p.Err().Text();
    std::vector<std::string> got;
    Error err = p->Run(c.input, [&](std::string_view r) { got.emplace_back(r); });
    EXPECT_EQ(got, c.want) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(StartsWith(err.Text(), c.error)) << c.name << ": " << err.Text();
    }
  }
}

TEST(Jq, ABadExpressionSaysWhyOnOneLine) {
  struct Case {
    const char* expression;
    std::string want;
  } cases[] = {
      {".[", "syntax error, unexpected $end (Unix shell quoting issues?) at <top-level>, line 1"},
      {"nosuchfunction(1)", "nosuchfunction/1 is not defined at <top-level>, line 1"},
      {"nosuch(1) | alsono",
       "nosuch/1 is not defined at <top-level>, line 1; alsono/0 is not defined at <top-level>, line 1"},
  };
  for (const auto& c : cases) {
    Result<platform::JqProgram> p = platform::JqProgram::Compile(c.expression);
    ASSERT_FALSE(p.Ok()) << c.expression;
    EXPECT_EQ(p.Err().Text(), c.want);
  }
}

}  // namespace
}  // namespace vorn::cmd
