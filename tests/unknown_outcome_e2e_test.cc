// Writes whose outcome is unknown, on three real daemons on 127.0.0.1: the leader is cut off (both
// followers frozen) while an overwrite, a new file, a copy and a rename go through it. Its answers
// are not confirmed, and the entries may still commit once the others are back. After the heal every
// node reads every path as its old or its new bytes (or not-found for a path the cut would have
// made), all nodes alike, and never an error: a row that commits finds the bytes it names.
// A recursive delete and a directory rename cut the same way say how far they got when they
// changed some rows and not others, "not made" only when nothing changed, and the same call
// again finishes them.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "proto/raft.grpc.pb.h"
#include "tests/cluster_testutil.h"

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

// What one call answered: "ok", or its error text.
std::string answer(const ::grpc::Status& st, bool is_error, const std::string& payload) {
  if (!st.ok()) return "status " + std::to_string(st.error_code()) + ": " + st.error_message();
  return is_error ? payload : "ok";
}

std::string write_via(const Node& n, const std::string& path, const std::string& content) {
  auto s = n.stub();
  vfs::WriteRequest req;
  req.set_path(path);
  req.set_content(content);
  vfs::WriteResponse resp;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 40s);
  auto st = s->Write(&ctx, req, &resp);
  return answer(st, resp.is_error(), resp.error_payload());
}

std::string copy_via(const Node& n, const std::string& from, const std::string& to) {
  auto s = n.stub();
  vfs::CopyRequest req;
  req.set_src(from);
  req.set_dst(to);
  vfs::CopyResponse resp;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 40s);
  auto st = s->Copy(&ctx, req, &resp);
  return answer(st, resp.is_error(), resp.error_payload());
}

std::string rename_via(const Node& n, const std::string& from, const std::string& to) {
  auto s = n.stub();
  vfs::RenameRequest req;
  req.set_path(from);
  req.set_new_path(to);
  vfs::RenameResponse resp;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 40s);
  auto st = s->Rename(&ctx, req, &resp);
  return answer(st, resp.is_error(), resp.error_payload());
}

std::string delete_via(const Node& n, const std::string& path) {
  auto s = n.stub();
  vfs::DeleteRequest req;
  req.set_path(path);
  req.set_recursive(true);
  vfs::DeleteResponse resp;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 40s);
  auto st = s->Delete(&ctx, req, &resp);
  return answer(st, resp.is_error(), resp.error_payload());
}

// How a path reads through one node: its bytes, "<absent>" when neither stat nor read finds it,
// else "<error: ...>" (a row whose bytes cannot be had, or a call that failed).
std::string seen_via(const Node& n, const std::string& path) {
  auto s = n.stub();
  std::string why;
  if (auto got = read_back(*s, path, 10s, &why)) return *got;
  auto st = stat_on(n, path);
  if (st && !st->found()) return "<absent>";
  return "<error: " + why + ">";
}

// How `path` reads through every node once the replicas agree (within a bound); when they do
// not, every view seen, each followed by " | ".
std::pair<bool, std::string> agreed_view(const std::vector<Node*>& nodes, const std::string& path) {
  std::string agreed;
  const bool same = eventually(
      [&] {
        std::set<std::string> views;
        for (Node* n : nodes) views.insert(seen_via(*n, path));
        agreed.clear();
        if (views.size() == 1) {
          agreed = *views.begin();
          return true;
        }
        for (const auto& v : views) agreed += v + " | ";
        return false;
      },
      true, 30s);
  return {same, agreed};
}

struct Cut {
  std::string name;
  // How long both followers stay frozen after the calls went out.
  std::chrono::seconds frozen;
  // Thawed one after the other (the old leader, whose log is the longest, wins again and
  // commits what it holds) or both at once (either may happen).
  bool one_at_a_time;
  // How long the copy and the rename are out before the cut.
  std::chrono::milliseconds head_start;
};

class UnknownOutcomeE2E : public ThreeNodeClusterE2E {
 protected:
  std::vector<Node*> all() { return {&node("a"), &node("b"), &node("c")}; }
  Node* leader() {
    for (int i = 0; i < 200; ++i) {
      for (Node* n : all()) {
        if (leads_zone(*n)) return n;
      }
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }
};

TEST_F(UnknownOutcomeE2E, AWriteCutOffFromItsFollowersNeverCostsAFile) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
  for (Node* n : all()) {
    std::string why;
    ASSERT_TRUE(write_file_within(*n, "/shared/warm-" + n->name, n->name, &why)) << n->name << ": " << why;
  }
  const Cut cuts[] = {
      {"stepped-down", 4s, true, 40ms},
      {"past-the-proposal-wait", 12s, true, 120ms},
      {"thawed-together", 4s, false, 250ms},
  };
  int unknown_answers = 0;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    Node* lead = leader();
    ASSERT_NE(lead, nullptr) << "no leader before " << cut.name;
    const std::string dir = "/shared/" + cut.name;
    const std::string x = dir + "/x", fresh = dir + "/new", src = dir + "/src", copied = dir + "/copied",
                      r = dir + "/r", r2 = dir + "/r2";
    // Written through the leader, so the copy's source bytes are on the node that stays awake.
    // The source is large: the copy spends a while on its bytes between its check that the zone
    // is caught up and its row, which is where the cut should find it.
    const std::string src_bytes = "v1 " + src + std::string(2 << 20, 's');
    for (const auto& [path, content] : {std::pair{x, "v1 " + x}, std::pair{src, src_bytes},
                                        std::pair{r, "v1 " + r}}) {
      std::string why;
      ASSERT_TRUE(write_file_within(*lead, path, content, &why)) << why;
    }
    for (Node* n : all()) {
      for (const auto& [path, want] : {std::pair{x, "v1 " + x}, std::pair{src, src_bytes},
                                       std::pair{r, "v1 " + r}}) {
        ASSERT_TRUE(eventually([&] { return seen_via(*n, path) == want; }, true, 30s))
            << n->name << " " << path << ": " << seen_via(*n, path).substr(0, 200);
      }
    }
    std::vector<Node*> followers;
    for (Node* n : all()) {
      if (n != lead) followers.push_back(n);
    }

    // A copy and a rename check the zone is caught up before they change it: they go out just
    // ahead of the cut, so their rows enter the log as it happens or are refused before it.
    auto copy = std::async(std::launch::async, [&] { return copy_via(*lead, src, copied); });
    auto rename = std::async(std::launch::async, [&] { return rename_via(*lead, r, r2); });
    std::this_thread::sleep_for(cut.head_start);
    for (Node* n : followers) n->proc->signal(SIGSTOP);
    const auto frozen_at = Clock::now();
    auto overwrite = std::async(std::launch::async, [&] { return write_via(*lead, x, "v2 " + x); });
    auto created = std::async(std::launch::async, [&] { return write_via(*lead, fresh, "v2 " + fresh); });
    std::vector<std::pair<std::string, std::string>> answers = {
        {"overwrite", overwrite.get()}, {"new file", created.get()}, {"copy", copy.get()}, {"rename", rename.get()}};
    const std::string late = dir + "/late";
    if (cut.frozen > 8s) {
      // Once the leader stepped down, a write finds no leader and enters no log: refused, and
      // its bytes go again.
      std::this_thread::sleep_until(frozen_at + 5s);
      answers.emplace_back("late write", write_via(*lead, late, "v2 " + late));
    }
    std::this_thread::sleep_until(frozen_at + cut.frozen);
    if (cut.one_at_a_time) {
      followers[0]->proc->signal(SIGCONT);
      std::this_thread::sleep_for(3s);
      followers[1]->proc->signal(SIGCONT);
    } else {
      for (Node* n : followers) n->proc->signal(SIGCONT);
    }
    for (const auto& [call, said] : answers) {
      std::cerr << "[" << cut.name << "] " << call << ": " << said << "\n";
      if (said.find("may still land") != std::string::npos) ++unknown_answers;
      // A failure is told as refused ("not made") or unknown ("may still land"), nothing else.
      if (said != "ok") {
        EXPECT_TRUE(said.find("may still land") != std::string::npos ||
                    said.find("not made") != std::string::npos)
            << call << ": " << said;
      }
    }

    // Healed: every node takes a write again.
    for (Node* n : all()) {
      std::string why;
      ASSERT_TRUE(write_file_within(*n, dir + "/healed-" + n->name, "healed", &why, 60s)) << n->name << ": " << why;
    }
    // Each path: what it may read as. A file is never lost: the renamed one reads under one of its
    // two names at least.
    const std::vector<std::pair<std::string, std::vector<std::string>>> allowed = {
        {x, {"v1 " + x, "v2 " + x}},         {fresh, {"v2 " + fresh, "<absent>"}},
        {src, {src_bytes}},                  {copied, {src_bytes, "<absent>"}},
        {r, {"v1 " + r, "<absent>"}},        {r2, {"v1 " + r, "<absent>"}},
        {late, {"v2 " + late, "<absent>"}},
    };
    std::map<std::string, std::string> first_view;
    for (const auto& [path, ok] : allowed) {
      // Replicas converge: every node reads what the first one does, within a bound.
      const auto [same, agreed] = agreed_view(all(), path);
      EXPECT_TRUE(same) << path << " reads differently across nodes: " << agreed.substr(0, 600);
      if (!same) continue;
      EXPECT_TRUE(std::ranges::find(ok, agreed) != ok.end()) << path << " reads " << agreed.substr(0, 300);
      first_view[path] = agreed;
    }
    EXPECT_FALSE(first_view[r] == "<absent>" && first_view[r2] == "<absent>") << "the renamed file is gone";
  }
  // The cut is real: at least one call was answered as unknown.
  EXPECT_GT(unknown_answers, 0);
  for (Node* n : all()) n->proc->signal(SIGTERM);
  for (Node* n : all()) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

// A tree of `files` files below `dir`, half of them one directory down; each holds its own path.
std::vector<std::string> tree_paths(const std::string& dir, int files) {
  std::vector<std::string> out;
  for (int i = 0; i < files; ++i) {
    out.push_back(dir + (i % 2 ? "/sub/f" : "/f") + std::to_string(i));
  }
  return out;
}

TEST_F(UnknownOutcomeE2E, ATreeChangeCutPartWaySaysSoAndTheSameCallFinishesIt) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
  for (Node* n : all()) {
    std::string why;
    ASSERT_TRUE(write_file_within(*n, "/shared/warm-" + n->name, n->name, &why)) << n->name << ": " << why;
  }
  constexpr int kFiles = 24;
  // Writes the trees through `lead` and waits until every node reads them.
  auto plant = [&](Node& lead, const std::vector<std::vector<std::string>>& trees) {
    for (const auto& files : trees) {
      for (const auto& p : files) {
        std::string why;
        ASSERT_TRUE(write_file_within(lead, p, p, &why)) << why;
      }
    }
    for (Node* n : all()) {
      for (const auto& files : trees) {
        ASSERT_TRUE(eventually([&] { return seen_via(*n, files.back()) == files.back(); }, true, 30s))
            << n->name << " " << files.back();
      }
    }
  };
  // Every file of `files` read under `to` in place of `from`: the same bytes or gone, all nodes
  // alike, never an error. Answers how many read there.
  auto count_reading = [&](const std::vector<std::string>& files, const std::string& from, const std::string& to) {
    int n = 0;
    for (const auto& p : files) {
      const std::string path = to + p.substr(from.size());
      const auto [same, seen] = agreed_view(all(), path);
      EXPECT_TRUE(same) << path << " reads differently across nodes: " << seen.substr(0, 600);
      EXPECT_TRUE(seen == p || seen == "<absent>") << path << " reads " << seen.substr(0, 300);
      n += seen == p;
    }
    return n;
  };
  // How long an uncut delete and an uncut rename of such a tree take here: the cut is aimed at a
  // share of each, where it finds some rows changed and others not.
  std::chrono::milliseconds delete_takes{}, rename_takes{};
  {
    Node* lead = leader();
    ASSERT_NE(lead, nullptr);
    ASSERT_NO_FATAL_FAILURE(
        plant(*lead, {tree_paths("/shared/measure/del", kFiles), tree_paths("/shared/measure/mv", kFiles)}));
    auto start = Clock::now();
    ASSERT_EQ(delete_via(*lead, "/shared/measure/del"), "ok");
    delete_takes = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    start = Clock::now();
    ASSERT_EQ(rename_via(*lead, "/shared/measure/mv", "/shared/measure/mv2"), "ok");
    rename_takes = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  // Both followers freeze this share of the way through each call; another share is tried only
  // while a kind of change has not yet been seen cut part-way (a busy machine shifts the timing).
  const double shares[] = {0.5, 0.25, 0.75};
  int partial_deletes = 0, partial_renames = 0, refused_deletes = 0;
  for (std::size_t round = 0; round < std::size(shares) && (partial_deletes == 0 || partial_renames == 0);
       ++round) {
    const auto delete_cut = std::chrono::duration_cast<std::chrono::milliseconds>(delete_takes * shares[round]);
    const auto rename_cut = std::chrono::duration_cast<std::chrono::milliseconds>(rename_takes * shares[round]);
    SCOPED_TRACE("frozen " + std::to_string(delete_cut.count()) + " ms into the delete, " +
                 std::to_string(rename_cut.count()) + " ms into the rename");
    Node* lead = leader();
    ASSERT_NE(lead, nullptr);
    const std::string dir = "/shared/tree-" + std::to_string(round);
    const std::string del = dir + "/del", mv = dir + "/mv", mv2 = dir + "/mv2", late = dir + "/late";
    const auto del_files = tree_paths(del, kFiles), mv_files = tree_paths(mv, kFiles),
               late_files = tree_paths(late, kFiles);
    ASSERT_NO_FATAL_FAILURE(plant(*lead, {del_files, mv_files, late_files}));
    std::vector<Node*> followers;
    for (Node* n : all()) {
      if (n != lead) followers.push_back(n);
    }
    const auto freeze_at = Clock::now() + std::max(delete_cut, rename_cut);
    auto deleted = std::async(std::launch::async, [&] {
      std::this_thread::sleep_until(freeze_at - delete_cut);
      return delete_via(*lead, del);
    });
    auto renamed = std::async(std::launch::async, [&] {
      std::this_thread::sleep_until(freeze_at - rename_cut);
      return rename_via(*lead, mv, mv2);
    });
    std::this_thread::sleep_until(freeze_at);
    for (Node* n : followers) n->proc->signal(SIGSTOP);
    const std::string said_delete = deleted.get(), said_rename = renamed.get();
    // Once the cut-off leader stepped down, a delete finds no leader and changes nothing.
    EXPECT_FALSE(eventually([&] { return leads_zone(*lead); }, false, 20s)) << lead->name << " still leads";
    const std::string said_late = delete_via(*lead, late);
    for (Node* n : followers) n->proc->signal(SIGCONT);
    std::cerr << "[round " << round << "] delete: " << said_delete << "\n"
              << "[round " << round << "] rename: " << said_rename << "\n"
              << "[round " << round << "] late delete: " << said_late << "\n";
    for (Node* n : all()) {
      std::string why;
      ASSERT_TRUE(write_file_within(*n, dir + "/healed-" + n->name, "healed", &why, 60s)) << n->name << ": " << why;
    }

    // Healed. Each answer is true: done is all done, "not made" is nothing changed, and a change
    // that stopped part-way says so (one that may still land allows any of these). A moved file
    // reads under one of its two names at least.
    const int del_left = count_reading(del_files, del, del);
    const int late_left = count_reading(late_files, late, late);
    const int mv_left = count_reading(mv_files, mv, mv);
    const int mv_moved = count_reading(mv_files, mv, mv2);
    EXPECT_GE(mv_left + mv_moved, kFiles) << "a moved file is gone under both names";
    const std::pair<const std::string*, int> deletes[] = {{&said_delete, del_left}, {&said_late, late_left}};
    for (const auto& [said, left] : deletes) {
      if (*said == "ok") {
        EXPECT_EQ(left, 0);
      } else if (said->find("is partly deleted") != std::string::npos) {
        ++partial_deletes;
        EXPECT_LT(left, kFiles);
        EXPECT_NE(said->find("repeat the delete to finish it"), std::string::npos) << *said;
      } else if (said->find("not made") != std::string::npos) {
        ++refused_deletes;
        EXPECT_EQ(left, kFiles) << "the delete said \"not made\": " << *said;
      }
    }
    if (said_rename == "ok") {
      EXPECT_EQ(mv_moved, kFiles);
    } else if (said_rename.find("is partly moved") != std::string::npos) {
      ++partial_renames;
      EXPECT_GT(mv_moved, 0);
      EXPECT_NE(said_rename.find("repeat the rename to finish it"), std::string::npos) << said_rename;
    } else if (said_rename.find("not made") != std::string::npos) {
      EXPECT_EQ(mv_moved, 0) << "the rename said \"not made\": " << said_rename;
    }

    // What is left is finished by the same call again, through a follower.
    Node* other = followers[round % 2];
    for (const auto& [tree, left] : {std::pair{del, del_left}, std::pair{late, late_left}}) {
      if (left > 0) {
        EXPECT_EQ(delete_via(*other, tree), "ok");
      }
    }
    if (mv_left > 0) {
      EXPECT_EQ(rename_via(*other, mv, mv2), "ok");
    }
    EXPECT_EQ(count_reading(del_files, del, del), 0);
    EXPECT_EQ(count_reading(late_files, late, late), 0);
    EXPECT_EQ(count_reading(mv_files, mv, mv), 0);
    EXPECT_EQ(count_reading(mv_files, mv, mv2), kFiles);
  }
  // The cuts are real: each kind of change was seen stopped part-way, and refused.
  EXPECT_GT(partial_deletes, 0);
  EXPECT_GT(partial_renames, 0);
  EXPECT_GT(refused_deletes, 0);
  for (Node* n : all()) n->proc->signal(SIGTERM);
  for (Node* n : all()) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}


// One BatchWrite through `n`: each item's answer as `answer` gives it (the call's own failure for
// every item when the call failed).
std::vector<std::string> batch_write_via(const Node& n, const std::vector<std::pair<std::string, std::string>>& items) {
  auto s = n.stub();
  vfs::BatchWriteRequest req;
  for (const auto& [path, content] : items) {
    auto* item = req.add_items();
    item->set_path(path);
    item->set_content(content);
  }
  vfs::BatchWriteResponse resp;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 40s);
  auto st = s->BatchWrite(&ctx, req, &resp);
  std::vector<std::string> out;
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    if (st.ok() && i >= resp.items_size()) {
      out.push_back("no answer for this item");
    } else {
      out.push_back(st.ok() ? answer(st, resp.items(i).is_error(), resp.items(i).error_payload()) : answer(st, false, ""));
    }
  }
  return out;
}

// What the caller was told of one write of one version of a path.
enum class Told { Done, NotMade, Unknown, Other };

Told told_of(const std::string& said) {
  if (said == "ok") return Told::Done;
  if (said.find("not made") != std::string::npos) return Told::NotMade;
  // "may still land", or the call's own failure (its deadline, a dropped connection): the caller
  // cannot know.
  if (said.find("may still land") != std::string::npos || said.starts_with("status ")) return Told::Unknown;
  return Told::Other;
}

// The bytes of version `v` of `path`: the version first, so a read tells which version it shows.
std::string versioned(const std::string& path, int v) {
  return "v" + std::to_string(v) + " " + path + " " + std::string(4096, 'x');
}

// The version a read shows, or -1 when it is not a version's bytes ("<absent>", an error).
int version_seen(const std::string& path, const std::string& seen) {
  if (!seen.starts_with("v")) return -1;
  const auto blank = seen.find(' ');
  if (blank == std::string::npos) return -1;
  int v = -1;
  try {
    v = std::stoi(seen.substr(1, blank - 1));
  } catch (const std::exception&) {
    return -1;
  }
  return seen == versioned(path, v) ? v : -1;
}

// A zone of three voters runs on two while one of them is stopped for maintenance; its leader is
// killed in the middle of a load of overwrites, new files and batches sent through the remaining
// follower, and comes back with the stopped node a few seconds later. The follower's forwards in
// flight at the kill may be in the dead leader's log: their callers must not be told "not made"
// (and the bytes must stay), for that log may win again and commit them. Afterwards every path
// reads, on every node, as its last acknowledged version or a later one, never as an error, and
// no path shows a version its caller was told was not made.
TEST_F(UnknownOutcomeE2E, AWriteToldNotMadeIsNeverMadeWhenALeaderWithoutQuorumDies) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
  constexpr int kClients = 8;
  constexpr int kRounds = 2;
  int unknown_answers = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Node* lead = leader();
    ASSERT_NE(lead, nullptr);
    std::vector<Node*> followers;
    for (Node* n : all()) {
      if (n != lead) followers.push_back(n);
    }
    Node* stopped = followers[0];
    Node* via = followers[1];
    const std::string dir = "/shared/round" + std::to_string(round);
    auto own = [&](int c) { return dir + "/own" + std::to_string(c); };
    // Per path: each version written and what its caller was told. Version 0 of every client's
    // own file is acknowledged before the faults.
    std::map<std::string, std::map<int, Told>> history;
    for (int c = 0; c < kClients; ++c) {
      std::string why;
      ASSERT_TRUE(write_file_within(*via, own(c), versioned(own(c), 0), &why)) << why;
      history[own(c)][0] = Told::Done;
    }
    stopped->proc->signal(SIGTERM);
    ASSERT_EQ(stopped->proc->wait_exit(30s), 0) << stopped->log();

    std::atomic<bool> done{false}, killed{false};
    std::vector<std::map<std::string, std::map<int, Told>>> heard(kClients);
    std::vector<std::vector<std::string>> odd(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        auto note = [&](const std::string& path, int v, const std::string& said) {
          const Told t = told_of(said);
          heard[c][path][v] = t;
          if (t == Told::Other) odd[c].push_back(path + " v" + std::to_string(v) + ": " + said);
        };
        for (int v = 1; !done && v < 10'000; ++v) {
          if (killed) {
            // From the kill on, new paths only: what each path had in flight at the kill stays
            // its last write, so that what became of it shows.
            const std::string late = dir + "/c" + std::to_string(c) + "-late" + std::to_string(v);
            note(late, 1, write_via(*via, late, versioned(late, 1)));
            continue;
          }
          note(own(c), v, write_via(*via, own(c), versioned(own(c), v)));
          if (v % 4 == 1 && v < 40) {
            const std::string fresh = dir + "/c" + std::to_string(c) + "-new" + std::to_string(v);
            note(fresh, 1, write_via(*via, fresh, versioned(fresh, 1)));
          }
          if (v % 3 == 2) {
            const std::string b0 = dir + "/c" + std::to_string(c) + "-batch0";
            const std::string b1 = dir + "/c" + std::to_string(c) + "-batch1";
            const auto said = batch_write_via(*via, {{b0, versioned(b0, v)}, {b1, versioned(b1, v)}});
            note(b0, v, said[0]);
            note(b1, v, said[1]);
          }
        }
      });
    }
    std::this_thread::sleep_for(1500ms);
    lead->proc->signal(SIGKILL);
    killed = true;
    ASSERT_TRUE(lead->proc->wait_exit(10s));
    // Leaderless for longer than a write waits for one (its offers again, then its wait for a
    // leader): the writes in flight at the kill end without an answer from any log.
    std::this_thread::sleep_for(9s);
    // The old leader first: with the follower it wins (its log is the longest) and commits what
    // its log held at the kill.
    lead->start({});
    bool back = lead->wait_ready(90s);
    stopped->start({});
    back = stopped->wait_ready(90s) && back;
    done = true;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(back) << lead->log() << stopped->log();
    std::map<Told, int> tally;
    for (int c = 0; c < kClients; ++c) {
      for (auto& [path, writes] : heard[c]) {
        for (const auto& [v, t] : writes) ++tally[t];
        history[path].merge(writes);
      }
      for (const auto& o : odd[c]) ADD_FAILURE() << "neither done, not made nor unknown: " << o;
    }
    std::cerr << "[round " << round << "] done " << tally[Told::Done] << ", not made " << tally[Told::NotMade]
              << ", unknown " << tally[Told::Unknown] << "\n";
    for (Node* n : all()) {
      std::string why;
      ASSERT_TRUE(write_file_within(*n, dir + "/healed-" + n->name, "healed", &why, 60s)) << n->name << ": " << why;
    }

    for (const auto& [path, writes] : history) {
      int acknowledged = -1;
      for (const auto& [v, t] : writes) {
        if (t == Told::Done) acknowledged = v;
        if (t == Told::Unknown) ++unknown_answers;
      }
      std::string agreed, views_text;
      bool unreadable = false;
      const bool same = eventually(
          [&] {
            std::set<std::string> views;
            for (Node* n : all()) views.insert(seen_via(*n, path));
            agreed = *views.begin();
            views_text.clear();
            for (const auto& v : views) views_text += (views_text.empty() ? "" : " | ") + v.substr(0, 200);
            unreadable = std::ranges::any_of(views, [](const std::string& v) { return v.starts_with("<error"); });
            return views.size() == 1 && !unreadable;
          },
          true, 30s);
      EXPECT_FALSE(unreadable) << path << " does not read (last acknowledged v" << acknowledged << "): " << views_text;
      if (unreadable) continue;
      EXPECT_TRUE(same) << path << " reads differently across nodes: " << views_text;
      if (!same) continue;
      const int v = version_seen(path, agreed);
      if (v < 0) {
        // Never written for sure: absent is right.
        EXPECT_TRUE(acknowledged < 0 && agreed == "<absent>") << path << " reads " << views_text
                                                               << " (last acknowledged v" << acknowledged << ")";
        continue;
      }
      EXPECT_GE(v, acknowledged) << path << ": an acknowledged version was lost";
      ASSERT_TRUE(writes.contains(v)) << path << " shows v" << v << ", never written";
      EXPECT_NE(writes.at(v), Told::NotMade) << path << " shows v" << v << ", whose caller was told it was not made";
    }
  }
  // The kill was felt: some calls could not know their outcome.
  EXPECT_GT(unknown_answers, 0);
  for (Node* n : all()) n->proc->signal(SIGTERM);
  for (Node* n : all()) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

}  // namespace
