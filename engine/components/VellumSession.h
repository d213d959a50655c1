// TVellumSessionList, TVellumSession, TVellumDatabase: the components through which an
// application reaches engine sessions and databases.
//
// A session component owns one engine session (TDataSession) while it is active and carries
// its settings; a database component binds a name to one engine directory. Data sets find
// their session by SessionName and their database by DatabaseName through the session.
// All session components of the process are in the one session list, made by StartComponents
// (with the default session "Default") and freed by StopComponents.
//
// Session states (SetActive, AcquireSession, opening a database):
//
//   inactive --Activate (global session lock held)--> active
//       ^   the default session first; settings reach the engine session      |
//       +---------------- Deactivate: temporary databases freed, others closed-+
//
// Ownership: components belong to their owners (data modules); temporary databases belong to
// the session that made them. The session list owns only the default session.
// Thread use: the session list is guarded by its lock; the global session lock (re-entrant)
// serialises session-level work of all sessions; one session component is used by one thread
// at a time.
// Invariants:
//   1. Automatic session names are "<component name>_<n>" with n - 1 a number that no other
//      live automatic session holds; the number is freed when the name is dropped or the
//      session is destroyed.
//   2. A database component is in exactly one session's list of databases.
//   3. A database's use count is the number of data sets holding it open (never below 0).
//   4. The session list's name index holds each listed session once, under its current name
//      upper-cased (UpperAsciiText, the form of SameTextAscii by which names compare), with the
//      number of its joining, so a lookup by name takes one probe and still finds the earliest
//      joined session of that name.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/storage/session/DataSession.h"
#include "platform/dataset/Component.h"
#include "platform/dataset/DataSet.h"

namespace vellum {

class TVellumDatabase;
class TVellumSession;

// What the session needs of a data set or database of its owner: its session name.
class ISessionNamed {
 public:
  virtual ~ISessionNamed() = default;
  virtual const std::string& SessionName() const = 0;
  virtual void SetSessionName(const std::string& name) = 0;
};

enum TSessionType { stLocal, stRemote };
enum TRemoteType { rtLAN, rtInternet };

extern const char* const kEngineVersion;  // "3.30"

class TVellumSessionList {
 public:
  TVellumSessionList();
  ~TVellumSessionList();

  void AddSession(TVellumSession& session);
  void RemoveSession(TVellumSession& session);
  // An empty name is the default session; null when there is none of that name.
  TVellumSession* FindSession(const std::string& name) const;
  // Raises "Session name %s is not valid." when there is none.
  TVellumSession& SessionByName(const std::string& name) const;
  TVellumSession* DefaultSession() const { return default_; }
  int Count() const;
  std::vector<std::string> SessionNames() const;

  // The global session lock (re-entrant).
  std::recursive_mutex& SessionLock() { return sessionLock_; }
  int TakeAutoNumber();
  void FreeAutoNumber(int number);

 private:
  friend void StartComponents();
  friend void StopComponents();
  friend class TVellumSession;
  // Moves a listed session to its new name in the index. Requires: listLock_ is not held.
  void Renamed(TVellumSession& session, const std::string& oldName);
  void IndexErase(TVellumSession& session, const std::string& name);

  mutable std::mutex listLock_;
  // In joining order; each listed session keeps its own position (listEntry_).
  std::list<TVellumSession*> sessions_;
  // Upper-cased name -> (joining number, session).
  std::unordered_multimap<std::string, std::pair<uint64_t, TVellumSession*>> byName_;
  uint64_t joined_ = 0;
  TVellumSession* default_ = nullptr;
  // Numbers given back, the lowest on top; nextAutoNumber_ was never given out.
  std::priority_queue<int, std::vector<int>, std::greater<int>> freeAutoNumbers_;
  int nextAutoNumber_ = 0;
  std::recursive_mutex sessionLock_;
  std::unique_ptr<TVellumSession> defaultOwned_;
};

// The component layer's start and stop (unit order: before the application, after it).
void StartComponents();
void StopComponents();
// Requires: StartComponents has run.
TVellumSessionList& Sessions();

class TVellumSession : public kelvane::TComponent {
 public:
  explicit TVellumSession(kelvane::TComponent* owner);
  ~TVellumSession() override;

  void AfterConstruction() override;
  void Loaded() override;
  void Notification(kelvane::TComponent& component, kelvane::TOperation operation) override;
  void SetName(const std::string& name) override;

  std::string EngineVersion() const { return kEngineVersion; }
  bool Active() const { return engineSession_ != nullptr; }
  void SetActive(bool active);
  bool AutoSessionName() const { return autoSessionName_; }
  void SetAutoSessionName(bool value);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);
  bool IsDefault() const { return isDefault_; }

  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool value);
  bool KeepConnections() const { return keepConnections_; }
  void SetKeepConnections(bool value) { keepConnections_ = value; }
  uint8_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(uint8_t value);
  uint16_t LockWaitTime() const { return lockWaitTime_; }
  void SetLockWaitTime(uint16_t value);
  TLockProtocol LockProtocol() const { return lockProtocol_; }
  void SetLockProtocol(TLockProtocol value);
  const std::string& PrivateDir() const { return privateDir_; }
  void SetPrivateDir(const std::string& value);
  uint16_t ProgressSteps() const { return progressSteps_; }
  void SetProgressSteps(uint16_t value);  // above 100: ignored
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool value);

  TSessionType SessionType() const { return sessionType_; }
  void SetSessionType(TSessionType value);
  TRemoteType RemoteType() const { return remoteType_; }
  void SetRemoteType(TRemoteType value);
  const std::string& RemoteHost() const { return remoteHost_; }
  void SetRemoteHost(const std::string& value);
  const std::string& RemoteAddress() const { return remoteAddress_; }
  void SetRemoteAddress(const std::string& value);
  int32_t RemotePort() const { return remotePort_; }
  void SetRemotePort(int32_t value);
  const std::string& RemoteService() const { return remoteService_; }
  void SetRemoteService(const std::string& value);
  bool RemoteTrace() const { return remoteTrace_; }
  void SetRemoteTrace(bool value);
  const std::string& RemoteUser() const { return remoteUser_; }
  void SetRemoteUser(const std::string& value);
  void SetRemotePassword(const std::string& value);

  std::function<void(TVellumSession&, bool& retry)> OnPassword;
  std::function<void(TVellumSession&)> OnStartup;

  // Session lock: nesting count; the step from 0 to 1 enters the global session lock. Then
  // the engine session is made current (the session activated first when needed).
  void AcquireSession();
  void ReleaseSession();

  // Finds or makes (a temporary database of this session) the database of that name, opens
  // it and raises its use count.
  TVellumDatabase& OpenDatabase(const std::string& name, kelvane::TComponent* owner);
  void CloseDatabase(TVellumDatabase& database);
  TVellumDatabase* FindDatabase(const std::string& name) const;
  TVellumDatabase* FindDatabaseFor(const std::string& name, kelvane::TComponent* owner) const;
  int DatabaseCount() const { return static_cast<int>(databases_.size()); }
  TVellumDatabase& Databases(int index) const { return *databases_.at(index); }

  // Requires: active.
  TDataSession& EngineSession() const;
  int AutoNumber() const { return autoNumber_; }

  int32_t DataCacheBytes = 16384;
  int32_t DataCacheRecords = 8192;
  int32_t IndexCacheBytes = 16384;
  int32_t BlobCacheBytes = 32768;
  int32_t BlobCacheBlocks = 8192;

 private:
  friend class TVellumDatabase;
  friend class TVellumSessionList;
  friend void StopComponents();
  void Activate();
  void Deactivate();
  void MakeAutoName();
  // Every change of sessionName_ goes through here, so the list's name index follows it.
  void ChangeSessionName(std::string name);
  void GiveNameToOwnerComponents();
  void CheckInactive() const;
  // Runs `apply` on the engine session under the session lock when active.
  template <class Apply>
  void ApplyToEngine(Apply apply);
  void AddDatabase(TVellumDatabase& database);
  void RemoveDatabase(TVellumDatabase& database);

  TDataSession* engineSession_ = nullptr;
  std::unique_ptr<TDataSession> ownEngineSession_;
  std::vector<TVellumDatabase*> databases_;
  bool streamedActive_ = false;
  bool isDefault_ = false;
  int autoNumber_ = -1;
  bool naming_ = false;
  int acquireCount_ = 0;
  bool inList_ = false;
  std::list<TVellumSession*>::iterator listEntry_;  // valid while inList_

  bool autoSessionName_ = false;
  std::string sessionName_;
  bool forceBufferFlush_ = false;
  bool keepConnections_ = true;
  uint8_t lockRetryCount_ = 15;
  uint16_t lockWaitTime_ = 100;
  TLockProtocol lockProtocol_ = lpPessimistic;
  std::string privateDir_;
  uint16_t progressSteps_ = 20;
  bool strictChangeDetection_ = false;
  TSessionType sessionType_ = stLocal;
  TRemoteType remoteType_ = rtLAN;
  std::string remoteHost_;
  std::string remoteAddress_ = "127.0.0.1";
  int32_t remotePort_ = 12005;
  std::string remoteService_;
  bool remoteTrace_ = false;
  std::string remoteUser_;
  std::string remotePassword_;
};

class TVellumDatabase : public kelvane::TComponent, public ISessionNamed {
 public:
  explicit TVellumDatabase(kelvane::TComponent* owner);
  ~TVellumDatabase() override;

  void AfterConstruction() override;
  void Loaded() override;

  std::string EngineVersion() const { return kEngineVersion; }
  bool Connected() const { return directory_ != nullptr; }
  void SetConnected(bool connected);
  void Open();
  void Close();
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& name);
  const std::string& Directory() const { return directoryPath_; }
  void SetDirectory(const std::string& path);
  const std::string& RemoteDatabase() const { return remoteDatabase_; }
  void SetRemoteDatabase(const std::string& name);
  bool HandleShared() const { return handleShared_; }
  void SetHandleShared(bool value);
  bool KeepConnection() const { return keepConnection_; }
  void SetKeepConnection(bool value);
  const std::string& SessionName() const override { return sessionName_; }
  void SetSessionName(const std::string& name) override;
  std::function<void(TVellumDatabase&)> BeforeConnect;

  void StartTransaction();
  void Commit();
  void Rollback();

  bool Temporary() const { return temporary_; }
  int UseCount() const { return useCount_; }
  TVellumSession* Session() const { return session_; }
  // Requires: connected.
  TDataDirectory& EngineDirectory() const;

  // Data sets holding the database join and leave its list; closing closes them, last first.
  void AddDataSet(kelvane::TDataSet& dataSet);
  void RemoveDataSet(kelvane::TDataSet& dataSet);
  int DataSetCount() const { return static_cast<int>(dataSets_.size()); }

 private:
  friend class TVellumSession;
  void CheckClosed() const;
  void BindToSession(TVellumSession& session);
  void SessionGone();

  TVellumSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
  bool sharedDirectory_ = false;  // the directory belongs to another database (HandleShared)
  bool temporary_ = false;
  bool closing_ = false;  // Close is closing the data sets; they must not free the database
  bool streamedConnected_ = false;
  int useCount_ = 0;
  std::vector<kelvane::TDataSet*> dataSets_;

  std::string databaseName_;
  std::string directoryPath_;
  std::string remoteDatabase_;
  bool handleShared_ = false;
  bool keepConnection_ = true;
  std::string sessionName_;
};

}  // namespace vellum
