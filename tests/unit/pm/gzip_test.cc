#include "pm/gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "unit/pm/fakes.h"

namespace zr::pm {
namespace {

using testing::Gunzip;

TEST(GzipTest, AcceptEncodingLists) {
  struct Case {
    const char* header;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip", true},
      {"", false},
      {"identity", false},
      {"br", false},
      {"gzip, deflate, br", true},
      {" GZIP ;q=0.5", true},
      {"x-gzip", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;q=abc", false},
      {"deflate, *", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},
      {"gzipped", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(AcceptsGzip(c.header), c.gzip);
  }
}

TEST(GzipTest, CompressesToOneMemberThatInflatesBack) {
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    text += "zr_cpu_usage_total{gid=\"" + std::to_string(i) + "\",uid=\"" + std::to_string(i) +
            "\",user=\"u\"} " + std::to_string(i * 7) + "\n";
  }
  for (const std::string& input : {std::string(), std::string("x"), text}) {
    SCOPED_TRACE(input.size());
    const std::string packed = GzipText(input);
    EXPECT_EQ(Gunzip(packed), input);
  }
  EXPECT_LT(GzipText(text).size(), text.size() / 4);

  // Fed piece by piece, with empty pieces between.
  GzipWriter writer;
  for (size_t at = 0; at < text.size(); at += 70001) {
    writer.Append(std::string_view(text).substr(at, 70001));
    writer.Append("");
  }
  EXPECT_EQ(Gunzip(writer.Finish()), text);
}

}  // namespace
}  // namespace zr::pm
