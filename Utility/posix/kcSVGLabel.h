#pragma once
// A label template drawn as SVG: its size, its first text object filled with
// the label's lines, and the label rendered (librsvg and cairo) as PNG, PWG
// raster or PDF, the forms printers take over IPP.

#include <memory>
#include <string>

#include "kcTools.h"

// A template that cannot be read, or a label that cannot be rendered.
class ESVGLabelError : public EKCError {
 public:
  using EKCError::EKCError;
};

class TSVGLabel {
 public:
  // Reads and checks the template at aPath (an SVG with an absolute width and
  // height: mm, cm, in, pt, pc, or px at 96 per inch). Raises ESVGLabelError.
  explicit TSVGLabel(const std::string& aPath);
  ~TSVGLabel();
  TSVGLabel(const TSVGLabel&) = delete;
  TSVGLabel& operator=(const TSVGLabel&) = delete;

  const std::string& Path() const { return zPath; }
  double WidthMM() const { return zWidthMM; }
  double HeightMM() const { return zHeightMM; }
  // Width and height in pixels at aDPI, as a PWG raster page of that size has them.
  int WidthPx(int aDPI) const;
  int HeightPx(int aDPI) const;

  // Puts aText (lines separated by CR LF, LF or CR; a final line break ends
  // the last line) into the first <text> element in document order, one
  // <tspan> per line at the element's x, each advancing by its line height.
  // The element keeps its attributes; everything else stays as drawn.
  // False when the template has no <text> element.
  bool SetText(const std::string& aText);
  // The template as it stands now (filled or not), as SVG text.
  std::string Document() const;

  // The label as PNG at aDPI, on white, in colour or grey.
  std::string RenderPNG(int aDPI, bool aColour) const;
  // The label as one page of PWG raster at aDPI; aType is the raster's
  // colour space and depth as IPP names it: "srgb_8", "sgray_8" or "black_1".
  std::string RenderPWG(int aDPI, const std::string& aType) const;
  // The label as a one-page PDF of the template's size.
  std::string RenderPDF() const;

 private:
  struct TDoc;
  std::string zPath;
  double zWidthMM = 0;
  double zHeightMM = 0;
  std::unique_ptr<TDoc> zDoc;
};
