// The cluster as one file system: one table of VFS call sequences, run on a single serve-local
// daemon and through each node of a three-node cluster of real daemons. Every outcome through a
// cluster node must be the one serve-local gave (errors by code and kind, contents, listings
// relative to the row's directory, the stat fields no node decides alone); after each node's run
// the same reads through the other two nodes agree within a bounded wait; and once the table is
// done the cluster that served it is as quiet as it was idle before the first call. One
// serve-local and one cluster serve the whole binary run.
#include "tests/cluster_testutil.h"

// Rows and steps of the table leave their trailing fields at the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <regex>

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;
using Stub = vfs::TorviVFSService::Stub;

// ---- the table -----------------------------------------------------------------------------

enum class Op {
  Mkdir,
  Write,
  Read,
  Stat,
  Readdir,
  Rename,
  Copy,
  Delete,
  SetXattr,
  GetXattr,
  Lock,
  Unlock,
  Watch,  // armed before the next step, answered after it
  MkDirRow,  // Setattr of a directory (a row only, no host directory)
  MkPipe,
  MkStream,
  StreamWrite,  // StreamWriteNowait
  StreamRead,   // StreamReadAt, not blocking
  BatchWrite,   // one item
  StatZone,     // the entry's zone against its directory's
  // Objects one node holds: a memory pipe and a memory stream (whatever the mount), and the
  // close of a stream.
  MkMemPipe,
  MkMemStream,
  CloseStream,
  ClosePipe,
};

constexpr unsigned kParents = 1;
constexpr unsigned kExistOk = 2;
constexpr unsigned kRecursive = 4;
constexpr unsigned kMessage = 8;  // an error outcome shows its message too

// A step's path: the tree the table's rows live in, whose root is a directory of the single node
// and the mount point of the replicated zone.
const std::string kTreeRoot = "^";

struct Step {
  Op op;
  std::string a;     // below the row's directory; "" is the directory itself
  std::string b;     // rename/copy target, attribute key, lock id
  std::string data;  // content, attribute value
  unsigned flags = 0;
  int via = 0;  // 0: the node under test; 1, 2: the nodes after it (serve-local: itself)
  std::uint64_t offset = 0;
};

Step mkdir(std::string p, unsigned f = 0, int via = 0) { return {Op::Mkdir, std::move(p), "", "", f, via}; }
Step write(std::string p, std::string d, int via = 0) { return {Op::Write, std::move(p), "", std::move(d), 0, via}; }
Step read(std::string p, int via = 0, std::uint64_t off = 0) { return {Op::Read, std::move(p), "", "", 0, via, off}; }
Step stat(std::string p, int via = 0) { return {Op::Stat, std::move(p), "", "", 0, via}; }
Step ls(std::string p, unsigned f = 0, int via = 0) { return {Op::Readdir, std::move(p), "", "", f, via}; }
Step ren(std::string a, std::string b, int via = 0) { return {Op::Rename, std::move(a), std::move(b), "", 0, via}; }
Step cp(std::string a, std::string b, int via = 0) { return {Op::Copy, std::move(a), std::move(b), "", 0, via}; }
Step del(std::string p, unsigned f = 0, int via = 0) { return {Op::Delete, std::move(p), "", "", f, via}; }
Step setx(std::string p, std::string k, std::string v, int via = 0) {
  return {Op::SetXattr, std::move(p), std::move(k), std::move(v), 0, via};
}
Step getx(std::string p, std::string k, int via = 0) { return {Op::GetXattr, std::move(p), std::move(k), "", 0, via}; }
Step lock(std::string p, std::string id, int via = 0) { return {Op::Lock, std::move(p), std::move(id), "", 0, via}; }
Step unlock(std::string p, std::string id, int via = 0) { return {Op::Unlock, std::move(p), std::move(id), "", 0, via}; }
Step watch(std::string pattern, int via = 0) { return {Op::Watch, std::move(pattern), "", "", 0, via}; }
Step dir_row(std::string p) { return {Op::MkDirRow, std::move(p), "", "", 0, 0}; }
Step mkpipe(std::string p) { return {Op::MkPipe, std::move(p), "", "", 0, 0}; }
Step mkstream(std::string p) { return {Op::MkStream, std::move(p), "", "", 0, 0}; }
Step swrite(std::string p, std::string d, int via = 0) { return {Op::StreamWrite, std::move(p), "", std::move(d), 0, via}; }
Step sread(std::string p, std::uint64_t off, int via = 0) { return {Op::StreamRead, std::move(p), "", "", 0, via, off}; }
Step bwrite(std::string p, std::string d, int via = 0) { return {Op::BatchWrite, std::move(p), "", std::move(d), 0, via}; }
// The same step, its error outcome shown with its message.
Step said(Step s) {
  s.flags |= kMessage;
  return s;
}
Step write_msg(std::string p, std::string d, int via = 0) {
  return {Op::Write, std::move(p), "", std::move(d), kMessage, via};
}
Step stat_zone(std::string p, int via = 0) { return {Op::StatZone, std::move(p), "", "", 0, via}; }
Step mkmempipe(std::string p) { return {Op::MkMemPipe, std::move(p), "", "", 0, 0}; }
Step mkmemstream(std::string p) { return {Op::MkMemStream, std::move(p), "", "", 0, 0}; }
Step closestream(std::string p, int via = 0) { return {Op::CloseStream, std::move(p), "", "", 0, via}; }
Step closepipe(std::string p, int via = 0) { return {Op::ClosePipe, std::move(p), "", "", 0, via}; }

struct Row {
  std::string name;
  std::vector<Step> steps;
  // Where a replicated mount is meant to answer otherwise: why, and its outcomes step by step.
  std::string differs_because;
  std::vector<std::string> replicated;
};

// The refusal is a sentence, not a kind: "extended attributes are not supported on a replicated
// mount: /shared/..." (see error_outcome).
const std::string kNotSupported = "error -32603 not supported";
// "/shared/.../p is served by node N (ADDR); call it there", naming the node under test.
const std::string kElsewhere = "error -32603 served by the node under test";

std::vector<Row> table() {
  return {
      {"mkdir_parents", {mkdir("a/b/c", kParents), stat("a/b"), stat("a/b/c", 1), ls("", kRecursive)}},
      {"mkdir_exist_ok",
       {mkdir("d"), mkdir("d", kExistOk), mkdir("d"), mkdir("d", kParents), ls(""), stat("d", 2)}},
      {"mkdir_missing_parent", {mkdir("nope/d"), stat("nope"), stat("nope/d", 1), ls("")}},
      {"mkdir_under_file",
       {write("f", "x"), mkdir("f/d"), mkdir("f/d", kParents), mkdir("f", kExistOk), mkdir("f"), read("f", 1)}},
      {"mkdir_after_dir_row", {dir_row("sd"), mkdir("sd/x"), stat("sd/x"), ls("sd", 0, 1)}},
      {"write_and_read",
       {write("new", "hello"), read("new"), write("new", "bye"), read("new"), write("empty", ""),
        read("empty"), stat("empty"), read("missing"), read("new", 0, 1), stat("new", 1)}},
      {"content_across_nodes",
       {write("f", "from the node under test"), read("f", 1), read("f", 2), write("f", "overwritten elsewhere", 1),
        read("f"), read("f", 2), write("g", "third", 2), read("g"), read("g", 1)}},
      {"stat", {stat(""), stat("missing"), write("f", "12345"), stat("f"), mkdir("d"), stat("d")}},
      {"readdir",
       {mkdir("empty"), ls("empty"), mkdir("m"), write("m/f1", "1"), mkdir("m/sub"), write("m/sub/f2", "22"),
        ls("m"), ls("missing"), ls("", kRecursive), ls("m", 0, 1), ls("m", kRecursive, 2)}},
      {"delete",
       {write("f", "x"), del("f"), read("f"), stat("f", 1), mkdir("e"), del("e"), stat("e"), mkdir("n"),
        write("n/f", "y"), del("n"), read("n/f"), del("n", kRecursive), stat("n"), ls(""), del("missing")}},
      {"delete_then_write",
       {write("f", "old content"), read("f", 1), del("f"), write("f", "new", 2), read("f"), read("f", 1)}},
      {"rename_file",
       {write("a", "moving"), ren("a", "b"), read("a"), stat("a"), read("b"), read("b", 1), read("b", 2), ls("")}},
      {"rename_across_nodes",
       {write("a", "written here"), ren("a", "b", 1), read("b"), read("b", 2), stat("a", 2)}},
      {"rename_directory",
       {mkdir("d"), write("d/f", "inner"), ren("d", "e"), ls(""), read("e/f"), read("e/f", 1), stat("d")}},
      {"rename_onto_existing", {write("a", "A"), write("b", "B"), ren("a", "b"), read("b"), read("b", 1), stat("a")}},
      {"rename_missing", {ren("nope", "x"), stat("x")}},
      {"copy",
       {write("a", "original"), cp("a", "b"), read("b"), read("b", 1), write("a", "changed"), read("b"),
        write("c", "old"), cp("a", "c", 1), read("c"), read("c", 2), cp("missing", "d"), stat("d")}},
      {"xattr",
       {write("f", "x"), setx("f", "user.k1", "v1"), getx("f", "user.k1"), getx("f", "user.other"),
        getx("f", "user.k1", 1), setx("missing", "user.k1", "v")},
       "a zone's commands carry rows, not per-file attributes",
       {"ok size=1", kNotSupported, kNotSupported, kNotSupported, kNotSupported, kNotSupported}},
      {"locks_across_nodes",
       {write("f", "x"), lock("f", "L1"), lock("f", "L2", 1), unlock("f", "L1"), lock("f", "L2", 1),
        lock("f", "L3", 2), unlock("f", "L2", 1), unlock("f", "L2", 2)}},
      {"watch_across_nodes", {watch("w*"), write("w1", "x", 1), watch("w*", 2), write("w2", "y")}},
      {"pipe", {mkpipe("p"), swrite("p", "m1"), read("p"), swrite("p", "m2"), write("p", "m3"), read("p"), read("p")}},
      {"stream",
       {mkstream("s"), swrite("s", "e1"), swrite("s", "e2"), sread("s", 0), write("s", "e3"), sread("s", 0, 1)},
       "a wal stream numbers its frames by entry, a memory stream by byte offset",
       {"ok type=4", "ok", "ok", "ok 'e1'", "ok size=2", "ok 'e1'"}},
      // Directories that a write, a batch write or a copy makes on its way are listed in their
      // parent through every node, as the host directory of serve-local lists them.
      {"implicit_directories",
       {write("imp/a/b/file.txt", "x"), stat("imp"), ls(""), ls("imp", 0, 1), ls("imp/a", 0, 2),
        bwrite("bw/c/f", "y", 1), ls("", 0, 2), ls("bw"), cp("imp/a/b/file.txt", "cpd/d/g", 2), ls("", 0, 1),
        ls("cpd", 0, 0), read("cpd/d/g", 1)}},
      // An append to a replicated stream wakes a watch of its path, or of a glob over it, on every
      // node, whichever node it went through.
      {"watch_stream_append",
       {mkstream("s"), watch("s"), swrite("s", "e1", 1), watch("s*", 2), swrite("s", "e2"), watch("*", 1),
        swrite("s", "e3", 2)},
       "a memory stream's appends raise no event; a replicated stream's applied append is an event on every node",
       {"ok type=4", "event s FileWrite", "ok", "event s FileWrite", "ok", "event s FileWrite", "ok"}},
      // A file is never written onto a directory (one with a row, one that only has entries
      // below it, the tree's root) nor below a file, through any node and by any write call, and
      // the refusal is the single node's, word for word.
      {"files_over_directories",
       {mkdir("m1"), write_msg("m1", "x"), stat("m1", 1), write("g.txt", "g"), write_msg("g.txt/h", "h", 1),
        ls("g.txt"), read("g.txt", 2), write_msg("g.txt/h/i", "i"), write("imp/deep/f", "y"), write_msg("imp", "z", 2),
        write_msg("imp/deep", "w"), bwrite("m1", "b", 1), write_msg("", "the row's directory"),
        write_msg(kTreeRoot, "the tree's root", 2), stat("m1"), ls("", 0, 1)}},
      // A rename and a copy raise the same events, whichever node a watch is on and whichever
      // node made the change: a rename is one FileRename of the old name (also of a directory),
      // a copy one FileCopy of the new file.
      {"rename_copy_events",
       {write("x.txt", "x"), watch("x.txt", 1), ren("x.txt", "y.txt", 2), watch("*", 2), ren("y.txt", "z.txt"),
        watch("cpy", 1), cp("z.txt", "cpy"), watch("*"), cp("z.txt", "cpy2", 1), read("cpy2", 2), mkdir("d"),
        write("d/f", "in d"), watch("d", 2), ren("d", "e", 1), read("e/f")}},
      // A pipe belongs to the zone of the directory it is made in, as files and streams do.
      {"pipe_zone", {write("f", "x"), mkpipe("p"), mkstream("s"), stat_zone("f", 1), stat_zone("p"), stat_zone("s", 2)}},
      // Nothing is put below a file, by any call that makes an entry, through any node, and the
      // refusal is the single node's, word for word; the file stays a file with nothing below it.
      {"nothing_below_a_file",
       {write("f", "x"), write("g", "y"), said(ren("g", "f/q")), said(cp("g", "f/q2", 1)),
        said(mkpipe("f/p")), said(mkstream("f/s")), said(bwrite("f/b", "z", 2)), ls("f"), ls("f", 0, 1),
        stat("f/q", 2), stat("f", 1), read("g", 2), del("f"), ls("")}},
      // A file is never copied or renamed below itself: the call is refused at once, not after
      // waiting out the lock its own first lock holds.
      {"into_itself",
       {write("f", "x"), said(cp("f", "f/c")), said(ren("f", "f/r", 1)), mkdir("d"), write("d/x", "1"),
        said(ren("d", "d/sub", 2)), said(cp("d/x", "d/x/y")), read("f", 1), ls("d", 0, 2)}},
      // A directory rename is one FileRename of the directory wherever a watch is, also of a
      // directory that has no row of its own (made by a write below it).
      {"directory_rename_events",
       {write("i/f", "x"), write("i/g", "y"), watch("*", 1), ren("i", "j", 2), watch("*", 2), ren("j", "k"),
        mkdir("r"), write("r/f", "z"), watch("*"), ren("r", "s", 1), read("k/f", 1), ls("", 0, 2), ls("k", 0, 1)}},
      // What one node holds in memory is reached through that node only: through another a call
      // names the owner and changes nothing (the owner still reads the first message alone).
      {"memory_stream_elsewhere",
       {mkmemstream("m"), swrite("m", "e1"), swrite("m", "e2", 1), write("m", "e3", 2), sread("m", 0, 2),
        closestream("m", 1), sread("m", 0), del("m", 0, 2), del("m"), stat("m", 1)},
       "a memory stream lives on the node that made it",
       {"ok type=4", "ok", kElsewhere, kElsewhere, kElsewhere, kElsewhere, "ok 'e1'", kElsewhere, "ok success=1",
        "absent"}},
      {"memory_pipe_elsewhere",
       {mkmempipe("p"), swrite("p", "m1"), read("p", 1), swrite("p", "m2", 2), write("p", "m3", 1),
        closepipe("p", 2), del("p", 0, 1), read("p"), read("p"), del("p"), stat("p", 2)},
       "a pipe lives on the node that made it",
       {"ok type=3", "ok", kElsewhere, kElsewhere, kElsewhere, kElsewhere, kElsewhere, "ok 'm1'", "ok ''",
        "ok success=1", "absent"}},
      // A closed stream refuses appends through every node, each with the closed stream's answer.
      {"closed_stream",
       {mkstream("w"), swrite("w", "e1"), closestream("w"), swrite("w", "e2"), swrite("w", "e3", 1),
        write("w", "e4", 2), swrite("w", "e5", 2), write("w", "e6", 1), sread("w", 0, 1)}},
      {"closed_stream_elsewhere",
       {mkstream("w"), swrite("w", "e1", 2), closestream("w", 1), swrite("w", "e2"), write("w", "e3", 1),
        swrite("w", "e4", 2), sread("w", 0, 2)}},
  };
}

// ---- calling a daemon ----------------------------------------------------------------------

std::unique_ptr<::grpc::ClientContext> context(std::chrono::seconds limit = 20s) {
  auto ctx = std::make_unique<::grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + limit);
  // A new channel's first connection may fail on a loaded machine: wait for it within the deadline.
  ctx->set_wait_for_ready(true);
  return ctx;
}

// The full text of the last error seen on this thread, shown when an outcome differs.
thread_local std::string last_error;

// The address of the node under test, which makes the rows' one-node objects; the serve-local
// run has none.
thread_local std::string owner_address;

// Which node a "served by node N (ADDR)" refusal names.
std::string served_by(const std::string& payload) {
  static const std::regex node_re(R"re(is served by node [0-9]+ \(([^)]*)\); call it there)re");
  std::smatch m;
  if (!std::regex_search(payload, m, node_re)) return "a node without id or address";
  return m[1].str() == owner_address ? "the node under test" : "node at " + m[1].str();
}

// "error <code> <kind>" from an error payload ({"code":-32603,"message":"IOError(\"...\")"}).
std::string error_outcome(const std::string& payload) {
  last_error = payload;
  static const std::regex code_re(R"re("code"\s*:\s*(-?[0-9]+))re");
  static const std::regex kind_re(R"re("message"\s*:\s*"([A-Za-z]+)\()re");
  std::smatch m;
  std::string out = "error";
  if (std::regex_search(payload, m, code_re)) out += " " + m[1].str();
  if (std::regex_search(payload, m, kind_re)) {
    out += " " + m[1].str();
  } else if (payload.find(" are not supported on ") != std::string::npos) {
    out += " not supported";
  } else if (payload.find(" is served by node ") != std::string::npos &&
             payload.find("; call it there") != std::string::npos) {
    out += " served by " + served_by(payload);
  } else if (payload.find("failed to replicate") != std::string::npos) {
    out += " not replicated";
  }
  return out;
}

std::string status_outcome(const ::grpc::Status& st) {
  last_error = st.error_message();
  return "rpc status " + std::to_string(st.error_code());
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

std::string shown(const std::string& bytes) {
  std::string out;
  for (char c : bytes.substr(0, 64)) out += (c >= 32 && c < 127) ? c : '?';
  if (bytes.size() > 64) out += "...";
  return out;
}

struct Caller {
  std::vector<Stub*> via;  // index 0: the daemon under test
  std::vector<fs::path> logs;  // the log of each daemon of `via`
  std::string dir;         // the row's directory
  std::string tree_root;    // the root of the tree the rows live in
  std::string full(const std::string& rel) const {
    if (rel == kTreeRoot) return tree_root;
    return rel.empty() ? dir : dir + "/" + rel;
  }
  std::string rel(const std::string& path) const {
    if (path == dir) return ".";
    return path.rfind(dir + "/", 0) == 0 ? path.substr(dir.size() + 1) : "!" + path;
  }
  bool replicated = false;
};

std::string listing(const Caller& c, const vfs::ReaddirResponse& r) {
  std::vector<std::string> names;
  for (const auto& e : r.entries()) names.push_back(c.rel(e.name()) + ":" + std::to_string(e.entry_type()));
  std::sort(names.begin(), names.end());
  std::string out = "ok [";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

std::string run_step_once(const Caller& c, const Step& s);

// A call whose connection could not be set up never reached the daemon (a loaded machine drops
// some handshakes): it is made again, a bounded number of times.
std::string run_step(const Caller& c, const Step& s) {
  std::string got = run_step_once(c, s);
  for (int i = 0; i < 5 && got == "rpc status 14" && last_error.find("failed to connect") != std::string::npos; ++i) {
    std::this_thread::sleep_for(200ms);
    got = run_step_once(c, s);
  }
  if ((s.flags & kMessage) && got.starts_with("error ")) {
    static const std::regex message_re(R"re("message"\s*:\s*"(.*)"\s*\}\s*$)re");
    std::smatch m;
    std::string message = std::regex_search(last_error, m, message_re) ? m[1].str() : "(no message)";
    // Paths are named from the row's directory, which differs between the daemons.
    for (auto at = message.find(c.dir); at != std::string::npos; at = message.find(c.dir, at)) {
      message.replace(at, c.dir.size(), "<dir>");
    }
    got += ": " + message;
  }
  return got;
}

std::string run_step_once(const Caller& c, const Step& s) {
  Stub& stub = *c.via[static_cast<std::size_t>(s.via)];
  const std::string path = c.full(s.a);
  switch (s.op) {
    case Op::Mkdir: {
      vfs::MkdirRequest q;
      q.set_path(path);
      q.set_parents(s.flags & kParents);
      q.set_exist_ok(s.flags & kExistOk);
      vfs::MkdirResponse r;
      auto st = stub.Mkdir(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      return r.is_error() ? error_outcome(r.error_payload()) : "ok";
    }
    case Op::Write: {
      vfs::WriteRequest q;
      q.set_path(path);
      q.set_content(s.data);
      vfs::WriteResponse r;
      auto st = stub.Write(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      return r.is_error() ? error_outcome(r.error_payload()) : "ok size=" + std::to_string(r.size());
    }
    case Op::Read: {
      vfs::ReadRequest q;
      q.set_path(path);
      q.set_offset(s.offset);
      q.set_timeout_ms(200);
      vfs::ReadResponse r;
      auto st = stub.Read(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      return r.is_error() ? error_outcome(r.error_payload()) : "ok '" + shown(r.content()) + "'";
    }
    case Op::Stat: {
      vfs::StatRequest q;
      q.set_path(path);
      vfs::StatResponse r;
      auto st = stub.Stat(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      if (!r.found()) return "absent";
      return "type=" + std::to_string(r.entry_type()) + " size=" + std::to_string(r.size()) +
             " dir=" + std::to_string(r.is_directory());
    }
    case Op::Readdir: {
      vfs::ReaddirRequest q;
      q.set_path(path);
      q.set_recursive(s.flags & kRecursive);
      vfs::ReaddirResponse r;
      auto st = stub.Readdir(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      return r.is_error() ? error_outcome(r.error_payload()) : listing(c, r);
    }
    case Op::Rename: {
      vfs::RenameRequest q;
      q.set_path(path);
      q.set_new_path(c.full(s.b));
      vfs::RenameResponse r;
      auto st = stub.Rename(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      return r.is_error() ? error_outcome(r.error_payload()) : "ok success=" + std::to_string(r.success());
    }
    case Op::Copy: {
      vfs::CopyRequest q;
      q.set_src(path);
      q.set_dst(c.full(s.b));
      vfs::CopyResponse r;
      auto st = stub.Copy(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      return r.is_error() ? error_outcome(r.error_payload())
                          : "ok success=" + std::to_string(r.success()) + " size=" + std::to_string(r.size());
    }
    case Op::Delete: {
      vfs::DeleteRequest q;
      q.set_path(path);
      q.set_recursive(s.flags & kRecursive);
      vfs::DeleteResponse r;
      auto st = stub.Delete(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      return r.is_error() ? error_outcome(r.error_payload()) : "ok success=" + std::to_string(r.success());
    }
    case Op::SetXattr: {
      vfs::SetXattrRequest q;
      q.set_path(path);
      q.set_key(s.b);
      q.set_value(s.data);
      vfs::SetXattrResponse r;
      auto st = stub.SetXattr(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      return r.is_error() ? error_outcome(r.error_payload()) : "ok";
    }
    case Op::GetXattr: {
      vfs::GetXattrRequest q;
      q.set_path(path);
      q.set_key(s.b);
      vfs::GetXattrResponse r;
      auto st = stub.GetXattr(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      if (r.is_error()) return error_outcome(r.error_payload());
      return r.found() ? "found '" + r.value() + "'" : "not found";
    }
    case Op::Lock: {
      vfs::LockRequest q;
      q.set_path(path);
      q.set_lock_id(s.b);
      q.set_timeout_ms(60000);
      vfs::LockResponse r;
      auto st = stub.Lock(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      if (r.is_error()) return error_outcome(r.error_payload());
      return r.acquired() ? "acquired" : "refused";
    }
    case Op::Unlock: {
      vfs::UnlockRequest q;
      q.set_path(path);
      q.set_lock_id(s.b);
      vfs::UnlockResponse r;
      auto st = stub.Unlock(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      return r.is_error() ? error_outcome(r.error_payload()) : "hit=" + std::to_string(r.hit());
    }
    case Op::MkDirRow:
    case Op::MkPipe:
    case Op::MkStream: {
      vfs::SetattrRequest q;
      q.set_path(path);
      q.set_entry_type(s.op == Op::MkDirRow ? 1 : s.op == Op::MkPipe ? 3 : 4);
      q.set_capacity(4096);
      // A replicated mount keeps its pipes and streams in the zone; serve-local has no zone.
      if (s.op != Op::MkDirRow) q.set_io_profile(c.replicated ? "wal" : "memory");
      vfs::SetattrResponse r;
      auto st = stub.Setattr(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      return r.is_error() ? error_outcome(r.error_payload()) : "ok type=" + std::to_string(r.entry_type());
    }
    case Op::MkMemPipe:
    case Op::MkMemStream: {
      vfs::SetattrRequest q;
      q.set_path(path);
      q.set_entry_type(s.op == Op::MkMemPipe ? 3 : 4);
      q.set_capacity(4096);
      q.set_io_profile("memory");
      vfs::SetattrResponse r;
      auto st = stub.Setattr(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      return r.is_error() ? error_outcome(r.error_payload()) : "ok type=" + std::to_string(r.entry_type());
    }
    case Op::StreamWrite: {
      vfs::StreamWriteRequest q;
      q.set_path(path);
      q.set_data(s.data);
      vfs::StreamWriteResponse r;
      auto st = stub.StreamWriteNowait(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      return r.is_error() ? error_outcome(r.error_payload()) : "ok";
    }
    case Op::StreamRead: {
      vfs::StreamReadAtRequest q;
      q.set_path(path);
      q.set_offset(s.offset);
      vfs::StreamReadAtResponse r;
      auto st = stub.StreamReadAt(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      if (r.is_error()) return error_outcome(r.error_payload());
      return r.empty() ? "empty" : "ok '" + shown(r.payload()) + "'";
    }
    case Op::BatchWrite: {
      vfs::BatchWriteRequest q;
      auto* item = q.add_items();
      item->set_path(path);
      item->set_content(s.data);
      vfs::BatchWriteResponse r;
      auto st = stub.BatchWrite(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      if (r.items_size() != 1) return "items " + std::to_string(r.items_size());
      return r.items(0).is_error() ? error_outcome(r.items(0).error_payload())
                                   : "ok size=" + std::to_string(r.items(0).size());
    }
    case Op::StatZone: {
      auto zone_of = [&stub](const std::string& p) -> std::optional<std::string> {
        vfs::StatRequest q;
        q.set_path(p);
        vfs::StatResponse r;
        if (!stub.Stat(context().get(), q, &r).ok() || !r.found()) return std::nullopt;
        return r.zone_id();
      };
      const auto own = zone_of(path);
      const auto dir = zone_of(path.substr(0, path.rfind('/')));
      if (!own || !dir) return "absent";
      return *own == *dir ? "zone as its directory's" : "zone " + *own + ", its directory's " + *dir;
    }
    case Op::CloseStream:
    case Op::ClosePipe: {
      vfs::IpcPathRequest q;
      q.set_path(path);
      vfs::IpcCloseResponse r;
      auto st = s.op == Op::CloseStream ? stub.CloseStream(context().get(), q, &r)
                                        : stub.ClosePipe(context().get(), q, &r);
      if (!st.ok()) return status_outcome(st);
      return r.is_error() ? error_outcome(r.error_payload()) : "ok";
    }
    case Op::Watch:
      break;
  }
  return "unknown step";
}

bool is_read(Op op) {
  return op == Op::Read || op == Op::Stat || op == Op::Readdir || op == Op::GetXattr || op == Op::StreamRead ||
         op == Op::StatZone;
}

// The node the row's last change goes through (a watch only reads).
int last_change_via(const Row& row) {
  int via = 0;
  for (const auto& s : row.steps) {
    if (!is_read(s.op) && s.op != Op::Watch) via = s.via;
  }
  return via;
}

// Runs a row; `want` (when given) lets a read through another node retry until it answers
// that, within a bound: replicas apply a change a little after the node that made it.
std::string snapshot(const Caller& c);

// A node answers from its own replica, which applies a change a moment after the node that made
// it: a change through another node starts once that node shows what the last one left.
void await_catch_up(const Caller& c, int from, int to) {
  Caller before = c, after = c;
  before.via.assign(3, c.via[static_cast<std::size_t>(from)]);
  after.via.assign(3, c.via[static_cast<std::size_t>(to)]);
  const std::string expect = snapshot(before);
  for (const auto end = Clock::now() + 15s; snapshot(after) != expect && Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<std::string> run_row(const Caller& c, const Row& row, const std::vector<std::string>* want,
                                 std::vector<std::string>* details = nullptr) {
  std::vector<std::string> out;
  int changed_via = 0;  // the node the last change went through
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    const Step& s = row.steps[i];
    if (s.op == Op::Watch && i + 1 < row.steps.size()) {
      // A node whose replica has yet to apply the last change would report that change to a watch
      // placed now; the change after the watch goes through a node that shows the last one too.
      if (want && s.via != changed_via) await_catch_up(c, changed_via, s.via);
      if (want && row.steps[i + 1].via != changed_via) await_catch_up(c, changed_via, row.steps[i + 1].via);
      Stub& stub = *c.via[static_cast<std::size_t>(s.via)];
      vfs::WatchRequest q;
      q.set_path(c.full(s.a));
      q.set_timeout_ms(8000);
      // The change must come once the watch is in place: the daemon logs each subscription.
      const fs::path& log = c.logs[static_cast<std::size_t>(s.via)];
      const std::string subscribed = "watch subscribed: " + q.path();
      const std::size_t before = occurrences(slurp(log), subscribed);
      auto watched = std::async(std::launch::async, [&stub, q] {
        vfs::WatchResponse r;
        auto st = stub.Watch(context().get(), q, &r);
        return std::make_pair(st, r);
      });
      bool in_place = false;
      for (const auto end = Clock::now() + 10s;
           !(in_place = occurrences(slurp(log), subscribed) > before);) {
        if (Clock::now() >= end || watched.wait_for(10ms) == std::future_status::ready) break;
      }
      const std::string next = run_step(c, row.steps[i + 1]);
      changed_via = row.steps[i + 1].via;
      auto [st, r] = watched.get();
      if (!in_place) {
        out.push_back("watch not in place before the change");
      } else if (!st.ok()) {
        out.push_back(status_outcome(st));
      } else if (r.is_error()) {
        out.push_back(error_outcome(r.error_payload()));
      } else {
        out.push_back(r.hit() ? "event " + c.rel(r.path()) + " " + r.event_type() : "no event");
      }
      out.push_back(next);
      if (details) details->resize(out.size());
      ++i;
      continue;
    }
    last_error.clear();
    if (want && !is_read(s.op) && s.via != changed_via) await_catch_up(c, changed_via, s.via);
    std::string got = run_step(c, s);
    if (!is_read(s.op)) changed_via = s.via;
    if (want && s.via != changed_via && is_read(s.op) && i < want->size() && got != (*want)[i]) {
      for (const auto end = Clock::now() + 15s; got != (*want)[i] && Clock::now() < end;) {
        std::this_thread::sleep_for(200ms);
        got = run_step(c, s);
      }
    }
    out.push_back(std::move(got));
    if (details) {
      details->resize(out.size());
      details->back() = last_error;
    }
  }
  return out;
}

// What the row of a pipe or stream says beyond its stat: a one-node object's size is what its
// owner holds, not a fact every node can tell; a replicated stream's close is.
std::string ipc_state(const Caller& c, const std::string& path) {
  vfs::StatRequest q;
  q.set_path(path);
  vfs::StatResponse r;
  if (!c.via[0]->Stat(context().get(), q, &r).ok() || !r.found()) return "";
  if (r.owner_id().rfind("node:", 0) == 0) return " held by " + r.owner_id();
  return r.mime_type().empty() ? "" : " mime=" + r.mime_type();
}

// What a row left behind, as read through one daemon: every entry below the row's directory
// with its type and size, and the content of every file.
std::string snapshot(const Caller& c) {
  vfs::ReaddirRequest q;
  q.set_path(c.dir);
  q.set_recursive(true);
  vfs::ReaddirResponse r;
  auto st = c.via[0]->Readdir(context().get(), q, &r);
  if (!st.ok()) return status_outcome(st);
  std::vector<std::string> names;
  for (const auto& e : r.entries()) names.push_back(e.name());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    Step s{Op::Stat, c.rel(name)};
    const auto type = std::find_if(r.entries().begin(), r.entries().end(),
                                   [&](const auto& e) { return e.name() == name; })
                          ->entry_type();
    const std::string held = type == 3 || type == 4 ? ipc_state(c, name) : "";
    // A one-node object's size is what its owner holds: its type is what every node can tell.
    const bool one_node = held.starts_with(" held by ");
    out += c.rel(name) + " {" + (one_node ? "type=" + std::to_string(type) : run_step(c, s)) + "}" + held;
    if (type == 0) out += " " + run_step(c, Step{Op::Read, c.rel(name)});
    out += "\n";
  }
  return out;
}

// ---- the daemons ---------------------------------------------------------------------------

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};
// The daemons' usual log, and each watch's subscription (the table waits for it).
const std::vector<std::pair<std::string, std::string>> kLogEnv{
    {"TORVI_LOG", "torvid_cluster=info,torvi_cluster=info,vfs_watch=debug"}};

struct Daemons {
  fs::path dir;
  int local_port = 0;
  std::unique_ptr<Daemon> local;
  fs::path local_home;
  std::vector<Node> nodes;  // a (founder), b, c
  std::string failure;      // set when they did not come up

  std::unique_ptr<Stub> local_stub() const {
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto ch = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(local_port),
                                          ::grpc::InsecureChannelCredentials(), args);
    return vfs::TorviVFSService::NewStub(ch);
  }
  bool local_ready(std::chrono::seconds limit) const {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      auto s = local_stub();
      vfs::PingRequest q;
      vfs::PingResponse r;
      if (s->Ping(context(2s).get(), q, &r).ok()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

Daemons* g_daemons = nullptr;

class ClusterConformance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_daemons = new Daemons();
    Daemons& d = *g_daemons;
    char tmpl[] = "/tmp/torvid-conformance-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      d.failure = "mkdtemp";
      return;
    }
    d.dir = tmpl;
    d.local_home = d.dir / "local";
    fs::create_directories(d.local_home);
    d.local_port = free_port();
    d.local = std::make_unique<Daemon>(
        d.local_home,
        std::vector<std::string>{"serve-local", "--port", std::to_string(d.local_port)}, kLogEnv,
        d.local_home / "daemon.log");
    for (const char* name : {"a", "b", "c"}) {
      Node n;
      n.name = name;
      n.home = d.dir / name;
      fs::create_directories(n.home);
      n.port = free_port_pair();
      d.nodes.push_back(std::move(n));
    }
    Node& a = d.nodes[0];
    a.start(kFounderArgs, kLogEnv);
    if (!a.wait_ready(90s)) {
      d.failure = "founder not ready\n" + a.log();
      return;
    }
    for (std::size_t i = 1; i < 3; ++i) {
      auto token = run_tool(a.home, {"enroll-token", "--data-dir", a.data().string()}, 30s);
      if (!token) {
        d.failure = "enroll-token failed";
        return;
      }
      d.nodes[i].start({"--peers", a.addr(), "--token", trimmed(*token)}, kLogEnv);
    }
    for (std::size_t i = 1; i < 3; ++i) {
      if (!d.nodes[i].wait_ready(120s)) {
        d.failure = d.nodes[i].name + " not ready\n" + d.nodes[i].log();
        return;
      }
    }
    if (!d.local_ready(60s)) d.failure = "serve-local not ready\n" + d.local->log();
  }

  static void TearDownTestSuite() {
    if (!g_daemons) return;
    Daemons& d = *g_daemons;
    for (auto& n : d.nodes) {
      if (n.proc) n.proc->signal(SIGTERM);
    }
    if (d.local) d.local->signal(SIGTERM);
    for (auto& n : d.nodes) {
      if (n.proc) (void)n.proc->wait_exit(30s);
    }
    if (d.local) (void)d.local->wait_exit(30s);
    d.nodes.clear();
    d.local.reset();
    if (!keep_) {
      std::error_code ec;
      fs::remove_all(d.dir, ec);
    } else {
      std::cerr << "daemon directories kept at " << d.dir << "\n";
    }
    delete g_daemons;
    g_daemons = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(g_daemons, nullptr);
    ASSERT_EQ(g_daemons->failure, "");
  }
  void TearDown() override {
    if (HasFailure()) keep_ = true;
  }

  static inline bool keep_ = false;
};

// Runs the table through serve-local, then through each node in turn: every outcome as
// serve-local's, what each node's run left read the same through the other two.
void run_table(Daemons& d) {
  auto rows = table();
  // TORVI_CONFORMANCE_ROWS (a regular expression over row names) runs only those rows, to see a
  // few rows answer without the whole table.
  if (const char* only = std::getenv("TORVI_CONFORMANCE_ROWS"); only != nullptr && *only != '\0') {
    const std::regex wanted(only);
    std::erase_if(rows, [&wanted](const Row& r) { return !std::regex_search(r.name, wanted); });
  }
  auto local = d.local_stub();
  std::map<std::string, std::vector<std::string>> reference;
  {
    Caller c;
    c.via = {local.get(), local.get(), local.get()};
    c.logs.assign(3, d.local_home / "daemon.log");
    c.tree_root = "/conformance";
    for (const auto& row : rows) {
      c.dir = "/conformance/" + row.name;
      ASSERT_EQ(run_step(c, mkdir("", kParents)), "ok") << row.name;
      reference[row.name] = run_row(c, row, nullptr);
    }
  }
  for (std::size_t n = 0; n < d.nodes.size(); ++n) {
    std::vector<std::unique_ptr<Stub>> stubs;
    for (std::size_t k = 0; k < 3; ++k) stubs.push_back(d.nodes[(n + k) % 3].stub());
    Caller c;
    c.replicated = true;
    c.tree_root = "/shared";
    owner_address = d.nodes[n].addr();
    for (auto& s : stubs) c.via.push_back(s.get());
    for (std::size_t k = 0; k < 3; ++k) c.logs.push_back(d.nodes[(n + k) % 3].log_file());
    for (const auto& row : rows) {
      SCOPED_TRACE("row " + row.name + " through node " + d.nodes[n].name);
      c.dir = "/shared/conformance-" + d.nodes[n].name + "/" + row.name;
      ASSERT_EQ(run_step(c, mkdir("", kParents)), "ok");
      std::vector<std::string> want = reference[row.name];
      if (!row.replicated.empty()) {
        ASSERT_EQ(row.replicated.size(), row.steps.size()) << "replicated outcomes of " << row.name;
        want = row.replicated;
      }
      std::vector<std::string> details;
      const auto got = run_row(c, row, &want, &details);
      for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
        EXPECT_EQ(got[i], want[i]) << "step " << i << (i < details.size() ? " " + details[i] : "");
      }
      // What the row left behind, read through the other two nodes. A change through another
      // node reaches the node under test's replica a moment after that node answered (a rename's
      // removal of the old row was seen 12-30 ms late under load): what it shows is taken once it
      // shows what that node shows, or it would hold the others to a state already gone.
      if (const int via = last_change_via(row); via != 0) await_catch_up(c, via, 0);
      const std::string here = snapshot(c);
      for (std::size_t k = 1; k < 3; ++k) {
        Caller other = c;
        other.via = {c.via[k], c.via[k], c.via[k]};
        other.logs.assign(3, c.logs[k]);
        std::string there = snapshot(other);
        for (const auto end = Clock::now() + 15s; there != here && Clock::now() < end;) {
          std::this_thread::sleep_for(200ms);
          there = snapshot(other);
        }
        EXPECT_EQ(there, here) << "read through " << d.nodes[(n + k) % 3].name;
      }
    }
  }
}

// CPU time (user + system) of a process, in seconds; none when /proc does not tell.
std::optional<double> cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  if (fields.size() < 13) return std::nullopt;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What each node spent over a window in which nobody called it.
struct Spent {
  double cpu = 0;             // seconds
  std::uintmax_t logged = 0;  // bytes
  std::string lines;          // what it logged
  std::size_t warnings = 0;
};

void spent_while_idle(const Daemons& d, std::chrono::seconds window, std::vector<Spent>& out) {
  struct Before {
    std::uintmax_t log;
    double cpu;
  };
  std::vector<Before> before;
  for (const auto& n : d.nodes) {
    const auto cpu = cpu_seconds(n.proc->pid());
    ASSERT_TRUE(cpu) << "no CPU time of " << n.name << " (pid " << n.proc->pid() << ") in /proc";
    std::error_code ec;
    const auto size = fs::file_size(n.log_file(), ec);
    ASSERT_FALSE(ec) << n.log_file() << ": " << ec.message();
    before.push_back({size, *cpu});
  }
  std::this_thread::sleep_for(window);
  out.clear();
  for (std::size_t i = 0; i < d.nodes.size(); ++i) {
    const Node& n = d.nodes[i];
    const auto cpu = cpu_seconds(n.proc->pid());
    ASSERT_TRUE(cpu) << "no CPU time of " << n.name << " in /proc";
    Spent s;
    s.cpu = *cpu - before[i].cpu;
    const std::string log = n.log();
    ASSERT_GE(log.size(), before[i].log) << n.name << "'s log shrank";
    s.lines = log.substr(static_cast<std::size_t>(before[i].log));
    s.logged = s.lines.size();
    s.warnings = occurrences(s.lines, " WARN ");
    out.push_back(std::move(s));
  }
}

// Waits, at most `limit`, until what the last calls set off has ended: a half second in which no
// node logged and the nodes together spent CPU at no more than a quarter over their idle rate
// (`floor_cpu` over `window`) plus two ticks. A node still busy at the limit is measured as it
// is: the window after this shows it.
void settle_after_calls(const Daemons& d, double floor_cpu, std::chrono::seconds window,
                        std::chrono::seconds limit) {
  constexpr auto kSlice = 500ms;
  const double bound = 1.25 * floor_cpu * (std::chrono::duration<double>(kSlice) / window) + 0.02;
  auto sample = [&d](std::vector<std::uintmax_t>& logs) {
    double cpu = 0;
    logs.clear();
    for (const auto& n : d.nodes) {
      cpu += cpu_seconds(n.proc->pid()).value_or(0);
      std::error_code ec;
      logs.push_back(fs::file_size(n.log_file(), ec));
    }
    return cpu;
  };
  std::vector<std::uintmax_t> logs_before, logs_after;
  double cpu_before = sample(logs_before);
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    std::this_thread::sleep_for(kSlice);
    const double cpu_after = sample(logs_after);
    if (logs_after == logs_before && cpu_after - cpu_before <= bound) return;
    cpu_before = cpu_after;
    logs_before = logs_after;
  }
  std::cerr << "the nodes were still busy " << limit.count() << " s after the last call\n";
}

// Through each node in turn, the table answers as serve-local does; what each node's run left
// reads the same through the other two. Then the cluster that served it goes quiet: each node
// spends, idle, what it spent idle before the first call.
TEST_F(ClusterConformance, EveryRowAnswersThroughEachNodeAsOnOneNodeAndThenTheClusterIsQuiet) {
  Daemons& d = *g_daemons;
  constexpr auto kWindow = 5s;
  std::vector<Spent> floor;
  ASSERT_NO_FATAL_FAILURE(spent_while_idle(d, kWindow, floor));
  ASSERT_NO_FATAL_FAILURE(run_table(d));
  // The measure starts past what the last calls set off.
  double cpu_floor = 0;
  for (const auto& f : floor) cpu_floor += f.cpu;
  EXPECT_GT(cpu_floor, 0.0) << "the idle nodes' CPU time did not advance: /proc is not telling";
  settle_after_calls(d, cpu_floor, kWindow, 10s);
  // The bounds come from the floor: idle before the first call, the nodes spent 0.28-0.68 s of CPU
  // in 5 s (the zone leader the most) and logged nothing. A storm or a retry loop costs whole
  // seconds and lasts. Two things move one window that are neither: work the table set off can
  // outlast a quiet half second of the settle check and fall into the first window (pinned to two
  // cores, the first window after ran 0.1-0.35 s over the next two), and other processes on a
  // shared machine move the three nodes' sum by a few tenths either way. So up to three windows
  // are measured and the quietest is judged: a lasting cost shows in all of them. The CPU is
  // bounded for the three together, since the leader may move between the windows, at a quarter
  // over the floor plus 0.1 s (ten ticks of the kernel's accounting); the log at one line over the
  // floor, in every window.
  const double cpu_bound = 1.25 * cpu_floor + 0.1;
  double quietest = std::numeric_limits<double>::infinity();
  for (int window = 1; window <= 3; ++window) {
    std::vector<Spent> after;
    ASSERT_NO_FATAL_FAILURE(spent_while_idle(d, kWindow, after));
    double cpu_after = 0;
    for (std::size_t i = 0; i < d.nodes.size(); ++i) {
      const Node& n = d.nodes[i];
      std::cerr << n.name << " idle over " << kWindow.count() << " s: before the table "
                << floor[i].cpu << " s CPU, " << floor[i].logged << " bytes logged; after it"
                << " (window " << window << ") " << after[i].cpu << " s CPU, " << after[i].logged
                << " bytes logged\n";
      cpu_after += after[i].cpu;
      EXPECT_LE(after[i].logged, floor[i].logged + 256) << n.name << " logged while idle:\n"
                                                        << after[i].lines.substr(0, 4000);
      EXPECT_LE(after[i].warnings, floor[i].warnings) << n.name << " warned while idle:\n"
                                                      << after[i].lines.substr(0, 4000);
    }
    quietest = std::min(quietest, cpu_after);
    if (quietest <= cpu_bound) break;
  }
  EXPECT_LE(quietest, cpu_bound)
      << "the nodes used more CPU idle after the table than before it";
}

// ---- sessions: what one node runs, through the others ---------------------------------------

// A Call of the managed_agent service: the reply payload, or the error outcome.
std::string call_outcome(Stub& stub, const std::string& method, const std::string& payload,
                         std::string* reply = nullptr) {
  vfs::CallRequest q;
  q.set_method(method);
  q.set_payload(payload);
  vfs::CallResponse r;
  auto st = stub.Call(context().get(), q, &r);
  if (!st.ok()) return status_outcome(st);
  if (reply) *reply = r.payload();
  return r.is_error() ? error_outcome(r.payload()) : "ok " + r.payload();
}

// The entry of a session's stream at `offset` through `stub`, waiting for it at most 20 s.
std::optional<std::pair<std::string, std::uint64_t>> stream_entry(Stub& stub, const std::string& path,
                                                                  std::uint64_t offset) {
  for (const auto end = Clock::now() + 20s; Clock::now() < end;) {
    vfs::StreamReadAtRequest q;
    q.set_path(path);
    q.set_offset(offset);
    q.set_blocking(true);
    q.set_timeout_ms(500);
    vfs::StreamReadAtResponse r;
    auto st = stub.StreamReadAt(context().get(), q, &r);
    if (st.ok() && !r.is_error() && !r.empty() && !r.timed_out()) return std::pair{r.payload(), r.next_offset()};
    if (!st.ok() || r.is_error()) std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// A session runs its program on the node that started it, and its "/proc/<pid>" entries live in
// that node's own tree. Through another node, a call on the session or its tunnel names that node
// and changes nothing; an id no node runs is unknown through every node, word for word as through
// the one asked first.
TEST_F(ClusterConformance, ASessionIsNamedThroughEveryOtherNodeAndAnUnknownOneIsUnknownEverywhere) {
  Daemons& d = *g_daemons;
  const std::string unknown = "pid-000000000000";
  struct SessionRow {
    std::string name;
    Step step;            // a file call, its path below the session's "/proc/<pid>"...
    std::string method;   // ... or a Call of this method
    std::string payload;  // with "ID" for the session's id and "UNKNOWN" for an id no node runs
    bool elsewhere;       // true: the owner is named; false: the answer through the owner itself
  };
  const auto call_row = [](std::string name, std::string method, std::string payload, bool elsewhere) {
    return SessionRow{std::move(name), Step{Op::Watch}, std::move(method), std::move(payload), elsewhere};
  };
  const std::vector<SessionRow> rows{
      {"fd0_append", swrite("fd/0", "lost 1\n"), "", "", true},
      {"fd0_write", write("fd/0", "lost 2\n"), "", "", true},
      {"fd1_read", read("fd/1"), "", "", true},
      {"fd1_stream_read", sread("fd/1", 0), "", "", true},
      call_row("get_session", "managed_agent.get_session_v1", R"({"session_id":"ID"})", true),
      call_row("cancel_session", "managed_agent.cancel_v1", R"({"session_id":"ID","mode":"session"})", true),
      call_row("cancel_turn", "managed_agent.cancel_v1", R"({"session_id":"ID","mode":"turn"})", true),
      call_row("unknown_get", "managed_agent.get_session_v1", R"({"session_id":"UNKNOWN"})", false),
      call_row("unknown_cancel", "managed_agent.cancel_v1", R"({"session_id":"UNKNOWN","mode":"session"})", false),
      {"unknown_fd0_write", write("fd/0", "x"), "", "", false},
      {"unknown_fd1_read", read("fd/1"), "", "", false},
  };
  const auto fill = [&unknown](std::string payload, const std::string& pid) {
    if (auto at = payload.find("UNKNOWN"); at != std::string::npos) payload.replace(at, 7, unknown);
    if (auto at = payload.find("ID"); at != std::string::npos) payload.replace(at, 2, pid);
    return payload;
  };
  for (std::size_t n = 0; n < d.nodes.size(); ++n) {
    SCOPED_TRACE("session on " + d.nodes[n].name);
    std::vector<std::unique_ptr<Stub>> stubs;
    for (std::size_t k = 0; k < 3; ++k) stubs.push_back(d.nodes[(n + k) % 3].stub());
    Stub& owner = *stubs[0];
    owner_address = d.nodes[n].addr();
    std::string started;
    ASSERT_EQ(call_outcome(owner, "managed_agent.start_session_v1",
                           R"({"agent_id":"echo-)" + d.nodes[n].name +
                               R"(","spawn_spec":{"cmd":"/bin/cat","args":[],"env":{}}})",
                           &started)
                  .substr(0, 2),
              "ok")
        << started;
    const auto id_at = started.find("\"session_id\":\"");
    ASSERT_NE(id_at, std::string::npos) << started;
    const std::string pid = started.substr(id_at + 14, 16);
    const std::string proc = "/proc/" + pid;
    // The program echoes what the owner feeds it.
    vfs::StreamWriteRequest feed;
    feed.set_path(proc + "/fd/0");
    feed.set_data("first\n");
    vfs::StreamWriteResponse fed;
    ASSERT_TRUE(owner.StreamWriteNowait(context().get(), feed, &fed).ok() && !fed.is_error()) << fed.error_payload();
    const auto first = stream_entry(owner, proc + "/fd/1", 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, "first\n");

    Caller on_session, on_unknown;
    for (auto& s : stubs) on_session.via.push_back(s.get());
    on_unknown.via = on_session.via;
    on_session.dir = proc;
    on_unknown.dir = "/proc/" + unknown;
    for (const auto& row : rows) {
      SCOPED_TRACE("row " + row.name);
      const Caller& c = row.elsewhere ? on_session : on_unknown;
      auto outcome = [&](int via) {
        last_error.clear();
        Step step = row.step;
        step.via = via;
        std::string got = row.method.empty()
                              ? run_step(c, step)
                              : call_outcome(*c.via[static_cast<std::size_t>(via)], row.method, fill(row.payload, pid));
        return got + (row.elsewhere ? "" : " " + last_error);
      };
      const std::string want = row.elsewhere ? kElsewhere : outcome(0);
      if (!row.elsewhere && !row.method.empty()) {
        EXPECT_THAT(want, ::testing::HasSubstr("unknown session_id \\\"" + unknown + "\\\""));
      }
      // The sentence names what was asked for (the path, or the Call and the session) and the owner.
      const std::string named =
          (row.method.empty() ? proc + "/" + row.step.a : row.method + ": invalid argument: session " + pid) +
          " is served by node " + node_id_text(d.nodes[n]) + " (" + d.nodes[n].addr() + "); call it there";
      for (int via = 1; via < 3; ++via) {
        EXPECT_EQ(outcome(via), want) << "through " << d.nodes[(n + via) % 3].name << ": " << last_error;
        if (row.elsewhere) {
          EXPECT_THAT(last_error, ::testing::HasSubstr(named));
        }
      }
    }

    // Nothing the other nodes were asked changed the session: it still runs, and its program
    // echoes only what the owner feeds it.
    std::string info;
    EXPECT_EQ(call_outcome(owner, "managed_agent.get_session_v1", R"({"session_id":")" + pid + "\"}", &info)
                  .substr(0, 2),
              "ok")
        << info;
    EXPECT_NE(info.find("\"state\":\"ready\""), std::string::npos) << info;
    feed.set_data("second\n");
    ASSERT_TRUE(owner.StreamWriteNowait(context().get(), feed, &fed).ok() && !fed.is_error()) << fed.error_payload();
    const auto second = stream_entry(owner, proc + "/fd/1", first->second);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, "second\n");
    EXPECT_EQ(call_outcome(owner, "managed_agent.cancel_v1", R"({"session_id":")" + pid + R"(","mode":"session"})"),
              R"(ok {"cancelled":true})");
  }
}

// "/" lists the zone's mount point through every node, also once a node has restarted.
TEST_F(ClusterConformance, MountPointsAreListedInTheirParentOnEveryNode) {
  Daemons& d = *g_daemons;
  auto lists_shared = [](const Node& n) {
    auto s = n.stub();
    vfs::ReaddirRequest q;
    q.set_path("/");
    vfs::ReaddirResponse r;
    if (!s->Readdir(context().get(), q, &r).ok()) return std::string("rpc failed");
    for (const auto& e : r.entries()) {
      if (e.name() == "/shared") return "/shared:" + std::to_string(e.entry_type());
    }
    return std::string("not listed");
  };
  for (const auto& n : d.nodes) EXPECT_EQ(lists_shared(n), "/shared:2") << n.name;

  Node& c = d.nodes[2];
  c.proc->signal(SIGTERM);
  ASSERT_EQ(c.proc->wait_exit(30s), 0) << c.log();
  c.start({});
  ASSERT_TRUE(c.wait_ready(120s)) << c.log();
  std::string got = lists_shared(c);
  for (const auto end = Clock::now() + 30s; got != "/shared:2" && Clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
    got = lists_shared(c);
  }
  EXPECT_EQ(got, "/shared:2") << "after a restart";
}

}  // namespace
