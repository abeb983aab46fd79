#include "KVbpacMGR_main.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "kcApplicationInfo.h"
#include "kcBrotherBPAC.h"
#include "kcINI.h"
#include "kcLists.h"
#include "kcLog.h"
#include "kcServiceManager.h"
#include "kcTools.h"

namespace {

const int kKVportDefault = 16001;
const char kKVhostDefault[] = "127.0.0.1";
const int kSvcPortDefault = 17002;

// Becomes "\"KVbpacService\"", the service name in quotes as the status messages show it.
const std::string kQuotedService = std::string("\"") + TfrmKVbpacMGR::ServiceName + "\"";

std::string PathJoin(const std::string& aFolder, const std::string& aName) {
  return aFolder + static_cast<char>(std::filesystem::path::preferred_separator) + aName;
}

bool ValidPort(int aPort) { return aPort >= 1 && aPort <= 65535; }

// The largest form body the service takes.
constexpr size_t kServiceFormBytes = 64 * 1024;

// The result code at the start of the service's or the adapter's answer ("4 : ..."); 0 when none.
int ResultCode(const std::string& aAnswer) {
  // "4 : Not online" gives 4; an answer without " : " or with a non-numeric prefix gives 0, which
  // OnlineByResult ignores.
  const size_t colon = aAnswer.find(" : ");
  return colon == std::string::npos ? 0 : StrToIntDef(Trim(aAnswer.substr(0, colon)), 0);
}

// Whether a print outcome says the printer is (or is not) online: codes 4
// (not online) and 5 (not installed) say no, 1 and 3 say yes.
std::optional<bool> OnlineByResult(int aCode) {
  if (aCode == 4 || aCode == 5) return false;
  if (aCode == 1 || aCode == 3) return true;
  return std::nullopt;
}

void Trace(const std::string& aMsg) {
  if (Logger) Logger->Trace(aMsg);
}

void Log(const std::string& aMsg) {
  if (Logger) Logger->Log(aMsg);
}

// The host as it may stand in a URL; anything that would change the URL's
// meaning (a path, a query, user information, blanks) is refused.
std::string URLHost(const std::string& aHost) {
  for (const char c : aHost) {
    const auto u = static_cast<unsigned char>(c);
    // Rejecting these characters keeps a typed host from adding a path, query, fragment or user
    // information to the URL built from it.
    if (u <= 32 || u >= 127 || std::string_view("/?#@\\%\"<>").find(c) != std::string_view::npos)
      throw EHTTPClientError("Invalid host: " + aHost);
  }
  // An IPv6 literal such as "::1" becomes "[::1]" so that the ":port" appended after it stays
  // distinct.
  if (aHost.find(':') != std::string::npos && aHost.front() != '[') return "[" + aHost + "]";
  return aHost;
}

}  // namespace

std::vector<std::string> SplitLines(const std::string& aText) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < aText.size()) {
    const size_t end = aText.find_first_of("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(aText.substr(pos));
      break;
    }
    lines.push_back(aText.substr(pos, end - pos));
    // CR LF counts as one break while a lone CR or LF counts as one each: "a\r\nb\n" gives
    // {"a","b"}, "a\n\nb" gives {"a","","b"}, and "" gives no lines.
    pos = end + (aText.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

std::string ServiceLabelLines(const std::vector<std::string>& aMemo) {
  const auto blank = [](const std::string& aLine) { return Trim(aLine).empty(); };
  const auto needsQuotes = [](const std::string& aLine) { return aLine.find_first_of(" \"") != std::string::npos; };
  // Blank lines at the end are never sent.
  std::vector<std::string> lines = aMemo;
  while (!lines.empty() && blank(lines.back())) lines.pop_back();
  // {"ABC","4567"} takes this branch; {"A B","C"} takes the one below and gives "\"A  B\" C".
  if (std::none_of(lines.begin(), lines.end(), needsQuotes)) {
    // One entry holding the line breaks, which the printer shows as separate lines.
    return TrimRight(LinesText(lines));
  }
  // One entry per line, separated by single blanks; blank lines are left out,
  // as the service would drop them. The service halves every run of blanks
  // before it splits, so blanks inside a quoted line go out doubled.
  std::string text;
  for (const std::string& line : lines) {
    if (blank(line)) continue;
    if (!text.empty()) text += ' ';
    if (!needsQuotes(line)) {
      text += line;
      continue;
    }
    // A line such as say "hi" goes out as "say  ""hi""" inside outer quotes: inner quotes doubled,
    // the blank doubled.
    text += '"';
    for (const char c : line) {
      if (c == '"')
        text += "\"\"";
      else if (c == ' ')
        text += "  ";
      else
        text += c;
    }
    text += '"';
  }
  return text;
}

bool PrintedByService(int aStatus, const std::string& aAnswer) {
  if (aStatus != 200) return false;
  const size_t colon = aAnswer.find(" : ");
  // "1 : printed" with status 200 is true; " 1 : x" also counts because the code is trimmed, while
  // "10 : x" does not.
  return colon != std::string::npos && Trim(aAnswer.substr(0, colon)) == "1";
}

TfrmKVbpacMGR::TfrmKVbpacMGR(TMGRView& aView, TMGRSeams aSeams) : zView(aView), zSeams(std::move(aSeams)) {
  // Each control's Name must match its member name, as FindControl looks controls up by it.
  const auto init = [](TControl& c, const char* aName, const std::string& aText = {}, const std::string& aHint = {}) {
    c.Name = aName;
    c.Text = aText;
    c.Hint = aHint;
  };
  init(Label1, "Label1", "This application MUST be run on the same computer as the \"KVbpacSVC\" service");
  init(Panel1, "Panel1");
  init(Label10, "Label10", "Step 1");
  init(Label7, "Label7", "Koravel Server");
  init(labKV, "labKV", "Koravel Server");
  init(Label5, "Label5", "Port");
  init(eKVport, "eKVport", "16001");
  init(Label6, "Label6", "Host");
  init(eKVhost, "eKVhost", "127.0.0.1");
  init(butKVtest, "butKVtest", "", "Test link to KV server");
  init(Panel2, "Panel2");
  init(Label11, "Label11", "Step 2");
  init(Label3, "Label3", "KV \"bPAC Printer Service\"");
  init(labSVC, "labSVC", "Koravel Server");
  init(Label8, "Label8", "Port");
  init(eSvcPort, "eSvcPort", "17001");
  init(cbAutoCut, "cbAutoCut", "\"Auto-Cut\" labels");
  init(butSettings, "butSettings", "", "Save Settings");
  init(Panel3, "Panel3");
  init(Label9, "Label9", "Printer Info");
  init(lbPrtInfo, "lbPrtInfo");
  init(Panel4, "Panel4");
  init(Label12, "Label12", "Step 3");
  init(Label4, "Label4", "Available LBX Files");
  init(lbLBX, "lbLBX");
  init(Label2, "Label2", "Test Label");
  init(memoTest, "memoTest");
  // The memo's starting text, which both print buttons send when the user leaves it unchanged.
  memoTest.Items = {"ABC", "123.", "4567", "7890"};
  init(butPrintDirect, "butPrintDirect", "", "Print a Test Label Direct");
  init(butPrintRemote, "butPrintRemote", "", "Print a Test Label via Koravel");
  init(labPrinted, "labPrinted", "Test Label");
}

TfrmKVbpacMGR::~TfrmKVbpacMGR() = default;

std::vector<TControl*> TfrmKVbpacMGR::Controls() {
  // The order matches the member declarations in the header; a new control needs an entry here to
  // be found by FindControl.
  return {&Label1,    &Panel1,      &Label10,  &Label7,         &labKV,          &Label5,    &eKVport, &Label6,
          &eKVhost,   &butKVtest,   &Panel2,   &Label11,        &Label3,         &labSVC,    &Label8,  &eSvcPort,
          &cbAutoCut, &butSettings, &Panel3,   &Label9,         &lbPrtInfo,      &Panel4,    &Label12, &Label4,
          &lbLBX,     &Label2,      &memoTest, &butPrintDirect, &butPrintRemote, &labPrinted};
}

TControl* TfrmKVbpacMGR::FindControl(const std::string& aName) {
  // Linear search returning the first match; an unknown name gives nullptr.
  for (TControl* c : Controls())
    if (c->Name == aName) return c;
  return nullptr;
}

void TfrmKVbpacMGR::Changed(TControl& aControl) { zView.ControlChanged(aControl); }

void TfrmKVbpacMGR::SetText(TControl& aControl, const std::string& aText) {
  aControl.Text = aText;
  // Every text change goes through here so the view is told of it.
  Changed(aControl);
}

void TfrmKVbpacMGR::SetTimerEnabled(bool aEnabled) {
  TimerSVC.Enabled = aEnabled;
  zView.TimerChanged(TimerSVC);
}

void TfrmKVbpacMGR::Wait(int aMs) {
  if (zSeams.Sleep)
    zSeams.Sleep(aMs);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(aMs));
}

TSvcApi& TfrmKVbpacMGR::SvcApi() {
  if (zSeams.SvcApi) return *zSeams.SvcApi;
  // Created on first use and then kept, so every later call returns the same object.
  if (!zOwnSvcApi) zOwnSvcApi = NewPlatformSvcApi();
  return *zOwnSvcApi;
}

std::string TfrmKVbpacMGR::SelectedLBX() const {
  // Also guards against an index left over from a list that was since cleared.
  if (lbLBX.ItemIndex < 0 || lbLBX.ItemIndex >= static_cast<int>(lbLBX.Items.size())) return {};
  return lbLBX.Items[static_cast<size_t>(lbLBX.ItemIndex)];
}

// --- input from the window ---------------------------------------------------

void TfrmKVbpacMGR::UserEdit(TControl& aEdit, const std::string& aText) {
  if (&aEdit == &memoTest) {
    // The memo's lines as the control holds them: a final line break leaves an empty last line.
    memoTest.Items = SplitLines(aText);
    // SplitLines drops the empty entry after a final break, so it is added back: "a\n" gives
    // {"a",""}.
    if (!aText.empty() && (aText.back() == '\n' || aText.back() == '\r')) memoTest.Items.emplace_back();
    return;
  }
  // The text is stored before the tracking handler runs, as each handler reads the control's Text.
  aEdit.Text = aText;
  if (&aEdit == &eKVport)
    eKVportChangeTracking();
  else if (&aEdit == &eKVhost)
    eKVhostChangeTracking();
  else if (&aEdit == &eSvcPort)
    eSvcPortChangeTracking();
}

void TfrmKVbpacMGR::UserCheck(TControl& aCheckBox, bool aChecked) { aCheckBox.Checked = aChecked; }

void TfrmKVbpacMGR::UserSelect(TControl& aList, int aIndex) {
  // An index outside the list, such as -1 or one past the end, clears the selection.
  aList.ItemIndex = aIndex >= 0 && aIndex < static_cast<int>(aList.Items.size()) ? aIndex : -1;
  if (&aList == &lbLBX) lbLBXClick();
}

// --- window and settings -----------------------------------------------------

void TfrmKVbpacMGR::FormCreate() {
  std::string base =
      zSeams.FolderBase.empty() ? StringReplaceAll(AppInfo->FolderBase(), "v9", "v8") : zSeams.FolderBase;
  AppInfo->ResetFolders(base, false);
  std::error_code ec;
  // A failure to create the log folder is only recorded in ec; the program carries on.
  std::filesystem::create_directories(Utf8ToPath(AppInfo->FolderLog()), ec);
  if (Logger) Logger->Open(AppInfo->LOGname(), true);

  zINI = PathJoin(AppInfo->FolderBase(), AppInfo->Product() + ".ini");
  Log("INI  : " + zINI);

  // Read only: the defaults these reads seed are not written back.
  TINI ini(zINI);
  int port = ini.GetInt("KVserver", "port", kKVportDefault);
  // An out-of-range stored port falls back to 16001, so the tag always holds a usable port.
  eKVport.Tag = ValidPort(port) ? port : kKVportDefault;
  SetText(eKVport, std::to_string(eKVport.Tag));
  Trace("KV Port : " + eKVport.Text);

  std::string host = Trim(ini.GetStr("KVserver", "host", kKVhostDefault));
  // A host stored as only blanks shows the default 127.0.0.1.
  SetText(eKVhost, host.empty() ? kKVhostDefault : host);
  Trace("KV Host : " + eKVhost.Text);

  // Read as the service reads it, which keeps the low 16 bits (70000 is
  // port 4464): the tag is the port the service listens on.
  port = ini.GetInt("KVbpacSVC", "port", kSvcPortDefault);
  // A stored 0 or 65536 gives tag 0, for which the note says the service cannot listen;
  // zServicePort takes the tag either way.
  eSvcPort.Tag = static_cast<uint16_t>(port);
  zServicePort = eSvcPort.Tag;
  if (ValidPort(port)) {
    zPortNote.clear();
    SetText(eSvcPort, std::to_string(port));
  } else {
    // Shown as stored, so that Save asks for a valid port.
    const std::string stored = Trim(ini.ReadString("KVbpacSVC", "port", ""));
    SetText(eSvcPort, stored);
    zPortNote = "stored port " + stored +
                (eSvcPort.Tag ? " : the service uses port " + std::to_string(eSvcPort.Tag)
                              : " : the service cannot listen on it");
    SetText(labSVC, "Invalid SVC \"port\" entry : " + zPortNote);
  }

  cbAutoCut.Checked = ini.GetBool("KVbpacSVC", "autocut", true);
  Changed(cbAutoCut);
  Trace("Service Port : " + eSvcPort.Text);
}

void TfrmKVbpacMGR::FormShow() {
  lbPrtInfo.Items = {"Adjust and save settings ...", "Once connected to the service, the Printer Info and ",
                     "   list of LBX files will be displayed"};
  lbPrtInfo.ItemIndex = -1;
  Changed(lbPrtInfo);
  // Clears the status line left from FormCreate before Refresh writes its own.
  Status("");
  Refresh();
}

void TfrmKVbpacMGR::Refresh() {
  std::string state;
  const int code = SvcStatus(SvcApi(), "", ServiceName, state);
  ShowServiceState(state);
  // Printer info and templates are only fetched from a running service; otherwise the status says
  // why they are missing.
  if (code == kcSvcRunning) {
    GetLBX();
  } else {
    Status(kQuotedService + " : " + state + " (its Printer Info and LBX files show once it runs)");
  }
  // The timer is enabled whichever branch ran, so the state display keeps updating.
  SetTimerEnabled(true);
}

void TfrmKVbpacMGR::ShowServiceState(const std::string& aState) {
  // Keeps zPortNote next to every state update until a save clears it.
  SetText(labSVC, zPortNote.empty() ? aState : aState + " : " + zPortNote);
}

void TfrmKVbpacMGR::eKVhostChangeTracking() {
  const std::string host = Trim(eKVhost.Text);
  if (!host.empty()) {
    SetText(labKV, "");
    // The trimmed host replaces the text only when trimming changed it, avoiding a needless view
    // update.
    if (host != eKVhost.Text) SetText(eKVhost, host);
  } else {
    SetText(labKV, "Invalid KV \"host\" entry");
  }
}

bool TfrmKVbpacMGR::TrackPort(TControl& aEdit, TControl& aMessage, const std::string& aInvalid) {
  // Any text that is not a whole number gives 0 and fails the check, as do "0" and "70000"; the
  // tag then keeps its last valid port.
  const int port = StrToIntDef(aEdit.Text, 0);
  if (!ValidPort(port)) {
    SetText(aMessage, aInvalid);
    return false;
  }
  SetText(aMessage, "");
  aEdit.Tag = port;
  return true;
}

void TfrmKVbpacMGR::eKVportChangeTracking() { TrackPort(eKVport, labKV, "Invalid KV \"port\" entry"); }

void TfrmKVbpacMGR::eSvcPortChangeTracking() {
  // Stopping the timer keeps the state display from overwriting the message.
  if (!TrackPort(eSvcPort, labSVC, "Invalid SVC \"port\" entry")) SetTimerEnabled(false);
}

void TfrmKVbpacMGR::SaveSettings() {
  // The edit is set to the tag first, so "017002" is shown as "17002", the value that gets
  // written.
  SetText(eSvcPort, std::to_string(eSvcPort.Tag));
  zView.ProcessPaint();
  TINI::Modify(zINI, [this](TINI& aINI) {
    aINI.SetInt("KVbpacSVC", "port", eSvcPort.Tag);
    aINI.SetBool("KVbpacSVC", "autocut", cbAutoCut.Checked);
    return true;
  });
  // Updated only after Modify returns, so a failed write leaves requests going to the old port.
  zServicePort = eSvcPort.Tag;
}

void TfrmKVbpacMGR::butSettingsClick() {
  // Only a port that was typed is saved; an invalid entry saves nothing and restarts nothing.
  if (!TrackPort(eSvcPort, labSVC, "Invalid SVC \"port\" entry")) {
    SetTimerEnabled(false);
    Status("Settings NOT saved : the service port \"" + eSvcPort.Text + "\" is not a whole number from 1 to 65535");
    return;
  }
  Status("Saving settings ...");
  SaveSettings();  // an error here leaves before any service action
  zPortNote.clear();
  Status("Settings saved : Stopping " + kQuotedService + " ...");
  Wait(200);
  // Stop and start run in sequence; a failed stop skips the start, and only a successful start
  // leads to GetLBX.
  if (!SvcStop(SvcApi(), "", ServiceName)) {
    Status("Settings saved BUT could NOT STOP " + kQuotedService);
  } else {
    Status("Restarting " + kQuotedService + " ...");
    Wait(100);
    if (!SvcStart(SvcApi(), "", ServiceName)) {
      Status("Settings saved BUT could NOT START " + kQuotedService);
    } else {
      Status(kQuotedService + " restarted");
      Wait(100);
      GetLBX();
    }
  }
  // Reached on every path after a save, so the state display resumes even when stop or start
  // failed.
  SetTimerEnabled(true);
}

void TfrmKVbpacMGR::Status(const std::string& aMsg) {
  SetText(labPrinted, aMsg);
  // Repainted at once because the caller may block next on HTTP or the service manager.
  zView.ProcessPaint();
  // An empty message clears the line without writing an empty log entry.
  if (!aMsg.empty()) Log(aMsg);
}

void TfrmKVbpacMGR::TimerSVCTimer() {
  // Called on the window's timer thread every Interval ms while TimerSVC is enabled.
  SetText(labSVC, "Checking service status");
  std::string text;
  SvcStatus(SvcApi(), "", ServiceName, text);
  ShowServiceState(text);
}

// --- test and print actions --------------------------------------------------

void TfrmKVbpacMGR::butKVtestClick() {
  const std::string host = Trim(eKVhost.Text);
  // The tag holds the last valid port, so 0 only when no valid port was ever typed or read.
  if (host.empty() || eKVport.Tag <= 0) {
    SetText(labKV, "Invalid KV \"host\" or \"port\" entry");
    return;
  }
  SetText(labKV, "Checking for a KV server at \"" + host + "\" on port " + std::to_string(eKVport.Tag));
  SetText(eKVhost, host);
  zView.ProcessPaint();
  try {
    // The answer and its status are not checked: any answer at all counts as reaching the server,
    // and only then are host and port written to the INI file.
    zHTTP.Get("http://" + URLHost(host) + ":" + std::to_string(eKVport.Tag) + "/info");
    TINI::Modify(zINI, [this](TINI& aINI) {
      aINI.SetInt("KVserver", "port", eKVport.Tag);
      aINI.SetStr("KVserver", "host", eKVhost.Text);
      return true;
    });
    SetText(labKV, "Koravel comms OK");
  } catch (const std::exception&) {
    SetText(labKV, "?? could NOT contact Koravel");
  }
}

void TfrmKVbpacMGR::GetLBX() {
  const std::string port = std::to_string(zServicePort);
  bool problems = false;
  try {
    Status("Retrieving info from service");
    lbPrtInfo.Items.clear();
    lbPrtInfo.ItemIndex = -1;
    Changed(lbPrtInfo);
    lbLBX.Items.clear();
    lbLBX.ItemIndex = -1;
    Changed(lbLBX);
    const std::string base = "http://127.0.0.1:" + port;
    // The inner try covers the requests; the outer one covers failures in the status and list
    // updates around them.
    try {
      // Printer Info is shown as soon as it arrives, so it stays visible even when the template
      // list request then fails.
      lbPrtInfo.Items = SplitLines(zHTTP.Get(base + "/info"));
      Changed(lbPrtInfo);
      for (const std::string& line : SplitLines(zHTTP.Get(base + "/lbxlist"))) {
        const std::string name = Trim(line);
        if (!name.empty()) lbLBX.Items.push_back(name);
      }
      Changed(lbLBX);
    } catch (const std::exception&) {
      problems = true;
      Status("Had problems contacting the \"Koravel bPAC Service\" on port " + port);
    }
  } catch (const std::exception&) {
    problems = true;
    Status("Could NOT contact the \"Koravel bPAC Service\" on port " + port);
  }
  // Both print buttons depend only on whether any template name arrived, and the first one is
  // selected.
  const bool any = !lbLBX.Items.empty();
  butPrintRemote.Enabled = any;
  Changed(butPrintRemote);
  butPrintDirect.Enabled = any;
  Changed(butPrintDirect);
  if (any) {
    lbLBX.ItemIndex = 0;
    Changed(lbLBX);
    if (!problems)
      Status("Printer Info and " + std::to_string(lbLBX.Items.size()) + " LBX file" +
             (lbLBX.Items.size() == 1 ? "" : "s") + " from the service on port " + port);
  } else {
    // With no templates this message replaces any earlier one in the status line; both still reach
    // the log through Status.
    Status("Could not retrieve list of LBX files from the bPAC Gateway");
  }
}

bool TfrmKVbpacMGR::PrinterShownOnline() const {
  // Matched exactly, two blanks included, against a whole line of the service's info.
  return std::find(lbPrtInfo.Items.begin(), lbPrtInfo.Items.end(), "Online  : YES") != lbPrtInfo.Items.end();
}

void TfrmKVbpacMGR::PrinterStateSeen(int aResultCode) {
  const std::optional<bool> online = OnlineByResult(aResultCode);
  // Code 4 while the info shows "Online  : YES", or code 1 while it does not, triggers a new
  // fetch; codes without an online meaning, such as 0, never do.
  if (!online || *online == PrinterShownOnline()) return;
  // The printer changed since Printer Info was filled: ask the service again.
  try {
    lbPrtInfo.Items = SplitLines(zHTTP.Get("http://127.0.0.1:" + std::to_string(zServicePort) + "/info"));
    lbPrtInfo.ItemIndex = -1;
    Changed(lbPrtInfo);
  } catch (const std::exception& e) {
    // A failed refresh is only logged, so the print result already in the status line stays.
    Log("Printer Info not refreshed: " + std::string(e.what()));
  }
}

void TfrmKVbpacMGR::lbLBXClick() {
  // Only the selection changes.
}

void TfrmKVbpacMGR::butPrintRemoteClick() {
  const std::string lbx = SelectedLBX();
  if (lbx.empty()) {
    Status("No LBX file selected");
    return;
  }
  Status("Sending to remote printer ...");
  Log(labPrinted.Text);

  // Sent as a form body: a long memo would not fit into the request line.
  const std::string url = "http://127.0.0.1:" + std::to_string(zServicePort) + "/label";
  const std::string form =
      BuildForm({{"lbx", lbx}, {"cut", cbAutoCut.Checked ? "1" : "0"}, {"lines", ServiceLabelLines(memoTest.Items)}});
  // Checked before sending, as the service takes no larger body; the length is of the encoded
  // form, so each escaped byte counts three.
  if (form.size() > kServiceFormBytes) {
    Status("Label NOT sent : the test label takes " + std::to_string(form.size()) +
           " bytes to send, the service takes at most " + std::to_string(kServiceFormBytes));
    return;
  }
  Trace("URL : " + url + " (form: " + form + ")");
  std::string answer;
  try {
    answer = zHTTP.PostForm(url, form);
  } catch (const std::exception& e) {
    Status("Label NOT sent : " + std::string(e.what()));
    // Rethrown after the status line is set, so the window can also show the error.
    throw;
  }
  if (!PrintedByService(zHTTP.LastStatus(), answer)) {
    // A template missing, the printer offline, the SDK failing: say what the service said.
    Status("Result : " + (answer.empty() ? "HTTP status " + std::to_string(zHTTP.LastStatus()) : TrimRight(answer)));
    // Result codes are read only from a 200 answer, whose text follows the "code : message" form.
    if (zHTTP.LastStatus() == 200) PrinterStateSeen(ResultCode(answer));
    return;
  }
  Status(cbAutoCut.Checked ? "Label sent" : "Label sent (press the \"cut\" button to remove the label)");
  // A printed label means the printer is online.
  PrinterStateSeen(1);
}

void TfrmKVbpacMGR::butPrintDirectClick() {
  const std::string lbx = SelectedLBX();
  if (lbx.empty()) {
    Status("No LBX file selected");
    return;
  }
  Status("Sending to printer (DIRECT) ...");
  const std::string folder = zSeams.FolderEXE.empty() ? AppInfo->FolderEXE() : zSeams.FolderEXE;
  const std::string path = PathJoin(folder, Trim(lbx) + PlatformTemplateExtension());
  Trace("LBX : " + path);
  std::string msg;
  int code = 0;
  std::error_code ec;
  if (std::filesystem::is_regular_file(Utf8ToPath(path), ec)) {
    // Counting down keeps the remaining indices valid while erasing; blank lines anywhere in the
    // memo are removed, not only at the end, and the memo shows the result.
    for (size_t i = memoTest.Items.size(); i-- > 0;)
      if (Trim(memoTest.Items[i]).empty()) memoTest.Items.erase(memoTest.Items.begin() + static_cast<long>(i));
    Changed(memoTest);
    TBrotherBPAC bpac;
    try {
      code = bpac.PrintLabel(path, cbAutoCut.Checked, memoTest.Items, msg);
    } catch (const std::exception& e) {
      // The status line and the log say it too, not only the error box.
      Status("Result : SDK error : " + std::string(e.what()));
      throw;
    }
  } else {
    // code stays 0 here, so the PrinterStateSeen call below changes nothing.
    msg = " ###  LBX NOT found : " + path;
  }
  Status("Result : " + msg);
  PrinterStateSeen(code);
}
