/*
 * Runs a real gRPC server on loopback that accepts any method and answers through a handler
 * supplied by the test. Each call gets a reactor that reads one request, passes it to the handler,
 * records it, and then either answers or parks the call. A parked call is shared between its
 * reactor and the service's list, so a cancellation on a gRPC thread and a release from the test
 * can race for it; the `finished` flag under the call's own mutex lets just one of them answer.
 * The list of calls and the list of parked calls sit under a separate service mutex.
 */
#include "transport/peer_testutil.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <stdexcept>

#include "lib/transport_primitives/federated_tls.h"
#include "lib/transport_primitives/server_limits.h"

namespace torvi::transport::testutil {

namespace {

// A message may arrive in several slices. They are appended by length, so zero bytes in the
// payload are kept.
std::string join(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

// One held call: the reactor while it lives, finished at most once by whoever comes first.
struct ScriptedServer::Held {
  // Recursive because `Finish` and `StartWriteAndFinish` are called with it held, and `OnDone`
  // locks it again should gRPC run it on the same thread.
  std::recursive_mutex mu;
  ::grpc::ServerGenericBidiReactor* reactor = nullptr;
  bool finished = false;
  ::grpc::ByteBuffer out;
};

class ScriptedServer::Service final : public ::grpc::CallbackGenericService {
 public:
  explicit Service(ScriptedServer::Handler handler) : handler_(std::move(handler)) {}

  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
    // Created with `new` for each call and deleted by its own `OnDone`, the last reaction gRPC
    // delivers.
    class Reactor final : public ::grpc::ServerGenericBidiReactor {
     public:
      Reactor(Service* service, ::grpc::GenericCallbackServerContext* ctx)
          : service_(service), held_(std::make_shared<Held>()) {
        seen_.method = ctx->method();
        seen_.peer = ctx->peer();
        seen_.deadline = ctx->deadline();
        held_->reactor = this;
        StartRead(&in_);
      }
      void OnReadDone(bool ok) override {
        if (!ok) return finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "no request"), nullptr);
        seen_.request = join(in_);
        // Runs with no lock held, so handlers of concurrent calls may overlap. The call is
        // recorded only afterwards: a handler that asks for `seen()` does not find its own call
        // there.
        ScriptedReply reply = service_->handler_(seen_);
        service_->record(seen_);
        if (reply.hold) {
          service_->hold(held_);
          return;
        }
        finish(reply.status, reply.status.ok() ? &reply.bytes : nullptr);
      }
      // Also ends a parked call. Its entry stays in the service's list, so `held()` goes on
      // counting it until `release` takes the list and skips it.
      void OnCancel() override { finish(::grpc::Status::CANCELLED, nullptr); }
      void OnDone() override {
        {
          // Cleared under the lock so that `release` never uses a deleted reactor. The block ends
          // before `delete this`, which may drop the last reference to the mutex.
          std::lock_guard lk(held_->mu);
          held_->reactor = nullptr;
        }
        delete this;
      }

     private:
      void finish(const ::grpc::Status& status, const std::string* bytes) {
        std::lock_guard lk(held_->mu);
        if (held_->finished) return;
        held_->finished = true;
        if (bytes) {
          ::grpc::Slice slice(*bytes);
          // Kept in the shared state, not on the stack, because gRPC needs the buffer until the
          // write completes.
          held_->out = ::grpc::ByteBuffer(&slice, 1);
          StartWriteAndFinish(&held_->out, {}, status);
        } else {
          Finish(status);
        }
      }

      Service* service_;
      std::shared_ptr<Held> held_;
      SeenCall seen_;
      ::grpc::ByteBuffer in_;
    };
    return new Reactor(this, ctx);
  }

  void record(const SeenCall& call) {
    std::lock_guard lk(mu_);
    seen_.push_back(call);
  }
  void hold(std::shared_ptr<Held> h) {
    {
      std::lock_guard lk(mu_);
      held_.push_back(std::move(h));
    }
    cv_.notify_all();
  }

  ScriptedServer::Handler handler_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SeenCall> seen_;
  std::vector<std::shared_ptr<Held>> held_;
};

ScriptedServer::ScriptedServer(Handler handler, ScriptedServerOptions options)
    : service_(std::make_unique<Service>(std::move(handler))) {
  ::grpc::ServerBuilder builder;
  // Without this, a second server could bind a port already in use and share its connections
  // instead of failing to start.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  transport_primitives::apply_server_limits(builder);
  // Comes after the shared limits so that these settings win; -1 means no size limit.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  if (options.min_ping_interval_ms) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                               *options.min_ping_interval_ms);
  }
  std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
  if (options.ca != nullptr) {
    // The same CA both verifies client certificates and issues the server's own.
    auto verifier = transport_primitives::FederatedClientCertVerifier::create(options.ca->cert_pem);
    if (!verifier) throw std::runtime_error(verifier.error());
    const TestCert cert = issue(*options.ca, options.server_leaf);
    auto c = transport_primitives::server_config(*verifier, cert.cert_pem, cert.key_pem);
    if (!c) throw std::runtime_error(c.error());
    creds = *c;
  }
  int port = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port.value_or(0)), creds, &port);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  // `port` is filled in during the start and stays 0 when the address could not be bound.
  if (!server_ || port == 0) throw std::runtime_error("scripted server did not start");
  address = "127.0.0.1:" + std::to_string(port);
}

ScriptedServer::~ScriptedServer() { stop(); }

void ScriptedServer::stop() {
  if (!server_) return;
  // Calls still open after two seconds are cancelled, so a parked call can delay the stop by that
  // long. The service itself is kept, and `seen()` still works afterwards.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  server_.reset();
}

std::vector<SeenCall> ScriptedServer::seen() const {
  std::lock_guard lk(service_->mu_);
  return service_->seen_;
}

std::size_t ScriptedServer::held() const {
  std::lock_guard lk(service_->mu_);
  return service_->held_.size();
}

bool ScriptedServer::wait_held(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(service_->mu_);
  return service_->cv_.wait_for(lk, limit, [&] { return service_->held_.size() >= n; });
}

void ScriptedServer::release(const ScriptedReply& reply) {
  std::vector<std::shared_ptr<Held>> held;
  {
    std::lock_guard lk(service_->mu_);
    // Taken out in one step so that the answers go out without the service mutex. Calls parked
    // after this point wait for the next release.
    held.swap(service_->held_);
  }
  for (auto& h : held) {
    std::lock_guard lk(h->mu);
    if (h->finished || h->reactor == nullptr) continue;
    h->finished = true;
    if (reply.status.ok()) {
      ::grpc::Slice slice(reply.bytes);
      h->out = ::grpc::ByteBuffer(&slice, 1);
      h->reactor->StartWriteAndFinish(&h->out, {}, reply.status);
    } else {
      h->reactor->Finish(reply.status);
    }
  }
}

}  // namespace torvi::transport::testutil
