#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/multipart.h"
#include "protocol/urls.h"
#include "protocol/xml.h"

namespace tolvane::protocol {
namespace {

struct XMLCase {
  const char* doc;
  const char* name;
  const char* want;
};

TEST(XMLFirst, LocalNameAnyPrefixAnyCase) {
  const XMLCase cases[] = {
      {R"(<p:Name a="1"> X &amp; Y </p:Name>)", "Name", "X & Y"},
      {"<Name/>", "Name", ""},
      {"<a:NAME>v</b:name>", "Name", "v"},
      {"<ADFMaximumSize>9</ADFMaximumSize>", "ADF", ""},
      {"<ADFMaximumSize>9</ADFMaximumSize><ADF>yes</ADF>", "ADF", "yes"},
      {"<ScanTicket>t</ScanTicket>", "Ticket", ""},
      {"<scan:Platen\n xmlns:scan=\"u\">\n  <MaxWidth>2550</MaxWidth></scan:Platen>", "MaxWidth", "2550"},
      {"<x>&#65;&#x42;&lt;&gt;&quot;&apos;&nbsp;z&#128;</x>", "x", "AB<>\"'\xC2\xA0z\xE2\x82\xAC"},
      {"<x>&unknown; &amp</x>", "x", "&unknown; &"},
      {"<x><![CDATA[a&amp;b]]></x>", "x", "<![CDATA[a&b]]>"},
      {"<outer><Item>1</Item><Item>2</Item></outer>", "Item", "1"},
      // Nested elements of one name: the outer match ends at the inner end tag.
      {"<E>a<E>b</E>c</E>", "E", "a<E>b"},
      // Metacharacters in the name match literally.
      {"<a.b>dot</a.b><axb>no</axb>", "a.b", "dot"},
      {"<axb>no</axb>", "a.b", ""},
      {"no xml at all", "Name", ""},
      {"", "Name", ""},
      {"<Name>unterminated", "Name", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(XMLFirst(c.doc, c.name), c.want) << c.doc << " / " << c.name;
}

TEST(XMLAll, EveryMatchInOrder) {
  std::string doc = "<r><pwg:Width>10</pwg:Width><x/><Width a='b'>\n 20 \n</Width><WidthX>no</WidthX></r>";
  EXPECT_EQ(XMLAll(doc, "Width"), (std::vector<std::string>{"10", "20"}));
  EXPECT_TRUE(XMLAll(doc, "Height").empty());
  EXPECT_TRUE(XMLAll("", "Width").empty());
  // Non-overlapping, left to right.
  EXPECT_EQ(XMLAll("<a>1</a><a>2</a><a>3</a>", "a"), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(XMLLookups, BinaryAndHugeInputsGiveAnswersNotCrashes) {
  std::string bin;
  for (int i = 0; i < 4096; ++i) bin += static_cast<char>(i * 37 % 256);
  EXPECT_EQ(XMLFirst(bin + "<v>\xFF\xFE</v>", "v"), "\xFF\xFE");
  std::string huge(4 << 20, '<');  // many start-tag beginnings, no element
  EXPECT_EQ(XMLFirst(huge, "Name"), "");
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "<n>" + std::to_string(i) + "</n>";
  auto all = XMLAll(many, "n");
  ASSERT_EQ(all.size(), 20000u);
  EXPECT_EQ(all.back(), "19999");
}

TEST(XMLLookups, SafeFromManyThreads) {
  std::vector<std::thread> ts;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t, &ok] {
      for (int i = 0; i < 200; ++i) {
        std::string name = fmt::format("N{}", i % 20);
        std::string doc = fmt::format("<{0}>{1}</{0}>", name, t);
        if (XMLFirst(doc, name) == std::to_string(t)) ++ok[t];
      }
    });
  for (auto& th : ts) th.join();
  for (int v : ok) EXPECT_EQ(v, 200);
}

TEST(EscapeXML, FourCharactersOnePass) {
  EXPECT_EQ(EscapeXML(R"(a<b & "c")"), "a&lt;b &amp; &quot;c&quot;");
  EXPECT_EQ(EscapeXML("it's > &amp;"), "it's &gt; &amp;amp;");
  EXPECT_EQ(EscapeXML(""), "");
}

TEST(PageTitle, FirstTitleTrimmedNotDecoded) {
  EXPECT_EQ(FindPageTitle("<html><HEAD><Title lang=ru>\n  Brother MFC &amp; co \n</TITLE>"), "Brother MFC &amp; co");
  EXPECT_EQ(FindPageTitle("<title>a</title><title>b</title>"), "a");
  EXPECT_EQ(FindPageTitle("<p>none</p>"), "");
}

std::string jpegBody() { return std::string("\xFF\xD8\xFF\xE0", 4) + "JFIFdata" + std::string("\xFF\xD9", 2); }

TEST(ExtractJPEGBytes, CutsImageOutOfSurroundingData) {
  std::string soap = "--uuid:1\r\nContent-Type: application/xop+xml\r\n\r\n<s:Envelope/>\r\n--uuid:1\r\n\r\n";
  std::string closing = "\r\n--uuid:1--\r\n";
  auto got = ExtractJPEGBytes(soap + jpegBody() + closing);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, jpegBody());

  std::string noEnd = std::string("\xFF\xD8\xFF\xDB", 4) + "rest of data";
  got = ExtractJPEGBytes("head" + noEnd);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, noEnd);

  EXPECT_FALSE(ExtractJPEGBytes("plain text, no image").has_value());
  EXPECT_FALSE(ExtractJPEGBytes("").has_value());
  EXPECT_FALSE(ExtractJPEGBytes("\xFF").has_value());
}

TEST(ExtractJPEGBytes, StartAndEndEdges) {
  // FF D8 without a third FF is a fallback start.
  auto got = ExtractJPEGBytes(std::string("ab\xFF\xD8zz\xFF\xD9tail", 10));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string("\xFF\xD8zz\xFF\xD9", 6));
  // An FF D9 pair that starts right after the start marker's first two bytes counts.
  got = ExtractJPEGBytes(std::string("\xFF\xD8\xFF\xD9", 4));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 4u);
  // A pair overlapping the start marker does not count: the image runs to the end.
  got = ExtractJPEGBytes(std::string("\xFF\xD8\xD9", 3));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 3u);
  // Only the start marker: the rest of the data.
  got = ExtractJPEGBytes(std::string("x\xFF\xD8", 3));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string("\xFF\xD8", 2));
}

TEST(ParseMultipart, QuotedBoundaryAndTwoParts) {
  std::string body =
      "preamble\r\n--uuid:0f1e\r\nContent-Type: application/xop+xml\r\nContent-ID:  <root> \r\n\r\n<env/>\r\n"
      "--uuid:0f1e\r\ncontent-type: image/jpeg\r\nX: 1\r\nx: 2\r\n\r\n" +
      jpegBody() + "\r\n--uuid:0f1e--\r\n";
  auto parts = ParseMultipart(body, R"(multipart/related; type="application/xop+xml"; boundary="uuid:0f1e")");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Headers.at("content-type"), "application/xop+xml");
  EXPECT_EQ(parts[0].Headers.at("content-id"), "<root>");
  EXPECT_EQ(parts[0].Body, "<env/>");
  EXPECT_EQ(parts[1].Headers.at("content-type"), "image/jpeg");
  EXPECT_EQ(parts[1].Headers.at("x"), "2");  // a repeated name keeps its last value
  EXPECT_EQ(parts[1].Body, jpegBody());
}

TEST(ParseMultipart, BoundaryFromBodyAndDroppedParts) {
  std::string body =
      "--xyz\r\nA: 1\r\n\r\nfirst\r\n"
      "--xyz\r\nno blank line here\r\n"
      "--xyz\nB: 2\n\nsecond\n"
      "--xyz\r\n\r\n"
      "--xyz--\r\n";
  auto parts = ParseMultipart(body, "");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Headers.at("a"), "1");
  EXPECT_EQ(parts[0].Body, "first");
  EXPECT_EQ(parts[1].Headers.at("b"), "2");
  EXPECT_EQ(parts[1].Body, "second");
}

TEST(ParseMultipart, NothingToSplit) {
  EXPECT_TRUE(ParseMultipart("", "multipart/related; boundary=a").empty());
  EXPECT_TRUE(ParseMultipart("just bytes", "").empty());
  EXPECT_TRUE(ParseMultipart("--\n", "").empty());  // line feed too early for a boundary
  EXPECT_TRUE(ParseMultipart("no delimiter here", "multipart/related; boundary=abc").empty());
  // Unterminated last part runs to the end of the body.
  auto parts = ParseMultipart("--b\r\nK: v\r\n\r\nbody without end", "multipart/mixed; BOUNDARY = b");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Body, "body without end");
  // Header lines without a name before the colon are ignored.
  parts = ParseMultipart("--b\r\n: v\r\nnocolon\r\nok:1\r\n\r\nz\r\n--b--", "boundary=b");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Headers.size(), 1u);
  EXPECT_EQ(MultipartBoundary("multipart/related;boundary=\"q\";start=x"), "q");
}

struct URLCase {
  const char* base;
  const char* ref;
  const char* want;
};

TEST(ResolveRelativeURL, RFC3986) {
  const URLCase cases[] = {
      {"http://192.168.1.20/eSCL/ScanJobs", "/eSCL/ScanJobs/7", "http://192.168.1.20/eSCL/ScanJobs/7"},
      {"http://192.168.1.20/eSCL/ScanJobs", "7", "http://192.168.1.20/eSCL/7"},
      {"%zz not a url", "https://10.0.0.7/job/1", "https://10.0.0.7/job/1"},
      {"http://h:8080/a/b/c", "../d", "http://h:8080/a/d"},
      {"http://h/a/b/c", "./x?y=1#f", "http://h/a/b/x?y=1#f"},
      {"http://h/a/b", "//other/p", "http://other/p"},
      {"http://h/a/b?q", "", "http://h/a/b?q"},
      {"http://h/a/b?q", "?r", "http://h/a/b?r"},
      {"http://h", "x", "http://h/x"},
      {"http://h/a/b/c", "../../../../g", "http://h/g"},
      {"http://h/a", "%zz", "%zz"},
      {"http://h/a", "ftp://x/y", "ftp://x/y"},
      // RFC 3986 section 5.4.1 examples.
      {"http://a/b/c/d;p?q", "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"http://a/b/c/d;p?q", "../..", "http://a/"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveRelativeURL(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

TEST(RewriteHostIfNeeded, DefaultHostsReplacedOthersKept) {
  const URLCase cases[] = {
      {"http://localhost:5357/WSD/Scan", "192.168.1.20", "http://192.168.1.20:5357/WSD/Scan"},
      {"http://BRN3C2AF4/WSD/Scan?x=1#f", "10.0.0.5", "http://10.0.0.5/WSD/Scan?x=1#f"},
      {"http://BRWABC:80/s", "10.0.0.5", "http://10.0.0.5:80/s"},
      {"http://brn3c2af4/WSD/Scan", "10.0.0.5", "http://brn3c2af4/WSD/Scan"},
      {"http://192.168.1.9/WSD/Scan", "10.0.0.5", "http://192.168.1.9/WSD/Scan"},
      {"http://0.0.0.0:80/x", "10.0.0.5", "http://10.0.0.5:80/x"},
      {"https://127.0.1.1/x", "10.0.0.5", "https://10.0.0.5/x"},
      {"http://LocalHost/x", "10.0.0.5", "http://10.0.0.5/x"},
      {"http:///x", "10.0.0.5", "http://10.0.0.5/x"},
      {"http://[::1]:80/x", "10.0.0.5", "http://[::1]:80/x"},
      {"http://localhost/x", "", "http://localhost/x"},
      {"", "10.0.0.5", ""},
      {"http://local%zz/x", "10.0.0.5", "http://local%zz/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteHostIfNeeded(c.base, c.ref), c.want) << c.base;
}

}  // namespace
}  // namespace tolvane::protocol
