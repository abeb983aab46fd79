// The manager's Win32 window: a thin adapter that builds the controls, shows
// the presenter's state and hands the user's input and the timer to it.
#include "win32/WinSupport.h"
// The common controls after <windows.h>.
#include <commctrl.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KVbpacMGR_main.h"
#include "KVbpacMGR_res.h"
#include "MGRApartment.h"
#include "MGRTextFit.h"
#include "kcApplicationInfo.h"
#include "kcMainLoop.h"
#include "kcStartup.h"

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace {

const wchar_t kWindowClass[] = L"TfrmKVbpacMGR";
const UINT_PTR kTimerSVC = 1;

enum class TKind { Label, Panel, Edit, Check, IconButton, List, Memo };

// How one control looks: kind, bounds at 96 DPI, font and colour.
struct TLook {
  const char* Name;
  TKind Kind;
  int X, Y, W, H;
  int FontSize = 0;  // pixels at 96 DPI; 0 = the window's font
  bool Bold = false;
  bool Italic = false;
  COLORREF Colour = CLR_INVALID;
  bool Centred = false;
  int Icon = 0;
};

const COLORREF kBlue = RGB(0, 0, 255);
const COLORREF kBlueViolet = RGB(138, 43, 226);
const COLORREF kBrown = RGB(165, 42, 42);
const COLORREF kDarkCyan = RGB(0, 139, 139);
const COLORREF kCrimson = RGB(220, 20, 60);
const COLORREF kDarkViolet = RGB(148, 0, 211);

// Top to bottom: banner (54), Step 1 (81), Step 2 (77), printer info (121),
// Step 3 (the rest) and the status line (45) in a 449 x 517 client area.
const TLook kLooks[] = {
    {"Label1", TKind::Label, 0, 0, 449, 54, 20, false, false, kBlue, true},
    {"Panel1", TKind::Panel, 0, 54, 449, 81},
    {"Label10", TKind::Label, 6, 70, 66, 30, 20, true, false, kBlueViolet, true},
    {"Label7", TKind::Label, 80, 57, 240, 24, 16, true, false, kBrown},
    {"Label5", TKind::Label, 80, 86, 30, 20},
    {"eKVport", TKind::Edit, 110, 83, 60, 23},
    {"Label6", TKind::Label, 180, 86, 32, 20},
    {"eKVhost", TKind::Edit, 214, 83, 113, 23},
    {"labKV", TKind::Label, 80, 111, 305, 20, 0, false, true, kDarkCyan},
    {"butKVtest", TKind::IconButton, 391, 69, 50, 50, 0, false, false, CLR_INVALID, false, IDI_TESTLINK},
    {"Panel2", TKind::Panel, 0, 135, 449, 77},
    {"Label11", TKind::Label, 6, 149, 66, 30, 20, true, false, kBlueViolet, true},
    {"Label3", TKind::Label, 80, 138, 300, 24, 16, true, false, kBrown},
    {"Label8", TKind::Label, 80, 165, 30, 20},
    {"eSvcPort", TKind::Edit, 110, 162, 60, 23},
    {"cbAutoCut", TKind::Check, 186, 161, 190, 25, 16},
    {"labSVC", TKind::Label, 80, 188, 305, 20, 0, false, true, kDarkCyan},
    {"butSettings", TKind::IconButton, 391, 148, 50, 50, 0, false, false, CLR_INVALID, false, IDI_SAVE},
    {"Panel3", TKind::Panel, 0, 212, 449, 121},
    {"Label9", TKind::Label, 20, 216, 200, 18},
    {"lbPrtInfo", TKind::List, 20, 236, 409, 89},
    {"Panel4", TKind::Panel, 0, 333, 449, 139},
    {"Label12", TKind::Label, 6, 347, 66, 30, 20, true, false, kBlueViolet, true},
    {"Label4", TKind::Label, 80, 337, 128, 18},
    {"lbLBX", TKind::List, 80, 357, 128, 73},
    {"Label2", TKind::Label, 222, 337, 89, 18, 0, false, false, kCrimson},
    {"memoTest", TKind::Memo, 222, 357, 89, 97},
    {"butPrintDirect", TKind::IconButton, 327, 370, 50, 50, 0, false, false, CLR_INVALID, false, IDI_PRINTDIRECT},
    {"butPrintRemote", TKind::IconButton, 388, 370, 50, 50, 0, false, false, CLR_INVALID, false, IDI_PRINTREMOTE},
    {"labPrinted", TKind::Label, 0, 472, 449, 45, 14, false, true, kDarkViolet, true},
};

// Per-monitor DPI where the system has it (Windows 10 and later).
UINT WindowDpi(HWND aWnd) {
  using TGetDpiForWindow = UINT(WINAPI*)(HWND);
  static const auto getDpi = reinterpret_cast<TGetDpiForWindow>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpi && aWnd) {
    const UINT dpi = getDpi(aWnd);
    if (dpi) return dpi;
  }
  HDC dc = GetDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// The window's outer size for a client area at aDpi: the DPI-aware form where
// the system has it (Windows 10 and later), since the frame's metrics depend
// on the window's own DPI under per-monitor awareness.
SIZE WindowSizeForClient(int aWidth, int aHeight, DWORD aStyle, UINT aDpi) {
  using TAdjustForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjustForDpi = reinterpret_cast<TAdjustForDpi>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  RECT r{0, 0, aWidth, aHeight};
  if (!adjustForDpi || !adjustForDpi(&r, aStyle, FALSE, 0, aDpi)) AdjustWindowRectEx(&r, aStyle, FALSE, 0);
  return {r.right - r.left, r.bottom - r.top};
}

// A multi-line edit asks for every key, so the dialog keys would never leave
// it: Tab and Esc are left to the window's dialog handling (focus to the
// next control, and no closing of the window by the edit).
WNDPROC gMemoProc = nullptr;

LRESULT CALLBACK MemoProc(HWND aWnd, UINT aMsg, WPARAM aWParam, LPARAM aLParam) {
  LRESULT result = CallWindowProcW(gMemoProc, aWnd, aMsg, aWParam, aLParam);
  if (aMsg == WM_GETDLGCODE && aLParam) {
    const MSG* msg = reinterpret_cast<const MSG*>(aLParam);
    if ((msg->message == WM_KEYDOWN || msg->message == WM_CHAR) && (msg->wParam == VK_TAB || msg->wParam == VK_ESCAPE))
      result &= ~(DLGC_WANTALLKEYS | DLGC_WANTTAB);
  }
  return result;
}

std::wstring JoinLines(const std::vector<std::string>& aLines) {
  std::string text;
  for (size_t i = 0; i < aLines.size(); ++i) text += (i ? "\r\n" : "") + aLines[i];
  return kcwin::Widen(text);
}

std::string WindowText(HWND aWnd) {
  const int n = GetWindowTextLengthW(aWnd);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  GetWindowTextW(aWnd, text.data(), n + 1);
  text.resize(static_cast<size_t>(n));
  return kcwin::Narrow(text);
}

class TMGRWindow : public TMGRView {
 public:
  explicit TMGRWindow(HINSTANCE aInstance) : zInstance(aInstance), zFrm(*this) {}

  ~TMGRWindow() override {
    for (auto& [key, font] : zFonts) DeleteObject(font);
    for (HICON icon : zIcons) DestroyIcon(icon);
  }

  bool Create();
  int Run();

  // TMGRView
  void ControlChanged(const TControl& aControl) override;
  void TimerChanged(const TTimerState& aTimer) override;
  void ProcessPaint() override {
    if (zWnd) RedrawWindow(zWnd, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  }

 private:
  struct TWidget {
    const TLook* Look;
    TControl* Control;
    HWND Wnd = nullptr;
  };

  static LRESULT CALLBACK WndProc(HWND aWnd, UINT aMsg, WPARAM aWParam, LPARAM aLParam);
  LRESULT Handle(UINT aMsg, WPARAM aWParam, LPARAM aLParam);
  void CreateControls();
  void Layout();
  HFONT Font(int aSize, bool aBold, bool aItalic);
  // A label's font: its own size, or smaller where its text would not fit its box.
  void FitLabelFont(TWidget& aLabel, const std::wstring& aText);
  int Scale(int aValue) const { return MulDiv(aValue, static_cast<int>(zDpi), 96); }
  void Run(const std::function<void()>& aHandler);
  void Command(HWND aFrom, WORD aCode);
  void Click(const TControl& aButton);
  void SizeWindow();
  void FocusFirst();
  TWidget* Find(HWND aWnd);
  TWidget* Find(const std::string& aName);

  HINSTANCE zInstance;
  HWND zWnd = nullptr;
  HWND zToolTip = nullptr;
  HWND zFocus = nullptr;  // the control that had the focus when the window was deactivated
  DWORD zStyle = 0;
  UINT zDpi = 96;
  TfrmKVbpacMGR zFrm;
  std::vector<TWidget> zWidgets;
  std::map<int, HFONT> zFonts;  // by size, bold and italic
  std::vector<HICON> zIcons;
  HBRUSH zFace = GetSysColorBrush(COLOR_BTNFACE);
  bool zApplying = false;   // the presenter's own changes are not the user's input
  bool zInHandler = false;  // timer ticks wait while a handler (or its error box) runs
};

TMGRWindow::TWidget* TMGRWindow::Find(HWND aWnd) {
  for (auto& w : zWidgets)
    if (w.Wnd == aWnd) return &w;
  return nullptr;
}

TMGRWindow::TWidget* TMGRWindow::Find(const std::string& aName) {
  for (auto& w : zWidgets)
    if (aName == w.Look->Name) return &w;
  return nullptr;
}

HFONT TMGRWindow::Font(int aSize, bool aBold, bool aItalic) {
  const int key = aSize * 4 + (aBold ? 2 : 0) + (aItalic ? 1 : 0);
  if (auto it = zFonts.find(key); it != zFonts.end()) return it->second;
  NONCLIENTMETRICSW ncm{};
  ncm.cbSize = sizeof ncm;
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0);
  LOGFONTW lf = ncm.lfMessageFont;
  lf.lfHeight = -(aSize < 0 ? -aSize : Scale(aSize ? aSize : 12));  // negative: pixels already scaled
  lf.lfWidth = 0;
  lf.lfWeight = aBold ? FW_BOLD : FW_NORMAL;
  lf.lfItalic = aItalic ? TRUE : FALSE;
  HFONT font = CreateFontIndirectW(&lf);
  zFonts[key] = font;
  return font;
}

void TMGRWindow::FitLabelFont(TWidget& aLabel, const std::wstring& aText) {
  const TLook& l = *aLabel.Look;
  const int design = Scale(l.FontSize ? l.FontSize : 12);
  HDC dc = GetDC(aLabel.Wnd);
  // Sizes are handed to Font as negative numbers: pixels at this DPI.
  const int size = FittingFontSize(dc, aText, Scale(l.W), Scale(l.H), design, Scale(7),
                                   [&](int aPixels) { return Font(-aPixels, l.Bold, l.Italic); });
  ReleaseDC(aLabel.Wnd, dc);
  SendMessageW(aLabel.Wnd, WM_SETFONT, reinterpret_cast<WPARAM>(Font(-size, l.Bold, l.Italic)), TRUE);
}

bool TMGRWindow::Create() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = zInstance;
  wc.hIcon = LoadIconW(zInstance, MAKEINTRESOURCEW(IDI_KVBPACMGR));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = zFace;
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc)) return false;

  // A fixed border: no sizing, no maximising.
  zStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
  zWnd = CreateWindowExW(0, kWindowClass, kcwin::Widen(zFrm.Caption).c_str(), zStyle, CW_USEDEFAULT, CW_USEDEFAULT, 500,
                         600, nullptr, nullptr, zInstance, this);
  if (!zWnd) return false;
  // The version, where the caption keeps its fixed text: the window menu.
  if (HMENU menu = GetSystemMenu(zWnd, FALSE)) {
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, kcwin::Widen("Version " + AppInfo->VersionNumbers()).c_str());
  }
  zDpi = WindowDpi(zWnd);
  CreateControls();
  Layout();
  SizeWindow();

  Run([this] { zFrm.FormCreate(); });
  Run([this] { zFrm.FormShow(); });
  ShowWindow(zWnd, SW_SHOWNORMAL);
  FocusFirst();
  UpdateWindow(zWnd);
  return true;
}

void TMGRWindow::SizeWindow() {
  const SIZE size =
      WindowSizeForClient(Scale(TfrmKVbpacMGR::ClientWidth), Scale(TfrmKVbpacMGR::ClientHeight), zStyle, zDpi);
  SetWindowPos(zWnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The first field of the tab order, its text selected as Tab would leave it.
void TMGRWindow::FocusFirst() {
  HWND first = GetNextDlgTabItem(zWnd, nullptr, FALSE);
  if (!first) return;
  SetFocus(first);
  if (SendMessageW(first, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageW(first, EM_SETSEL, 0, -1);
}

void TMGRWindow::CreateControls() {
  zToolTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, zWnd, nullptr, zInstance, nullptr);
  zApplying = true;
  for (const TLook& look : kLooks) {
    TWidget w{&look, zFrm.FindControl(look.Name)};
    const std::wstring text = w.Control ? kcwin::Widen(w.Control->Text) : L"";
    const DWORD child = WS_CHILD | WS_VISIBLE;
    switch (look.Kind) {
      case TKind::Panel:
        break;  // drawn by the window itself
      case TKind::Label:
        w.Wnd = CreateWindowExW(0, L"STATIC", text.c_str(), child | SS_NOPREFIX | (look.Centred ? SS_CENTER : SS_LEFT),
                                0, 0, 0, 0, zWnd, nullptr, zInstance, nullptr);
        break;
      case TKind::Edit:
        w.Wnd = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", text.c_str(), child | WS_TABSTOP | ES_AUTOHSCROLL, 0, 0, 0,
                                0, zWnd, nullptr, zInstance, nullptr);
        break;
      case TKind::Memo:
        w.Wnd = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", JoinLines(w.Control->Items).c_str(),
                                child | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 0, 0,
                                0, 0, zWnd, nullptr, zInstance, nullptr);
        break;
      case TKind::Check:
        w.Wnd = CreateWindowExW(0, L"BUTTON", text.c_str(), child | WS_TABSTOP | BS_AUTOCHECKBOX, 0, 0, 0, 0, zWnd,
                                nullptr, zInstance, nullptr);
        break;
      case TKind::IconButton:
        w.Wnd = CreateWindowExW(0, L"BUTTON", L"", child | WS_TABSTOP | BS_PUSHBUTTON | BS_ICON, 0, 0, 0, 0, zWnd,
                                nullptr, zInstance, nullptr);
        break;
      case TKind::List:
        w.Wnd = CreateWindowExW(WS_EX_CLIENTEDGE, L"LISTBOX", L"",
                                child | WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, 0, 0, 0, 0, zWnd,
                                nullptr, zInstance, nullptr);
        break;
    }
    if (look.Kind == TKind::Memo && w.Wnd)
      gMemoProc =
          reinterpret_cast<WNDPROC>(SetWindowLongPtrW(w.Wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MemoProc)));
    zWidgets.push_back(w);
    if (w.Wnd && w.Control && !w.Control->Hint.empty() && zToolTip) {
      static std::vector<std::wstring> hints;  // the tool tip keeps pointers to these
      hints.push_back(kcwin::Widen(w.Control->Hint));
      TOOLINFOW ti{};
      ti.cbSize = sizeof ti;
      ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
      ti.hwnd = zWnd;
      ti.uId = reinterpret_cast<UINT_PTR>(w.Wnd);
      ti.lpszText = hints.back().data();
      SendMessageW(zToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    }
  }
  zApplying = false;
  for (auto& w : zWidgets)
    if (w.Control) ControlChanged(*w.Control);
}

// Places and sizes the controls at the window's DPI with fonts and icons made
// for it. The old fonts and icons are deleted only once no control uses them.
void TMGRWindow::Layout() {
  std::map<int, HFONT> oldFonts;
  oldFonts.swap(zFonts);
  std::vector<HICON> oldIcons;
  oldIcons.swap(zIcons);
  for (auto& w : zWidgets) {
    if (!w.Wnd) continue;
    const TLook& l = *w.Look;
    SetWindowPos(w.Wnd, nullptr, Scale(l.X), Scale(l.Y), Scale(l.W), Scale(l.H), SWP_NOZORDER | SWP_NOACTIVATE);
    if (l.Kind == TKind::Label)
      FitLabelFont(w, kcwin::Widen(WindowText(w.Wnd)));
    else
      SendMessageW(w.Wnd, WM_SETFONT, reinterpret_cast<WPARAM>(Font(l.FontSize, l.Bold, l.Italic)), TRUE);
    if (l.Icon) {
      HICON icon = static_cast<HICON>(
          LoadImageW(zInstance, MAKEINTRESOURCEW(l.Icon), IMAGE_ICON, Scale(32), Scale(32), LR_DEFAULTCOLOR));
      if (icon) {
        zIcons.push_back(icon);
        SendMessageW(w.Wnd, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(icon));
      }
    }
  }
  for (auto& [key, font] : oldFonts) DeleteObject(font);
  for (HICON icon : oldIcons) DestroyIcon(icon);
  InvalidateRect(zWnd, nullptr, TRUE);
}

void TMGRWindow::ControlChanged(const TControl& aControl) {
  TWidget* w = Find(aControl.Name);
  if (!w || !w->Wnd) return;
  zApplying = true;
  switch (w->Look->Kind) {
    case TKind::Label:
      if (WindowText(w->Wnd) != aControl.Text) {
        FitLabelFont(*w, kcwin::Widen(aControl.Text));
        SetWindowTextW(w->Wnd, kcwin::Widen(aControl.Text).c_str());
      }
      break;
    case TKind::Edit:
      if (WindowText(w->Wnd) != aControl.Text) {
        SetWindowTextW(w->Wnd, kcwin::Widen(aControl.Text).c_str());
        // Typing goes on at the end of what the presenter put there.
        const int end = GetWindowTextLengthW(w->Wnd);
        SendMessageW(w->Wnd, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
      }
      break;
    case TKind::Memo: {
      const std::wstring text = JoinLines(aControl.Items);
      if (kcwin::Widen(WindowText(w->Wnd)) != text) SetWindowTextW(w->Wnd, text.c_str());
      break;
    }
    case TKind::Check:
      SendMessageW(w->Wnd, BM_SETCHECK, aControl.Checked ? BST_CHECKED : BST_UNCHECKED, 0);
      break;
    case TKind::List:
      SendMessageW(w->Wnd, WM_SETREDRAW, FALSE, 0);
      SendMessageW(w->Wnd, LB_RESETCONTENT, 0, 0);
      for (const auto& item : aControl.Items)
        SendMessageW(w->Wnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kcwin::Widen(item).c_str()));
      SendMessageW(w->Wnd, LB_SETCURSEL, static_cast<WPARAM>(aControl.ItemIndex), 0);
      SendMessageW(w->Wnd, WM_SETREDRAW, TRUE, 0);
      InvalidateRect(w->Wnd, nullptr, TRUE);
      break;
    case TKind::IconButton:
    case TKind::Panel:
      break;
  }
  EnableWindow(w->Wnd, aControl.Enabled ? TRUE : FALSE);
  zApplying = false;
}

void TMGRWindow::TimerChanged(const TTimerState& aTimer) {
  if (!zWnd) return;
  if (aTimer.Enabled && aTimer.Interval > 0)
    SetTimer(zWnd, kTimerSVC, static_cast<UINT>(aTimer.Interval), nullptr);
  else
    KillTimer(zWnd, kTimerSVC);
}

// Runs a handler; an error it raises is shown to the user.
void TMGRWindow::Run(const std::function<void()>& aHandler) {
  const bool outer = !zInHandler;
  zInHandler = true;
  try {
    aHandler();
  } catch (const std::exception& e) {
    MessageBoxW(zWnd, kcwin::Widen(e.what()).c_str(), kcwin::Widen(zFrm.Caption).c_str(), MB_OK | MB_ICONERROR);
  }
  if (outer) zInHandler = false;
}

void TMGRWindow::Command(HWND aFrom, WORD aCode) {
  TWidget* w = Find(aFrom);
  if (!w || !w->Control || zApplying) return;
  TControl& c = *w->Control;
  switch (w->Look->Kind) {
    case TKind::Edit:
    case TKind::Memo:
      if (aCode == EN_CHANGE) {
        const std::string text = WindowText(aFrom);
        Run([&] { zFrm.UserEdit(c, text); });
      }
      break;
    case TKind::Check:
      if (aCode == BN_CLICKED) zFrm.UserCheck(c, SendMessageW(aFrom, BM_GETCHECK, 0, 0) == BST_CHECKED);
      break;
    case TKind::List:
      if (aCode == LBN_SELCHANGE) {
        const int index = static_cast<int>(SendMessageW(aFrom, LB_GETCURSEL, 0, 0));
        Run([&] { zFrm.UserSelect(c, index); });
      }
      break;
    case TKind::IconButton:
      if (aCode == BN_CLICKED) Click(c);
      break;
    case TKind::Label:
    case TKind::Panel:
      break;
  }
}

void TMGRWindow::Click(const TControl& aButton) {
  if (&aButton == &zFrm.butKVtest)
    Run([this] { zFrm.butKVtestClick(); });
  else if (&aButton == &zFrm.butSettings)
    Run([this] { zFrm.butSettingsClick(); });
  else if (&aButton == &zFrm.butPrintDirect)
    Run([this] { zFrm.butPrintDirectClick(); });
  else if (&aButton == &zFrm.butPrintRemote)
    Run([this] { zFrm.butPrintRemoteClick(); });
}

LRESULT CALLBACK TMGRWindow::WndProc(HWND aWnd, UINT aMsg, WPARAM aWParam, LPARAM aLParam) {
  if (aMsg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(aLParam);
    SetWindowLongPtrW(aWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    static_cast<TMGRWindow*>(cs->lpCreateParams)->zWnd = aWnd;
  }
  auto* self = reinterpret_cast<TMGRWindow*>(GetWindowLongPtrW(aWnd, GWLP_USERDATA));
  return self ? self->Handle(aMsg, aWParam, aLParam) : DefWindowProcW(aWnd, aMsg, aWParam, aLParam);
}

LRESULT TMGRWindow::Handle(UINT aMsg, WPARAM aWParam, LPARAM aLParam) {
  switch (aMsg) {
    case WM_COMMAND:
      if (aLParam) {
        Command(reinterpret_cast<HWND>(aLParam), HIWORD(aWParam));
      } else if (LOWORD(aWParam) == IDOK) {
        // Enter: a focused button is pressed, as in a dialog. (Esc, IDCANCEL, does nothing.)
        TWidget* w = Find(GetFocus());
        if (w && w->Control && w->Look->Kind == TKind::IconButton && IsWindowEnabled(w->Wnd)) Click(*w->Control);
      }
      return 0;
    case DM_GETDEFID:
      // No default button: Enter goes out as IDOK and is handled above.
      return MAKELRESULT(IDOK, DC_HASDEFID);
    case WM_ACTIVATE:
      // Like a dialog: the focus goes back where it was when the window is activated again.
      if (LOWORD(aWParam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus && IsChild(zWnd, focus)) zFocus = focus;
      } else if (!HIWORD(aWParam)) {
        if (zFocus && IsWindow(zFocus) && IsWindowEnabled(zFocus))
          SetFocus(zFocus);
        else
          FocusFirst();
      }
      return 0;
    case WM_TIMER:
      if (aWParam == kTimerSVC && !zInHandler) Run([this] { zFrm.TimerSVCTimer(); });
      return 0;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(aWParam);
      TWidget* w = Find(reinterpret_cast<HWND>(aLParam));
      if (w && w->Look->Colour != CLR_INVALID) SetTextColor(dc, w->Look->Colour);
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<LRESULT>(zFace);
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(zWnd, &ps);
      for (const TLook& l : kLooks) {
        if (l.Kind != TKind::Panel) continue;
        RECT r{Scale(l.X) + Scale(2), Scale(l.Y), Scale(l.X + l.W) - Scale(2), Scale(l.Y + l.H)};
        DrawEdge(dc, &r, EDGE_ETCHED, BF_RECT);
      }
      EndPaint(zWnd, &ps);
      return 0;
    }
    case WM_DPICHANGED: {
      zDpi = HIWORD(aWParam);
      // At the suggested place, with the frame measured at the new DPI.
      const RECT* r = reinterpret_cast<const RECT*>(aLParam);
      SetWindowPos(zWnd, nullptr, r->left, r->top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      SizeWindow();
      Layout();
      return 0;
    }
    case WM_DESTROY:
      KillTimer(zWnd, kTimerSVC);
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(zWnd, aMsg, aWParam, aLParam);
  }
}

// The window's messages, with the program's main loop served in between.
int TMGRWindow::Run() {
  MSG msg;
  for (;;) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return static_cast<int>(msg.wParam);
      // F5 shows the service as it is now.
      if (msg.message == WM_KEYDOWN && msg.wParam == VK_F5 && !zInHandler) {
        Run([this] { zFrm.Refresh(); });
        continue;
      }
      if (!IsDialogMessageW(zWnd, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    if (MainLoop) MainLoop->Poll();
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE aInstance, HINSTANCE, PWSTR, int) {
  TStartup startup;
  TWindowApartment com;  // a window thread; the printer adapter of the direct print runs on it too
  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
  InitCommonControlsEx(&icc);
  TMGRWindow window(aInstance);
  if (!window.Create()) return 1;
  return window.Run();
}
