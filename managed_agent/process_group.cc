/*
 * Makes and acts on marks that identify a process group by number, leader start time and boot.
 * process_group_mark() must run while the leader lives, since it reads the start time from the
 * leader's own stat; end_process_group() can run later in another process and needs nothing but
 * the mark. The number alone decides nothing there: boot, start time, group and owner are compared
 * before a signal is sent.
 */
#include "managed_agent/process_group.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace torvi::managed_agent {

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string boot_id() {
  // The trailing newline is stripped below so that the id equals the word read back from a mark.
  std::string id = read_text("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

struct ProcStat {
  int pgrp = 0;
  unsigned long long start = 0;
};

// Fields 5 (process group) and 22 (start time) of /proc/<pid>/stat; the command name (field 2)
// may hold spaces and parentheses, so fields are counted after its last ')'.
std::optional<ProcStat> proc_stat(int pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(paren + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  // fields[0] is field 3 (state).
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  ProcStat out;
  try {
    // Field n sits at index n - 3, so 5 is at 2 and 22 at 19, which is why at least 20 are
    // required above.
    out.pgrp = std::stoi(fields[2]);
    out.start = std::stoull(fields[19]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::string> process_group_mark(int pgid) {
  auto leader = proc_stat(pgid);
  // For a member that does not lead the group, pid and group differ and no mark is made.
  if (!leader || leader->pgrp != pgid) return std::nullopt;
  const std::string boot = boot_id();
  if (boot.empty()) return std::nullopt;
  return std::to_string(pgid) + " " + std::to_string(leader->start) + " " + boot;
}

int end_process_group(std::string_view mark) {
  std::istringstream in{std::string(mark)};
  int pgid = 0;
  unsigned long long start = 0;
  std::string boot;
  // Groups 0 and 1 are turned down, along with a malformed mark or one from another boot.
  if (!(in >> pgid >> start >> boot) || pgid <= 1 || boot != boot_id()) return 0;
  // A running leader must be the one recorded; a number reused by another group fails here.
  if (auto leader = proc_stat(pgid); leader && (leader->pgrp != pgid || leader->start != start)) return 0;
  int ended = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are a number to the last character are processes; "self" fails to parse.
    if (err != std::errc() || end != name.data() + name.size() || pid <= 1) continue;
    auto st = proc_stat(pid);
    // Both start times are ticks since the same boot, so they compare directly; a member older
    // than the recorded leader is passed over.
    if (!st || st->pgrp != pgid || st->start < start) continue;
    struct stat owner {};
    if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) continue;
    if (::kill(pid, SIGKILL) == 0) ++ended;
  }
  return ended;
}

}  // namespace torvi::managed_agent
