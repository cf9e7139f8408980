/*
 * Starts real gRPC servers on loopback, with builders passed through apply_server_limits, and
 * checks the limits in two ways. The stream limit is read off the wire: a raw socket speaks just
 * enough HTTP/2 to receive the server's SETTINGS. The keep-alive values are not part of SETTINGS,
 * so a builder option records the channel arguments instead.
 */
#include "lib/transport_primitives/server_limits.h"

#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>

namespace torvi::transport_primitives {
namespace {

// Loops because a TCP read may return fewer bytes than asked. False means the peer closed, an
// error, or the socket's receive timeout.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The parameters of the first non-ACK SETTINGS frame the server sends on a cleartext HTTP/2
// connection.
std::map<std::uint16_t, std::uint32_t> server_settings(int port) {
  std::map<std::uint16_t, std::uint32_t> out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Ten seconds for each read, so a silent server fails the test instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  // The client preface must be followed by a SETTINGS frame; this one is empty, just a 9-byte
  // header of type 4. Its length is given explicitly because the bytes start with a NUL, which
  // would end a plain C string.
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  (void)::send(fd, preface.data(), preface.size(), 0);
  // Other frames may come first and are read past; the bound keeps the loop finite.
  for (int frames = 0; frames < 8; ++frames) {
    std::uint8_t h[9];
    if (!read_exact(fd, h, 9)) break;
    // The frame length is 24 bits, high byte first.
    const std::size_t len = (h[0] << 16) | (h[1] << 8) | h[2];
    std::vector<std::uint8_t> body(len);
    if (len > 0 && !read_exact(fd, body.data(), len)) break;
    // Type 4 is SETTINGS and flag bit 0 marks an ACK, which carries no parameters.
    if (h[3] == 0x4 && (h[4] & 0x1) == 0) {
      // Each parameter is a 2-byte id and a 4-byte value, high byte first: 1024 arrives as 00 00
      // 04 00, and 4 << 8 gives it back.
      for (std::size_t i = 0; i + 6 <= len; i += 6) {
        out[static_cast<std::uint16_t>((body[i] << 8) | body[i + 1])] =
            (std::uint32_t{body[i + 2]} << 24) | (body[i + 3] << 16) | (body[i + 4] << 8) |
            body[i + 5];
      }
      break;
    }
  }
  ::close(fd);
  return out;
}

TEST(ServerLimits, AnnouncesTheStreamLimit) {
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  // Port 0 lets the system choose; the number is in port once the server has started.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  grpc::CallbackGenericService service;  // a server needs at least one service
  builder.RegisterCallbackGenericService(&service);
  EXPECT_EQ(&apply_server_limits(builder), &builder);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  const auto settings = server_settings(port);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  constexpr std::uint16_t kSettingsMaxConcurrentStreams = 0x3;
  ASSERT_TRUE(settings.contains(kSettingsMaxConcurrentStreams));
  EXPECT_EQ(settings.at(kSettingsMaxConcurrentStreams), 1024u);
}

// Sees the channel arguments the server is built with: options run in the order they were
// added, so one added last sees everything added before it.
class ArgumentRecorder : public grpc::ServerBuilderOption {
 public:
  explicit ArgumentRecorder(std::map<std::string, int>* out) : out_(out) {}
  void UpdateArguments(grpc::ChannelArguments* args) override {
    const grpc_channel_args c = args->c_channel_args();
    for (std::size_t i = 0; i < c.num_args; ++i) {
      if (c.args[i].type == GRPC_ARG_INTEGER) (*out_)[c.args[i].key] = c.args[i].value.integer;
    }
  }
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>*) override {}

 private:
  // Not owned: the map must outlive the server's building, when it is filled.
  std::map<std::string, int>* out_;
};

TEST(ServerLimits, PingsEveryConnectionEvery30sAndDropsItAfter10sWithoutAnswer) {
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  grpc::CallbackGenericService service;
  builder.RegisterCallbackGenericService(&service);
  apply_server_limits(builder);
  std::map<std::string, int> args;
  builder.SetOption(std::make_unique<ArgumentRecorder>(&args));
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  // The arguments were recorded while the server was being built, so it can go before they are
  // checked.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  struct Case {
    const char* key;
    int value;
  } cases[] = {
      {GRPC_ARG_KEEPALIVE_TIME_MS, 30'000},
      {GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000},
      {GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1},  // idle connections too
      {GRPC_ARG_MAX_CONCURRENT_STREAMS, 1024},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(args.contains(c.key)) << c.key;
    EXPECT_EQ(args.at(c.key), c.value) << c.key;
  }
}

}  // namespace
}  // namespace torvi::transport_primitives
