#include "crystallography/space_group_lookup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crystallography/space_group_database.hpp"

namespace velkarinth::crystallography {
namespace {

struct Expected {
  std::int32_t number;
  const char* hall_symbol;
  const char* setting;
  const char* hm_symbol;
};

void expect_info(const std::expected<SpaceGroupInfo, SpaceGroupLookupError>& info, const Expected& expected,
                 const std::string& context) {
  ASSERT_TRUE(info) << context << ": " << info.error().message();
  EXPECT_EQ(info->number, expected.number) << context;
  EXPECT_EQ(info->hall_symbol, expected.hall_symbol) << context;
  EXPECT_EQ(info->setting, expected.setting) << context;
  if (expected.hm_symbol) {
    EXPECT_EQ(info->hm_symbol, expected.hm_symbol) << context;
  }
}

TEST(SpaceGroupLookup, ByNumber) {
  for (const int n : {0, 231, -5}) {
    const auto info = space_group_by_number(n);
    ASSERT_FALSE(info) << n;
    EXPECT_EQ(info.error().kind(), SpaceGroupLookupError::Kind::InvalidNumber);
    EXPECT_EQ(info.error().message(), "space-group number must be an integer in [1, 230]");
  }
  expect_info(space_group_by_number(1), {1, "P 1", "", "P 1"}, "1");
  expect_info(space_group_by_number(14), {14, "-P 2ybc", "b1", "P 21/c"}, "14");          // Hall number 81
  expect_info(space_group_by_number(48), {48, "-P 2ab 2bc", "2", "P n n n"}, "48");        // Hall number 229
  expect_info(space_group_by_number(64), {64, "-C 2ac 2", "", "C m c e"}, "64");          // Hall number 304
  expect_info(space_group_by_number(146), {146, "R 3", "H", "R 3"}, "146");               // Hall number 433
  expect_info(space_group_by_number(227), {227, "-F 4vw 2vw 3", "2", "F d -3 m"}, "227");  // Hall number 526
  expect_info(space_group_by_number(230), {230, "-I 4bd 2c 3", "", "I a -3 d"}, "230");
  const auto fd3m = space_group_by_number(227);
  ASSERT_TRUE(fd3m);
  EXPECT_EQ(fd3m->space_group.operations().size(), 192u);
  EXPECT_EQ(fd3m->space_group.crystal_system(), CrystalSystem::Cubic);
}

TEST(SpaceGroupLookup, ByHallNumber) {
  for (const int h : {0, 531}) {
    const auto info = info_from_hall_number(h);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "native space-group database entry is invalid");
  }
  expect_info(info_from_hall_number(82), {14, "-P 2yn", "b2", "P 21/c"}, "82");
  expect_info(info_from_hall_number(434), {146, "P 3*", "R", "R 3"}, "434");
  // The double prime is reported as '"'.
  expect_info(info_from_hall_number(458), {166, "-R 3 2\"", "H", "R -3 m"}, "458");
  expect_info(info_from_hall_number(306), {64, "-A 2ab 2ab", "cab", "A e m a"}, "306");
}

TEST(SpaceGroupLookup, BySymbol) {
  const struct {
    const char* text;
    Expected expected;
  } cases[] = {
      // Full symbol of one setting.
      {"P 1 2_1/n 1", {14, "-P 2yn", "b2", nullptr}},
      // Short symbol of several settings: the number's default setting.
      {"P 2_1/c", {14, "-P 2ybc", "b1", nullptr}},
      {"P21/c", {14, "-P 2ybc", "b1", nullptr}},
      {"p 2 1 / c", {14, "-P 2ybc", "b1", nullptr}},
      {"F d -3 m", {227, "-F 4vw 2vw 3", "2", nullptr}},
      {"C m c e", {64, "-C 2ac 2", "", nullptr}},
      // Hall symbols take precedence.
      {"P 2", {3, "P 2", "c", nullptr}},
      {"P2", {3, "P 2", "c", nullptr}},
      {"-P 2ybc", {14, "-P 2ybc", "b1", nullptr}},
      // International Tables' spellings (Vol. B, Table A1.4.2.7) of settings
      // that older tables wrote with an equivalent centring translation.
      {"A -2yab", {9, "A -2yab", "b2", "C c"}},
      {"-C 2ac 2", {64, "-C 2ac 2", "", "C m c e"}},
      {"-F 4ud 2vw 3", {228, "-F 4ud 2vw 3", "2", "F d -3 c"}},
      {"P 31 2 (0 0 4)", {151, "P 31 2 (0 0 4)", "", "P 31 1 2"}},
      {"  -P 2ybc \t", {14, "-P 2ybc", "b1", nullptr}},
      {"R 3", {146, "R 3", "H", nullptr}},
      {"R3", {146, "R 3", "H", nullptr}},
      {"-R 3 2\"", {166, "-R 3 2\"", "H", nullptr}},
      {"-R 3 2=", {166, "-R 3 2\"", "H", nullptr}},
      // Blanks tell apart Hall symbols of one key; without them the lower Hall number.
      {"P 32", {145, "P 32", "", nullptr}},
      {"P 3 2", {149, "P 3 2", "", nullptr}},
      {"P32", {145, "P 32", "", nullptr}},
      {"P 62", {171, "P 62", "", nullptr}},
      {"P 6 2", {177, "P 6 2", "", nullptr}},
      // Axes suffixes.
      {"R 3:R", {146, "P 3*", "R", nullptr}},
      {"R 3 r", {146, "P 3*", "R", nullptr}},
      {"R 3 : r ", {146, "P 3*", "R", nullptr}},
      {"R -3:R", {148, "-P 3*", "R", nullptr}},
      {"R -3 R", {148, "-P 3*", "R", nullptr}},
      {"R 3:H", {146, "R 3", "H", nullptr}},
      {"R -3 h", {148, "-R 3", "H", nullptr}},
      {"R -3 m:R", {166, "-P 3* 2", "R", nullptr}},
      // "P 4_2" is the symbol of no. 77, not the Hall symbol "P 4 2" of no. 89;
      // written without "_" too, as a Hall symbol matched only by its key
      // yields to a Hermann-Mauguin symbol of another number. One of the same
      // number keeps its precedence: "P2" is P 1 1 2, not P 1 2 1.
      {"P 4_2", {77, "P 4c", "", "P 42"}},
      {"P 42", {77, "P 4c", "", "P 42"}},
      {"P42", {77, "P 4c", "", "P 42"}},
      {"P 42/m", {84, "-P 4c", "", nullptr}},
      {"P 4 2", {89, "P 4 2", "", nullptr}},
      {"P 42 2 2", {93, "P 4c 2", "", nullptr}},
  };
  for (const auto& c : cases) expect_info(space_group_by_symbol(c.text), c.expected, c.text);
}

// Symbols that name a setting give that setting: the short symbols of one
// setting, monoclinic short symbols with their cell choice, origin choices,
// and cubic symbols in their spelling before 1983.
TEST(SpaceGroupLookup, SymbolsOfASetting) {
  const struct {
    const char* text;
    Expected expected;
  } cases[] = {
      // The short symbol of one setting (Hall numbers 294, 297, 296, 291, 253, 309).
      {"P b n m", {62, "-P 2c 2ab", "cab", "P b n m"}},
      {"Pbnm", {62, "-P 2c 2ab", "cab", nullptr}},
      {"P n a m", {62, "-P 2c 2n", "a-cb", nullptr}},
      {"P m c n", {62, "-P 2n 2a", "bca", nullptr}},
      {"P c a b", {61, "-P 2bc 2ac", "ba-c", nullptr}},
      {"P b m n", {53, "-P 2ab 2ab", "cab", nullptr}},
      {"B m e b", {64, "-B 2ab 2", "a-cb", nullptr}},
      {"P n m a", {62, "-P 2ac 2n", "", nullptr}},
      // Settings that share a short symbol: the default if among them (323),
      // else the first in Hall order (326 of 326..329); one Hall symbol of two
      // settings (322 and 324) gives the first.
      {"C c c e", {68, "-C 2a 2ac", "2", nullptr}},
      {"A e a a", {68, "A 2 2 -1ab", "1cab", nullptr}},
      {"C c c e :1", {68, "C 2 2 -1ac", "1", nullptr}},
      // Monoclinic short symbols with a cell choice, read with unique axis b.
      {"P 21/a", {14, "-P 2yab", "b3", "P 21/c"}},
      {"P2_1/a", {14, "-P 2yab", "b3", nullptr}},
      {"P 21/n", {14, "-P 2yn", "b2", nullptr}},
      {"I 2/a", {15, "-I 2ya", "b3", nullptr}},
      {"P a", {7, "P -2ya", "b3", nullptr}},
      {"P n", {7, "P -2yac", "b2", nullptr}},
      // Origin choices.
      {"F d -3 m :1", {227, "F 4d 2 3 -1d", "1", nullptr}},
      {"F d -3 m:2", {227, "-F 4vw 2vw 3", "2", nullptr}},
      {"Fd-3m:1", {227, "F 4d 2 3 -1d", "1", nullptr}},
      {"P n n n :1", {48, "P 2 2 -1n", "1", nullptr}},
      {"P 4/n m m :1", {129, "P 4ab 2ab -1ab", "1", nullptr}},
      {"P 42/n :2", {86, "-P 4bc", "2", nullptr}},
      {"I 41/a :1", {88, "I 4bw -1bw", "1", nullptr}},
      {"A e a a :2", {68, "-A 2a 2b", "2cab", nullptr}},
      {"F 41/d -3 2/m :1", {227, "F 4d 2 3 -1d", "1", nullptr}},
      // Cubic symbols written before 1983.
      {"F m 3 m", {225, "-F 4 2 3", "", "F m -3 m"}},
      {"Fm3m", {225, "-F 4 2 3", "", nullptr}},
      {"P m 3 m", {221, "-P 4 2 3", "", nullptr}},
      {"I m 3 m", {229, "-I 4 2 3", "", nullptr}},
      {"F d 3 m", {227, "-F 4vw 2vw 3", "2", nullptr}},
      {"F d 3 m :1", {227, "F 4d 2 3 -1d", "1", nullptr}},
      {"P n 3", {201, "-P 2ab 2bc 3", "2", nullptr}},
      {"F m 3", {202, "-F 2 2 3", "", nullptr}},
      {"I a 3", {206, "-I 2b 2c 3", "", nullptr}},
      {"I a 3 d", {230, "-I 4bd 2c 3", "", nullptr}},
      {"P 4/m 3 2/m", {221, "-P 4 2 3", "", nullptr}},
      // A setting of no. 68 whose short symbol the table writes with a c in
      // place of its e: found as the table spells it, with its own origin.
      {"B b c b", {68, "-B 2ab 2b", "2bca", nullptr}},
      // Full symbols as International Tables print them.
      {"P 4/m 21/n 2/c", {128, "-P 4 2n", "", "P 4/m n c"}},
      {"P 4/m 2_1/b 2/m", {127, "-P 4 2ab", "", nullptr}},
      {"P 4/n 21/c 2/c :1", {130, "P 4ab 2n -1ab", "1", nullptr}},
      {"I 21/b 21/c 21/a", {73, "-I 2b 2c", "", "I b c a"}},
      {"I 21/c 21/a 21/b", {73, "-I 2a 2b", "ba-c", nullptr}},
      {"I 21/m 21/m 21/a", {74, "-I 2b 2", "", "I m m a"}},
      {"I21/c21/m21/m", {74, "-I 2 2b", "-cba", nullptr}},
  };
  for (const auto& c : cases) expect_info(space_group_by_symbol(c.text), c.expected, c.text);
}

// A Hermann-Mauguin symbol alone: the setting it is read as, then the other
// settings that carry it.
TEST(SpaceGroupLookup, HermannMauguinSettings) {
  const struct {
    const char* text;
    std::vector<const char*> hall_symbols;
  } cases[] = {
      // A Hall symbol too, but read as the short symbol here, which the three
      // unique axes share.
      {"P 2", {"P 2y", "P 2", "P 2x"}},
      {"P2", {"P 2y", "P 2", "P 2x"}},
      {"P 1 1 2", {"P 2"}},
      {"I 2", {"I 2y", "I 2", "I 2x"}},
      {"A 2", {"A 2y", "A 2"}},
      // Not the cell choices with another glide, whose table short symbol
      // is the same.
      {"P 21/c", {"-P 2ybc", "-P 2xac"}},
      {"P 21/a", {"-P 2yab", "-P 2ac"}},
      {"P 1 21/a 1", {"-P 2yab"}},
      {"P 42", {"P 4c"}},
      {"F d -3 m", {"-F 4vw 2vw 3", "F 4d 2 3 -1d"}},
      {"F d 3 m", {"-F 4vw 2vw 3", "F 4d 2 3 -1d"}},
      {"F d -3 m :1", {"F 4d 2 3 -1d"}},
      {"R 3 c", {"R 3 -2\"c", "P 3* -2n"}},
      {"R 3 c :R", {"P 3* -2n"}},
      {"R 3 c H", {"R 3 -2\"c"}},
      {"C c c e", {"-C 2a 2ac", "C 2 2 -1ac", "C 2 2 -1ac", "-C 2a 2c"}},
      {"P b n m", {"-P 2c 2ab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto settings = hermann_mauguin_settings(c.text);
    ASSERT_TRUE(settings) << settings.error().message();
    std::vector<std::string> found;
    for (const auto& info : *settings) found.push_back(info.hall_symbol);
    EXPECT_EQ(found, std::vector<std::string>(c.hall_symbols.begin(), c.hall_symbols.end()));
  }
  for (const char* text : {"-P 2ybc", "P 2y", "", " ", "Q 1", "F 4_1/d -3 2/m", "C c c a", "C m c a"}) {
    const auto settings = hermann_mauguin_settings(text);
    ASSERT_FALSE(settings) << text;
    EXPECT_EQ(settings.error(), SpaceGroupLookupError::unknown_symbol(text));
  }
}

TEST(SpaceGroupLookup, UnknownSymbols) {
  for (const char* text : {
           "F 4_1/d -3 2/m",  // full symbol of both origin choices, no short symbol
           // The symbols before 2002 of the groups with an e glide (39, 41, 64,
           // 67, 68), in each setting, short and full, with setting suffixes.
           "C m c a", "C m c a :1", "Cmca", "C c m b", "A b m a", "A c a m", "B b c m", "B m a b",
           "C m m a", "C m m b", "A b m m", "A c m m", "B m c m", "B m a m",
           "A b m 2", "B m a 2", "C m 2 a", "A c 2 m", "A b a 2", "C 2 c b", "A c 2 a",
           "C c c a", "C c c a :1", "C c c a :2", "C c c b :2", "A b a a :1", "B b a b:2", "B b c b :1",
           "C 2/m 2/c 21/a", "C 2/m 2/c 2_1/a", "C 2/m 2/m 2/a", "C 2/c 2/c 2/a :2",
           "C m c b",         // C m c e, but written so by no table
           "C c c a :3",
           "P 4/n 21/m 2/m",  // full symbol of both origin choices
           "I 21/m 21/m 21/m",  // I m m m, printed with two-fold axes
           "P2(1)/c",
           "P 21/c (origin choice 2)",
           "F d -3 m (origin choice 2)",
           "P 21/b",          // no cell choice of P 1 21/c 1 has a b glide
           "P m -3 m :1",     // a number with one origin
           "F d -3 m :3",
           "-C 2bc 2",        // an older Hall spelling of C m c e, no longer listed
           "",
           "   ",
           "  Q 9  ",
           "R 3:X",
       }) {
    const auto info = space_group_by_symbol(text);
    ASSERT_FALSE(info) << text;
    EXPECT_EQ(info.error().kind(), SpaceGroupLookupError::Kind::UnknownSymbol) << text;
    EXPECT_EQ(info.error().symbol(), text);
  }
  EXPECT_EQ(space_group_by_symbol("  Q 9  ").error().message(), "unknown or ambiguous space-group symbol \"  Q 9  \"");
  EXPECT_EQ(SpaceGroupLookupError::unknown_symbol("a\"b\\c\n\x01").message(),
            "unknown or ambiguous space-group symbol \"a\\\"b\\\\c\\n\\u{1}\"");
  EXPECT_EQ(space_group_by_hall_symbol("P 21/c").error().message(),
            "unknown or ambiguous space-group symbol \"P 21/c\"");
}

TEST(SpaceGroupLookup, SymbolKeys) {
  EXPECT_EQ(symbol_key("P 2_1/c"), "p21/c");
  EXPECT_EQ(symbol_key("\tP\u00a02_1/c\u3000"), "p21/c");
  EXPECT_EQ(symbol_key("-R 3 2\""), "-r32=");
  EXPECT_EQ(symbol_key("\u212a"), "k");
  EXPECT_EQ(normalize_hall_expression(" P 6_1 2\" "), " P 6 1 2= ");
  // Unicode blanks count as white space for trimming as well.
  expect_info(space_group_by_symbol("\u2003P 2_1/c\u00a0"), {14, "-P 2ybc", "b1", nullptr}, "em space");
}

// Every listed setting: its Hall symbol finds it, its symbols find its number,
// and the parsed Hall symbol gives the database's group.
TEST(SpaceGroupLookup, EveryListedSetting) {
  for (int h = 1; h <= kHallSettingCount; ++h) {
    const auto* entry = find_hall_setting(h);
    ASSERT_NE(entry, nullptr) << h;
    const auto info = info_from_hall_number(h);
    ASSERT_TRUE(info) << h << ": " << info.error().message();
    const auto by_hall = space_group_by_hall_symbol(entry->hall_symbol);
    ASSERT_TRUE(by_hall) << entry->hall_symbol;
    EXPECT_EQ(by_hall->hall_symbol, info->hall_symbol) << h;
    const auto parsed = space_group_from_hall_symbol(entry->hall_symbol);
    ASSERT_TRUE(parsed) << entry->hall_symbol;
    EXPECT_TRUE(*parsed == info->space_group) << entry->hall_symbol;
    for (const auto& symbol : {entry->short_symbol, entry->full_symbol}) {
      const auto found = space_group_by_symbol(symbol);
      // A full symbol shared by two origin choices may be ambiguous.
      if (!found) {
        EXPECT_EQ(found.error().kind(), SpaceGroupLookupError::Kind::UnknownSymbol) << symbol;
        EXPECT_NE(symbol, entry->short_symbol) << h;
        continue;
      }
      EXPECT_EQ(found->number, entry->number) << h << " " << symbol;
    }
  }
}

TEST(SpaceGroupLookup, FromHallSymbol) {
  for (const char* text : {"", "  ", "P 9", "P 6_1 2"}) {
    const auto group = space_group_from_hall_symbol(text);
    ASSERT_FALSE(group) << text;
    EXPECT_EQ(group.error().kind(), SpaceGroupLookupError::Kind::UnknownSymbol);
    EXPECT_EQ(group.error().symbol(), text);
  }
  // An unlisted setting: P 21 21 21 with its origin moved by (1/4, 0, 0).
  const auto shifted = space_group_from_hall_symbol(" P 2ac 2ab (3 0 0) ");
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->operations().size(), 4u);
  EXPECT_EQ(shifted->crystal_system(), CrystalSystem::Orthorhombic);
  // Translations are taken in twelfths: a change of basis that brings eighths
  // is refused like a database entry that does.
  EXPECT_TRUE(space_group_from_hall_symbol("P 2 (x+1/8,y,z)"));  // (1/4, 0, 0) on the two-fold
  const auto eighths = space_group_from_hall_symbol("P 2 (x+1/16,y,z)");
  ASSERT_FALSE(eighths);
  EXPECT_EQ(eighths.error().kind(), SpaceGroupLookupError::Kind::InvalidDatabaseEntry);
  // Older Hall spellings still parse, to the listed setting's group.
  for (const auto& [older, hall_number] : {std::pair{"-C 2bc 2", 304}, {"A -2yac", 40}, {"P 61 2 (0 0 -1)", 472}}) {
    const auto group = space_group_from_hall_symbol(older);
    const auto listed = info_from_hall_number(hall_number);
    ASSERT_TRUE(group && listed) << older;
    EXPECT_TRUE(*group == listed->space_group) << older;
  }
  // '"' and '=' for the double prime.
  const auto quoted = space_group_from_hall_symbol("-R 3 2\"");
  const auto listed = info_from_hall_number(458);
  ASSERT_TRUE(quoted && listed);
  EXPECT_TRUE(*quoted == listed->space_group);
}

// The table is static data; lookups may run on any number of threads at once.
TEST(SpaceGroupLookup, ConcurrentLookups) {
  std::vector<std::thread> threads;
  std::vector<int> numbers(8, 0);
  for (std::size_t t = 0; t < numbers.size(); ++t)
    threads.emplace_back([&numbers, t] {
      for (int n = 1; n <= 230; n += 7) {
        const auto info = space_group_by_number(n);
        if (info && info->number == n) ++numbers[t];
      }
      if (space_group_by_symbol("P 4_2")) ++numbers[t];
    });
  for (auto& thread : threads) thread.join();
  for (const int count : numbers) EXPECT_EQ(count, 34);
}

}  // namespace
}  // namespace velkarinth::crystallography
