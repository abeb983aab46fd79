// The printer SDK prints its templates itself and renders no pictures of them.
#include "kcLabelPreview.h"

TLabelPreview RenderLabelPreview(const std::string&, const std::vector<std::string>&, int) {
  throw ELabelPreviewUnavailable("Preview is not available: the printer SDK renders no pictures of its labels");
}
