// Crash safety shown three ways: every file image a crash could leave at each sync point reopens
// to a committed state holding every acknowledged commit; a failing write, sync or resize at any
// point latches the database and a reopen recovers; a child process killed with SIGKILL at random
// moments never loses an acknowledged commit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "vesk/crash_backend_testutil.h"
#include "vesk/db.h"
#include "vesk/group_commit.h"
#include "vesk/tree_store/page_store/page_manager.h"

namespace torvi::vesk {
namespace {

using testing::CrashBackend;
using testing::CrashState;
using Model = std::map<std::string, std::string>;

const TableDefinition kTable = TableDefinition::bytes("records");

std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%06d", i);
  return buf;
}

DatabaseOptions small_cache() {
  DatabaseOptions o;
  o.max_cache_bytes = 256 << 10;  // small enough that commits also write back pages early
  return o;
}

std::expected<Model, std::string> read_all(Database& db) {
  auto rx = db.begin_read();
  if (!rx) return std::unexpected(rx.error().to_string());
  Model m;
  auto t = (*rx)->open_table(kTable);
  if (!t) {
    if (t.error().kind() == TableError::Kind::TableDoesNotExist) return m;
    return std::unexpected(t.error().to_string());
  }
  auto it = t->iter();
  if (!it) return std::unexpected(it.error().to_string());
  while (true) {
    auto e = it->next();
    if (!e) return std::unexpected(e.error().to_string());
    if (!*e) break;
    m.emplace(std::string((*e)->key.as_string()), std::string((*e)->value.as_string()));
  }
  return m;
}

// Transaction i writes record i (every 4th one large enough to span pages) and removes record
// i - 3 on odd steps, so commits both allocate and free pages.
std::expected<void, std::string> step(Database& db, int i, Model& model) {
  auto tx = db.begin_write();
  if (!tx) return std::unexpected(tx.error().to_string());
  {
    auto t = (*tx)->open_table(kTable);
    if (!t) return std::unexpected(t.error().to_string());
    std::string value = "v" + std::to_string(i) + std::string(i % 4 == 0 ? 6000 : 40, 'x');
    if (auto r = t->insert(as_bytes(key_of(i)), as_bytes(value)); !r) return std::unexpected(r.error().to_string());
    model[key_of(i)] = value;
    if (i % 2 == 1 && i >= 3) {
      if (auto r = t->remove(as_bytes(key_of(i - 3))); !r) return std::unexpected(r.error().to_string());
      model.erase(key_of(i - 3));
    }
  }
  if (auto r = (*tx)->commit(); !r) return std::unexpected(r.error().to_string());
  return {};
}

TEST(CrashImages, EveryImageReopensWithEveryAcknowledgedCommit) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto state = std::make_shared<CrashState>();
  auto db = Database::create(std::make_unique<CrashBackend>(state), small_cache());
  ASSERT_TRUE(db);
  std::vector<Model> states{Model{}};  // states[k]: after k acknowledged commits
  std::size_t acked = 0;
  int images = 0;
  std::string failure;
  state->on_sync = [&](CrashState& s) {
    if (!failure.empty()) return;
    for (auto& img : s.crash_images(rng, 3, 4)) {
      ++images;
      auto st = std::make_shared<CrashState>();
      auto reopened = Database::create(CrashBackend::from_image(st, std::move(img)), small_cache());
      if (!reopened) {
        failure = "reopen failed: " + reopened.error().to_string();
        return;
      }
      auto m = read_all(**reopened);
      if (!m) {
        failure = "read failed: " + m.error();
        return;
      }
      bool ok = *m == states[acked] || (acked + 1 < states.size() && *m == states[acked + 1]);
      if (!ok) {
        failure = "image holds " + std::to_string(m->size()) + " records after " + std::to_string(acked) + " commits";
        return;
      }
    }
  };
  Model model;
  for (int i = 0; i < 40 && failure.empty(); ++i) {
    states.push_back(Model{});  // placeholder for the in-flight commit, filled before it runs
    Model attempt = model;
    // The in-flight state must be known while its commit syncs.
    {
      Model preview = model;
      std::string value = "v" + std::to_string(i) + std::string(i % 4 == 0 ? 6000 : 40, 'x');
      preview[key_of(i)] = value;
      if (i % 2 == 1 && i >= 3) preview.erase(key_of(i - 3));
      states.back() = preview;
    }
    auto r = step(**db, i, attempt);
    ASSERT_TRUE(r) << r.error();
    model = attempt;
    ++acked;
  }
  db->reset();  // the closing commit is checked the same way
  EXPECT_EQ(failure, "");
  EXPECT_GT(images, 200);
  std::cerr << "checked " << images << " crash images\n";
}

TEST(FaultInjection, EveryFailingCallLatchesAndReopenRecovers) {
  // Count the backend calls of the workload once, then fail each of them in turn.
  std::uint64_t total;
  {
    auto state = std::make_shared<CrashState>();
    auto db = Database::create(std::make_unique<CrashBackend>(state), small_cache());
    ASSERT_TRUE(db);
    std::uint64_t start = state->calls;
    Model m;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(step(**db, i, m));
    db->reset();
    total = state->calls - start;
  }
  ASSERT_GT(total, 30u);
  std::cerr << "fault injection over " << total << " backend calls\n";
  for (std::uint64_t n = 0; n < total; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    auto state = std::make_shared<CrashState>();
    auto db = Database::create(std::make_unique<CrashBackend>(state), small_cache());
    ASSERT_TRUE(db);
    state->fail_at = state->calls + n;
    state->fail_code = n % 2 ? ENOSPC : EIO;
    state->fail_sticky = true;
    Model model, attempt;
    std::size_t acked = 0;
    bool failed = false;
    for (int i = 0; i < 8; ++i) {
      attempt = model;
      if (step(**db, i, attempt)) {
        model = attempt;
        ++acked;
        continue;
      }
      failed = true;
      break;
    }
    if (failed) {
      auto again = (*db)->begin_write();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().to_string(), "Previous I/O error occurred. Please close and re-open the database.");
    }
    db->reset();
    // Reopen both what the process left (every write that succeeded) and what a crash right
    // after the failure would leave (only synced bytes).
    for (bool crashed : {false, true}) {
      auto st = std::make_shared<CrashState>();
      auto image = crashed ? state->durable : state->current;
      auto reopened = Database::create(CrashBackend::from_image(st, image), small_cache());
      ASSERT_TRUE(reopened) << reopened.error().to_string();
      auto m = read_all(**reopened);
      ASSERT_TRUE(m) << m.error();
      EXPECT_TRUE(*m == model || (failed && *m == attempt)) << "records " << m->size() << " acked " << acked;
    }
  }
}

TEST(FaultInjection, FailedGrowthRefusesFurtherCommitsWithoutStopping) {
  auto state = std::make_shared<CrashState>();
  auto db = Database::create(std::make_unique<CrashBackend>(state), small_cache());
  ASSERT_TRUE(db);
  Model model;
  ASSERT_TRUE(step(**db, 0, model));
  state->fail_set_len = true;
  auto tx = (*db)->begin_write();
  ASSERT_TRUE(tx);
  std::optional<StorageError> failure;
  {
    auto t = (*tx)->open_table(kTable);
    ASSERT_TRUE(t);
    std::string big(60000, 'g');
    for (int i = 0; i < 100 && !failure; ++i) {
      auto r = t->insert(as_bytes("big" + std::to_string(i)), as_bytes(big));
      if (!r) failure = r.error();
    }
  }
  ASSERT_TRUE(failure) << "the file never had to grow";
  EXPECT_EQ(failure->kind(), StorageError::Kind::Io);
  auto c = (*tx)->commit();
  ASSERT_FALSE(c);
  tx->reset();
  auto again = (*db)->begin_write();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().storage_error().kind(), StorageError::Kind::PreviousIo);
  db->reset();
  auto reopened = Database::create(CrashBackend::from_image(std::make_shared<CrashState>(), state->current), small_cache());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(*read_all(**reopened), model);
}

// On a full disk the file cannot grow. A transaction that needed growth fails alone and the
// database keeps working; deletes commit on the reserve; once they freed pages, writes commit
// again; and the file holds exactly what was acknowledged.
TEST(FullDisk, DeletesCommitOnTheReserveAndWritesResumeWithoutAReopen) {
  auto state = std::make_shared<CrashState>();
  DatabaseOptions options = small_cache();
  options.reserve_pages = 32;
  auto db = Database::create(std::make_unique<CrashBackend>(state), options);
  ASSERT_TRUE(db);
  state->space_limit = state->current.size();
  const std::uint64_t full_length = state->current.size();
  auto put = [&](int i) -> std::expected<void, std::string> {
    auto tx = (*db)->begin_write();
    if (!tx) return std::unexpected(tx.error().to_string());
    {
      auto t = (*tx)->open_table(kTable);
      if (!t) return std::unexpected(t.error().to_string());
      if (auto r = t->insert(as_bytes(key_of(i)), as_bytes(std::string(3000, 'a' + i % 26))); !r) {
        (*tx)->abort();
        return std::unexpected(r.error().to_string());
      }
    }
    if (auto r = (*tx)->commit(); !r) return std::unexpected(r.error().to_string());
    return {};
  };
  Model model;
  std::string refusal;
  int next = 0;
  for (; next < 100000; ++next) {
    auto r = put(next);
    if (!r) {
      refusal = r.error();
      break;
    }
    model[key_of(next)] = std::string(3000, 'a' + next % 26);
  }
  ASSERT_EQ(refusal, "I/O error: No space left on device");
  ASSERT_GT(model.size(), 10u);
  EXPECT_LE(state->current.size(), full_length);
  // Refused, not latched: reads and new transactions go on.
  auto seen = read_all(**db);
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_TRUE(*seen == model) << seen->size() << " records, " << model.size() << " acknowledged";
  auto again = (*db)->begin_write();
  ASSERT_TRUE(again) << again.error().to_string();
  (*again)->abort();
  again->reset();

  // Half the records go, one commit each, as a file system's deletes do.
  std::vector<std::string> keys;
  for (const auto& [k, v] : model) keys.push_back(k);
  for (std::size_t i = 0; i < keys.size(); i += 2) {
    SCOPED_TRACE(keys[i]);
    ReserveScope frees;
    auto tx = (*db)->begin_write();
    ASSERT_TRUE(tx) << tx.error().to_string();
    {
      auto t = (*tx)->open_table(kTable);
      ASSERT_TRUE(t);
      auto r = t->remove(as_bytes(keys[i]));
      ASSERT_TRUE(r) << r.error().to_string();
    }
    auto c = (*tx)->commit();
    ASSERT_TRUE(c) << c.error().to_string();
    model.erase(keys[i]);
  }
  // The freed pages take new records, in a file that never grew (commits may trim its free tail).
  for (int i = 0; i < 5; ++i, ++next) {
    auto r = put(next);
    ASSERT_TRUE(r) << r.error();
    model[key_of(next)] = std::string(3000, 'a' + next % 26);
  }
  EXPECT_LE(state->current.size(), full_length);
  seen = read_all(**db);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_TRUE(*seen == model) << seen->size() << " records, " << model.size() << " acknowledged";
  db->reset();
  auto reopened = Database::create(CrashBackend::from_image(std::make_shared<CrashState>(), state->current), small_cache());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  seen = read_all(**reopened);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_TRUE(*seen == model) << seen->size() << " records, " << model.size() << " acknowledged";
}

// A child commits numbered records and reports each acknowledged one on a pipe; the parent kills
// it without warning and checks that the last acknowledged record survived.
TEST(KillTest, SigkillNeverLosesAnAcknowledgedCommit) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto dir = std::filesystem::temp_directory_path() / ("vesk-kill-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto path = dir / "kill.vesk";
  int next = 0;
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto db = Database::open(path);
      if (!db) ::_exit(2);
      Model m;
      for (int i = next;; ++i) {
        if (!step(**db, i, m)) ::_exit(3);
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
      }
    }
    ::close(fds[1]);
    int want = 1 + static_cast<int>(rng() % 40);
    int last = -1, got = 0;
    while (got < want) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      int v;
      if (::read(fds[0], &v, sizeof v) != sizeof v) break;
      last = v;
      ++got;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Acknowledgements written before the kill are still in the pipe.
    int v;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && ::read(fds[0], &v, sizeof v) == sizeof v) last = v;
    ::close(fds[0]);
    ASSERT_GE(last, 0) << "the child acknowledged nothing";
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto m = read_all(**db);
    ASSERT_TRUE(m) << m.error();
    EXPECT_TRUE(m->contains(key_of(last))) << "record " << last << " lost in round " << round;
    next = last + 2;  // the record after `last` may or may not have been committed
  }
  std::filesystem::remove_all(dir);
}

// Concurrent writers sharing group commits: each acknowledged record (reported on a pipe once its
// caller returned) is there after the child is killed without warning, whichever group it rode in.
TEST(KillTest, SigkillUnderConcurrentWritersNeverLosesAnAcknowledgedRecord) {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-kill-group-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "kill.vesk";
  constexpr int kWriters = 6;
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto db = Database::open(path);
      if (!db) ::_exit(2);
      GroupCommit group(**db);
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          for (int i = round * 1000000 + w;; i += kWriters) {
            const std::string key = key_of(i);
            auto r = group.run([&](WriteTransaction& tx) {
              auto t = tx.open_table(kTable);
              return t && t->insert(as_bytes(key), as_bytes("v")).has_value();
            });
            if (!r || !*r) ::_exit(3);
            if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
          }
        });
      }
      for (auto& t : writers) t.join();
      ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<int> acknowledged;
    const int want = 50 + round * 100;
    while (static_cast<int>(acknowledged.size()) < want) {
      pollfd p{fds[0], POLLIN, 0};
      int v;
      if (::poll(&p, 1, 20000) <= 0 || ::read(fds[0], &v, sizeof v) != sizeof v) break;
      acknowledged.push_back(v);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Acknowledgements written before the kill are still in the pipe.
    int v;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && ::read(fds[0], &v, sizeof v) == sizeof v) acknowledged.push_back(v);
    ::close(fds[0]);
    ASSERT_GE(static_cast<int>(acknowledged.size()), want) << "the writers acknowledged too little";
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto m = read_all(**db);
    ASSERT_TRUE(m) << m.error();
    for (int i : acknowledged) ASSERT_TRUE(m->contains(key_of(i))) << "record " << i << " lost in round " << round;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torvi::vesk
