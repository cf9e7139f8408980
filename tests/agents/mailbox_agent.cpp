// A small agent program for the end-to-end tests, run by the daemon as a managed session's
// child: mailbox_agent <daemon address> <agent id> <reply inbox>.
//
// It reads its session id as the first line of standard input, waits for one message in its
// inbox ("/agents/<agent id>/chat-with-me"), reports BUSY, answers into the reply inbox, prints
// "got <message>" on standard output, reports AWAITING_INPUT and then waits for standard input
// to end. Every wait is bounded; it gives up with status 2.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "proto/vfs.grpc.pb.h"

namespace vfs = torvi::grpc::vfs;

namespace {

std::unique_ptr<vfs::TorviVFSService::Stub> g_stub;

std::unique_ptr<grpc::ClientContext> context(int seconds) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  return ctx;
}

bool call(const std::string& method, const std::string& payload) {
  vfs::CallRequest req;
  req.set_method(method);
  req.set_payload(payload);
  vfs::CallResponse resp;
  auto ctx = context(10);
  auto st = g_stub->Call(ctx.get(), req, &resp);
  if (!st.ok() || resp.is_error()) {
    std::cerr << "call " << method << " failed: " << st.error_message() << resp.payload() << "\n";
    return false;
  }
  return true;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: mailbox_agent ADDRESS AGENT_ID REPLY_INBOX\n";
    return 2;
  }
  const std::string address = argv[1];
  const std::string agent_id = argv[2];
  const std::string reply_inbox = argv[3];
  std::string session;
  if (!std::getline(std::cin, session) || session.empty()) return 2;
  g_stub = vfs::TorviVFSService::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));

  // The first message of the inbox, waited for at most 60 s.
  const std::string inbox = "/agents/" + agent_id + "/chat-with-me";
  std::string message;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (message.empty() && std::chrono::steady_clock::now() < end) {
    vfs::StreamReadAtRequest req;
    req.set_path(inbox);
    req.set_offset(0);
    req.set_blocking(true);
    req.set_timeout_ms(1000);
    vfs::StreamReadAtResponse resp;
    auto ctx = context(10);
    auto st = g_stub->StreamReadAt(ctx.get(), req, &resp);
    if (st.ok() && !resp.is_error() && !resp.empty() && !resp.timed_out()) message = resp.payload();
  }
  if (message.empty()) return 2;

  if (!call("agent_update_state", "{\"pid\":" + json_string(session) + ",\"state\":\"BUSY\"}")) {
    return 2;
  }
  vfs::StreamWriteRequest reply;
  reply.set_path(reply_inbox);
  reply.set_data("{\"re\":" + json_string(message) + ",\"session\":" + json_string(session) + "}");
  vfs::StreamWriteResponse written;
  auto ctx = context(10);
  if (!g_stub->StreamWriteNowait(ctx.get(), reply, &written).ok() || written.is_error()) return 2;
  std::cout << "got " << message << std::endl;
  if (!call("agent_update_state",
            "{\"pid\":" + json_string(session) + ",\"state\":\"AWAITING_INPUT\"}")) {
    return 2;
  }
  // Wait for the end of input (or to be stopped).
  std::string rest;
  while (std::getline(std::cin, rest)) {
  }
  return 0;
}
