#pragma once
// The label print service: prints labels from templates on request over
// HTTP, reports and changes its settings, and registers itself with the
// Koravel server over UDP every 30 seconds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ServiceHost.h"
#include "kcHTTPserver.h"
#include "kcMainLoop.h"
#include "kcMetrics.h"
#include "kcNetPolicy.h"

class TUDPchat;

// What the service counts for its metrics (the transport counts its own).
struct TServiceMetrics {
  TCounter Labels[6];    // label answers by result code 1..5
  TCounter LabelErrors;  // label requests that ended in an error (the SDK's)
  TCounter RegistrationsSent;
  TCounter RegistrationsFailed;
  TCounter RefusedCaller;     // requests from callers outside AllowFrom
  TCounter RefusedCrossSite;  // requests from other sites' web pages
};

class TKVbpacService : public TServiceModule {
 public:
  // How the program was run: to serve, or only to install or uninstall the
  // service (which must leave the running service's log, settings and
  // listeners alone).
  enum class TRunMode { Serve, InstallOnly };
  // Creates the module (ServiceCreate), on the main thread.
  explicit TKVbpacService(TRunMode aMode = TRunMode::Serve);
  // Destroys the module (ServiceDestroy), on the main thread.
  ~TKVbpacService() override;
  TKVbpacService(const TKVbpacService&) = delete;
  TKVbpacService& operator=(const TKVbpacService&) = delete;

  std::string Name() const override { return "KVbpacService"; }
  std::string DisplayName() const override { return zDisplayName; }
  std::string Description() const override;
  std::string ProgramPath() const override;

  void ServiceAfterInstall() override;
  // Raises EKCError when the module was not created correctly (the host then
  // fails the start) or a listener cannot be activated.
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
  // Why the creation failed; empty when it succeeded.
  const std::string& CreateError() const { return zCreateError; }
  const TNetPolicy& NetPolicy() const { return zPolicy; }
  const TServiceMetrics& Metrics() const { return zMetrics; }
  // The answer of the metrics command.
  std::string MetricsText() const;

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
  void Metrics(TRequest& aRequest);
  void Preview(TRequest& aRequest);
  void Preflight(TRequest& aRequest, bool aAllowedOrigin);
  // The caller policy for a request whose command is named: false when it
  // was refused (the answer is set, nothing may run).
  bool Admit(TRequest& aRequest);
  // Whether a settings command may store under aKey; else the answer is a 403.
  bool MayStore(TRequest& aRequest, const std::string& aKey);
  void Register();  // one registration datagram

  std::string zINI;
  uint16_t zSVCport = 0;
  std::string zSVCname;
  uint16_t zKVport = 0;
  std::string zKVhost;
  int32_t zKVsvrTick = 0;
  std::unique_ptr<TUDPchat> zUDPchat;
  std::string EXEpath;

  TRunMode zMode;
  std::string zDisplayName;
  std::string zCreateError;
  std::string zRegisterError;  // the last registration failure logged; main thread only
  std::string zVersion;  // for the metrics
  TNetPolicy zPolicy;  // set at creation, read by the HTTP threads
  TServiceMetrics zMetrics;
  std::chrono::steady_clock::time_point zCreated = std::chrono::steady_clock::now();
  THTTPServer zHTTPsvr;
  TTimer zTimer;
};
