// Record updates against a model: tens of thousands of random inserts, updates and deletes on
// a table with a unique secondary index, a non-unique string index and a word index over a
// string field and a memo, with the table verified after every batch and compared with the
// model through two cursors, and again after the table was closed and opened anew. Then two
// processes updating one disk table at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/files/FileList.h"
#include "engine/support/ErrorCodes.h"
#include "tests/engine/storage/cursor/UpdateFixture.h"
#include "tests/engine/storage/files/FileLayerFixture.h"

namespace vellum {
namespace {

using namespace vellum::testing;

// One record of the model. Its auto-increment number is not in here, as it is the key of the map.
struct TArticle {
  int32_t code = 0;
  std::string name, title, body, note;
  int32_t hits = 0;
};

using TModel = std::map<int32_t, TArticle>;  // by auto-increment number

// Besides ordinary words there are very short ones, words with an apostrophe and one that starts
// with a digit, to vary what the word index has to split.
const char* const kWords[] = {"alpha", "bravo",  "charlie", "delta",  "echo",   "foxtrot",
                              "golf",  "hotel",  "india",   "juliet", "kilo",   "lima",
                              "mike",  "the",    "of",      "papa",   "quebec", "romeo",
                              "x",     "yankee", "zulu",    "cat's",  "5pm",    "don't"};
// Few names for many records, some differing only in case, so the non-unique string index gets
// long runs of equal or nearly equal keys.
const char* const kNames[] = {"smith", "Smith", "SMITH", "jones", "Brown", "", "o'neil", "zed"};

// Source of random articles. The whole run follows from the seed and the order of the Pick calls,
// so an added or moved call changes all that comes after it.
class TArticleWriter {
 public:
  explicit TArticleWriter(uint32_t seed) : rng_(seed) {}

  std::string Words(int most, size_t limit) {
    std::string text;
    // Between no words and the given maximum, so empty texts occur too.
    const int count = Pick(most + 1);
    for (int i = 0; i < count; ++i) {
      std::string word = kWords[Pick(std::size(kWords))];
      if (Pick(4) == 0) word[0] = static_cast<char>(std::toupper(word[0]));
      const std::string separator = text.empty() ? "" : Pick(5) == 0 ? ", " : " ";
      // Tested before appending, separator included, so the text never exceeds the limit. The
      // first word that does not fit ends it.
      if (text.size() + separator.size() + word.size() > limit) break;
      text += separator + word;
    }
    return text;
  }
  TArticle Random(int32_t codes) {
    TArticle a;
    a.code = Pick(codes);
    a.name = kNames[Pick(std::size(kNames))];
    a.title = Words(5, 40);
    // About one body in six is empty. Of the others one in ten may have up to 300 words, so memos
    // vary from nothing to nearly 2500 characters.
    a.body = Pick(6) == 0 ? std::string() : Words(Pick(10) == 0 ? 300 : 40, 2500);
    a.note = Pick(2) ? "n" + std::to_string(Pick(100)) : "";
    a.hits = Pick(1000);
    return a;
  }
  // Returns 0 to n - 1. n must not be 0, so callers picking from the model make sure it has
  // records.
  int Pick(size_t n) { return static_cast<int>(rng_() % n); }

 private:
  std::mt19937 rng_;
};

void Store(TDataCursor& cursor, std::vector<uint8_t>& image, const TArticle& a, bool withBody) {
  SetInt(cursor, image, kCode, a.code);
  SetText(cursor, image, kName, a.name);
  SetText(cursor, image, kTitle, a.title);
  SetText(cursor, image, kNote, a.note);
  SetInt(cursor, image, kHits, a.hits);
  // Without the body the memo already in the image is left alone, so an update can be posted that
  // does not touch it. The model must then keep its old body as well.
  if (withBody) SetMemo(cursor, image, kBody, a.body);
}

// The current record against the model record; empty when they agree.
std::string Differences(TDataCursor& cursor, int32_t id, const TArticle& a) {
  // Gathers the names of all differing fields instead of stopping at the first, so one failure
  // message shows the whole extent.
  const std::vector<uint8_t> image = CurrentImage(cursor);
  std::string text;
  auto check = [&](const char* what, const auto& got, const auto& want) {
    if (!(got == want)) text += std::string(what) + " differs; ";
  };
  check("id", GetInt(cursor, image, kId), id);
  check("code", GetInt(cursor, image, kCode), a.code);
  check("name", GetText(cursor, image, kName), a.name);
  check("title", GetText(cursor, image, kTitle), a.title);
  check("note", GetText(cursor, image, kNote), a.note);
  check("hits", GetInt(cursor, image, kHits), a.hits);
  check("body", GetMemo(cursor, image, kBody), a.body);
  return text.empty() ? text : "record " + std::to_string(id) + ": " + text;
}

// Walks the table in primary order and compares every record with the model.
void ExpectEqualsModel(TDataCursor& cursor, const TModel& model) {
  // Primary order is by auto-increment number, which is also the order of the map, so both can be
  // walked side by side. Changes the cursor's index and position.
  cursor.SetIndexNumber(0);
  ASSERT_EQ(cursor.RecordCount(), static_cast<int32_t>(model.size()));
  cursor.First();
  auto it = model.begin();
  int32_t seen = 0;
  if (!(cursor.Bof() && cursor.Eof())) {
    do {
      // Checked before the iterator is used, in case the table shows more records than the model
      // has.
      ASSERT_NE(it, model.end());
      ASSERT_EQ(Differences(cursor, it->first, it->second), "");
      ++it;
      ++seen;
    } while (cursor.Next() == 0);
  }
  EXPECT_EQ(seen, static_cast<int32_t>(model.size()));
}

// Puts the cursor on the model's n-th record (primary order, 1-based), then in the order of
// `slot` on the same record.
int32_t PositionOn(TDataCursor& cursor, const TModel& model, int n, uint8_t slot) {
  cursor.SetIndexNumber(0);
  EXPECT_TRUE(cursor.GoToOrdinal(n));
  // The ordinal is only meaningful in primary order, so the order is switched afterwards; the
  // switch keeps the record, which the check below confirms. n has to be between 1 and the size of
  // the model.
  cursor.SetIndexNumber(slot);
  auto it = model.begin();
  std::advance(it, n - 1);
  EXPECT_EQ(GetInt(cursor, CurrentImage(cursor), kId), it->first);
  return it->first;
}

// Predicts a violation of the unique index. An update passes its own number, since keeping its
// code is no conflict; an insert passes 0, which matches no record.
bool CodeTaken(const TModel& model, int32_t code, int32_t except) {
  for (const auto& [id, a] : model)
    if (a.code == code && id != except) return true;
  return false;
}

// (in memory, exclusive)
class UpdateModelTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    StartEngine();
    session_ = std::make_unique<TDataSession>();
  }
  void TearDown() override {
    session_.reset();
    StopEngine();
  }
  std::unique_ptr<TDataSession> session_;
};

// Each step is applied to the table and to the model. A refused write leaves the model as it was,
// so the comparison also shows that a refusal changed nothing.
TEST_P(UpdateModelTest, RandomWritesKeepTheTableEqualToTheModel) {
  const auto [inMemory, exclusive] = GetParam();
  TScratchFolder folder;
  TDataDirectory* directory = inMemory ? &session_->OpenDirectory("Memory", "")
                                       : &session_->OpenDirectory("disk", folder.Path(""));
  CreateTestTable(*directory, "model", inMemory, ArticleDefinition());
  auto cursor = OpenTestCursor(*directory, "model", inMemory, exclusive);
  // A clone shares the open table, so a second cursor is available in exclusive mode too. It makes
  // no changes and so shows whether the writer's work reaches others.
  auto reader = cursor->CloneCursor();

  constexpr int kOperations = 24000;
  constexpr int kBatch = 800;
  const uint8_t orders[] = {0, 1, 2, kNaturalOrder};
  TArticleWriter writer(20261222);
  TModel model;
  int refused = 0;
  for (int op = 1; op <= kOperations; ++op) {
    const int kind = writer.Pick(100);
    const bool reposition = writer.Pick(4) != 0;
    const uint8_t order = orders[writer.Pick(std::size(orders))];
    // Keeps collisions likely at any size: with 1000 records there are 3020 possible codes, so
    // about one random code in three is taken.
    const int32_t codes = static_cast<int32_t>(model.size()) * 3 + 20;
    SCOPED_TRACE("operation " + std::to_string(op));
    // About 45 in 100 steps insert, 37 update and 18 delete, so the table grows. An empty model
    // always gets an insert, as there is nothing to pick for the others.
    if (kind < 45 || model.empty()) {
      cursor->SetIndexNumber(order);
      const TArticle a = writer.Random(codes);
      std::vector<uint8_t> image = NewImage(*cursor);
      Store(*cursor, image, a, true);
      if (CodeTaken(model, a.code, 0)) {
        ASSERT_EQ(CodeOf([&] { cursor->PostInsert(image.data(), reposition); }), VELLUM_KEYVIOL);
        // Ends the failed insert, so that the next operation starts from a clean state.
        cursor->CancelEdit();
        ++refused;
        continue;
      }
      cursor->PostInsert(image.data(), reposition);
      // PostInsert writes the number it assigned into the caller's image, where the model picks up
      // its key.
      const int32_t id = GetInt(*cursor, image, kId);
      ASSERT_EQ(model.count(id), 0u);
      model[id] = a;
      // The cursor's place is only defined when repositioning was asked for.
      if (reposition) {
        ASSERT_EQ(Differences(*cursor, id, a), "");
      }
    } else if (kind < 82) {
      const int32_t id = PositionOn(*cursor, model, 1 + writer.Pick(model.size()), order);
      // A reference into the map, so the assignment after a successful post changes the model
      // itself.
      TArticle& stored = model[id];
      ASSERT_EQ(Differences(*cursor, id, stored), "");
      std::vector<uint8_t> image = CurrentImage(*cursor);
      // Passing true reads the record again and locks it for the update.
      ASSERT_EQ(cursor->GetCurrentRecord(image.data(), true), 0);
      TArticle changed = writer.Random(codes);
      const int which = writer.Pick(4);
      // Three of the four cases keep one indexed value, so updates also run where one index has
      // nothing to change.
      if (which == 0) changed.code = stored.code;    // the unique key stays
      if (which == 1) changed.title = stored.title;  // the word-indexed string stays
      if (which == 2) changed.name = stored.name;    // the string index stays
      const bool withBody = writer.Pick(2) == 0;
      if (!withBody) changed.body = stored.body;
      Store(*cursor, image, changed, withBody);
      if (CodeTaken(model, changed.code, id)) {
        ASSERT_EQ(CodeOf([&] { cursor->PostUpdate(image.data(), reposition); }), VELLUM_KEYVIOL);
        // A refused update keeps the record locked, so the caller could correct the image and post
        // again. This is checked in shared mode only.
        if (!exclusive) {
          ASSERT_EQ(cursor->HeldRecord(), cursor->CurrentRecordNumber());
        }
        cursor->CancelEdit();
        ++refused;
        continue;
      }
      cursor->PostUpdate(image.data(), reposition);
      stored = changed;
      // A successful update has let go of the lock.
      ASSERT_EQ(cursor->HeldRecord(), 0);
      if (reposition) {
        ASSERT_EQ(Differences(*cursor, id, stored), "");
      }
    } else {
      const int32_t id = PositionOn(*cursor, model, 1 + writer.Pick(model.size()), order);
      cursor->DeleteRecord(CurrentImage(*cursor).data(), reposition);
      model.erase(id);
      if (!(cursor->Bof() && cursor->Eof())) {
        // Whatever the cursor shows after a delete, it must not be the record just removed.
        ASSERT_NE(GetInt(*cursor, CurrentImage(*cursor), kId), id);
      }
    }
    if (op % kBatch == 0) {
      ASSERT_EQ(Problems(cursor->Table()), "");
      ASSERT_NO_FATAL_FAILURE(ExpectEqualsModel(*reader, model));
      // Between operations no record lock and no write lock may be left over, also not after
      // refused writes.
      ASSERT_EQ(cursor->Table().LockedRecords().CountIncluded(), 0);
      ASSERT_FALSE(cursor->Table().WriteLocked());
    }
  }
  EXPECT_GT(refused, 100);  // the duplicates were really tried
  EXPECT_GT(model.size(), 1000u);
  ASSERT_NO_FATAL_FAILURE(ExpectEqualsModel(*cursor, model));

  // Closed and opened again: from the files (a disk table through a new session).
  reader.reset();
  cursor.reset();
  std::unique_ptr<TDataSession> other;
  if (!inMemory) {
    // A new session opens the files afresh, so the comparison rests on what was written to disk
    // and not on state of the first session.
    other = std::make_unique<TDataSession>();
    directory = &other->OpenDirectory("disk", folder.Path(""));
  }
  auto reopened = OpenTestCursor(*directory, "model", inMemory);
  EXPECT_EQ(Problems(reopened->Table()), "");
  ASSERT_NO_FATAL_FAILURE(ExpectEqualsModel(*reopened, model));
}

INSTANTIATE_TEST_SUITE_P(Tables, UpdateModelTest,
                         ::testing::Values(std::make_tuple(true, false),
                                           std::make_tuple(false, false),
                                           std::make_tuple(false, true)),
                         [](const auto& info) {
                           // Gives MemoryShared, DiskShared and DiskExclusive; test names have to
                           // be unique.
                           return std::string(std::get<0>(info.param) ? "Memory" : "Disk") +
                                  (std::get<1>(info.param) ? "Exclusive" : "Shared");
                         });

// ---- Two processes ----

constexpr int kOwnRecords = 200;
constexpr int kBumps = 60;
// Lies below all codes made by OwnCode, so it cannot clash with them.
constexpr int32_t kSharedCode = 1;

// Record 5 of process 2 gets 200005. With 200 records each, the two ranges do not meet.
int32_t OwnCode(int process, int i) {
  return process * 100000 + i;
}
std::string OwnTitle(int process, int i, bool changed) {
  return (changed ? "changed p" : "made p") + std::to_string(process) + " n" + std::to_string(i);
}
std::string OwnBody(int process, int i, bool changed) {
  // The tail grows by 7 characters per record, from none to 1393, so memos of many lengths are
  // written. Text is a pure function of the arguments, so the parent can work out what to expect.
  return std::string(changed ? "rewritten" : "first") + " body of process " +
         std::to_string(process) + " record " + std::to_string(i) + std::string(i * 7, 'z');
}
bool Changed(int i) {
  return i % 2 == 0;
}
// Overlaps with Changed at multiples of 10, where deletion wins. Of 200 records 40 are deleted, 80
// changed and 80 left as made.
bool Deleted(int i) {
  return i % 5 == 0;
}

// Finds a record by handing a key built from an image to GoToBookmark. The index has to be set
// first, because the key's length and layout come from the active index. Returns false if there is
// no such record.
bool GoToCode(TDataCursor& cursor, int32_t code) {
  cursor.SetIndex("ByCode");
  std::vector<uint8_t> image = NewImage(cursor);
  SetInt(cursor, image, kCode, code);
  std::vector<uint8_t> key(cursor.Layout.keyLength);
  BuildKey(cursor.Layout, image, key.data());
  return cursor.GoToBookmark(key);
}

// One process's share: its own records made, changed and partly deleted, and kBumps raises of
// the shared record's hits under the pessimistic protocol, retried when the other process
// holds the record or changed it first.
// `ready` and `go` line the two processes up, so that their raises of the shared record
// overlap.
void RunProcess(const std::string& folder, int process, int ready, int go) {
  TDataSession session;
  // One process runs with strict change detection and the other without, so the two settings meet
  // on the same table.
  session.SetStrictChangeDetection(process == 1);
  session.SetLockRetryCount(10);
  session.SetLockWaitTime(5);
  TDataDirectory& directory = session.OpenDirectory("disk", folder);
  auto cursor = OpenTestCursor(directory, "shared", false);
  for (int i = 0; i < kOwnRecords; ++i) {
    std::vector<uint8_t> image = NewImage(*cursor);
    SetInt(*cursor, image, kCode, OwnCode(process, i));
    SetText(*cursor, image, kTitle, OwnTitle(process, i, false));
    SetMemo(*cursor, image, kBody, OwnBody(process, i, false));
    cursor->PostInsert(image.data(), true);
  }
  for (int i = 0; i < kOwnRecords; ++i) {
    if (!Changed(i) && !Deleted(i)) continue;
    if (!GoToCode(*cursor, OwnCode(process, i))) throw std::runtime_error("own record lost");
    std::vector<uint8_t> image = CurrentImage(*cursor);
    // Tested before the change, so a record marked for both is simply deleted.
    if (Deleted(i)) {
      cursor->DeleteRecord(image.data(), true);
      continue;
    }
    if (cursor->BeginEdit(image.data()) != 0) throw std::runtime_error("no record to edit");
    SetText(*cursor, image, kTitle, OwnTitle(process, i, true));
    SetMemo(*cursor, image, kBody, OwnBody(process, i, true));
    cursor->PostUpdate(image.data(), true);
  }
  char byte = 1;
  // Reports one byte to the parent, then blocks until the parent answers.
  if (write(ready, &byte, 1) != 1 || read(go, &byte, 1) != 1)
    throw std::runtime_error("the other process is gone");
  for (int bump = 0; bump < kBumps; ++bump) {
    for (int attempt = 0;; ++attempt) {
      // Turns endless contention into a failure instead of a test that never ends.
      if (attempt > 2000) throw std::runtime_error("the shared record stayed busy");
      // Looked up anew on each attempt, so that a retry starts from the record as it is now.
      if (!GoToCode(*cursor, kSharedCode)) throw std::runtime_error("shared record lost");
      std::vector<uint8_t> image = CurrentImage(*cursor);
      try {
        // The image is read again under the lock, so the raise below adds to the current value;
        // adding to an older one would lose a raise of the other process.
        if (cursor->GetCurrentRecord(image.data(), true) != 0) continue;
      } catch (const EVellumEngineError& e) {
        // Only these two codes mean a lost race; other errors end the process. Process 1 then
        // pauses 1.5 ms and process 2 pauses 2 ms, which keeps them from retrying in step.
        if (e.ErrorCode != VELLUM_RECLOCKFAILED && e.ErrorCode != VELLUM_KEYORRECDELETED) throw;
        // The other process holds the record, or changed it first: it gets its turn.
        usleep(static_cast<useconds_t>(1000 + 500 * process));
        continue;
      }
      SetInt(*cursor, image, kHits, GetInt(*cursor, image, kHits) + 1);
      cursor->PostUpdate(image.data(), true);
      break;
    }
  }
}

TEST(UpdateProcessesTest, TwoProcessesUpdatingOneDiskTableKeepEveryChange) {
  StartEngine();
  TScratchFolder folder;
  {
    // This session ends with the block, before the fork, so the children do not inherit an open
    // table.
    TDataSession session;
    TDataDirectory& directory = session.OpenDirectory("disk", folder.Path(""));
    CreateTestTable(directory, "shared", false, ArticleDefinition());
    auto cursor = OpenTestCursor(directory, "shared", false);
    std::vector<uint8_t> image = NewImage(*cursor);
    SetInt(*cursor, image, kCode, kSharedCode);
    SetText(*cursor, image, kTitle, "shared record");
    cursor->PostInsert(image.data(), true);
  }
  // The first pipe carries a byte from each child to the parent, the second the signal to start
  // back to them.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t children[2];
  for (int process = 1; process <= 2; ++process) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int status = 0;
      try {
        RunProcess(folder.Path(""), process, ready[1], go[0]);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "process %d: %s\n", process, e.what());
        status = 1;
      }
      // The child ends here and must not run on into the parent's loop and checks.
      _exit(status);
    }
    children[process - 1] = child;
  }
  char bytes[2] = {};
  // One byte from each child means that both have finished their own records.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(read(ready[0], bytes, 1), 1);
  // Two bytes at once, one for each child, so that neither waits for the other to be released.
  ASSERT_EQ(write(go[1], bytes, 2), 2);
  // A child that ended early stays available to waitpid, so the order of waiting does not matter.
  for (pid_t child : children) {
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  TDataSession session;
  TDataDirectory& directory = session.OpenDirectory("disk", folder.Path(""));
  auto cursor = OpenTestCursor(directory, "shared", false);
  EXPECT_EQ(Problems(cursor->Table()), "");
  ASSERT_TRUE(GoToCode(*cursor, kSharedCode));
  // Both processes raised the count 60 times from nothing, so less than 120 would mean that one
  // overwrote the other's raise.
  EXPECT_EQ(GetInt(*cursor, CurrentImage(*cursor), kHits), 2 * kBumps);
  // Starts with the shared record. Each process keeps 160 of its 200, so the final count comes to
  // 1 + 2 * 160 = 321.
  int32_t expected = 1;
  for (int process = 1; process <= 2; ++process) {
    for (int i = 0; i < kOwnRecords; ++i) {
      SCOPED_TRACE("process " + std::to_string(process) + " record " + std::to_string(i));
      const bool found = GoToCode(*cursor, OwnCode(process, i));
      EXPECT_EQ(found, !Deleted(i));
      if (!found || Deleted(i)) continue;
      ++expected;
      const std::vector<uint8_t> image = CurrentImage(*cursor);
      EXPECT_EQ(GetText(*cursor, image, kTitle), OwnTitle(process, i, Changed(i)));
      EXPECT_EQ(GetMemo(*cursor, image, kBody), OwnBody(process, i, Changed(i)));
    }
  }
  EXPECT_EQ(cursor->RecordCount(), expected);
  cursor.reset();
  StopEngine();
}

}  // namespace
}  // namespace vellum
