#pragma once
// The label print service: prints labels from .lbx templates on request over
// HTTP, reports and changes its settings, and registers itself with the
// Koravel server over UDP every 30 seconds.

#include <cstdint>
#include <memory>
#include <string>

#include "ServiceHost.h"
#include "kcHTTPserver.h"
#include "kcMainLoop.h"

class TUDPchat;

class TKVbpacService : public TServiceModule {
 public:
  // Creates the module (ServiceCreate), on the main thread.
  TKVbpacService();
  // Destroys the module (ServiceDestroy), on the main thread.
  ~TKVbpacService() override;
  TKVbpacService(const TKVbpacService&) = delete;
  TKVbpacService& operator=(const TKVbpacService&) = delete;

  std::string Name() const override { return "KVbpacService"; }
  std::string DisplayName() const override { return zDisplayName; }
  std::string Description() const override;
  std::string ProgramPath() const override;

  void ServiceAfterInstall() override;
  void ServiceStart(bool& aStarted) override;
  void ServiceStop(bool& aStopped) override;
  void ServiceShutdown() override;

  // The command handler of the HTTP server; runs on the connection's thread.
  void HTTPsvrCommandGet(const THTTPRequestInfo& aRequestInfo, THTTPResponseInfo& aResponseInfo);
  // The registration timer's tick; runs on the main thread.
  void TimerTimer();

  uint16_t KVport() const { return zKVport; }
  void SetKVport(uint16_t aValue) { zKVport = aValue; }
  const std::string& KVhost() const { return zKVhost; }
  void SetKVhost(const std::string& aValue) { zKVhost = aValue; }
  uint16_t SVCport() const { return zSVCport; }
  void SetSVCport(uint16_t aValue) { zSVCport = aValue; }

  const std::string& INIfile() const { return zINI; }
  const std::string& SVCname() const { return zSVCname; }
  const std::string& EXEfolder() const { return EXEpath; }
  int32_t KVsvrTick() const { return zKVsvrTick; }
  THTTPServer& HTTPsvr() { return zHTTPsvr; }
  TTimer& Timer() { return zTimer; }
  TUDPchat* UDPchat() const { return zUDPchat.get(); }

 private:
  struct TRequest;  // per-request state shared by the command handlers

  void ServiceCreate();
  void ServiceDestroy();
  void StopListening();

  void Label(TRequest& aRequest);
  void Info(TRequest& aRequest);
  void SettingPut(TRequest& aRequest);
  void SettingGet(TRequest& aRequest);
  void LBXlist(TRequest& aRequest);

  std::string zINI;
  uint16_t zSVCport = 0;
  std::string zSVCname;
  uint16_t zKVport = 0;
  std::string zKVhost;
  int32_t zKVsvrTick = 0;
  std::unique_ptr<TUDPchat> zUDPchat;
  std::string EXEpath;

  std::string zDisplayName;
  THTTPServer zHTTPsvr;
  TTimer zTimer;
};
