// SVG templates (size, the first text object filled, rendering) and the job
// settings chosen from what an IPP printer lists. The printing itself runs
// against a real printer application in scripts/e2e/linux-ipp.sh.
#include <gtest/gtest.h>

#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include "TestSupport.h"
#include "kcIPPprinter.h"
#include "kcSVGLabel.h"

namespace {

// Wraps a body in an svg root that carries the given size attributes, so each case only varies the
// size or the content.
std::string Svg(const std::string& aSize, const std::string& aBody) {
  return "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" " + aSize + ">" + aBody + "</svg>\n";
}

// Each Make writes a fresh file (t1.svg, t2.svg, …) in a directory that lasts for the test, so one
// case's template never overwrites another's.
class SVGLabel : public ::testing::Test {
 protected:
  std::string Make(const std::string& aText) {
    const auto path = zDir.Path() / ("t" + std::to_string(++zCount) + ".svg");
    kctest::WriteFile(path, aText);
    return path.string();
  }
  kctest::TTempDir zDir;
  int zCount = 0;
};

// A 62 by 29 mm label whose viewBox matches the size, so one user unit is one millimetre.
const char kLabel[] = "width=\"62mm\" height=\"29mm\" viewBox=\"0 0 62 29\"";

TEST_F(SVGLabel, SizeFromWidthAndHeight) {
  struct TCase {
    const char* Size;
    double W, H;  // mm; 0: refused
  };
  // Expected millimetres are worked from the units: 2.5in × 25.4 = 63.5, 144pt / 72 × 25.4 = 50.8,
  // and 192px / 96 × 25.4 = 50.8. Percentages, a viewBox alone, or em units give no absolute size
  // and must be refused.
  const TCase cases[] = {
      {"width=\"62mm\" height=\"29mm\"", 62, 29},
      {"width=\"2.5in\" height=\"1.25in\"", 63.5, 31.75},
      {"width=\"6.2cm\" height=\"2.9cm\"", 62, 29},
      {"width=\"144pt\" height=\"72pt\"", 50.8, 25.4},
      {"width=\"192\" height=\"96px\"", 50.8, 25.4},  // px at 96 per inch
      {"width=\"100%\" height=\"100%\" viewBox=\"0 0 62 29\"", 0, 0},
      {"viewBox=\"0 0 62 29\"", 0, 0},
      {"width=\"2em\" height=\"1em\"", 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Size);
    const std::string path = Make(Svg(c.Size, "<text>x</text>"));
    // A width of 0 marks a case that must throw, not one measuring zero.
    if (c.W == 0) {
      EXPECT_THROW(TSVGLabel{path}, ESVGLabelError);
      continue;
    }
    TSVGLabel label(path);
    EXPECT_NEAR(label.WidthMM(), c.W, 1e-4);
    EXPECT_NEAR(label.HeightMM(), c.H, 1e-4);
  }
}

TEST_F(SVGLabel, WhatIsNoTemplate) {
  // Empty text, text that is not XML, an unclosed root, and a root other than svg are all refused,
  // as is a file that does not exist.
  for (const char* text : {"", "not xml", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1mm\"",
                           "<html width=\"62mm\" height=\"29mm\"/>"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(TSVGLabel{Make(text)}, ESVGLabelError);
  }
  EXPECT_THROW(TSVGLabel{(zDir.Path() / "missing.svg").string()}, ESVGLabelError);
}

TEST_F(SVGLabel, LinesGoIntoTheFirstTextElement) {
  struct TCase {
    const char* Name;
    std::string Body;
    std::string Lines;
    std::vector<std::string> Expected;  // fragments of the filled document
    std::vector<std::string> Gone;      // fragments it no longer holds
  };
  // The line advance comes from the text's line height: 1.25 gives dy="1.25em", and 150% gives
  // 1.5em. In the empty-line case, 5px is advanced twice, giving 10px on B. Only the first line
  // carries x alone; each later one adds dy. In the escaping case, \x01 is dropped, the tab
  // becomes a blank, and the invalid \xC3 becomes U+FFFD (EF BF BD).
  const TCase cases[] = {
      {"one tspan per line at the text's x, its attributes kept",
       "<text x=\"4 5\" y=\"9\" font-size=\"6\" text-anchor=\"middle\" transform=\"rotate(90)\" "
       "style=\"line-height:1.25\">Old</text>",
       "ABC\r\n123\r\n",
       {"<text x=\"4 5\" y=\"9\" font-size=\"6\" text-anchor=\"middle\" transform=\"rotate(90)\" "
        "style=\"line-height:1.25\"><tspan x=\"4\">ABC</tspan><tspan x=\"4\" dy=\"1.25em\">123</tspan></text>"},
       {"Old"}},
      {"only the first of two, in document order",
       "<g><text x=\"1\" y=\"5\">First</text></g><text x=\"1\" y=\"20\">Second</text>",
       "New",
       {"<tspan x=\"1\">New</tspan>", "<text x=\"1\" y=\"20\">Second</text>"},
       {"First"}},
      {"lines are escaped; controls dropped, a tab a blank, bad UTF-8 replaced",
       "<text x=\"0\" y=\"5\">t</text>",
       "<a&b>\t\"q\"\x01 \xC3(\n",
       {"<tspan x=\"0\">&lt;a&amp;b&gt; \"q\" \xEF\xBF\xBD(</tspan>"},
       {}},
      {"an editor's first line: its look is kept, its position moves to the text",
       "<text style=\"font-size:4px;line-height:150%\"><tspan x=\"3\" y=\"7\" id=\"l1\" "
       "style=\"font-weight:bold\">Old</tspan></text>",
       "A\nB",
       {"<tspan style=\"font-weight:bold\" x=\"3\" y=\"7\">A</tspan><tspan style=\"font-weight:bold\" x=\"3\" "
        "dy=\"1.5em\">B</tspan>"},
       {"id=\"l1\"", "Old"}},
      {"an empty line between two leaves its advance to the next",
       "<text x=\"2\" y=\"5\" line-height=\"5px\">t</text>",
       "A\r\n\r\nB\r\n",
       {"<tspan x=\"2\">A</tspan><tspan x=\"2\" dy=\"10px\">B</tspan>"},
       {}},
      {"letters outside Latin-1 as they are",
       "<text x=\"2\" y=\"5\">t</text>",
       "Gr\xC3\xB6\xC3\x9F" "e \xE5\x8C\x97",
       {">Gr\xC3\xB6\xC3\x9F" "e \xE5\x8C\x97<"},
       {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSVGLabel label(Make(Svg(kLabel, c.Body)));
    ASSERT_TRUE(label.SetText(c.Lines));
    const std::string doc = label.Document();
    for (const std::string& e : c.Expected) EXPECT_NE(doc.find(e), std::string::npos) << doc;
    for (const std::string& g : c.Gone) EXPECT_EQ(doc.find(g), std::string::npos) << doc;
  }
  // A template without any text element cannot be filled, so SetText reports false instead of
  // throwing.
  TSVGLabel none(Make(Svg(kLabel, "<rect width=\"1\" height=\"1\"/>")));
  EXPECT_FALSE(none.SetText("A"));
}

// Counts the dark samples of a PWG raster page; also checks its size.
int DarkDots(const std::string& aRaster, int aWidth, int aHeight) {
  // The page goes through a file because cupsRasterOpen reads from a file descriptor, not from
  // memory.
  kctest::TTempDir dir;
  kctest::WriteFile(dir.Path() / "r.pwg", aRaster);
  const int fd = open((dir.Path() / "r.pwg").c_str(), O_RDONLY);
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t h;
  EXPECT_TRUE(cupsRasterReadHeader2(r, &h));
  EXPECT_EQ(static_cast<int>(h.cupsWidth), aWidth);
  EXPECT_EQ(static_cast<int>(h.cupsHeight), aHeight);
  std::vector<unsigned char> line(h.cupsBytesPerLine);
  int dark = 0, rows = 0;
  // Reading stops after aHeight rows. For 1-bit types, every set bit counts as dark. For 8-bit
  // types, each byte below 128 counts, so with srgb_8 each dark channel sample counts once.
  while (rows < aHeight && cupsRasterReadPixels(r, line.data(), h.cupsBytesPerLine) == h.cupsBytesPerLine) {
    ++rows;
    for (unsigned char b : line) dark += h.cupsBitsPerPixel == 1 ? __builtin_popcount(b) : (b < 128);
  }
  EXPECT_EQ(rows, aHeight);
  cupsRasterClose(r);
  close(fd);
  return dark;
}

TEST_F(SVGLabel, RendersAtTheResolutionAsked) {
  TSVGLabel label(Make(Svg(kLabel, "<text x=\"4\" y=\"12\" font-size=\"8\">t</text>")));
  // The expected sizes are the whole pixels of 62 / 25.4 × 203 ≈ 495.5 and 29 / 25.4 × 203 ≈
  // 231.8. The blank template's count is the baseline.
  const int blank = DarkDots(label.RenderPWG(203, "sgray_8"), 495, 231);
  ASSERT_TRUE(label.SetText("WWW\r\nMMM\r\n"));
  for (const char* type : {"sgray_8", "black_1", "srgb_8"}) {
    SCOPED_TRACE(type);
    // The filled lines must darken more than 1000 samples beyond the blank baseline in every
    // raster type.
    EXPECT_GT(DarkDots(label.RenderPWG(203, type), 495, 231), blank + 1000);
  }
  // At 300 dpi, 62 mm is about 732.3 pixels and 29 mm about 342.5. The test expects 732 and 342.
  EXPECT_EQ(label.WidthPx(300), 732);
  EXPECT_EQ(label.HeightPx(300), 342);
  const std::string png = label.RenderPNG(300, false);
  ASSERT_GT(png.size(), 24u);
  // PNG files begin with a byte followed by "PNG". The IHDR chunk then holds width and height as
  // big-endian 32-bit values at offsets 16 and 20.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](size_t aAt) {
    return (static_cast<unsigned char>(png[aAt]) << 24) | (static_cast<unsigned char>(png[aAt + 1]) << 16) |
           (static_cast<unsigned char>(png[aAt + 2]) << 8) | static_cast<unsigned char>(png[aAt + 3]);
  };
  EXPECT_EQ(be32(16), 732);
  EXPECT_EQ(be32(20), 342);
  EXPECT_EQ(label.RenderPDF().substr(0, 5), "%PDF-");
  // An unknown raster type is refused rather than rendered.
  EXPECT_THROW(label.RenderPWG(203, "nonsense_3"), ESVGLabelError);
}

// What a job is made of, from what the printer lists.
TEST(IPPJobPlan, ChosenFromThePrintersFacts) {
  TIPPPrinterFacts label;  // a monochrome label printer as a printer application lists it
  label.Formats = {"application/octet-stream", "image/pwg-raster", "image/png"};
  label.Resolution = 203;
  label.RasterResolutions = {203};
  label.RasterTypes = {"black_1", "sgray_8"};
  label.ColourModes = {"auto", "monochrome"};
  // Sizes are in hundredths of a millimetre, as IPP lists them. The first is a fixed 50.8 × 25.4
  // mm size. The second is a custom range: widths from 19.05 to 101.6 mm, lengths from 6.35 to
  // 1005.84 mm. So a 62 mm width fits, and 120 mm does not.
  label.MediaSizes = {{5080, 5080, 2540, 2540}, {1905, 10160, 635, 100584}};
  TIPPPrinterFacts office = label;  // a colour printer without raster, fixed sizes, a cutter
  office.Formats = {"application/pdf", "image/jpeg"};
  office.Colour = true;
  office.ColourModes = {"color", "monochrome"};
  office.Resolution = 0;
  office.Resolutions = {600, 300};
  // The office printer lists only 62 × 29 mm. A width of 62.004 mm still counts as that size,
  // while 50 mm matches nothing.
  office.MediaSizes = {{6200, 6200, 2900, 2900}};
  office.Finishings = {3, IPP_FINISHINGS_TRIM_AFTER_COPIES};
  TIPPPrinterFacts pngOnly = label;
  pngOnly.Formats = {"image/png"};
  pngOnly.RasterResolutions = {};
  // With no raster resolutions, PNG is the format left. A cut is then asked through the "trim"
  // template, since the printer lists no trim finishing.
  pngOnly.FinishingTemplates = {"punch", "trim"};

  struct TCase {
    const char* Name;
    const TIPPPrinterFacts& Facts;
    double W, H;
    bool Cut;
    std::string Format, Type;
    int DPI;
    bool Media;
    int Finishing;
    std::string Template, ColourMode;
  };
  // The office printer takes no raster, so PDF is chosen and RasterType stays empty. Finishing is
  // set only when a cut is asked.
  const TCase cases[] = {
      {"raster in grey, custom size", label, 62, 29, true, "image/pwg-raster", "sgray_8", 203, true, 0, "", "monochrome"},
      {"too large for the custom range", label, 120, 29, false, "image/pwg-raster", "sgray_8", 203, false, 0, "", "monochrome"},
      {"PDF in colour, a listed size, trimmed", office, 62.004, 29, true, "application/pdf", "", 600, true,
       IPP_FINISHINGS_TRIM_AFTER_COPIES, "", "color"},
      {"no cut asked, none sent", office, 62, 29, false, "application/pdf", "", 600, true, 0, "", "color"},
      {"a size not listed", office, 50, 29, false, "application/pdf", "", 600, false, 0, "", "color"},
      {"PNG, a cutting template", pngOnly, 62, 29, true, "image/png", "", 203, true, 0, "trim", "monochrome"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TIPPJobPlan plan = TIPPJobPlan::For(c.Facts, c.W, c.H, c.Cut);
    EXPECT_EQ(plan.Format, c.Format);
    EXPECT_EQ(plan.RasterType, c.Type);
    EXPECT_EQ(plan.DPI, c.DPI);
    EXPECT_EQ(plan.Media, c.Media);
    EXPECT_EQ(plan.Finishing, c.Finishing);
    EXPECT_EQ(plan.FinishingTemplate, c.Template);
    EXPECT_EQ(plan.ColourMode, c.ColourMode);
  }
  TIPPPrinterFacts none = label;
  none.Formats = {"application/vnd.zebra-zpl"};
  // None of the three formats the plan can send is listed. The error names both what was sought
  // and what the printer takes.
  try {
    TIPPJobPlan::For(none, 62, 29, false);
    ADD_FAILURE() << "no format to send";
  } catch (const EIPPError& e) {
    EXPECT_STREQ(e.what(),
                 "IPP: document-format-not-supported (the printer takes none of image/pwg-raster, image/png, "
                 "application/pdf; it takes application/vnd.zebra-zpl)");
  }
}

}  // namespace
