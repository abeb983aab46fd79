/*
 * Loads an SVG label template with libxml2 to fill in its text, and with librsvg to learn its
 * size, then renders the serialised document through cairo. The constructor reads the file and
 * parses it twice: once as XML into TDoc, and once with librsvg only to read the root's width and
 * height in millimetres. SetText rewrites the first <text> element in that XML tree. Every render
 * serialises the current tree and parses it again with librsvg, so text set earlier always
 * appears. PNG and PWG draw on a white RGB24 image surface, PDF on a cairo PDF surface of the
 * label's size in points.
 */
#include "kcSVGLabel.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/raster.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

// Elements in this namespace, or in none at all, count as SVG elements.
const char kSvgNamespace[] = "http://www.w3.org/2000/svg";

// libxml2 takes its text as xmlChar; this cast lets string literals and std::string data be passed
// to it.
const xmlChar* X(const char* aText) { return reinterpret_cast<const xmlChar*>(aText); }

// Binary mode keeps the bytes as they are, so libxml2 sees the encoding the file itself declares;
// a file that cannot be opened raises ESVGLabelError.
std::string ReadWhole(const std::string& aPath) {
  std::ifstream in(Utf8ToPath(aPath), std::ios::binary);
  if (!in) throw ESVGLabelError("Template " + aPath + " cannot be read");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Initialises libxml2's parser once per process, whichever thread constructs the first label.
void InitXml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// These deleters let unique_ptr release libxml2, GObject and cairo objects when a render throws
// partway through.
struct TXmlFree {
  void operator()(xmlDoc* aDoc) const { xmlFreeDoc(aDoc); }
};
struct TGFree {
  void operator()(void* aObject) const { g_object_unref(aObject); }
};
struct TCairoSurfaceFree {
  void operator()(cairo_surface_t* aSurface) const { cairo_surface_destroy(aSurface); }
};
struct TCairoFree {
  void operator()(cairo_t* aCr) const { cairo_destroy(aCr); }
};

// Turns a GError into text and frees it, leaving aError null; with no error, or an error without a
// message, the fallback text is returned.
std::string TakeError(GError*& aError, const char* aFallback) {
  std::string text = aError && aError->message ? aError->message : aFallback;
  if (aError) g_error_free(aError);
  aError = nullptr;
  return text;
}

// A parsed SVG, ready to render; its base file lets it reach images beside the template.
std::unique_ptr<RsvgHandle, TGFree> LoadSvg(const std::string& aSvg, const std::string& aPath) {
  // The stream is given no destroy function and does not own the bytes, so aSvg must stay alive
  // until the synchronous parse below has finished.
  std::unique_ptr<GInputStream, TGFree> stream(
      g_memory_input_stream_new_from_data(aSvg.data(), static_cast<gssize>(aSvg.size()), nullptr));
  // The template's own path is the base against which relative hrefs, such as images beside the
  // template, resolve.
  std::unique_ptr<GFile, TGFree> base(g_file_new_for_path(aPath.c_str()));
  GError* error = nullptr;
  RsvgHandle* handle =
      rsvg_handle_new_from_stream_sync(stream.get(), base.get(), RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
  if (!handle) throw ESVGLabelError("Template " + aPath + " is no SVG the renderer reads: " + TakeError(error, "?"));
  // At 96 per inch, px lengths inside the drawing agree with the px conversion in ToMM.
  rsvg_handle_set_dpi(handle, 96);  // CSS units inside the drawing
  return std::unique_ptr<RsvgHandle, TGFree>(handle);
}

// A length of the root element in millimetres; false for relative units.
bool ToMM(const RsvgLength& aLength, double& aMM) {
  // Example: 62 mm stays 62; 2 in gives 50.8; 96 px gives 25.4 mm. em, ex and percentages have no
  // fixed size and return false.
  switch (aLength.unit) {
    case RSVG_UNIT_MM: aMM = aLength.length; return true;
    case RSVG_UNIT_CM: aMM = aLength.length * 10; return true;
    case RSVG_UNIT_IN: aMM = aLength.length * 25.4; return true;
    case RSVG_UNIT_PT: aMM = aLength.length * 25.4 / 72; return true;
    case RSVG_UNIT_PC: aMM = aLength.length * 25.4 / 6; return true;
    case RSVG_UNIT_PX: aMM = aLength.length * 25.4 / 96; return true;
    default: return false;
  }
}

// Matches an element with this local name in the SVG namespace or in no namespace; the same name
// in any other namespace does not match.
bool IsSvgElement(const xmlNode* aNode, const char* aName) {
  return aNode->type == XML_ELEMENT_NODE && xmlStrEqual(aNode->name, X(aName)) &&
         (!aNode->ns || xmlStrEqual(aNode->ns->href, X(kSvgNamespace)));
}

// A depth-first, preorder search over aNode and its following siblings, so the first match in
// document order wins; only element nodes are descended into.
xmlNode* FirstInDocumentOrder(xmlNode* aNode, const char* aName) {
  for (xmlNode* n = aNode; n; n = n->next) {
    if (IsSvgElement(n, aName)) return n;
    if (n->type == XML_ELEMENT_NODE)
      if (xmlNode* found = FirstInDocumentOrder(n->children, aName)) return found;
  }
  return nullptr;
}

// Reads an attribute that has no namespace, or gives empty when it is missing; the copy libxml2
// returns is freed here.
std::string Prop(const xmlNode* aNode, const char* aName) {
  xmlChar* v = xmlGetNoNsProp(aNode, X(aName));
  std::string s = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return s;
}

// The value of one property in a style attribute ("a:b;c:d"), or empty.
std::string StyleValue(const std::string& aStyle, const std::string& aName) {
  // Every declaration is scanned, and a later one with the same name overrides an earlier one.
  // Example: "line-height:1;font-size:4px;line-height:2" gives "2".
  std::string found;
  size_t pos = 0;
  // The <= lets a final declaration without a trailing semicolon be read; pos then moves past the
  // end and the loop stops.
  while (pos <= aStyle.size()) {
    size_t end = aStyle.find(';', pos);
    if (end == std::string::npos) end = aStyle.size();
    const std::string decl = aStyle.substr(pos, end - pos);
    const size_t colon = decl.find(':');
    if (colon != std::string::npos && SameText(Trim(decl.substr(0, colon)), aName)) found = Trim(decl.substr(colon + 1));
    pos = end + 1;
  }
  return found;
}

// The first of a list of coordinates ("10 20" or "10,20").
std::string FirstCoordinate(const std::string& aList) {
  // Example: "10 20" gives "10" and " 5,7" gives "5"; an empty list gives empty.
  const std::string t = Trim(aList);
  const size_t end = t.find_first_of(" ,\t\r\n");
  return end == std::string::npos ? t : t.substr(0, end);
}

// The advance from one line to the next: a number and its unit ("em" for a
// multiple of the font size).
struct TLineHeight {
  // This default of 1.2 em stays for "normal", empty or unreadable text, and for any unit not
  // listed below.
  double Value = 1.2;
  std::string Unit = "em";

  // Example: "150%" gives 1.5 em, "2" gives 2 em and "4mm" gives 4 mm; an unknown unit such as
  // "vh" leaves the default 1.2 em.
  static TLineHeight From(const std::string& aText) {
    TLineHeight h;
    const std::string t = LowerCase(Trim(aText));
    if (t.empty() || t == "normal") return h;
    size_t used = 0;
    double v = 0;
    try {
      // std::stod raises when the text does not start with a number; used receives the count of
      // characters it read.
      v = std::stod(t, &used);
    } catch (...) {
      return h;
    }
    // Zero, negative, NaN and infinite heights fall back to the default.
    if (!(v > 0) || !std::isfinite(v)) return h;
    const std::string unit = Trim(t.substr(used));
    if (unit.empty()) {
      h.Value = v;
    } else if (unit == "%") {
      h.Value = v / 100;
    } else if (unit == "px" || unit == "mm" || unit == "cm" || unit == "in" || unit == "pt" || unit == "pc" ||
               unit == "em" || unit == "ex") {
      h.Value = v;
      h.Unit = unit;
    }
    return h;
  }
  // Builds the dy for a line that advances aLines line heights; the classic locale keeps a dot as
  // the decimal point. Example: 1.2 em times 3 gives "3.6em".
  std::string Times(int aLines) const {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << Value * aLines << Unit;
    return s.str();
  }
};

// Text that XML 1.0 can carry: invalid UTF-8 becomes U+FFFD, a tab a blank,
// other control characters go.
std::string XmlSafe(const std::string& aLine) {
  std::u32string out;
  // A tab first becomes a blank. Then every code point below U+0020 is dropped, line breaks
  // included, along with surrogates and U+FFFE and U+FFFF.
  for (char32_t c : Utf8ToU32(aLine)) {
    if (c == U'\t') c = U' ';
    if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) continue;
    out += c;
  }
  return U32ToUtf8(out);
}

// Splits on CR LF, LF or a lone CR. An empty line between two breaks is kept, but a trailing break
// adds no empty last line. Example: "a\r\n\nb\n" gives "a", "", "b"; empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& aText) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') ++i;
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// cairo's write callback: appends each chunk to the std::string passed as the closure and never
// reports a failure.
cairo_status_t AppendToString(void* aClosure, const unsigned char* aData, unsigned int aLength) {
  static_cast<std::string*>(aClosure)->append(reinterpret_cast<const char*>(aData), aLength);
  return CAIRO_STATUS_SUCCESS;
}

// The libcups raster write callback, done the same way; returning aLength tells libcups that every
// byte was taken.
ssize_t AppendRaster(void* aCtx, unsigned char* aBuffer, size_t aLength) {
  static_cast<std::string*>(aCtx)->append(reinterpret_cast<const char*>(aBuffer), aLength);
  return static_cast<ssize_t>(aLength);
}

// Converts millimetres to hundredths, rounded to the nearest: 62.004 mm gives 6200.
int Hundredths(double aMM) { return static_cast<int>(std::lround(aMM * 100)); }

}  // namespace

// Owns the parsed XML tree that SetText edits and that every render reads.
struct TSVGLabel::TDoc {
  std::unique_ptr<xmlDoc, TXmlFree> Xml;

  // The label drawn on a white image of the given pixel size.
  std::unique_ptr<cairo_surface_t, TCairoSurfaceFree> Paint(const std::string& aPath, int aWidth,
                                                             int aHeight) const {
    // Renders from the current XML rather than from the file, so lines put in by SetText appear.
    const auto svg = LoadSvg(Serialise(), aPath);
    std::unique_ptr<cairo_surface_t, TCairoSurfaceFree> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, aWidth, aHeight));
    // A size cairo cannot allocate leaves an error surface; this check raises before anything is
    // drawn on it.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
      throw ESVGLabelError("No image of " + std::to_string(aWidth) + " x " + std::to_string(aHeight) +
                           " pixels can be made");
    std::unique_ptr<cairo_t, TCairoFree> cr(cairo_create(surface.get()));
    // RGB24 has no alpha channel, so the image is painted white first; transparent parts of the
    // drawing then come out white.
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    // The whole drawing is scaled into this pixel size, so the template's width and height fill
    // the full image.
    const RsvgRectangle viewport{0, 0, static_cast<double>(aWidth), static_cast<double>(aHeight)};
    GError* error = nullptr;
    if (!rsvg_handle_render_document(svg.get(), cr.get(), &viewport, &error))
      throw ESVGLabelError("Template " + aPath + " cannot be rendered: " + TakeError(error, "?"));
    // The flush makes sure that direct reads of the pixel data, as in RenderPNG and RenderPWG, see
    // everything cairo drew.
    cairo_surface_flush(surface.get());
    return surface;
  }

  std::string Serialise() const {
    xmlChar* mem = nullptr;
    int size = 0;
    // Writes the whole document in UTF-8, XML declaration included; mem stays null when this
    // fails.
    xmlDocDumpMemoryEnc(Xml.get(), &mem, &size, "UTF-8");
    if (!mem) throw ESVGLabelError("The label cannot be written as SVG");
    std::string out(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
    xmlFree(mem);
    return out;
  }
};

TSVGLabel::TSVGLabel(const std::string& aPath) : zPath(aPath), zDoc(std::make_unique<TDoc>()) {
  InitXml();
  const std::string text = ReadWhole(aPath);
  // The size check runs after the whole file has been read, and it keeps the int length passed to
  // xmlReadMemory within range.
  if (text.size() > 16 * 1024 * 1024) throw ESVGLabelError("Template " + aPath + " is larger than 16 MiB");
  // No network, no entities from outside: a template is one file.
  zDoc->Xml.reset(xmlReadMemory(text.data(), static_cast<int>(text.size()), aPath.c_str(), nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // XML_PARSE_NOERROR stops libxml2 from printing, so its last error, trimmed of the trailing line
  // break, goes into the exception message instead.
  if (!zDoc->Xml) {
    const xmlError* e = xmlGetLastError();
    throw ESVGLabelError("Template " + aPath + " is no well-formed XML" +
                         (e && e->message ? ": " + Trim(e->message) : std::string()));
  }
  const xmlNode* root = xmlDocGetRootElement(zDoc->Xml.get());
  // The root must be an <svg> element; a root in some other namespace is refused.
  if (!root || !IsSvgElement(root, "svg")) throw ESVGLabelError("Template " + aPath + " is no SVG drawing");
  // librsvg parses the file text here only to read the root's intrinsic width and height; the
  // viewBox it also reports is not used.
  const auto svg = LoadSvg(text, aPath);
  gboolean hasWidth = false, hasHeight = false, hasViewBox = false;
  RsvgLength width{}, height{};
  RsvgRectangle viewBox{};
  rsvg_handle_get_intrinsic_dimensions(svg.get(), &hasWidth, &width, &hasHeight, &height, &hasViewBox, &viewBox);
  // Both lengths must be present, absolute and positive; for example, a width of 100% or one given
  // in em is refused.
  if (!hasWidth || !hasHeight || !ToMM(width, zWidthMM) || !ToMM(height, zHeightMM) || !(zWidthMM > 0) ||
      !(zHeightMM > 0))
    throw ESVGLabelError("Template " + aPath + " needs a width and a height in mm, cm, in, pt, pc or px");
  // At 300 dpi the 2000 mm limit still means up to 200000*300/2540 = 23622 pixels a side.
  if (zWidthMM > 2000 || zHeightMM > 2000) throw ESVGLabelError("Template " + aPath + " is larger than 2 m");
}

TSVGLabel::~TSVGLabel() = default;

// Integer division truncates: 62 mm at 300 dpi is 6200*300/2540 = 732 pixels, from 732.28.
int TSVGLabel::WidthPx(int aDPI) const { return Hundredths(zWidthMM) * aDPI / 2540; }
int TSVGLabel::HeightPx(int aDPI) const { return Hundredths(zHeightMM) * aDPI / 2540; }

bool TSVGLabel::SetText(const std::string& aText) {
  // Only the first <text> in document order is filled; any other text elements keep what was
  // drawn.
  xmlNode* text = FirstInDocumentOrder(xmlDocGetRootElement(zDoc->Xml.get()), "text");
  if (!text) return false;
  // Where the drawing put its first line: on the element, or (as some editors
  // write it) on a <tspan> inside it, which may also carry the font.
  const xmlNode* first = FirstInDocumentOrder(text->children, "tspan");
  // The element's first x is used, then the first tspan's, then 0; every new line starts at this
  // x.
  std::string x = FirstCoordinate(Prop(text, "x"));
  std::string y;
  if (x.empty() && first) x = FirstCoordinate(Prop(first, "x"));
  if (x.empty()) x = "0";
  // A y on the element stays there, and then the first line carries none; only when the element
  // has no y does the first tspan's y move onto the first new line.
  if (Prop(text, "y").empty() && first) y = FirstCoordinate(Prop(first, "y"));
  std::string style = Prop(text, "style");
  std::string lineHeight = Prop(text, "line-height");
  // Line height comes from the attribute, then from the element's style, then from the first
  // tspan's style, each later one overriding the earlier.
  if (!StyleValue(style, "line-height").empty()) lineHeight = StyleValue(style, "line-height");
  std::vector<xmlAttr*> carried;  // the first line's own look
  if (first) {
    // Every other attribute of the first tspan, such as its font or style, is copied onto each new
    // line; position, rotation, id and role are not copied.
    for (xmlAttr* a = first->properties; a; a = a->next) {
      const std::string name = reinterpret_cast<const char*>(a->name);
      if (name == "x" || name == "y" || name == "dx" || name == "dy" || name == "rotate" || name == "id" ||
          name == "role")
        continue;
      carried.push_back(a);
    }
    const std::string own = Prop(first, "style");
    if (!StyleValue(own, "line-height").empty()) lineHeight = StyleValue(own, "line-height");
  }
  const TLineHeight advance = TLineHeight::From(lineHeight);

  std::vector<xmlNode*> lines;
  int skipped = 0;  // empty lines: their advance goes to the next line
  bool firstLine = true;
  for (const std::string& raw : SplitLines(aText)) {
    const std::string line = XmlSafe(raw);
    // The first line is kept even when empty, so the first baseline stays in place; a later empty
    // line only adds to the next line's dy. Example: lines "a", "", "b" at 1.2 em give b a dy of
    // 2.4em.
    if (line.empty() && !firstLine) {
      ++skipped;
      continue;
    }
    // The new spans take the text element's namespace, so they count as SVG elements just as it
    // does.
    xmlNode* span = xmlNewDocNode(zDoc->Xml.get(), text->ns, X("tspan"), nullptr);
    for (xmlAttr* a : carried) {
      // xmlNodeListGetString flattens the attribute's value, resolving entities, so the value can
      // be set again on the new span.
      xmlChar* value = xmlNodeListGetString(zDoc->Xml.get(), a->children, 1);
      xmlSetNsProp(span, a->ns, a->name, value);
      xmlFree(value);
    }
    xmlSetProp(span, X("x"), X(x.c_str()));
    if (firstLine) {
      if (!y.empty()) xmlSetProp(span, X("y"), X(y.c_str()));
    } else {
      xmlSetProp(span, X("dy"), X(advance.Times(1 + skipped).c_str()));
    }
    xmlAddChild(span, xmlNewDocText(zDoc->Xml.get(), X(line.c_str())));
    lines.push_back(span);
    skipped = 0;
    firstLine = false;
  }
  // Every old child goes, whether text, tspan or any other node. The carried attribute pointers
  // belong to the first tspan, so all new spans had to be built before this loop frees it.
  while (xmlNode* child = text->children) {
    xmlUnlinkNode(child);
    xmlFreeNode(child);
  }
  // The spans are appended in line order; with empty text the element is left with no children and
  // true is still returned.
  for (xmlNode* span : lines) xmlAddChild(text, span);
  return true;
}

std::string TSVGLabel::Document() const { return zDoc->Serialise(); }

std::string TSVGLabel::RenderPNG(int aDPI, bool aColour) const {
  const auto surface = zDoc->Paint(zPath, WidthPx(aDPI), HeightPx(aDPI));
  // For grey, each pixel becomes a weighted mean of its channels in thousandths: pure red, 255,
  // gives 255*299/1000 = 76.
  if (!aColour) {
    const int w = cairo_image_surface_get_width(surface.get());
    const int h = cairo_image_surface_get_height(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    for (int row = 0; row < h; ++row) {
      // Rows are stride bytes apart, which may be more than 4*w; each RGB24 pixel is one 32-bit
      // word, with red in bits 16 to 23.
      auto* px = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(row) * stride);
      for (int col = 0; col < w; ++col) {
        const uint32_t p = px[col];
        const uint32_t g = (((p >> 16) & 0xFF) * 299 + ((p >> 8) & 0xFF) * 587 + (p & 0xFF) * 114) / 1000;
        px[col] = (g << 16) | (g << 8) | g;
      }
    }
    // This tells cairo that its pixel data was changed directly, before it encodes the PNG.
    cairo_surface_mark_dirty(surface.get());
  }
  std::string png;
  if (cairo_surface_write_to_png_stream(surface.get(), AppendToString, &png) != CAIRO_STATUS_SUCCESS)
    throw ESVGLabelError("The label cannot be written as PNG");
  return png;
}

std::string TSVGLabel::RenderPWG(int aDPI, const std::string& aType) const {
  // The media is looked up by the label's size in hundredths of a millimetre; a size libcups
  // cannot map to media gives null and raises.
  pwg_media_t* media = pwgMediaForSize(Hundredths(zWidthMM), Hundredths(zHeightMM));
  cups_page_header2_t header;
  // cupsRasterInitPWGHeader fills in the page's pixel size, colour space, bits per pixel and bytes
  // per line from the media, the type and the resolution; an unknown type fails here.
  if (!media || !cupsRasterInitPWGHeader(&header, media, aType.c_str(), aDPI, aDPI, "one-sided", nullptr))
    throw ESVGLabelError("No PWG raster page of type " + aType + " can be made: " + cupsRasterErrorString());
  const int w = static_cast<int>(header.cupsWidth);
  const int h = static_cast<int>(header.cupsHeight);
  // The image is painted at the header's pixel size, so each image row maps one to one onto a
  // raster line.
  const auto surface = zDoc->Paint(zPath, w, h);
  const int stride = cairo_image_surface_get_stride(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());

  std::string out;
  cups_raster_t* raster = cupsRasterOpenIO(AppendRaster, &out, CUPS_RASTER_WRITE_PWG);
  if (!raster) throw ESVGLabelError(std::string("No PWG raster stream: ") + cupsRasterErrorString());
  std::vector<unsigned char> line(header.cupsBytesPerLine);
  bool ok = cupsRasterWriteHeader2(raster, &header) != 0;
  for (int row = 0; ok && row < h; ++row) {
    const auto* px = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(row) * stride);
    // The line is cleared for every row because black_1 only ever sets bits, and a clear bit is
    // white.
    std::fill(line.begin(), line.end(), 0);
    for (int col = 0; col < w; ++col) {
      const unsigned r = (px[col] >> 16) & 0xFF, g = (px[col] >> 8) & 0xFF, b = px[col] & 0xFF;
      const unsigned grey = (r * 299 + g * 587 + b * 114) / 1000;
      // srgb_8 takes three bytes per pixel; black_1 takes one bit per pixel, with the leftmost
      // pixel in the high bit; any other type takes one grey byte. Example: column 10 in black_1
      // is byte 1 with mask 0x80>>2 = 0x20.
      if (header.cupsColorSpace == CUPS_CSPACE_SRGB) {
        line[static_cast<size_t>(col) * 3] = static_cast<unsigned char>(r);
        line[static_cast<size_t>(col) * 3 + 1] = static_cast<unsigned char>(g);
        line[static_cast<size_t>(col) * 3 + 2] = static_cast<unsigned char>(b);
      } else if (header.cupsBitsPerPixel == 1) {  // black_1: a set bit is a black dot
        // Pixels with a grey value below 128 become black dots; there is no dithering.
        if (grey < 128) line[static_cast<size_t>(col) / 8] |= static_cast<unsigned char>(0x80 >> (col % 8));
      } else {
        line[static_cast<size_t>(col)] = static_cast<unsigned char>(grey);
      }
    }
    // A short write ends the loop; the stream is still closed before the failure is raised.
    ok = cupsRasterWritePixels(raster, line.data(), header.cupsBytesPerLine) == header.cupsBytesPerLine;
  }
  cupsRasterClose(raster);
  if (!ok) throw ESVGLabelError(std::string("The PWG raster cannot be written: ") + cupsRasterErrorString());
  return out;
}

std::string TSVGLabel::RenderPDF() const {
  const auto svg = LoadSvg(zDoc->Serialise(), zPath);
  // PDF surfaces measure in points, 72 per inch: a 62 mm width becomes 62/25.4*72, about 175.7 pt.
  const double w = zWidthMM / 25.4 * 72, h = zHeightMM / 25.4 * 72;
  std::string pdf;
  {
    std::unique_ptr<cairo_surface_t, TCairoSurfaceFree> surface(
        cairo_pdf_surface_create_for_stream(AppendToString, &pdf, w, h));
    std::unique_ptr<cairo_t, TCairoFree> cr(cairo_create(surface.get()));
    const RsvgRectangle viewport{0, 0, w, h};
    GError* error = nullptr;
    if (!rsvg_handle_render_document(svg.get(), cr.get(), &viewport, &error))
      throw ESVGLabelError("Template " + zPath + " cannot be rendered: " + TakeError(error, "?"));
    // The context is destroyed first, and the surface is finished before its status is read, so
    // all PDF bytes are in pdf and any write error shows; the end of the block then destroys the
    // surface.
    cr.reset();
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
      throw ESVGLabelError("The label cannot be written as PDF");
  }
  return pdf;
}
