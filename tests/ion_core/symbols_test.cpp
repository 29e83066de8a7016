/*
 * Checks the symbol table: the nine system symbols it starts with, how imports, added texts and
 * null entries take IDs, how it prints itself as Ion text, and the error when IDs pass their
 * bound.
 */
#include "ion/limits.h"
#include "ion/symbols.h"

#include <gtest/gtest.h>

namespace {

TEST(SymbolTable, LookupFindAndIonText) {
  ion::SymbolTable t;
  EXPECT_EQ(t.find("name"), 4);
  EXPECT_EQ(t.find("nope"), -1);
  EXPECT_EQ(t.toIonText(),
            "$ion_shared_symbol_table::{name:\"$ion\",version:1,symbols:[\"$ion\",\"$ion_1_0\","
            "\"$ion_symbol_table\",\"name\",\"version\",\"imports\",\"symbols\",\"max_id\","
            "\"$ion_shared_symbol_table\"]}");

  ASSERT_TRUE(t.addImport("t", 1, 2).ok());
  ASSERT_TRUE(t.addSymbol("temp").ok());
  ASSERT_TRUE(t.addSymbol(std::nullopt).ok());
  ASSERT_TRUE(t.addSymbol("name").ok()); // a duplicate text keeps its lowest ID
  // System symbols hold IDs 1 to 9, the import of max_id 2 takes 10 and 11, then temp takes 12,
  // the null entry 13 and the duplicate name 14.
  EXPECT_EQ(t.maxId(), 14);
  EXPECT_FALSE(t.lookup(10).text.has_value()) << "imported: unknown text";
  EXPECT_TRUE(t.lookup(10).found);
  EXPECT_EQ(t.lookup(12).text, std::optional<std::string_view>("temp"));
  EXPECT_FALSE(t.lookup(13).text.has_value()) << "a non-string entry";
  EXPECT_FALSE(t.lookup(15).found);
  EXPECT_EQ(t.find("name"), 4);
  EXPECT_EQ(t.toIonText(), "$ion_symbol_table::{imports:[{name:\"t\",version:1,max_id:2}],"
                           "symbols:[\"temp\",null,\"name\"]}");
}

// A failure text names the table in force; a huge table must not make a huge log line.
TEST(SymbolTable, IonTextOfALargeTableIsCutShort) {
  ion::SymbolTable t;
  for (int i = 0; i < 20000; ++i)
    ASSERT_TRUE(t.addSymbol("symbol" + std::to_string(i)).ok());
  // The 20000 texts would run far past the bound, so the printout is cut with a marker of what it
  // leaves out, yet still ends as a closed struct.
  std::string text = t.toIonText();
  EXPECT_LT(text.size(), 4096u);
  EXPECT_NE(text.find("/* and "), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "]}");
}

TEST(SymbolTable, BoundsNameTheirLimit) {
  ion::SymbolTable t;
  // Nine system symbols plus this import fill the ID space exactly, so the next symbol and any
  // further import must fail.
  ASSERT_TRUE(t.addImport("big", 1, ion::kMaxSymbolId - 9).ok());
  auto st = t.addSymbol("one more");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "ion: symbol table too large: more than 2147483647 symbols");
  EXPECT_FALSE(t.addImport("more", 1, 1).ok());
}

} // namespace
