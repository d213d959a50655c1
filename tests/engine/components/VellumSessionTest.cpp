/*
 * Checks how sessions and databases behave as components: naming, lookup, refusals, temporary and
 * shared databases, and creation from many threads. Several tests build a module through
 * MakeModule, which imitates loading a stored design, and then read the results from the
 * components or from the Sessions() list. That list is shared by the whole process, so the fixture
 * starts and stops the component layer around each test. Modules own the components created on
 * them, so the raw pointers and references used here last no longer than their module.
 */
#include "engine/components/VellumSession.h"

#include "engine/support/EngineError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace vellum {
namespace {

using kelvane::EDatabaseError;
using kelvane::TComponent;
using kelvane::TDataModule;

class ComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override { StartComponents(); }
  void TearDown() override { StopComponents(); }
};

// Compares the whole message, so a change of wording or punctuation fails the test. An exception
// of another type is not caught here and leaves the macro. The do/while wrapper makes it a single
// statement that takes a closing semicolon.
#define EXPECT_DB_ERROR(statement, text)            \
  do {                                              \
    try {                                           \
      statement;                                    \
      ADD_FAILURE() << "no error from " #statement; \
    } catch (const EDatabaseError& e) {             \
      EXPECT_STREQ(e.what(), text);                 \
    }                                               \
  } while (false)

// A module made as a design loads it: an automatic session named VellumSession1 and a
// database on "Memory" whose stored session name is the design-time "VellumSession1_1".
std::unique_ptr<TDataModule> MakeModule(TVellumSession** sessionOut = nullptr,
                                        TVellumDatabase** databaseOut = nullptr) {
  auto module = TComponent::CreateUnowned<TDataModule>();
  // Properties are set between BeginLoading and EndLoading, as a stored design does it. The
  // session is thus told to be active before it has a session name; the automatic name is there
  // once loading has ended.
  module->BeginLoading();
  auto& session = TComponent::Create<TVellumSession>(*module);
  session.SetName("VellumSession1");
  session.SetAutoSessionName(true);
  session.SetActive(true);
  auto& database = TComponent::Create<TVellumDatabase>(*module);
  database.SetName("VellumDatabase1");
  database.SetDatabaseName("Memory");
  // Each module stores the same name, so for a second module it is already that of another
  // module's session.
  database.SetSessionName("VellumSession1_1");
  module->EndLoading();
  if (sessionOut) *sessionOut = &session;
  if (databaseOut) *databaseOut = &database;
  return module;
}

TEST_F(ComponentsTest, AutomaticNamesTakeTheLowestFreeNumber) {
  TVellumSession* first = nullptr;
  TVellumDatabase* firstDb = nullptr;
  auto a = MakeModule(&first, &firstDb);
  TVellumSession* second = nullptr;
  auto b = MakeModule(&second);
  EXPECT_EQ(first->SessionName(), "VellumSession1_1");
  EXPECT_EQ(second->SessionName(), "VellumSession1_2");
  EXPECT_TRUE(first->Active());
  EXPECT_EQ(firstDb->SessionName(), "VellumSession1_1");
  EXPECT_EQ(firstDb->Session(), first);
  // Gives number 1 back while _2 is still in use, so the third module must fill the gap rather
  // than take _3. The pointers first and firstDb are dangling from here on.
  a.reset();
  TVellumSession* third = nullptr;
  TVellumDatabase* thirdDb = nullptr;
  auto c = MakeModule(&third, &thirdDb);
  EXPECT_EQ(third->SessionName(), "VellumSession1_1");
  EXPECT_EQ(thirdDb->Session(), third);
  // The stored name of the second module's database was replaced by the real one.
  EXPECT_EQ(Sessions().Count(), 3);  // Default, _2 and the new _1
  // Lookups follow every name a session takes, in any letter case, and forget a session
  // that has gone.
  EXPECT_EQ(Sessions().FindSession("vellumsession1_1"), third);
  EXPECT_EQ(Sessions().FindSession("VELLUMSESSION1_2"), second);
  b.reset();
  EXPECT_EQ(Sessions().FindSession("VellumSession1_2"), nullptr);
  auto plain = TComponent::CreateUnowned<TVellumSession>();
  plain->SetSessionName("First");
  // Renaming must also drop the old entry, or "First" would still lead to this session.
  plain->SetSessionName("Second");
  EXPECT_EQ(Sessions().FindSession("first"), nullptr);
  EXPECT_EQ(Sessions().FindSession("SECOND"), plain.get());
  EXPECT_EQ(Sessions().FindSession("default"), Sessions().DefaultSession());
}

TEST_F(ComponentsTest, SessionRefusals) {
  TVellumSession* session = nullptr;
  auto module = MakeModule(&session);
  EXPECT_DB_ERROR(session->SetSessionName("x"),
                  "Cannot perform this operation on the active auto-session.");
  EXPECT_DB_ERROR(session->SetRemotePort(1), "Cannot perform this operation on an active session.");
  EXPECT_DB_ERROR(session->SetAutoSessionName(false),
                  "Cannot perform this operation on an active session.");
  // The module already holds an automatic session from MakeModule, and a second one is refused
  // during creation.
  EXPECT_DB_ERROR(TComponent::Create<TVellumSession>(*module), "This auto-session already exists.");
  EXPECT_EQ(module->ComponentCount(), 2);  // the refused session was not kept
  // A value of 101 raises no error and the property reads 20 afterwards, while 50 is taken and
  // reaches the engine session although the session is active.
  session->SetProgressSteps(101);
  EXPECT_EQ(session->ProgressSteps(), 20);
  session->SetProgressSteps(50);
  EXPECT_EQ(session->EngineSession().ProgressSteps(), 50);
  session->SetLockRetryCount(3);
  EXPECT_EQ(session->EngineSession().LockRetryCount(), 3);

  auto plain = TComponent::CreateUnowned<TVellumSession>();
  EXPECT_DB_ERROR(plain->SetActive(true), "Session name is missing.");
  // The registered name is "Default", so the check for duplicates ignores letter case, and the
  // message repeats the name as it was given.
  EXPECT_DB_ERROR(plain->SetSessionName("default"), "Session name default already exists.");
  EXPECT_DB_ERROR(Sessions().SessionByName("nobody"), "Session name nobody is not valid.");
  plain->SetSessionName("Remote");
  plain->SetSessionType(stRemote);
  // Written out instead of using EXPECT_DB_ERROR because the error code is checked here, not the
  // text.
  try {
    plain->SetActive(true);
    ADD_FAILURE() << "a remote session activated";
  } catch (const EVellumEngineError& e) {
    EXPECT_EQ(e.ErrorCode, VELLUM_REMOTECONNECT);
  }
  EXPECT_FALSE(plain->Active());
}

TEST_F(ComponentsTest, OpenDatabaseMakesTemporaryDatabases) {
  TVellumSession* session = nullptr;
  TVellumDatabase* design = nullptr;
  auto module = MakeModule(&session, &design);
  // The design's database of that name is used.
  TVellumDatabase& memory = session->OpenDatabase("memory", module.get());
  EXPECT_EQ(&memory, design);
  EXPECT_TRUE(memory.Connected());
  EXPECT_TRUE(memory.EngineDirectory().IsMemory());
  EXPECT_EQ(memory.UseCount(), 1);
  session->CloseDatabase(memory);
  EXPECT_EQ(memory.UseCount(), 0);

  // A session without a database component of the name gets a temporary one.
  auto other = TComponent::CreateUnowned<TVellumSession>();
  other->SetSessionName("Other");
  // The session was not activated beforehand; opening a database does that, as the Active check
  // below shows.
  TVellumDatabase& temp = other->OpenDatabase("Memory", nullptr);
  EXPECT_TRUE(temp.Temporary());
  EXPECT_TRUE(temp.EngineDirectory().IsMemory());
  EXPECT_TRUE(other->Active());
  // A folder path works through a temporary database too.
  TVellumDatabase& folder = other->OpenDatabase("/tmp/kelvane-db", nullptr);
  EXPECT_TRUE(folder.Temporary());
  EXPECT_EQ(folder.EngineDirectory().Path(), "/tmp/kelvane-db/");
  // Has to come before the next OpenDatabase, whose temporary database then reports KeepConnection
  // as false.
  other->SetKeepConnections(false);
  TVellumDatabase& transient = other->OpenDatabase("/tmp/kelvane-db2", nullptr);
  EXPECT_FALSE(transient.KeepConnection());
  const int before = other->ComponentCount();
  other->CloseDatabase(transient);  // last use of a temporary database without keep: freed
  EXPECT_EQ(other->ComponentCount(), before - 1);
  // The databases temp and folder were not closed, so the deactivation frees them and both
  // references are dead afterwards.
  other->SetActive(false);
  EXPECT_EQ(other->ComponentCount(), 0);  // temporary databases go with the deactivation
}

TEST_F(ComponentsTest, DatabaseRefusals) {
  auto module = TComponent::CreateUnowned<TDataModule>();
  auto& database = TComponent::Create<TVellumDatabase>(*module);
  EXPECT_EQ(database.Session(), Sessions().DefaultSession());
  EXPECT_DB_ERROR(database.SetDatabaseName("/var/data"), "Database name /var/data is not valid.");
  EXPECT_DB_ERROR(database.Open(), "Database name is missing.");
  database.SetDatabaseName("Memory");
  auto& twin = TComponent::Create<TVellumDatabase>(*module);
  // Both databases use the default session, where "MEMORY" and "Memory" count as the same name.
  EXPECT_DB_ERROR(twin.SetDatabaseName("MEMORY"), "Database name MEMORY already exists.");
  EXPECT_DB_ERROR(database.StartTransaction(),
                  "Cannot perform this operation on a closed database.");
  database.SetConnected(true);
  EXPECT_DB_ERROR(database.SetDatabaseName("x"),
                  "Cannot perform this operation on an open database.");
  EXPECT_DB_ERROR(database.Commit(), "Database Memory has no active transaction.");
  database.StartTransaction();
  EXPECT_DB_ERROR(database.StartTransaction(),
                  "Database Memory already has an active transaction.");
  // The refused second start leaves the first transaction running, so there is still one to roll
  // back.
  database.Rollback();
  EXPECT_FALSE(database.EngineDirectory().InTransaction());
}

TEST_F(ComponentsTest, SharedDatabasesShareOneDirectory) {
  auto module = TComponent::CreateUnowned<TDataModule>();
  auto& first = TComponent::Create<TVellumDatabase>(*module);
  first.SetHandleShared(true);
  first.SetDatabaseName("Memory");
  auto& second = TComponent::Create<TVellumDatabase>(*module);
  // Sharing is set before the name, since two unshared databases of one name in a session are
  // refused, as DatabaseRefusals shows.
  second.SetHandleShared(true);
  second.SetDatabaseName("Memory");
  first.Open();
  second.Open();
  EXPECT_EQ(&first.EngineDirectory(), &second.EngineDirectory());
  EXPECT_EQ(first.EngineDirectory().OpenCount(), 2);
  second.Close();
  EXPECT_EQ(first.EngineDirectory().OpenCount(), 1);  // still usable for its opener
}

TEST_F(ComponentsTest, ManyThreadsMakeAndFreeAutomaticSessions) {
  constexpr int kThreads = 32;
  // Guards the test's own set and nothing else. Creating, opening and freeing modules stays
  // outside it, so that the threads really compete there.
  std::mutex namesLock;
  std::set<std::string> liveNames;
  std::atomic<int> duplicates{0};
  std::atomic<int> failures{0};
  std::atomic<int> made{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        try {
          TVellumSession* session = nullptr;
          TVellumDatabase* database = nullptr;
          auto module = MakeModule(&session, &database);
          const std::string name = session->SessionName();
          {
            std::lock_guard<std::mutex> guard(namesLock);
            // The insert fails if another live session holds the same name, which counts as a
            // duplicate.
            if (!liveNames.insert(name).second) ++duplicates;
          }
          database->Open();
          if (!database->EngineDirectory().IsMemory()) ++failures;
          {
            // The name must leave the set before the module is freed. In the other order, another
            // thread could be given the freed name and insert it first, and a correct reuse would
            // count as a duplicate.
            std::lock_guard<std::mutex> guard(namesLock);
            liveNames.erase(name);
          }
          module.reset();
          ++made;
        } catch (const std::exception&) {
          // An exception that left the thread function would end the process, so it is counted and
          // checked after the join.
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  // More than 32 modules from 32 threads means at least one thread went round again, so numbers
  // were also taken after others had been freed.
  EXPECT_GT(made.load(), kThreads);
  EXPECT_EQ(Sessions().SessionNames(), std::vector<std::string>{"Default"});
  // Numbers were given back: the next automatic session is _1 again.
  TVellumSession* session = nullptr;
  auto module = MakeModule(&session);
  EXPECT_EQ(session->SessionName(), "VellumSession1_1");
}

}  // namespace
}  // namespace vellum
