#pragma once
// The manager's window, frmKVbpacMGR, as a presenter free of any window
// toolkit: it holds the state of every control and runs every handler; the
// window (TMGRView) only shows that state and passes the user's input on.
// Step 1 tests and records the Koravel server's address, Step 2 saves the
// service's port and the auto-cut preference and restarts the service, Step 3
// lists the service's printer and templates and prints test labels.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KVbpacMGR_http.h"

class TSvcApi;

// The state of one control as the presenter keeps it. Which fields matter
// depends on the kind: Text for labels, edits and the check box's caption,
// Tag for the port edits (the last valid port), Checked for the check box,
// Items and ItemIndex for the list boxes (-1: nothing selected), Items for the
// memo's lines, Enabled for the buttons.
struct TControl {
  std::string Name;
  std::string Text;
  std::string Hint;
  int Tag = 0;
  bool Checked = false;
  bool Enabled = true;
  std::vector<std::string> Items;
  int ItemIndex = -1;
};

struct TTimerState {
  bool Enabled = false;
  int Interval = 500;  // ms
};

// What the window implements.
class TMGRView {
 public:
  virtual ~TMGRView() = default;
  // The presenter changed aControl; show its state (without reporting it back
  // as the user's input).
  virtual void ControlChanged(const TControl& aControl) = 0;
  // The status timer was started or stopped; while enabled, the window calls
  // TimerSVCTimer every Interval ms on its own thread.
  virtual void TimerChanged(const TTimerState& aTimer) = 0;
  // Repaint what has changed now: the presenter is about to block.
  virtual void ProcessPaint() = 0;
};

// Where the presenter reaches the system; every empty member means the real thing.
struct TMGRSeams {
  TSvcApi* SvcApi = nullptr;           // service control
  std::function<void(int aMs)> Sleep;  // the short waits around a restart
  std::string FolderBase;              // instead of AppInfo's FolderBase (INI file, log)
  std::string FolderEXE;               // instead of AppInfo's FolderEXE (direct print templates)
};

class TfrmKVbpacMGR {
 public:
  static constexpr const char* ServiceName = "KVbpacService";
  static constexpr int ClientWidth = 449;
  static constexpr int ClientHeight = 517;

  explicit TfrmKVbpacMGR(TMGRView& aView, TMGRSeams aSeams = {});
  ~TfrmKVbpacMGR();
  TfrmKVbpacMGR(const TfrmKVbpacMGR&) = delete;
  TfrmKVbpacMGR& operator=(const TfrmKVbpacMGR&) = delete;

  // The controls, top to bottom.
  TControl Label1, Panel1, Label10, Label7, labKV, Label5, eKVport, Label6, eKVhost, butKVtest;
  TControl Panel2, Label11, Label3, labSVC, Label8, eSvcPort, cbAutoCut, butSettings;
  TControl Panel3, Label9, lbPrtInfo;
  TControl Panel4, Label12, Label4, lbLBX, Label2, memoTest, butPrintDirect, butPrintRemote;
  TControl labPrinted;
  TTimerState TimerSVC;
  std::string Caption = "KV bpac Service Manager";

  // Every control, in the order above (for the window to look them up).
  std::vector<TControl*> Controls();
  TControl* FindControl(const std::string& aName);

  // Handlers. Errors they raise are for the window to show to the user.
  void FormCreate();
  void FormShow();
  void eKVportChangeTracking();
  void eKVhostChangeTracking();
  void eSvcPortChangeTracking();
  void butSettingsClick();
  void TimerSVCTimer();
  void butKVtestClick();
  void lbLBXClick();
  void butPrintRemoteClick();
  void butPrintDirectClick();

  // Window methods.
  void Status(const std::string& aMsg);
  void SaveSettings();
  void GetLBX();
  // Shows the service as it is now: its state, and when it runs its printer
  // and templates (GetLBX); starts the state display. Run when the window is
  // shown and when the user asks for a refresh.
  void Refresh();

  // The user's input, as the window reports it: the new state is taken over
  // and the control's handler runs.
  void UserEdit(TControl& aEdit, const std::string& aText);  // eKVport, eKVhost, eSvcPort, memoTest
  void UserCheck(TControl& aCheckBox, bool aChecked);
  void UserSelect(TControl& aList, int aIndex);

  const std::string& INI() const { return zINI; }
  TMGRHTTPClient& HTTPclient() { return zHTTP; }

 private:
  void Changed(TControl& aControl);
  void SetText(TControl& aControl, const std::string& aText);
  void SetTimerEnabled(bool aEnabled);
  // A port edit's text into its tag when it is a valid port (clearing
  // aMessage); otherwise aMessage shows aInvalid and the tag is kept.
  bool TrackPort(TControl& aEdit, TControl& aMessage, const std::string& aInvalid);
  void Wait(int aMs);
  TSvcApi& SvcApi();
  std::string SelectedLBX() const;  // "" when no template is selected
  void ShowServiceState(const std::string& aState);
  bool PrinterShownOnline() const;
  // A print's result code: when it says the printer is (or is not) online
  // and Printer Info says otherwise, Printer Info is fetched again.
  void PrinterStateSeen(int aResultCode);

  TMGRView& zView;
  TMGRSeams zSeams;
  std::unique_ptr<TSvcApi> zOwnSvcApi;
  TMGRHTTPClient zHTTP;
  std::string zINI;
  // Set when the stored service port is outside 1-65535: what is stored and
  // which port the service uses; shown with the service's state until a save.
  std::string zPortNote;
  // The port the service listens on: the one stored when the window opened,
  // then the one saved last (not one typed and not saved), as the service
  // reads it. Every request to the service goes there.
  int zServicePort = 0;
};

// The lines of a text the way a string list takes them: split at CR LF, LF
// or CR, with no empty entry after a final line break.
std::vector<std::string> SplitLines(const std::string& aText);

// The memo's lines as the value of the service's "lines" parameter, so that
// the service prints what the direct print prints. Blank lines at the end are
// not sent. Without a blank or a double quote in any line: the lines joined
// by line breaks (one entry, which the printer shows as separate lines).
// Otherwise one entry per non-blank line, separated by blanks; a line holding
// a blank or a double quote goes in the service's quoting (double quotes
// around it, inner quotes doubled), with its blanks doubled because the
// service halves runs of blanks before it splits.
std::string ServiceLabelLines(const std::vector<std::string>& aMemo);

// Whether the service's answer to "label" says the label was printed: status
// 200 and result code 1.
bool PrintedByService(int aStatus, const std::string& aAnswer);
