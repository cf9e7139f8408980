// A stand-in hub for tests: a gRPC server on 127.0.0.1 (port chosen by the system) that answers
// the VFS Call, Read and Delete methods through handlers the test sets, and records every request.
// Header-only so that the tests of other folders can use it too.
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/rt/runtime.h"
#include "proto/vfs.grpc.pb.h"

namespace torvi::kernel::testing {

namespace hubvfs = torvi::grpc::vfs;

// An owned copy of the request's fields, because the gRPC message does not outlive its call while
// tests read the record later.
struct HubCall {
  std::string method;
  std::string payload;
  std::string auth_token;
};

// Requests arrive on gRPC threads while the test sets handlers and reads records, so mutex_ guards
// the three handlers and the three record lists. Service methods record the request, copy the
// handler under the lock and run it after unlocking. A handler may therefore call back into the
// hub, for example to replace itself, without deadlocking.
class FakeHub {
 public:
  using CallHandler = std::function<std::pair<std::string, bool>(const HubCall&)>;
  using ReadHandler = std::function<hubvfs::ReadResponse(const hubvfs::ReadRequest&)>;
  using DeleteHandler = std::function<hubvfs::DeleteResponse(const hubvfs::DeleteRequest&)>;

  // The chosen port is written to port_ during BuildAndStart, so address() is meaningful only
  // after that call.
  FakeHub() {
    ::grpc::ServerBuilder builder;
    // Without port sharing, two servers cannot listen on the same port and receive each other's
    // requests.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  // Calls still running get five seconds to finish; after the deadline gRPC cancels them.
  ~FakeHub() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5)); }

  // BuildAndStart gives null when the server cannot start, and port_ stays 0 when nothing was
  // bound.
  bool running() const { return server_ != nullptr && port_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Takes effect from the next request; one that has already copied the old handler finishes with
  // it. An empty function brings back the UNIMPLEMENTED answer.
  void on_call(CallHandler h) {
    std::lock_guard lock(mutex_);
    call_ = std::move(h);
  }
  void on_read(ReadHandler h) {
    std::lock_guard lock(mutex_);
    read_ = std::move(h);
  }
  void on_delete(DeleteHandler h) {
    std::lock_guard lock(mutex_);
    delete_ = std::move(h);
  }
  // Every Call method answers with this payload and flag.
  void answer(std::string payload, bool is_error = false) {
    // The payload is copied out for each request, so the same answer can be given repeatedly. This
    // replaces a handler set earlier with on_call.
    on_call([payload = std::move(payload), is_error](const HubCall&) {
      return std::pair{payload, is_error};
    });
  }

  // Returns a snapshot copy, so the test can go through it while further requests are being
  // recorded.
  std::vector<HubCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<hubvfs::ReadRequest> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::vector<hubvfs::DeleteRequest> deletes() const {
    std::lock_guard lock(mutex_);
    return deletes_;
  }
  // Forgets the recorded requests only; the handlers stay in place.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    reads_.clear();
    deletes_.clear();
  }

 private:
  class Service : public hubvfs::TorviVFSService::CallbackService {
   public:
    explicit Service(FakeHub* hub) : hub_(hub) {}

    ::grpc::ServerUnaryReactor* Call(::grpc::CallbackServerContext* ctx,
                                     const hubvfs::CallRequest* req,
                                     hubvfs::CallResponse* resp) override {
      HubCall call{req->method(), req->payload(), req->auth_token()};
      CallHandler h;
      {
        std::lock_guard lock(hub_->mutex_);
        // Recording comes before the handler check, so a request answered with UNIMPLEMENTED still
        // shows up in calls().
        hub_->calls_.push_back(call);
        // Each request runs its own copy of the handler. State captured by value starts afresh
        // every time, so a counter has to be captured by reference or through a shared pointer.
        h = hub_->call_;
      }
      auto* reactor = ctx->DefaultReactor();
      if (!h) {
        reactor->Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "no handler"));
        return reactor;
      }
      auto [payload, is_error] = h(call);
      // The response must be filled before Finish, which hands it to gRPC for sending. An is_error
      // answer still travels with status OK: the flag is part of the payload protocol, not a
      // transport failure.
      resp->set_payload(std::move(payload));
      resp->set_is_error(is_error);
      reactor->Finish(::grpc::Status::OK);
      return reactor;
    }

    ::grpc::ServerUnaryReactor* Read(::grpc::CallbackServerContext* ctx,
                                     const hubvfs::ReadRequest* req,
                                     hubvfs::ReadResponse* resp) override {
      ReadHandler h;
      {
        std::lock_guard lock(hub_->mutex_);
        hub_->reads_.push_back(*req);
        h = hub_->read_;
      }
      auto* reactor = ctx->DefaultReactor();
      if (!h) {
        reactor->Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "no handler"));
        return reactor;
      }
      *resp = h(*req);
      reactor->Finish(::grpc::Status::OK);
      return reactor;
    }

    ::grpc::ServerUnaryReactor* Delete(::grpc::CallbackServerContext* ctx,
                                       const hubvfs::DeleteRequest* req,
                                       hubvfs::DeleteResponse* resp) override {
      DeleteHandler h;
      {
        std::lock_guard lock(hub_->mutex_);
        hub_->deletes_.push_back(*req);
        h = hub_->delete_;
      }
      auto* reactor = ctx->DefaultReactor();
      if (!h) {
        reactor->Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "no handler"));
        return reactor;
      }
      *resp = h(*req);
      reactor->Finish(::grpc::Status::OK);
      return reactor;
    }

   private:
    // Not owned. The hub holds this service as a member and cannot be copied or moved because of
    // its mutex, so the pointer stays valid.
    FakeHub* hub_;
  };

  mutable std::mutex mutex_;
  CallHandler call_;
  ReadHandler read_;
  DeleteHandler delete_;
  std::vector<HubCall> calls_;
  std::vector<hubvfs::ReadRequest> reads_;
  std::vector<hubvfs::DeleteRequest> deletes_;
  // Declared before server_, so the server is destroyed first and does not outlive the service
  // registered with it.
  Service service_{this};
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

// A small runtime for the transports of a test.
inline std::shared_ptr<rt::Runtime> hub_test_runtime() {
  rt::RuntimeOptions o;
  o.name = "torvi-kernel";
  o.kind = rt::RuntimeKind::MultiThread;
  o.worker_threads = 2;
  auto r = rt::Runtime::create(o);
  if (!r) return nullptr;
  return std::shared_ptr<rt::Runtime>(std::move(*r));
}

}  // namespace torvi::kernel::testing
