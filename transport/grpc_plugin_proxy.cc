#include "transport/grpc_plugin_proxy.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "contracts/native_service.h"
#include "proto/vfs.pb.h"
#include "transport/grpc/unary_call.h"
#include "transport/grpc/vfs_service.h"

namespace torvi::transport::grpc_plugin_proxy {

namespace {

using kernel::plugins::PluginGrpcEndpoint;

// A message is sent only when every byte may stand in a header value.
bool header_safe(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c == '\t') continue;
    if (c < 32 || c == 127) return false;
  }
  return true;
}

::grpc::Status status_of(int code, const std::string& message) {
  return ::grpc::Status(static_cast<::grpc::StatusCode>(code),
                        header_safe(message) ? message : std::string());
}

// Plugin-supplied text as it may appear in a log line.
std::string wire_safe(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 32 || c == 127) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string flatten(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

class ProxyCall;

// What outlives the reactor's callbacks: the blocking job and the frame's continuation reach
// the reactor only through here, and only until the call is finished.
struct CallState {
  std::mutex mu;
  ProxyCall* reactor = nullptr;
  bool finished = false;
};

class ProxyCall final : public CallReactor {
 public:
  ProxyCall(::grpc::GenericServerContext* ctx,
            std::shared_ptr<const PluginGrpcEndpoint> endpoint,
            std::shared_ptr<VfsServiceImpl> frame)
      : ctx_(ctx), endpoint_(std::move(endpoint)), frame_(std::move(frame)) {
    state_->reactor = this;
  }

  void OnStart() override { StartRead(&read_buffer_); }

  void OnReadDone(bool ok) override {
    if (ok) {
      // One request message; later ones of a unary call are read and dropped.
      if (!payload_) payload_ = flatten(read_buffer_);
      read_buffer_.Clear();
      StartRead(&read_buffer_);
      return;
    }
    if (ctx_->IsCancelled()) return;  // OnCancel finishes the call
    if (!payload_) {
      finish(state_, status_of(3, "plugin-proxy: request body shorter than gRPC frame header"),
             std::nullopt);
      return;
    }
    begin();
  }

  void OnCancel() override { finish(state_, ::grpc::Status::CANCELLED, std::nullopt); }

  void OnDone() override {
    {
      std::lock_guard lock(state_->mu);
      state_->reactor = nullptr;
    }
    delete this;
  }

  // Ends the call once; later calls (and calls after the reactor is gone) do nothing.
  static void finish(const std::shared_ptr<CallState>& state, ::grpc::Status status,
                     std::optional<std::string> reply) {
    ProxyCall* reactor = nullptr;
    {
      std::lock_guard lock(state->mu);
      if (state->finished || state->reactor == nullptr) return;
      state->finished = true;
      reactor = state->reactor;
    }
    // OnDone cannot run before Finish, so the reactor stays valid here.
    if (reply) {
      ::grpc::Slice slice(*reply);
      reactor->reply_buffer_ = ::grpc::ByteBuffer(&slice, 1);
      reactor->StartWriteAndFinish(&reactor->reply_buffer_, ::grpc::WriteOptions(), status);
    } else {
      reactor->Finish(status);
    }
  }

 private:
  void begin() {
    // The frame reads the caller's identity from the connection; plugin messages carry no
    // token of their own, so the token is empty.
    auto call = std::make_shared<CallContext>(std::make_unique<torvi::grpc::vfs::PingRequest>(),
                                              ctx_->auth_context(), 0);
    auto state = state_;
    auto endpoint = endpoint_;
    auto frame = frame_;
    std::string method = ctx_->method().empty() ? std::string("/") : ctx_->method();
    std::string payload = std::move(*payload_);
    frame->authorize(call, [state, endpoint, frame, call, method = std::move(method),
                            payload = std::move(payload)](VfsServiceImpl::FrameResult r) mutable {
      if (!r) {
        finish(state, status_of(static_cast<int>(r.error().code), r.error().message),
               std::nullopt);
        return;
      }
      dispatch(state, endpoint, frame, call, std::move(method), std::move(payload));
    });
  }

  // Runs the plugin on the blocking pool. A job that is dropped unrun, or that fails in the
  // host's own code, still ends the call.
  static void dispatch(std::shared_ptr<CallState> state,
                       std::shared_ptr<const PluginGrpcEndpoint> endpoint,
                       const std::shared_ptr<VfsServiceImpl>& frame,
                       const std::shared_ptr<CallContext>& call, std::string method,
                       std::string payload) {
    struct Guard {
      std::shared_ptr<CallState> state;
      bool ran = false;
      ~Guard() {
        if (!ran) {
          finish(state, status_of(13, "plugin-proxy: dispatch task aborted: task was cancelled"),
                 std::nullopt);
        }
      }
    };
    auto guard = std::make_shared<Guard>();
    guard->state = state;
    frame->run_blocking(call, [guard, endpoint, method = std::move(method),
                               payload = std::move(payload)] {
      guard->ran = true;
      const auto& st = guard->state;
      try {
        auto result = endpoint->native_service->dispatch(method, payload);
        if (result) {
          finish(st, ::grpc::Status::OK, std::move(*result));
          return;
        }
        using Kind = contracts::NativeCallError::Kind;
        switch (result.error().kind) {
          case Kind::MethodNotFound:
            finish(st, status_of(12, "plugin-proxy: " + method + ": not implemented"),
                   std::nullopt);
            return;
          case Kind::InvalidArgument:
            finish(st, status_of(3, result.error().message), std::nullopt);
            return;
          case Kind::Internal:
            finish(st, status_of(13, result.error().message), std::nullopt);
            return;
        }
      } catch (const std::exception& e) {
        finish(st, status_of(13, std::string("plugin-proxy: dispatch task aborted: ") + e.what()),
               std::nullopt);
      } catch (...) {
        finish(st, status_of(13, "plugin-proxy: dispatch task aborted: task panicked"),
               std::nullopt);
      }
    });
  }

  ::grpc::GenericServerContext* ctx_;
  std::shared_ptr<const PluginGrpcEndpoint> endpoint_;
  std::shared_ptr<VfsServiceImpl> frame_;
  std::shared_ptr<CallState> state_ = std::make_shared<CallState>();
  ::grpc::ByteBuffer read_buffer_;
  ::grpc::ByteBuffer reply_buffer_;
  std::optional<std::string> payload_;
};

}  // namespace

RouteTable& extend_routes_with_plugin_endpoints(RouteTable& routes,
                                                std::vector<PluginGrpcEndpoint> endpoints,
                                                std::shared_ptr<VfsServiceImpl> frame) {
  // A name the table cannot route unambiguously is skipped with a warning: an empty name or one
  // holding "/" or control bytes, the VFS service's own name, or a name already routed.
  std::vector<std::string> routed = {"torvi.grpc.vfs.TorviVFSService"};
  for (auto& e : endpoints) {
    const std::string& name = e.service_name;
    bool malformed = name.empty() || std::any_of(name.begin(), name.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return c == '/' || u <= 32 || u == 127;
    });
    if (malformed || std::find(routed.begin(), routed.end(), name) != routed.end()) {
      spdlog::warn("plugin gRPC service not routed: {} plugin={} service={}",
                   malformed ? "malformed name" : "name already routed", e.plugin_name,
                   wire_safe(name));
      continue;
    }
    routed.push_back(name);
    auto endpoint = std::make_shared<const PluginGrpcEndpoint>(std::move(e));
    routes.add_prefix("/" + endpoint->service_name + "/",
                      [endpoint, frame](::grpc::GenericServerContext* ctx) -> CallReactor* {
                        return new ProxyCall(ctx, endpoint, frame);
                      });
    spdlog::info("plugin gRPC service routed plugin={} service={}", endpoint->plugin_name,
                 endpoint->service_name);
  }
  return routes;
}

}  // namespace torvi::transport::grpc_plugin_proxy
