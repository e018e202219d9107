/*
 * Checks the stamping of a header and a footer picture on the pages of a PDF. Small documents are
 * built in memory with qpdf, passed to letterhead::stamp and opened again to read the page
 * contents and resources. The old content must be shrunk between the two pictures, with positions
 * taken from each page's own box. When stamping fails, the input must come back byte for byte with
 * one warning logged.
 */
#include "src/emargement/letterhead.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "src/support/log.hpp"
#include "tests/fakes/sheet_engine.hpp"

namespace {

namespace letterhead = velk::emargement::letterhead;
using Handle = QPDFObjectHandle;

constexpr const char* kGaveUp = "WARN emargement: en-tête et pied non apposés, feuille rendue telle quelle";

struct PageMade {
  std::string own;       // page dictionary entries, e.g. "/MediaBox [0 0 842 595]"
  // The tests look for this path in the stamped page to find where the old content sits among the
  // added operators.
  std::string content = "0 0 m 10 10 l S";
};

// A document of the given pages; `tree` goes into the page tree's root.
std::string make_pdf(const std::vector<PageMade>& pages, const std::string& tree = "") {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper document(pdf);
  for (const auto& made : pages) {
    Handle page = pdf.makeIndirectObject(Handle::parse("<< /Type /Page " + made.own + " >>"));
    page.replaceKey("/Contents", Handle::newStream(&pdf, made.content));
    document.addPage(QPDFPageObjectHelper(page), false);
  }
  // Set after the pages are added, which would otherwise push them down.
  if (!tree.empty()) {
    Handle root_pages = pdf.getRoot().getKey("/Pages");
    Handle extra = Handle::parse("<< " + tree + " >>");
    // Copied key by key, so the tree keeps its own entries, such as /Kids and /Count, next to the
    // added ones.
    for (const auto& key : extra.getKeys()) root_pages.replaceKey(key, extra.getKey(key));
  }
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.write();
  // The buffer exists only after write() and belongs to the caller from here on, hence the
  // unique_ptr.
  std::unique_ptr<Buffer> out(writer.getBuffer());
  return std::string(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
}

struct Stamped {
  // The PDF library reads from this buffer for as long as it lives: a copy of
  // its own, so that a temporary passed in is not read after it is freed.
  std::string bytes;
  // Declared after bytes and so destroyed before it: the document never outlives the memory it
  // reads.
  std::unique_ptr<QPDF> pdf = std::make_unique<QPDF>();
  std::vector<QPDFPageObjectHelper> pages;

  explicit Stamped(std::string text) : bytes(std::move(text)) {
    pdf->processMemoryFile("out", bytes.data(), bytes.size());
    pages = QPDFPageDocumentHelper(*pdf).getAllPages();
  }
  // A page may hold several content streams. They are piped out as one text, in drawing order, so
  // positions in it can be compared.
  std::string content(std::size_t i) {
    Pl_Buffer buffer("content");
    pages[i].pipeContents(&buffer);
    std::unique_ptr<Buffer> b(buffer.getBuffer());
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
  }
};

// The six operands of the first "cm" of a content stream.
std::vector<double> first_transform(const std::string& content) {
  // Skips the first line, "q", to reach the numbers. Those that cannot be read stay 0, which makes
  // the scale checks fail.
  std::istringstream in(content.substr(content.find('\n') + 1));
  std::vector<double> v(6);
  for (auto& x : v) in >> x;
  return v;
}

TEST(Letterhead, A4PageWithoutMediaBoxIsShrunkAndGetsBothPictures) {
  velk::support::log::Capture capture;
  const std::string out = letterhead::stamp(make_pdf({{""}}));
  EXPECT_TRUE(capture.lines().empty());
  Stamped stamped(out);
  ASSERT_EQ(stamped.pages.size(), 1u);
  const std::string content = stamped.content(0);
  EXPECT_TRUE(content.starts_with("q\n")) << content;
  const auto t = first_transform(content);
  // The content gives up 100 points of height: 841.89 - 100 = 741.89, a scale of about 0.881.
  const double s = 741.89 / 841.89;
  EXPECT_NEAR(t[0], s, 1e-6);
  EXPECT_EQ(t[1], 0);
  EXPECT_EQ(t[2], 0);
  EXPECT_NEAR(t[3], s, 1e-6);
  // The narrower content is centred: 595.28 x (1 - 0.8812) / 2 is about 35.35. It starts 48 points
  // up, above the footer, which spans 8 to 40. It ends at 48 + 741.89 = 789.89, below the header
  // at 795.89.
  EXPECT_NEAR(t[4], 35.35, 0.01);
  EXPECT_EQ(t[5], 48);
  const auto old_at = content.find("0 0 m 10 10 l S");
  // The old graphics state has to be restored before the pictures are drawn, or the shrinking
  // would apply to them too.
  const auto restore_at = content.find("\nQ\n", old_at);
  const auto head_at = content.find("/VelkHead Do");
  const auto foot_at = content.find("/VelkFoot Do");
  ASSERT_NE(old_at, std::string::npos);
  EXPECT_LT(old_at, restore_at);
  EXPECT_LT(restore_at, head_at);
  EXPECT_LT(head_at, foot_at);
  // Widths follow from the fixed heights and the pixel sizes: 40 x 150 / 99 = 60.606061 for the
  // header, 32 x 563 / 120 = 150.133333 for the footer.
  EXPECT_NE(content.find("60.606061 0 0 40 17 795.89 cm\n/VelkHead Do"), std::string::npos) << content;
  EXPECT_NE(content.find("150.133333 0 0 32 17 8 cm\n/VelkFoot Do"), std::string::npos) << content;

  Handle xobjects = stamped.pages[0].getObjectHandle().getKey("/Resources").getKey("/XObject");
  Handle head = xobjects.getKey("/VelkHead");
  ASSERT_TRUE(head.isStream());
  EXPECT_EQ(head.getDict().getKey("/Subtype").getName(), "/Image");
  EXPECT_EQ(head.getDict().getKey("/Width").getIntValue(), 150);
  EXPECT_EQ(head.getDict().getKey("/Height").getIntValue(), 99);
  EXPECT_EQ(head.getDict().getKey("/ColorSpace").getName(), "/DeviceRGB");
  // Three bytes for each pixel once decoded: 150 x 99 x 3 = 44550.
  EXPECT_EQ(head.getStreamData(qpdf_dl_generalized)->getSize(), 150u * 99 * 3);
  Handle foot = xobjects.getKey("/VelkFoot");
  ASSERT_TRUE(foot.isStream());
  EXPECT_EQ(foot.getStreamData(qpdf_dl_generalized)->getSize(), 563u * 120 * 3);
}

TEST(Letterhead, LandscapePageUsesItsOwnBox) {
  Stamped stamped(letterhead::stamp(make_pdf({{"/MediaBox [0 0 842 595]"}, {"/MediaBox [0 0 595 842]"}})));
  ASSERT_EQ(stamped.pages.size(), 2u);
  const std::string content = stamped.content(0);
  const auto t = first_transform(content);
  // The scale is (595 - 100) / 595 and the margin 842 x 100 / 595 / 2, about 70.76. The header
  // sits 46 points below the top edge, so at 549 here and at 796 on the upright page.
  EXPECT_NEAR(t[0], 495.0 / 595.0, 1e-6);
  EXPECT_NEAR(t[4], 70.76, 0.01);
  EXPECT_NE(content.find(" 17 549 cm\n/VelkHead Do"), std::string::npos) << content;
  EXPECT_NE(stamped.content(1).find(" 17 796 cm\n/VelkHead Do"), std::string::npos);
}

TEST(Letterhead, InheritedResourcesStayVisibleToThePage) {
  // The font and the box are written on the page tree alone. A /Resources entry on the page itself
  // replaces the inherited one, so adding the pictures must carry the font along.
  const std::string pdf = make_pdf({{"", "BT /F1 12 Tf (x) Tj ET"}},
                                   "/MediaBox [0 0 842 595] /Resources << /Font << /F1 << /Type /Font "
                                   "/Subtype /Type1 /BaseFont /Helvetica >> >> >>");
  velk::support::log::Capture capture;
  Stamped stamped(letterhead::stamp(pdf));
  EXPECT_TRUE(capture.lines().empty());
  Handle resources = stamped.pages[0].getObjectHandle().getKey("/Resources");
  EXPECT_TRUE(resources.getKey("/Font").getKey("/F1").isDictionary());
  EXPECT_TRUE(resources.getKey("/XObject").getKey("/VelkFoot").isStream());
  EXPECT_NE(stamped.content(0).find(" 17 549 cm\n/VelkHead Do"), std::string::npos);
}

TEST(Letterhead, AnyFailureGivesTheInputBackUnchanged) {
  // In the first document the first page could be stamped, yet the whole input must come back: a
  // height of 90 leaves no room once 100 points are taken.
  const std::string cases[] = {
      make_pdf({{"/MediaBox [0 0 595 842]"}, {"/MediaBox [0 0 200 90]"}}),  // one page too short
      make_pdf({}),                                                           // no page
      "not a pdf at all",
      "%PDF-",
      make_pdf({{"/MediaBox [0 0 595 842] /Resources 7"}}),                  // resources not a dictionary
  };
  for (const auto& pdf : cases) {
    // A new capture for each case, so each one has to log its single warning itself.
    velk::support::log::Capture capture;
    EXPECT_EQ(letterhead::stamp(pdf), pdf);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{kGaveUp});
  }
}

TEST(Letterhead, UnusableMediaBoxMeansA4) {
  // A width of 1, three numbers instead of four, no array, and a name among the numbers. Using the
  // height of 500 would give a scale of 0.8, which the A4 value of about 0.881 rules out.
  for (const char* box : {"/MediaBox [0 0 1 500]", "/MediaBox [0 0 500]", "/MediaBox 5", "/MediaBox [0 0 /x 500]"}) {
    Stamped stamped(letterhead::stamp(make_pdf({{box}})));
    EXPECT_NEAR(first_transform(stamped.content(0))[0], 741.89 / 841.89, 1e-6) << box;
  }
}

}  // namespace
