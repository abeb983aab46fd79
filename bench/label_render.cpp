// Renders a label template again and again: the time per label (fill the
// first text object, render, encode) in the form a printer takes.
//   bench_label_render <template.svg> <dpi> <count> <pwg type|png|pdf> [out]
// Prints the median and 99th percentile in ms; writes the last label to out.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kcSVGLabel.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <template.svg> <dpi> <count> <sgray_8|black_1|srgb_8|png|pdf> [out]\n", argv[0]);
    return 2;
  }
  const int dpi = std::stoi(argv[2]);
  const int count = std::stoi(argv[3]);
  const std::string kind = argv[4];
  std::vector<double> ms;
  std::string last;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    TSVGLabel label(argv[1]);
    label.SetText("ABC " + std::to_string(i) + "\r\nShelf B4\r\n");
    last = kind == "png" ? label.RenderPNG(dpi, false) : kind == "pdf" ? label.RenderPDF() : label.RenderPWG(dpi, kind);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s at %d dpi: median %.2f ms, p99 %.2f ms, %zu bytes (%d labels)\n", kind.c_str(), dpi,
              ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], last.size(), count);
  if (argc > 5) std::ofstream(argv[5], std::ios::binary) << last;
  return 0;
}
