#include "transport/grpc/large_field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "proto/vfs.pb.h"

namespace torvi::transport {
namespace {

namespace vfs = ::torvi::grpc::vfs;

std::string key(int number, int wire_type) {
  std::string out;
  for (std::uint64_t v = (static_cast<std::uint64_t>(number) << 3) | wire_type;; v >>= 7) {
    if (v < 0x80) {
      out.push_back(static_cast<char>(v));
      return out;
    }
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  }
}
std::string field(int number, const std::string& bytes) {
  std::string out = key(number, 2);
  out += key(static_cast<int>(bytes.size() >> 3), static_cast<int>(bytes.size() & 7));  // varint
  return out + bytes;
}

// Cuts `body` into chunks of random sizes (some empty), as a transport hands it over.
std::vector<std::string_view> chunked(const std::string& body, std::mt19937& rng, std::size_t max) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t n = std::min(body.size() - at, std::size_t{rng() % (max + 1)});
    out.emplace_back(body.data() + at, n);
    at += n;
  }
  return out;
}

// Whatever the body and however it is cut, the result is the strict decoder's on the whole body:
// the same message, or the same fault text. A large field lets go of the chunks behind it as it
// is copied: each chunk is named once, in order, and never read after (its bytes are overwritten
// the moment it is named, so a late read would show in the result); every chunk inside the large
// field is let go. Bodies that take the whole-body road let go of nothing.
TEST(DecodeChunks, SameAsTheWholeBodyLettingGoOfWhatWasCopied) {
  const std::string big(300, 'C'), other(200, 'D');
  struct Case {
    const char* name;
    std::string body;
    bool lets_go;
  } cases[] = {
      {"path, content, token", field(1, "/a/b") + field(2, big) + field(3, "tok"), true},
      {"content first", field(2, big) + field(1, "/a"), true},
      {"content last", field(1, "/a") + field(2, big), true},
      {"content below the size kept apart", field(1, "/a") + field(2, "small"), false},
      {"content twice, the last one small", field(2, big) + field(1, "/a") + field(2, "x"), false},
      {"content twice, the last one large", field(2, "x") + field(1, "/a") + field(2, other), true},
      {"content twice, both large", field(2, big) + field(2, other), false},
      {"unknown large field skipped", field(9, other) + field(2, big) + field(1, "/p"), true},
      {"truncated inside the content", (field(1, "/a") + field(2, big)).substr(0, 150), false},
      {"content with the wrong wire type", field(1, "/a") + key(2, 0) + "\x05" + field(3, big),
       false},
      {"invalid UTF-8 in the path", field(1, "\xff\xfe") + field(2, big), false},
      {"bad key", field(2, big) + std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 11),
       false},
      {"empty body", "", false},
  };
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
    vfs::WriteRequest expected;
    const auto want = wire::decode(c.body, expected);
    const std::size_t start = want ? c.body.rfind(expected.content()) : 0;
    const std::size_t end = want ? start + expected.content().size() : 0;
    for (std::size_t max : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
      SCOPED_TRACE("chunks up to " + std::to_string(max));
      // Each chunk in a buffer of its own, as gRPC's slices are.
      std::vector<std::string> owned;
      std::vector<std::size_t> at;  // where each chunk starts in the body
      std::size_t pos = 0;
      for (auto view : max == 0 ? std::vector<std::string_view>{c.body} : chunked(c.body, rng, max)) {
        owned.emplace_back(view);
        at.push_back(pos);
        pos += view.size();
      }
      std::vector<std::string_view> chunks(owned.begin(), owned.end());
      std::vector<std::size_t> named;
      vfs::WriteRequest got;
      const auto have = decode_chunks(chunks, got, 100, [&](std::size_t i) {
        named.push_back(i);
        std::fill(owned[i].begin(), owned[i].end(), 'X');
      });
      ASSERT_EQ(have.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(got.SerializeAsString(), expected.SerializeAsString());
      } else {
        EXPECT_EQ(have.error().to_string(), want.error().to_string());
      }
      for (std::size_t k = 0; k < named.size(); ++k) {
        ASSERT_LT(named[k], owned.size());
        if (k > 0) {
          ASSERT_LT(named[k - 1], named[k]);
        }
      }
      if (!c.lets_go) {
        EXPECT_TRUE(named.empty());
        continue;
      }
      for (std::size_t i = 0; i < owned.size(); ++i) {
        const bool inside = at[i] >= start && at[i] + owned[i].size() <= end;
        if (inside && !owned[i].empty()) {
          EXPECT_TRUE(std::find(named.begin(), named.end(), i) != named.end()) << "chunk " << i;
        }
      }
    }
  }
}

// The payload put between head and tail gives exactly the encoding of the whole message, wherever
// the field sits among the others.
TEST(EncodeAround, SameAsTheWholeEncoding) {
  vfs::ReadResponse bare, full;
  full.set_content_id("id-1");
  full.set_size(1000);
  full.set_gen(7);
  full.set_entry_type(2);
  full.set_stream_next_offset(0);  // present though zero
  full.set_post_hook_needed(true);
  vfs::WriteRequest middle;
  middle.set_path("/x");
  middle.set_auth_token("t");
  struct Case {
    const char* name;
    const google::protobuf::Message* rest;
    int number;
  } cases[] = {
      {"first field, nothing else", &bare, vfs::ReadResponse::kContentFieldNumber},
      {"first field, every other set", &full, vfs::ReadResponse::kContentFieldNumber},
      {"between two fields", &middle, vfs::WriteRequest::kContentFieldNumber},
  };
  // Lengths where the length's varint grows a byte.
  for (std::size_t size : {std::size_t{1}, std::size_t{127}, std::size_t{128}, std::size_t{1000},
                           std::size_t{16383}, std::size_t{16384}}) {
    const std::string payload(size, 'p');
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      std::unique_ptr<google::protobuf::Message> whole(c.rest->New());
      whole->CopyFrom(*c.rest);
      whole->GetReflection()->SetString(
          whole.get(), whole->GetDescriptor()->FindFieldByNumber(c.number), payload);
      const auto around = encode_around(*c.rest, c.number, payload.size());
      EXPECT_EQ(around.head + payload + around.tail, wire::encode(*whole));
    }
  }
}

}  // namespace
}  // namespace torvi::transport
