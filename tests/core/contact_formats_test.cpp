#include "core/contact_formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"

namespace core {
// Failure output shows the texts of a contact.
inline void PrintTo(const Contact& c, std::ostream* os) {
  *os << "{" << testing::PrintToString(c.Number) << ", " << testing::PrintToString(c.Name) << ", "
      << testing::PrintToString(c.Note) << ", " << (c.Starred ? "starred" : "-") << "}";
}
}  // namespace core

namespace {

using core::Contact;
using core::ParseContactsCSV;
using core::ParseContactsJSON;

const std::string kBOM = "\xEF\xBB\xBF";

Contact C(std::string number, std::string name, std::string note = "", bool starred = false) {
  return Contact{std::move(number), std::move(name), std::move(note), starred, {}};
}

TEST(ContactsCSV, WritesBOMHeaderAndQuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(*core::MarshalContactsCSV({}), kBOM + "号码,名称,备注,常用\n");
  auto text = core::MarshalContactsCSV({
      C("8001", "张三", "", true),
      C("8002", "李, 四", "说\"好\"", false),
      C(" 8003", "王五", "两行\n备注", false),
      C("8004", "\u3000赵六", "a\r\nb", false),
      C("8005", "x y", "", false),
  });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kBOM +
                       "号码,名称,备注,常用\n"
                       "8001,张三,,是\n"
                       "8002,\"李, 四\",\"说\"\"好\"\"\",否\n"
                       "\" 8003\",王五,\"两行\n备注\",否\n"
                       "8004,\"\u3000赵六\",\"a\r\nb\",否\n"
                       "8005,x y,,否\n");
}

TEST(ContactsCSV, ExportThenImportGivesTheSameContacts) {
  std::vector<Contact> list = {
      C("8001", "张三", "", true), C("8002", "李, 四", "说\"好\"", false), C("8003", "王五", "两行\n备注", true),
      C("sip:8004@pbx", "", "", false), C("8005", "\"quoted\"", ",", false),
  };
  auto [back, skipped] = ParseContactsCSV(*core::MarshalContactsCSV(list));
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(back, list);
  // A number without a key is skipped on the way back ("--" would be
  // written as the text "'--", which has one).
  auto [again, skipped2] = ParseContactsCSV(*core::MarshalContactsCSV({C("(.)", "无号"), C("8001", "a")}));
  EXPECT_EQ(skipped2, 1);
  EXPECT_EQ(again, std::vector<Contact>{C("8001", "a")});
}

// A cell a spreadsheet would run as a formula is written as text (a
// leading "'"), in every column; only plain phone numbers with a sign stay
// as they are, and reading takes the text as it comes.
TEST(ContactsCSV, FormulaCellsAreWrittenAsText) {
  struct Case {
    std::string cell, written;
  };
  const std::vector<Case> cases = {
      {"=cmd|' /C calc'!A1", "'=cmd|' /C calc'!A1"},
      {"@SUM(1+1)", "'@SUM(1+1)"},
      {"+SUM(1)", "'+SUM(1)"},
      {"-A1", "'-A1"},
      {"-", "'-"},
      {"+", "'+"},
      {"\tx", "'\tx"},
      {"\r=1", "\"'\r=1\""},  // quoted for its carriage return
      {"=a,b", "\"'=a,b\""},
      // A sign before a digit is no number when more than a number follows.
      {"+1+cmd|' /C calc'!A0", "'+1+cmd|' /C calc'!A0"},
      {"-1+cmd|' /C calc'!A0", "'-1+cmd|' /C calc'!A0"},
      {"-2+3", "'-2+3"},
      {"+1)", "'+1)"},
      {"+86\t138", "'+86\t138"},
      {"--", "'--"},
      {"+ -", "'+ -"},
      // Plain phone numbers stay as they are.
      {"+8613800138000", "+8613800138000"},
      {"+86 138-0013-8000", "+86 138-0013-8000"},
      {"010-6552 1234", "010-6552 1234"},
      {"-5", "-5"},
      {"8001", "8001"},
      {"a=b", "a=b"},
      {"张=三", "张=三"},
      {" =1", "\" =1\""},  // starts with a space: quoted, not a formula
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.cell));
    for (int col = 0; col < 3; ++col) {
      Contact k = C("8001", "n", "m");
      (col == 0 ? k.Number : col == 1 ? k.Name : k.Note) = c.cell;
      auto text = core::MarshalContactsCSV({k});
      ASSERT_TRUE(text);
      std::string row = text->substr(text->find('\n') + 1);
      std::string want = col == 0 ? c.written + ",n,m,否\n" : col == 1 ? "8001," + c.written + ",m,否\n"
                                                                        : "8001,n," + c.written + ",否\n";
      EXPECT_EQ(row, want) << "column " << col;
    }
  }
  // Reading keeps the apostrophe: the text is what the file holds.
  auto [back, skipped] = ParseContactsCSV(*core::MarshalContactsCSV({C("8001", "=1+1", "+SUM(1)")}));
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(back, std::vector<Contact>{C("8001", "'=1+1", "'+SUM(1)")});
}

TEST(ContactsCSV, ReadsHeadersByNameOrDefaultPositions) {
  struct Case {
    std::string text;
    std::vector<Contact> want;
    int skipped;
  } cases[] = {
      // No header: number, name, note, starred.
      {"8001,张三,vip,是\n8002,李四\n", {C("8001", "张三", "vip", true), C("8002", "李四")}, 0},
      // Header words in any case and order; a later column wins.
      {"电话,姓名\n8001,张三\n", {C("8001", "张三")}, 0},
      {"Name,PHONE\n张三,8001\n", {C("8001", "张三")}, 0},
      // Unnamed fields keep their default positions, even where a named
      // column sits: the note stays at column 2.
      {"tel,name,phone\n1,张三,8001\n", {C("8001", "张三", "8001")}, 0},
      {"备注,常用联系人,电话号码,显示名\nvip,√,8001,张三\n", {C("8001", "张三", "vip", true)}, 0},
      // One known word makes a header; unnamed fields keep their defaults.
      {" number ,x,y,z\n8001,张三,n,1\n", {C("8001", "张三", "n", true)}, 0},
      {"foo,电话\n张三,8001\n", {C("8001", "8001")}, 0},
      // Blank, punctuation-only and missing numbers are skipped.
      {"号码,名称\n,无号\n   ,空白\n--()[],标点\n8001,好\n", {C("8001", "好")}, 3},
      // Fields trimmed (the ideographic space too); short and long records.
      {"  8001 ,\u3000张三\u3000, 说明 ,yes,extra,more\n8002\n",
       {C("8001", "张三", "说明", true), C("8002", "")}, 0},
      // A blank line is passed over; a line of spaces is a record without a number.
      {"8001,a\n\n\n   \n8002,b\n", {C("8001", "a"), C("8002", "b")}, 1},
      {"", {}, 0},
      {kBOM, {}, 0},
      {" \r\n\t\n", {}, 0},
  };
  for (const auto& c : cases) {
    auto [got, skipped] = ParseContactsCSV(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(skipped, c.skipped) << c.text;
  }
}

TEST(ContactsCSV, ReadsWhatOtherToolsWrite) {
  // Two byte-order marks, CRLF line ends, quoted fields with commas, doubled
  // quotes and line breaks (CRLF inside a field reads as LF), a last line
  // without a line end.
  std::string text = kBOM + kBOM +
                     "\"号码\",\"名称\",\"备注\",\"常用\"\r\n"
                     "\"8001\",\"张, 三\",\"第一行\r\n第二行\",\"是\"\r\n"
                     "8002,\"说\"\"好\"\"\",,否\r\n"
                     "  \"8003\",王五,,\r\n"
                     "8004,end,,1";
  auto [got, skipped] = ParseContactsCSV(text);
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(got, (std::vector<Contact>{C("8001", "张, 三", "第一行\n第二行", true), C("8002", "说\"好\""),
                                       C("8003", "王五"), C("8004", "end", "", true)}));
}

TEST(ContactsCSV, QuotesAreReadLeniently) {
  struct Case {
    std::string text;
    std::vector<Contact> want;
    int skipped = 0;
  } cases[] = {
      // A quote inside an unquoted field is a plain character.
      {"8001,张\"三\",x\n", {C("8001", "张\"三\"", "x")}},
      // A lone quote inside a quoted field is kept.
      {"8001,\"张\"三\",x\n", {C("8001", "张\"三", "x")}},
      // A quoted field left open runs to the end of the text.
      {"8001,\"张三,x\n8002,李四\n", {C("8001", "张三,x\n8002,李四")}},
      {"\"8001", {C("8001", "")}},
      // Text after a closing quote keeps the field open; a number run on
      // over a line end holds a control character and is skipped.
      {"\"8001\" ,a\n8002,b", {}, 1},
      {"\"8001\" ,a", {C("8001\" ,a", "")}},
      {"8001,\"\"\n", {C("8001", "")}},
  };
  for (const auto& c : cases) {
    auto [got, skipped] = ParseContactsCSV(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(skipped, c.skipped) << c.text;
  }
}

TEST(ContactsCSV, RecordsThatAreNotUTF8AreSkipped) {
  // A GBK-saved file: its header and names are not UTF-8 and are skipped,
  // not imported as garbage; the readable record after them is data.
  std::string gbkName = "\xd5\xc5\xc8\xfd";  // 张三 in GBK
  std::string text = "\xba\xc5\xc2\xeb,\xc3\xfb\xb3\xc6\n8001," + gbkName + "\n8002,ok\n8003,bad\xed\xa0\x80\n";
  auto [got, skipped] = ParseContactsCSV(text);
  EXPECT_EQ(skipped, 3);
  EXPECT_EQ(got, std::vector<Contact>{C("8002", "ok")});
}

TEST(ContactsImport, NumbersWithControlCharactersAreSkippedInBothFormats) {
  struct Case {
    std::string number;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"8001", true},
      {"+86 138-0013-8000", true},
      {"sip:8002@pbx", true},
      {"张三", true},
      {std::string("\x00\x01\x02garbage", 10), false},
      {"\x1a", false},
      {"80\x7f" "01", false},
      {"80\x1b[31m01", false},
      {"80\xc2\x85" "01", false},  // U+0085, a C1 control
      {"80\xc2\xa0" "01", true},   // U+00A0, a no-break space, is no control
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::UsableContactNumber(c.number), c.kept) << testing::PrintToString(c.number);
    auto [csv, csvSkipped] = ParseContactsCSV("x" + c.number + "y,名\n");
    EXPECT_EQ(csv.size(), c.kept ? 1u : 0u) << testing::PrintToString(c.number);
    EXPECT_EQ(csvSkipped, c.kept ? 0 : 1) << testing::PrintToString(c.number);
    auto json = ParseContactsJSON(nlohmann::json::array({{{"number", c.number}}}).dump());
    ASSERT_TRUE(json) << testing::PrintToString(c.number);
    EXPECT_EQ(json->Contacts.size(), c.kept ? 1u : 0u) << testing::PrintToString(c.number);
    EXPECT_EQ(json->Skipped, c.kept ? 0 : 1) << testing::PrintToString(c.number);
  }
}

TEST(ContactsCSV, StarredValues) {
  for (const char* yes : {"是", "Yes", "1", "√", "✓", " TRUE ", "t", "Y"}) EXPECT_TRUE(core::ParseCSVBool(yes)) << yes;
  for (const char* no : {"否", "no", "0", "", "2", "好", "yes!"}) EXPECT_FALSE(core::ParseCSVBool(no)) << no;
}

TEST(ContactsCSV, HeaderColumns) {
  auto [cols, header] = core::ContactHeaderColumns({"名称", "号码"});
  EXPECT_TRUE(header);
  EXPECT_EQ(cols, (core::ContactColumns{1, 0, 2, 3}));
  auto [plain, isHeader] = core::ContactHeaderColumns({"8001", "张三"});
  EXPECT_FALSE(isHeader);
  EXPECT_EQ(plain, core::ContactColumns{});
}

TEST(ContactsJSON, WritesTheCompactDocument) {
  EXPECT_EQ(*core::MarshalContactsJSON({}), R"({"count":0,"contacts":[]})");
  EXPECT_EQ(*core::MarshalContactsJSON({C("8001", "张三", "n", true)}),
            R"({"count":1,"contacts":[{"number":"8001","name":"张三","note":"n","starred":true}]})");
  // A stored text that is not UTF-8 is written with U+FFFD, not refused.
  EXPECT_EQ(*core::MarshalContactsJSON({C("8001", "a\xff")}),
            "{\"count\":1,\"contacts\":[{\"number\":\"8001\",\"name\":\"a\xEF\xBF\xBD\",\"note\":\"\","
            "\"starred\":false}]}");
}

TEST(ContactsJSON, ReadsBothShapes) {
  struct Case {
    std::string text;
    std::vector<Contact> want;
    int skipped;
  } cases[] = {
      {"[]", {}, 0},
      {"{}", {}, 0},
      {"", {}, 0},
      {" \r\n\t ", {}, 0},
      {R"({"count":99})", {}, 0},
      {R"({"contacts":null})", {}, 0},
      {R"([{"number":"8001","name":"张三","note":"n","starred":true}])", {C("8001", "张三", "n", true)}, 0},
      {R"({"count":5,"contacts":[{"NUMBER":"8001","Name":"a","extra":{"x":[1]}},{"number":"--"},{}]})",
       {C("8001", "a")}, 2},
      {R"([{"number":" 8001 ","name":null,"starred":null}, null])", {C(" 8001 ", "")}, 1},
      {R"([{"number":"1","number":"2"}])", {C("2", "")}, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseContactsJSON(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->Contacts, c.want) << c.text;
    EXPECT_EQ(got->Skipped, c.skipped) << c.text;
  }
}

TEST(ContactsJSON, WrongShapesAndTypesFailTheWholeText) {
  const std::string shape = "通信录 JSON 格式不对：应为数组或带 contacts 字段的对象";
  for (const char* text : {"null", "\"x\"", "42", "true", "x[]"}) {
    auto got = ParseContactsJSON(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), shape) << text;
  }
  std::string deep(100000, '[');
  for (const std::string& text : std::vector<std::string>{
           R"([{"number":8001}])", R"([{"number":"8001","starred":"yes"}])", R"([{"name":["a"]}])", R"(["8001"])",
           R"({"contacts":{"number":"8001"}})", R"({"count":"1","contacts":[]})", R"({"count":1.5})", "[1,",
           "[{\"number\":\"8001\"}] x", "[{\"number\":\"a\xff\"}]", "{\"contacts\":[" + deep, deep}) {
    auto got = ParseContactsJSON(text);
    ASSERT_FALSE(got) << text.substr(0, 60);
    EXPECT_THAT(got.error().Message(), testing::StartsWith("通信录 JSON 解析失败: ")) << text.substr(0, 60);
  }
}

}  // namespace
