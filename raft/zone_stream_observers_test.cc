#include "raft/zone_stream_observers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "kernel/core/replica_events.h"
#include "kernel/core/vfs_router.h"
#include "kernel/kernel/kernel.h"
#include "lib/rt/runtime.h"
#include "raft/zone_meta_store.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;

TEST(WalStreamPath, CutsAtTheLastSlash) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/__wal_stream__//a/s/", "/a/s"},   {"/__wal_stream__/a/s/", "a/s"},  {"/__wal_stream__//s/", "/s"},
      {"/__wal_stream__//", std::nullopt}, {"/__wal_stream__/", std::nullopt}, {"/__wal_stream__/abc", std::nullopt},
      {"/other//a/s/", std::nullopt},      {"/__wal_stream_", std::nullopt},
  };
  for (const auto& [key, path] : cases) EXPECT_EQ(wal_stream_path(key), path) << key;
}

TEST(StreamObservers, AnAppliedAppendNotifiesTheStreamsWatchers) {
  auto k = kernel::Kernel::create();
  auto observer = make_stream_wakeup_observer(k);
  auto watcher = std::async(std::launch::async, [&] { return k->file_watches()->wait("/a/s", 10s); });
  const Command other = Command::AppendStreamEntry{"/not-wal/a/s/", {}};
  const Command append = Command::AppendStreamEntry{"/__wal_stream__//a/s/", {}};
  // Until the watch is registered, notices are lost: repeat (bounded) until it answers.
  for (int i = 0; i < 2000 && watcher.wait_for(5ms) != std::future_status::ready; ++i) {
    observer(AppliedEntry{1, other, std::nullopt});
    observer(AppliedEntry{2, append, std::nullopt});
  }
  ASSERT_EQ(watcher.wait_for(0s), std::future_status::ready);
  auto got = watcher.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path, "/a/s");
  // Without the kernel the observer does nothing.
  std::weak_ptr<kernel::Kernel> gone;
  make_stream_wakeup_observer(gone)(AppliedEntry{3, append, std::nullopt});
}

// The event an applied append raises goes to the watches only, as the zone replica's own (the
// VFS Watch calls drop a writer's event on a replicated path and wait for the replica's), and
// never to the mutation observers.
TEST(StreamObservers, AnAppliedAppendIsTheReplicasEventForWatchesOnly) {
  auto k = kernel::Kernel::create();
  struct Seen : kernel::MutationObserver {
    std::mutex mu;
    std::vector<kernel::FileEvent> events;
    void on_mutation(const kernel::FileEvent& e) override {
      std::lock_guard lock(mu);
      events.push_back(e);
    }
  };
  auto observer = std::make_shared<Seen>();
  auto tap = std::make_shared<Seen>();
  k->register_observer(observer, "seen", ~std::uint32_t{0});
  k->file_watches()->add_tap(tap);
  make_stream_wakeup_observer(k)(
      AppliedEntry{1, Command::AppendStreamEntry{"/__wal_stream__//a/s/", {}}, std::nullopt});
  EXPECT_TRUE(observer->events.empty());
  ASSERT_EQ(tap->events.size(), 1u);
  EXPECT_EQ(tap->events[0].path, "/a/s");
  EXPECT_EQ(tap->events[0].kind, kernel::FileEventKind::FileWrite);
  EXPECT_EQ(tap->events[0].origin, std::optional<std::string>(kernel::kReplicaEventOrigin));
}

TEST(StreamObservers, AnAppliedTrimStartsOneReclamationOffTheApplyingTask) {
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.name = "obs-test", .worker_threads = 2});
  ASSERT_TRUE(runtime);
  std::atomic<int> calls{0};
  std::promise<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> seen;
  auto observer = make_retention_gc_observer((*runtime)->handle(), [&](const std::string& p, const auto& dropped) {
    if (calls.fetch_add(1) == 0) seen.set_value({p, dropped});
  });
  const Command trim = Command::TrimStreamSegments{"/__wal_stream__//a/s/", 10, {{"n1", "blob-0"}}};
  const Command foreign = Command::TrimStreamSegments{"/x/", 10, {{"n1", "blob-0"}}};
  const Command append = Command::AppendStreamEntry{"/__wal_stream__//a/s/", {}};
  observer(AppliedEntry{1, foreign, std::nullopt});
  observer(AppliedEntry{2, append, std::nullopt});
  observer(AppliedEntry{3, trim, std::nullopt});
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto [path, dropped] = f.get();
  EXPECT_EQ(path, "/a/s");
  EXPECT_EQ(dropped, (std::vector<std::pair<std::string, std::string>>{{"n1", "blob-0"}}));
  (*runtime)->shutdown();
  EXPECT_EQ(calls.load(), 1);
}

// The events an observer of every kind was given, each as `show` writes it.
struct Seen : kernel::MutationObserver {
  explicit Seen(std::function<std::string(const kernel::FileEvent&)> show) : show(std::move(show)) {}
  std::function<std::string(const kernel::FileEvent&)> show;
  std::mutex mu;
  std::vector<std::string> events;
  void on_mutation(const kernel::FileEvent& e) override {
    std::lock_guard lock(mu);
    events.push_back(show(e));
  }
};

// Every applied row change of a zone becomes an event at each place the zone is mounted on this
// node, whoever proposed it; the zone's bookkeeping keys and other zones raise nothing.
TEST(RowEventObserver, AppliedRowsAreEventsAtTheMountedPaths) {
  auto k = kernel::Kernel::create();
  k->router()->add_federation_mount("/shared", "root", nullptr, "shared", false);
  auto seen = std::make_shared<Seen>([](const kernel::FileEvent& e) {
    return std::string(kernel::event_kind_name(e.kind)) + " " + e.path + " " + e.origin.value_or("") + " " +
           e.zone_id.value_or("");
  });
  k->register_observer(seen, "seen", ~std::uint32_t{0});
  auto row = [](std::uint8_t type) {
    kernel::FileMetadata r;
    r.entry_type = type;
    r.version = 1;
    return encode_zone_row(r, "/k");
  };
  auto bytes = [](const std::string& s) { return ByteString(s.begin(), s.end()); };
  auto observer = make_row_event_observer(k, "shared");
  auto other_zone = make_row_event_observer(k, "elsewhere");
  const std::vector<Command> commands = {
      Command::SetMetadata{"/f", bytes(row(kernel::DT_REG))},
      Command::SetMetadata{"/d", bytes(row(kernel::DT_DIR))},
      Command::DeleteMetadata{"/f"},
      Command::SetMetadata{"/__links_count__", bytes("1")},
      Command::AppendStreamEntry{"/__wal_stream__//s/", {}},
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    observer(AppliedEntry{i + 1, commands[i], std::nullopt});
    other_zone(AppliedEntry{i + 1, commands[i], std::nullopt});
  }
  const std::string origin(kernel::kReplicaEventOrigin);
  EXPECT_EQ(seen->events, (std::vector<std::string>{"FileWrite /shared/f " + origin + " shared",
                                                    "DirCreate /shared/d " + origin + " shared",
                                                    "FileDelete /shared/f " + origin + " shared"}));
}

// A change announced ahead of its rows is named by every node as the node that made it names it:
// a copy is one FileCopy of the new file, a rename one FileRename of the old name naming the new.
// Notes store nothing and raise nothing themselves; a note that is not well formed, or whose rows
// never came, leaves later changes named by their rows.
TEST(RowEventObserver, AnnouncedCopiesAndRenamesAreNamedSo) {
  using Kind = kernel::MetaStore::ChangeKind;
  auto k = kernel::Kernel::create();
  k->router()->add_federation_mount("/shared", "root", nullptr, "shared", false);
  auto seen = std::make_shared<Seen>([](const kernel::FileEvent& e) {
    return std::string(kernel::event_kind_name(e.kind)) + " " + e.path +
           (e.new_path ? " -> " + *e.new_path : std::string());
  });
  k->register_observer(seen, "seen", ~std::uint32_t{0});
  auto row = [](std::uint8_t type, const std::string& key) {
    kernel::FileMetadata r;
    r.entry_type = type;
    r.version = 1;
    r.content_id = "/shared/.torvi-content/x";
    const std::string s = encode_zone_row(r, key);
    return ByteString(s.begin(), s.end());
  };
  auto note = [](Kind kind, std::string from, std::string to) {
    return Command::DeleteMetadata{change_note_key(ChangeNote{kind, std::move(from), std::move(to)})};
  };
  auto observer = make_row_event_observer(k, "shared");
  const std::vector<Command> commands = {
      note(Kind::Copy, "", "/c"),
      Command::SetMetadata{"/c", row(kernel::DT_REG, "/c")},
      Command::SetMetadata{"/c", row(kernel::DT_REG, "/c")},  // a later write of the copy
      note(Kind::Rename, "/in/x.txt", "/in/y.txt"),
      Command::SetMetadata{"/in/y.txt", row(kernel::DT_REG, "/in/y.txt")},
      Command::DeleteMetadata{"/in/x.txt"},
      // A directory with a row of its own: the rows below move first, then its own; the old
      // ones go, its own first. One event, however many rows moved.
      note(Kind::Rename, "/d", "/e"),
      Command::SetMetadata{"/e/f", row(kernel::DT_REG, "/e/f")},
      Command::SetMetadata{"/e/sub/g", row(kernel::DT_REG, "/e/sub/g")},
      Command::SetMetadata{"/e", row(kernel::DT_DIR, "/e")},
      Command::DeleteMetadata{"/d"},
      Command::DeleteMetadata{"/d/f"},
      Command::DeleteMetadata{"/d/sub/g"},
      note(Kind::RenameDone, "/d", "/e"),
      Command::SetMetadata{"/e/h", row(kernel::DT_REG, "/e/h")},  // a later write into it
      // A directory that only has rows below it: its event comes with the first old row gone.
      note(Kind::Rename, "/i", "/j"),
      Command::SetMetadata{"/j/a", row(kernel::DT_REG, "/j/a")},
      Command::SetMetadata{"/j/b", row(kernel::DT_REG, "/j/b")},
      Command::DeleteMetadata{"/i/a"},
      Command::DeleteMetadata{"/i/b"},
      note(Kind::RenameDone, "/i", "/j"),
      Command::DeleteMetadata{"/j/a"},  // a later delete in it
      Command::SetMetadata{"/i", row(kernel::DT_REG, "/i")},  // the old name, now a file's
      Command::DeleteMetadata{"/i"},
      Command::DeleteMetadata{"//change/rename/9/in/x"},  // not well formed
      Command::DeleteMetadata{"//change/move/a"},
      Command::SetMetadata{"/in/x", row(kernel::DT_REG, "/in/x")},
      // A file renamed: its rename ends with its old row, and the old name is free again.
      note(Kind::Rename, "/p", "/q"),
      Command::SetMetadata{"/q", row(kernel::DT_REG, "/q")},
      Command::DeleteMetadata{"/p"},
      Command::SetMetadata{"/p", row(kernel::DT_REG, "/p")},
      Command::DeleteMetadata{"/p"},
  };
  for (std::size_t i = 0; i < commands.size(); ++i) observer(AppliedEntry{i + 1, commands[i], std::nullopt});
  EXPECT_EQ(seen->events,
            (std::vector<std::string>{"FileCopy /shared/c", "FileWrite /shared/c",
                                      "FileRename /shared/in/x.txt -> /shared/in/y.txt",
                                      "FileRename /shared/d -> /shared/e", "FileWrite /shared/e/h",
                                      "FileRename /shared/i -> /shared/j", "FileDelete /shared/j/a",
                                      "FileWrite /shared/i", "FileDelete /shared/i",
                                      "FileWrite /shared/in/x", "FileRename /shared/p -> /shared/q",
                                      "FileWrite /shared/p", "FileDelete /shared/p"}));
}

TEST(ChangeNote, KeysCarryAnyPathAndReadBackExactly) {
  using Kind = kernel::MetaStore::ChangeKind;
  for (const ChangeNote& n : {ChangeNote{Kind::Copy, "", "/a/b"}, ChangeNote{Kind::Rename, "/a/1/b", "/c/2"},
                              ChangeNote{Kind::Rename, "/x/12/y", "/"}, ChangeNote{Kind::Copy, "", "/"},
                              ChangeNote{Kind::RenameDone, "/a/1/b", "/c/2"}}) {
    const std::string key = change_note_key(n);
    EXPECT_TRUE(key.starts_with(kChangeNotePrefix)) << key;
    EXPECT_EQ(parse_change_note(key), n) << key;
    // No path a caller writes reaches a note's key, so a note never deletes a file.
    const auto as_path = kernel::canonical_path(key);
    ASSERT_TRUE(as_path.has_value()) << key;
    EXPECT_NE(*as_path, key);
  }
  for (const char* bad : {"//change/", "//change/copy", "//change/rename/", "//change/rename/3/a/b",
                          "//change/rename/x/a/b", "//change/rename/2/ab/c", "//change/rename/4/a/b",
                          "//change/rename/99999999999999999999/a/b", "/f"}) {
    EXPECT_EQ(parse_change_note(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace torvi::raft
