#include "report/escape.h"

#include <gtest/gtest.h>

#include "report/format.h"
#include "support/read_back.h"
#include "unit/report/capture.h"

namespace zr::report {
namespace {

struct Case {
  std::string name, xml, csv;
};

// Names a user or group may carry, with what each format makes of them.
const Case kCases[] = {
    {"alice", "alice", "alice"},
    {"web-01_x.y", "web-01_x.y", "web-01_x.y"},
    {"a<b", "a&lt;b", "a<b"},
    {"tom&jerry", "tom&amp;jerry", "tom&jerry"},
    {"smith,john", "smith,john", "\"smith,john\""},
    {"say\"hi\"", "say&quot;hi&quot;", "\"say\"\"hi\"\"\""},
    {"o'neil>", "o&apos;neil&gt;", "o'neil>"},
    {"<&,\"'>", "&lt;&amp;,&quot;&apos;&gt;", "\"<&,\"\"'>\""},
    {"two\nlines\r", "two\nlines\r", "\"two\nlines\r\""},
    {"", "", ""},
    {"юзер", "юзер", "юзер"},
};

TEST(Escape, XmlAndCsvReadBackExactly) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string xml = "<ID>";
    AppendXmlEscaped(xml, c.name);
    EXPECT_EQ(xml, "<ID>" + c.xml);
    xml += "</ID>";
    EXPECT_EQ(test::ReadXmlElements(xml, "ID"), std::vector<std::string>{c.name});

    std::string csv;
    AppendCsvField(csv, c.name);
    EXPECT_EQ(csv, c.csv);
    // Fields around it stay where they are.
    EXPECT_EQ(test::ReadCsvRecord("1," + csv + ",x"), (std::vector<std::string>{"1", c.name, "x"}));
  }
}

TEST(PrintCsv, QuotesTextFieldsInCsvOnly) {
  {
    testing::Capture out;
    PrintCsv(Output{out.file(), nullptr}, {"smith,john", "say\"hi\"", 7u, true});
    EXPECT_EQ(out.Text(), "\"smith,john\",\"say\"\"hi\"\"\",7,true\n");
  }
  {
    // The table has its own separator: cells stay as they are.
    testing::Capture out;
    TableWriter table(out.file());
    PrintCsv(Output{out.file(), &table}, {"smith,john", "say\"hi\"", 7u});
    table.Flush();
    EXPECT_EQ(out.Text(), "smith,john|say\"hi\"|7\n");
  }
}

}  // namespace
}  // namespace zr::report
