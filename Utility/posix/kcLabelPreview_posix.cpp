// Linux renders SVG templates itself, with the renderer that makes its jobs.
#include "kcLabelPreview.h"

#include "kcDispatch.h"
#include "kcIPPprinter.h"
#include "kcLists.h"
#include "kcLog.h"
#include "kcSVGLabel.h"

namespace {

constexpr int kFallbackDPI = 300;

struct TPrinterLook {
  int DPI = kFallbackDPI;
  bool Colour = true;
};

// The resolution and colour the printer prints in; a printer that is not
// configured, does not exist or cannot be asked gives the fallback (and the
// log says why).
TPrinterLook PrinterLook(const TSVGLabel& aLabel) {
  TPrinterLook look;
  try {
    TIPPPrinter printer(IPPDestinationSetting());
    if (printer.Refresh()) {
      const TIPPJobPlan plan = TIPPJobPlan::For(printer.Facts(), aLabel.WidthMM(), aLabel.HeightMM(), false);
      look.DPI = plan.DPI;
      look.Colour = plan.Colour;
    }
  } catch (const EIPPError& e) {
    if (Logger) Logger->Log("Preview at " + std::to_string(kFallbackDPI) + " dpi: " + e.what());
  }
  return look;
}

}  // namespace

TLabelPreview RenderLabelPreview(const std::string& aTemplate, const std::vector<std::string>& aLines, int aDPI) {
  if (PlatformBPACIsSimulated())
    throw ELabelPreviewUnavailable("Preview is not available: the simulated printer SDK renders no pictures");
  TSVGLabel label(aTemplate);
  if (!aLines.empty() && !label.SetText(LinesText(aLines)))
    throw ESVGLabelError("Template " + aTemplate + " has no <text> element to put the lines in");
  // A resolution given asks nothing of the printer (and draws in colour).
  const TPrinterLook look = aDPI > 0 ? TPrinterLook{} : PrinterLook(label);
  TLabelPreview preview;
  preview.DPI = aDPI > 0 ? aDPI : look.DPI;
  if (preview.DPI < kPreviewMinDPI) preview.DPI = kPreviewMinDPI;
  if (preview.DPI > kPreviewMaxDPI) preview.DPI = kPreviewMaxDPI;
  preview.Png = label.RenderPNG(preview.DPI, look.Colour);
  return preview;
}
