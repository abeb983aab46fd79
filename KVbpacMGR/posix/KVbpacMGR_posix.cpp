// The manager on Linux, where it has no window: a line-oriented console over
// the same presenter. Commands are read from standard input and run on the
// main loop, where the status timer ticks too; what the presenter shows is
// printed as "control: text".
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "KVbpacMGR_main.h"
#include "kcApplicationInfo.h"
#include "kcLog.h"
#include "kcMainLoop.h"
#include "kcStartup.h"
#include "kcTools.h"

namespace {

// Printed once at startup after the version line, and again for "help" or "?".
const char kHelp[] =
    "Commands:\n"
    "  kvhost <host>      kvport <port>     test       Step 1: the Koravel server\n"
    "  svcport <port>     autocut on|off    save       Step 2: save and restart the service\n"
    "  memo <l1>|<l2>|... select <n>        remote     direct   Step 3: print a test label\n"
    "  refresh            show              help       quit     the service as it is now\n";

// Receives the presenter's updates and prints them to standard output; it also owns the timer that
// drives the periodic status tick.
class TConsoleView : public TMGRView {
 public:
  // zQuiet is set only while the timer tick runs, so the routine refreshes of the tick print
  // nothing except what main prints itself.
  void ControlChanged(const TControl& aControl) override {
    if (!zQuiet) Print(aControl);
  }
  void TimerChanged(const TTimerState& aTimer) override {
    zTimer.SetInterval(aTimer.Interval);
    zTimer.SetEnabled(aTimer.Enabled);
  }
  void ProcessPaint() override { std::cout.flush(); }

  void Print(const TControl& aControl) {
    // List-like controls print one item per line, with "> " before the item at ItemIndex; with
    // ItemIndex 1, only the second item gets the marker, and -1 marks none.
    if (aControl.Name == "lbPrtInfo" || aControl.Name == "lbLBX" || aControl.Name == "memoTest") {
      std::cout << aControl.Name << ":";
      for (size_t i = 0; i < aControl.Items.size(); ++i)
        std::cout << "\n  " << (static_cast<int>(i) == aControl.ItemIndex ? "> " : "  ") << aControl.Items[i];
      std::cout << "\n";
    } else if (aControl.Name == "cbAutoCut") {
      std::cout << aControl.Name << ": " << (aControl.Checked ? "checked" : "not checked") << "\n";
    } else if (aControl.Name.rfind("but", 0) == 0) {
      std::cout << aControl.Name << ": " << (aControl.Enabled ? "enabled" : "disabled") << "\n";
    } else {
      std::cout << aControl.Name << ": " << aControl.Text << "\n";
    }
  }

  TTimer& Timer() { return zTimer; }
  bool zQuiet = false;

 private:
  TTimer zTimer;
};

// The first word is the command and the rest of the line, trimmed, is its argument; for example,
// "memo A|B" sets memoTest's items to {"A", "B"}.
void Execute(TfrmKVbpacMGR& aFrm, TConsoleView& aView, const std::string& aLine) {
  std::istringstream in(aLine);
  std::string cmd;
  in >> cmd;
  std::string arg;
  std::getline(in, arg);
  arg = Trim(arg);
  if (cmd.empty()) return;
  if (cmd == "kvhost")
    aFrm.UserEdit(aFrm.eKVhost, arg);
  else if (cmd == "kvport")
    aFrm.UserEdit(aFrm.eKVport, arg);
  else if (cmd == "svcport")
    aFrm.UserEdit(aFrm.eSvcPort, arg);
  else if (cmd == "autocut")
    aFrm.UserCheck(aFrm.cbAutoCut, arg == "on" || arg == "1");
  else if (cmd == "memo")
    aFrm.memoTest.Items = SplitLines(StringReplaceAll(arg, "|", "\n"));
  else if (cmd == "select")
    aFrm.UserSelect(aFrm.lbLBX, StrToIntDef(arg, 0) - 1);
  else if (cmd == "test")
    aFrm.butKVtestClick();
  else if (cmd == "save")
    aFrm.butSettingsClick();
  else if (cmd == "remote")
    aFrm.butPrintRemoteClick();
  else if (cmd == "direct")
    aFrm.butPrintDirectClick();
  else if (cmd == "refresh")
    aFrm.Refresh();
  else if (cmd == "show")
    for (TControl* c : aFrm.Controls())
      if (!c->Name.empty() && c->Name.rfind("Panel", 0) != 0) aView.Print(*c);
  // Checked apart from the chain above, so an unknown command prints nothing.
  if (cmd == "help" || cmd == "?") std::cout << kHelp;
}

}  // namespace

int main() {
  TStartup startup;
  // The console shows the status lines itself; its log stays in the file.
  Logger->SetMirror(TLogMirror::None);
  TConsoleView view;
  TfrmKVbpacMGR frm(view);
  // The state display ticks twice a second; only a change of state is printed.
  std::string lastState;
  // Each tick runs the presenter's service timer handler on the main loop and prints labSVC only
  // when its text differs from the previous tick's.
  view.Timer().SetOnTimer([&] {
    view.zQuiet = true;
    try {
      frm.TimerSVCTimer();
    } catch (const std::exception& e) {
      std::cout << "Error: " << e.what() << "\n";
    }
    view.zQuiet = false;
    // lastState starts empty, so the first non-empty state is always printed.
    if (frm.labSVC.Text != lastState) view.Print(frm.labSVC);
    lastState = frm.labSVC.Text;
    std::cout.flush();
  });
  std::cout << frm.Caption << "\nVersion " << AppInfo->VersionNumbers() << "\n" << kHelp;
  try {
    frm.FormCreate();
    frm.FormShow();
  } catch (const std::exception& e) {
    std::cout << "Error: " << e.what() << "\n";
  }

  // Standard input is read on its own thread, and each line is handed to the main loop so that the
  // form is only touched there.
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (Trim(line) == "quit") break;
      try {
        MainLoop->RunOnMainThread([&] {
          try {
            Execute(frm, view, line);
          } catch (const std::exception& e) {
            std::cout << "Error: " << e.what() << "\n";
          }
          std::cout.flush();
        });
      } catch (const EMainLoopStopped&) {
        break;
      }
    }
    // Ends MainLoop->Run below on quit, end of input or a stopped loop.
    MainLoop->Stop();
  });
  MainLoop->Run();
  input.join();
  // The timer is switched off before the view and the form go out of scope.
  view.Timer().SetEnabled(false);
  return 0;
}
