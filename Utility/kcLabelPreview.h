#pragma once
// A picture of a label as the printer backend would print it, without
// printing: the template filled with the lines and rendered as PNG.

#include <string>
#include <vector>

#include "kcTools.h"

// The active backend cannot render labels (the printer SDK, the simulator).
class ELabelPreviewUnavailable : public EKCError {
 public:
  using EKCError::EKCError;
};

struct TLabelPreview {
  std::string Png;
  int DPI = 0;  // the resolution it was rendered at
};

inline constexpr int kPreviewMinDPI = 72;
inline constexpr int kPreviewMaxDPI = 600;

// Renders the template aTemplate (a full path, as the platform's document
// opens it) with aLines in its first text object, at aDPI, or at the
// printer's resolution when aDPI is 0 (300 when no printer can tell).
// Without lines the template is drawn as it stands. Raises
// ELabelPreviewUnavailable where the backend cannot render, and EKCError
// when the template cannot be read or rendered.
TLabelPreview RenderLabelPreview(const std::string& aTemplate, const std::vector<std::string>& aLines, int aDPI);
