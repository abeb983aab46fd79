#pragma once
// The dispatch ids of the label printer SDK's objects and its print options,
// as the SDK numbers them: kcBrotherBPAC calls them; the simulator and the
// IPP backend answer them.

#include <cstdint>

namespace bpacid {

// The document object.
enum TDocumentId : int {
  idOpenLBX = 1,
  idGetPrinter = 4,
  idStartPrint = 14,
  idPrintOut = 15,
  idEndPrint = 16,
  idMediaId = 23,
  idMediaName = 24,
  idSetText = 36,
};

// The printer object.
enum TPrinterId : int {
  idGetInstalledPrinters = 1,
  idPrinterMediaId = 5,
  idPrinterMediaName = 6,
  idIsPrinterOnline = 11,
};

// Print options: cut the label off after printing, or leave it on the tape.
inline constexpr int32_t kOptionAutoCut = 1;
inline constexpr int32_t kOptionNoCut = 0x10000000;

}  // namespace bpacid
