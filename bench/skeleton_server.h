// The skeleton servers of the cluster benches: the node's own server start (its allocator policy,
// TLS set-up, limits and request threads) with one unary route and nothing else, so that a bench
// can show what the call path costs without the node's work behind it. Header only: each bench is
// one file.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench/cluster_procs.h"
#include "lib/platform/platform.h"
#include "lib/transport_primitives/tls.h"
#include "raft/transport/node_server.h"
#include "transport/grpc/lock_checks.h"
#include "transport/grpc/unary_call.h"
#include "transport/grpc/vfs_service.h"

namespace torvi::bench {

// Serves `path` on 127.0.0.1:`port` with `answer`, also on the server's request threads when
// `request_threads`, until SIGTERM; mutual TLS with the node's certificate, key and CA from
// `tls_dir`, plaintext when it is empty. Answers 1 when the server cannot start.
// A server model from its bench name: "daemon" (the daemon's own: blocking routes on request
// threads, the rest on four polling queues, a poller held up handed over), "sync:cqs=N,min=N,max=N" (the synchronous server's queues and idle
// request threads), "async:q=N,t=N" (every call on the table's N queues with N threads each, no
// hand-over), each also with ",heaps=N" (see model_heaps). Null for a name not understood.
inline std::optional<transport::ServerModel> server_model(const std::string& name) {
  transport::ServerModel m = transport::ServerModel::synchronous();
  const std::string kind = name.substr(0, name.find(':'));
  if (kind == "async") {
    m.request_threads = false;
  } else if (kind == "daemon") {
    m = transport::ServerModel{};
  } else if (kind != "sync") {
    return std::nullopt;
  }
  std::string rest = name.find(':') == std::string::npos ? "" : name.substr(name.find(':') + 1);
  while (!rest.empty()) {
    const std::string item = rest.substr(0, rest.find(','));
    rest = rest.find(',') == std::string::npos ? "" : rest.substr(rest.find(',') + 1);
    const auto eq = item.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string key = item.substr(0, eq);
    int value = std::atoi(item.c_str() + eq + 1);
    if (value < 1) return std::nullopt;
    // "heaps" is the allocator's (model_heaps).
    int* field = key == "cqs"     ? &m.sync_queues
                 : key == "min"   ? &m.min_pollers
                 : key == "max"   ? &m.max_pollers
                 : key == "q"     ? &m.queues
                 : key == "t"     ? &m.threads_per_queue
                 : key == "heaps" ? &value
                                  : nullptr;
    if (field == nullptr) return std::nullopt;
    *field = value;
  }
  return m;
}

// The allocator heaps a model's name asks for ("...,heaps=N"): the daemon's one heap when it
// names none.
inline std::size_t model_heaps(const std::string& name) {
  const auto at = name.find("heaps=");
  if (at == std::string::npos) return platform::kLargeTransferAllocatorPolicy.max_heaps;
  return static_cast<std::size_t>(std::max(1, std::atoi(name.c_str() + at + 6)));
}

inline int serve_one_route(int port, const std::string& tls_dir, const std::string& path,
                           const google::protobuf::Descriptor* request_type,
                           transport::UnaryHandler answer, bool request_threads,
                           const transport::ServerModel& model = {},
                           std::size_t heaps = platform::kLargeTransferAllocatorPolicy.max_heaps) {
  // As the daemon starts: its allocator policy, abseil's lock-order checker off.
  auto policy = platform::kLargeTransferAllocatorPolicy;
  policy.max_heaps = heaps;
  (void)platform::apply_allocator_policy(policy);
  transport::disable_lock_order_checks();
  std::optional<transport_primitives::TlsConfig> tls;
  if (!tls_dir.empty()) {
    const std::filesystem::path dir = tls_dir;
    tls = transport_primitives::TlsConfig{slurp(dir / "node.pem"), slurp(dir / "node-key.pem"),
                                          slurp(dir / "ca.pem")};
  }
  const transport::VfsServiceOptions options;
  auto budget = std::make_shared<transport::RequestBudget>(
      options.max_request_bytes_in_flight, std::chrono::milliseconds(options.max_request_wait_ms));
  const transport::UnaryLimits limits{options.max_message_bytes, options.max_message_bytes, budget};
  const std::string prefix = path.substr(0, path.rfind('/') + 1);
  auto routes = [&](transport::RouteTable& table) {
    table.set_model(model);
    table.add_prefix(prefix, [=](::grpc::GenericServerContext* ctx) {
      if (ctx->method() != path) return transport::unimplemented_method_reply();
      return transport::start_unary_call(ctx, request_type, answer, limits);
    });
    if (request_threads)
      table.blocking().add(path, request_type, answer, limits,
                           [](const google::protobuf::Message&) { return true; });
  };
  auto running = raft::transport::RaftGrpcServer(tls, "127.0.0.1:" + std::to_string(port), {})
                     .with_extra_services(routes)
                     .start();
  if (!running) {
    std::fprintf(stderr, "skeleton: %s\n", running.error().to_string().c_str());
    return 1;
  }
  for (;;) ::pause();  // until SIGTERM
}

}  // namespace torvi::bench
