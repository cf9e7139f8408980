/*
 * Pins the byte format of the zone messages from several sides. Fixed tables check exact
 * encodings, accepted inputs and full fault texts, while a randomized test compares the encoder
 * with libprotobuf's own parser and with the strict decoder. A separate test checks that debug
 * text hides secrets. The tables hold messages through the protobuf base class, so one loop serves
 * many types.
 */
#include "raft/proto/messages.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "raft/raft/hex_testutil.h"

namespace torvi::raft::proto {
namespace {

namespace pb = google::protobuf;

using raft::testing::tohex;
using raft::testing::unhex;

// M has to be named by the caller, since it cannot be deduced from a lambda passed as
// std::function. Returning the base class lets messages of different types share one table.
template <typename M>
std::unique_ptr<pb::Message> make(std::function<void(M&)> fill) {
  auto m = std::make_unique<M>();
  fill(*m);
  return m;
}

TEST(ZoneMessages, EncodingGoldens) {
  struct Case {
    const char* name;
    std::unique_ptr<pb::Message> message;
    const char* hex;
  };
  // Tags are the field number times 8 plus the wire type. "48" is field 9 as a varint, and version
  // -1 is sign-extended to 64 bits, hence ten bytes after it. From field 16 on a tag needs two
  // bytes: gen is field 18, 18 * 8 = 144, written "90 01". Fields with presence set to "" are
  // written with length 0, as in "12 00".
  Case cases[] = {
      {"file_metadata_default", make<FileMetadata>([](auto&) {}), ""},
      {"ttl_zero", make<FileMetadata>([](auto& m) { m.set_ttl_seconds(0.0); }), ""},
      {"ttl_negative_zero", make<FileMetadata>([](auto& m) { m.set_ttl_seconds(-0.0); }), ""},
      {"ttl_nan", make<FileMetadata>([](auto& m) { m.set_ttl_seconds(std::numeric_limits<double>::quiet_NaN()); }),
       "79 00 00 00 00 00 00 f8 7f"},
      {"ttl_one_and_a_half", make<FileMetadata>([](auto& m) { m.set_ttl_seconds(1.5); }), "79 00 00 00 00 00 00 f8 3f"},
      {"version_minus_one", make<FileMetadata>([](auto& m) { m.set_version(version_to_wire(0xFFFFFFFFu)); }),
       "48 ff ff ff ff ff ff ff ff ff 01"},
      {"gen_one", make<FileMetadata>([](auto& m) { m.set_gen(1); }), "90 01 01"},
      {"last_writer_a", make<FileMetadata>([](auto& m) { m.set_last_writer_address("a"); }), "82 01 01 61"},
      {"nested_negative_zero",
       make<ProposeRequest>([](auto& m) {
         // Only the double disappears. The messages around it stay present: command has length 4,
         // put_metadata length 2 and metadata length 0.
         m.mutable_command()->mutable_put_metadata()->mutable_metadata()->set_ttl_seconds(-0.0);
       }),
       "0a 04 0a 02 0a 00"},
      {"listed_negative_zero",
       make<QueryResult>([](auto& m) { m.mutable_list_result()->add_entries()->set_ttl_seconds(-0.0); }),
       "22 02 0a 00"},
      {"query_result_absent_row", make<QueryResult>([](auto& m) { m.mutable_metadata_result(); }), "1a 00"},
      {"raft_response_absent_row", make<RaftResponse>([](auto& m) { m.mutable_metadata_result(); }), "22 00"},
      {"remove_voter", make<RemoveVoterRequest>([](auto& m) {
         m.set_zone_id("z");
         m.set_target_node_id(3);
       }),
       "0a 01 7a 10 03"},
      {"join_zone_request_default", make<JoinZoneRequest>([](auto&) {}), ""},
      {"join_zone_present_empty_error", make<JoinZoneResponse>([](auto& m) { m.set_error(""); }), "12 00"},
      {"propose_present_empty_error", make<ProposeResponse>([](auto& m) { m.set_error(""); }), "12 00"},
      {"revoke_present_empty_key_hash", make<RevokeKeyRequest>([](auto& m) { m.set_key_hash(""); }), "12 00"},
      {"revoke_nothing", make<RevokeKeyRequest>([](auto&) {}), ""},
      {"replicate_default_entry", make<ReplicateEntriesRequest>([](auto& m) { m.add_entries(); }), "12 00"},
      {"node_role_minus_one", make<NodeInfo>([](auto& m) { m.set_role(-1); }), "18 ff ff ff ff ff ff ff ff ff 01"},
      {"default_voter", make<ClusterConfig>([](auto& m) { m.add_voters(); }), "0a 00"},
      {"mint_key_expiry_one", make<MintKeyRequest>([](auto& m) { m.set_expires_at_ms(1); }), "28 01"},
      {"mint_key_zones_in_order", make<MintKeyRequest>([](auto& m) {
         // An empty element of a repeated string is still written, as "1a 00", because dropping it
         // would change the count and the positions.
         m.add_zones("a:r");
         m.add_zones("");
         m.add_zones("b");
       }),
       "1a 03 61 3a 72 1a 00 1a 01 62"},
      {"join_cluster_no_secret", make<JoinClusterResponse>([](auto& m) { m.set_success(true); }), "08 01"},
      {"join_cluster_empty_secret", make<JoinClusterResponse>([](auto& m) { m.set_api_key_secret(""); }), "3a 00"},
      {"join_cluster_fields_5_to_7",
       make<JoinClusterResponse>([](auto& m) {
         // The tags 1a, 2a and 32 are fields 3, 5 and 6; nothing is written for number 4.
         m.set_ca_pem("c");
         m.set_node_cert_pem("n");
         m.set_node_key_pem("k");
       }),
       "1a 01 63 2a 01 6e 32 01 6b"},
      {"crl_empty", make<GetCrlResponse>([](auto&) {}), ""},
      {"discover_no_mounts", make<DiscoverZonesResponse>([](auto&) {}), ""},
      {"mint_key_response", make<MintKeyResponse>([](auto& m) {
         m.set_success(true);
         m.set_key("k");
       }),
       "08 01 1a 01 6b"},
      {"register_ca_response_same_shape", make<RegisterForeignCaResponse>([](auto& m) {
         // Gives the same bytes as the minted key above: the wire holds field numbers and values,
         // not the message type or field names.
         m.set_success(true);
         m.set_fingerprint("k");
       }),
       "08 01 1a 01 6b"},
      {"revoke_response", make<RevokeKeyResponse>([](auto& m) { m.set_removed(true); }), "18 01"},
      {"unregister_response_same_shape", make<UnregisterForeignCaResponse>([](auto& m) { m.set_removed(true); }),
       "18 01"},
      {"read_blob_request", make<ReadBlobRequest>([](auto& m) { m.set_content_id("c"); }), "1a 01 63"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = encode_message(*c.message);
    // Passing the expected text through unhex and tohex evens out its spacing, and a mismatch is
    // shown as readable hex.
    EXPECT_EQ(tohex(bytes), tohex(unhex(c.hex)));
    // The size is computed by a separate function, so it could drift from the real length if only
    // one of them were changed.
    EXPECT_EQ(encoded_message_size(*c.message), bytes.size());
    std::unique_ptr<pb::Message> back(c.message->New());
    ASSERT_TRUE(wire::decode(bytes, *back).has_value());
    // Encoding the decoded message again must give the same bytes, which also shows that
    // present-but-empty fields survive decoding.
    EXPECT_EQ(encode_message(*back), bytes);
  }
  FileMetadata row;
  row.set_ttl_seconds(-0.0);
  row.set_path("/p");
  // Only the path is left: field 1, length 2, "/p". No "79" tag follows for the -0.0.
  EXPECT_EQ(tohex(encode_file_metadata(row)), "0a 02 2f 70");
}

// Decoding is strict about the wire type of known fields and about UTF-8 in strings, but passes
// over field numbers it does not know.
TEST(ZoneMessages, DecodingGoldens) {
  const std::string P = "failed to decode Protobuf message: ";
  struct Case {
    const char* name;
    // The loop decodes straight into this object, so each case needs its own.
    std::unique_ptr<pb::Message> prototype;
    std::string hex;
    std::string fault;  // empty: decodes
    std::function<void(const pb::Message&)> check;
  };
  // In the first case "78" is field 15 as a varint, where a double needs "79". In
  // nested_fault_path the text names the innermost field first and then each enclosing one, ending
  // with the outermost; the bad byte there is "22", field 4 with a length where size expects a
  // varint.
  Case cases[] = {
      {"ttl_as_varint", std::make_unique<FileMetadata>(), "78 01",
       P + "FileMetadata.ttl_seconds: invalid wire type: Varint (expected SixtyFourBit)", nullptr},
      {"unused_numbers_skipped", std::make_unique<FileMetadata>(),
       "10 05 1a 01 61 59 00 00 00 00 00 00 00 00 5d 00 00 00 00 0a 01 2f", "",
       [](const pb::Message& m) {
         const auto& f = dynamic_cast<const FileMetadata&>(m);
         EXPECT_EQ(f.path(), "/");
         // The skipped fields (numbers 2, 3 and 11, the last in both fixed widths) are dropped and
         // not carried along: encoding again gives the path alone.
         EXPECT_EQ(encode_message(f), unhex("0a 01 2f"));
       }},
      {"version_minus_one", std::make_unique<FileMetadata>(), "48 ff ff ff ff ff ff ff ff ff 01", "",
       [](const pb::Message& m) {
         // The ten-byte varint is cut to 32 bits, giving -1, which is the same bit pattern as the
         // unsigned 0xFFFFFFFF.
         EXPECT_EQ(version_from_wire(dynamic_cast<const FileMetadata&>(m).version()), 0xFFFFFFFFu);
       }},
      {"nested_fault_path", std::make_unique<RaftCommand>(), "0a 04 0a 02 22 00",
       P + "FileMetadata.size: PutMetadata.metadata: RaftCommand.put_metadata: invalid wire type: LengthDelimited "
           "(expected Varint)",
       nullptr},
      {"raft_command_field_5", std::make_unique<RaftCommand>(), "2a 00", "",
       [](const pb::Message& m) {
         // A command of unknown number is not a decode error; it leaves the oneof unset, so
         // whoever reads commands has to handle that case.
         EXPECT_EQ(dynamic_cast<const RaftCommand&>(m).command_case(), RaftCommand::COMMAND_NOT_SET);
       }},
      {"put_then_delete", std::make_unique<RaftCommand>(), "0a 00 12 03 0a 01 78", "",
       [](const pb::Message& m) {
         // Both members of the oneof are on the wire, and the later one wins: the empty put is
         // replaced by the delete of "x".
         const auto& c = dynamic_cast<const RaftCommand&>(m);
         ASSERT_EQ(c.command_case(), RaftCommand::kDeleteMetadata);
         EXPECT_EQ(c.delete_metadata().path(), "x");
       }},
      {"query_field_4_skipped", std::make_unique<RaftQuery>(), "22 00 1a 00", "",
       [](const pb::Message& m) { EXPECT_TRUE(dynamic_cast<const RaftQuery&>(m).has_get_lock_info()); }},
      {"string_not_utf8", std::make_unique<DeleteMetadata>(), "0a 01 ff",
       P + "DeleteMetadata.path: invalid string value: data is not UTF-8 encoded", nullptr},
      {"join_cluster_field_4_any_type", std::make_unique<JoinClusterResponse>(),
       "20 01 22 01 61 25 00 00 00 00 21 00 00 00 00 00 00 00 00 08 01", "",
       [](const pb::Message& m) {
         // Number 4 arrives as varint, length-delimited, 32-bit and 64-bit in turn, and all four
         // are skipped. The final "08 01" shows that the decoder kept its place after them.
         const auto& r = dynamic_cast<const JoinClusterResponse&>(m);
         EXPECT_TRUE(r.success());
         EXPECT_FALSE(r.has_api_key_secret());
       }},
      {"listed_key_hash_not_utf8", std::make_unique<ListKeysResponse>(), "1a 03 0a 01 ff",
       P + "ListedKey.key_hash: ListKeysResponse.keys: invalid string value: data is not UTF-8 encoded", nullptr},
      {"listed_key_record_any_bytes", std::make_unique<ListedKey>(), "12 02 ff fe", "",
       [](const pb::Message& m) { EXPECT_EQ(dynamic_cast<const ListedKey&>(m).record(), "\xff\xfe"); }},
      {"join_zone_node_id_wrong_type", std::make_unique<JoinZoneRequest>(), "12 00",
       P + "JoinZoneRequest.node_id: invalid wire type: LengthDelimited (expected Varint)", nullptr},
      {"bool_two_is_true", std::make_unique<JoinZoneRequest>(), "20 02", "",
       [](const pb::Message& m) { EXPECT_TRUE(dynamic_cast<const JoinZoneRequest&>(m).as_learner()); }},
      {"mint_key_success_wrong_type", std::make_unique<MintKeyResponse>(), "0a 00",
       P + "MintKeyResponse.success: invalid wire type: LengthDelimited (expected Varint)", nullptr},
      {"read_blob_skips_1_and_2", std::make_unique<ReadBlobRequest>(), "0a 01 61 12 01 62 1a 01 63", "",
       [](const pb::Message& m) { EXPECT_EQ(dynamic_cast<const ReadBlobRequest&>(m).content_id(), "c"); }},
      {"revoke_present_empty_hash", std::make_unique<RevokeKeyRequest>(), "12 00", "",
       [](const pb::Message& m) {
         // "12 00" sets key_hash to an empty string, which must stay distinct from a request that
         // has no key_hash.
         const auto& r = dynamic_cast<const RevokeKeyRequest&>(m);
         EXPECT_TRUE(r.has_key_hash());
         EXPECT_FALSE(r.has_key());
       }},
      {"error_absent_vs_empty", std::make_unique<ProposeResponse>(), "08 00", "",
       [](const pb::Message& m) { EXPECT_FALSE(dynamic_cast<const ProposeResponse&>(m).has_error()); }},
      {"empty_request_skips_fields", std::make_unique<DiscoverZonesRequest>(), "0a 01 61 10 01 19 00 00 00 00 00 00 00 00",
       "", nullptr},
      {"discover_element_overruns", std::make_unique<DiscoverZonesResponse>(), "0a 03 0a 05 61",
       P + "FederationZoneInfo.zone_id: DiscoverZonesResponse.zones: buffer underflow", nullptr},
      {"search_modes_keep_empty", std::make_unique<GetSearchCapabilitiesResponse>(), "1a 00 1a 01 61", "",
       [](const pb::Message& m) {
         // "1a 00" is an element of its own, so the list is "" followed by "a".
         const auto& r = dynamic_cast<const GetSearchCapabilitiesResponse&>(m);
         ASSERT_EQ(r.search_modes_size(), 2);
         EXPECT_EQ(r.search_modes(0), "");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = wire::decode(unhex(c.hex), *c.prototype);
    if (c.fault.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      // Cases without a check only require that decoding succeeds.
      if (c.check) c.check(*c.prototype);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.fault);
    }
  }
}

TEST(ZoneMessages, SecretsNeverReachDebugText) {
  const std::string secret = "s3cr3t-VALUE";
  // Together these set every field in the redaction list; a field added there should gain an entry
  // here.
  std::vector<std::unique_ptr<pb::Message>> messages;
  messages.push_back(make<MintKeyResponse>([&](auto& m) { m.set_key(secret); }));
  messages.push_back(make<RevokeKeyRequest>([&](auto& m) { m.set_key(secret); }));
  messages.push_back(make<JoinClusterRequest>([&](auto& m) {
    m.set_password(secret);
    m.set_node_id(7);
  }));
  messages.push_back(make<MintAgentResponse>([&](auto& m) { m.set_agent_key_pem(secret); }));
  messages.push_back(make<JoinClusterResponse>([&](auto& m) {
    m.set_node_key_pem(secret);
    m.set_api_key_secret(secret);
  }));
  for (const auto& m : messages) {
    SCOPED_TRACE(m->GetTypeName());
    const std::string text = redacted_debug_string(*m);
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // Without this, the test would also pass if the field were simply left out of the text.
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  }
  // Fields that are not secrets stay readable, and the message itself is not changed.
  JoinClusterRequest req;
  req.set_password(secret);
  req.set_node_address("10.0.0.1:2126");
  EXPECT_NE(redacted_debug_string(req).find("10.0.0.1:2126"), std::string::npos);
  // Redaction must work on a copy, as the caller may still need the real password.
  EXPECT_EQ(req.password(), secret);
}

// Random values for every field of a message, a few levels deep.
void fill_random(pb::Message& m, std::mt19937_64& rng, int depth) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  // A field is left unset about one time in three, so absent fields are covered as well.
  auto coin = [&] { return rng() % 3 != 0; };
  auto text = [&] {
    // All entries are valid UTF-8, because the strict decoder rejects other strings. The empty one
    // covers fields that are present but empty.
    static const char* pool[] = {"", "a", "/zone/path", "\xC3\xA9t\xC3\xA9", "x\xE2\x82\xAC"};
    return std::string(pool[rng() % 5]);
  };
  auto bytes = [&] {
    std::string b(rng() % 12, '\0');
    for (auto& ch : b) ch = static_cast<char>(rng());
    return b;
  };
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (!coin()) continue;
    // Repeated fields get 0 to 3 elements, singular ones a single value.
    const int n = f->is_repeated() ? static_cast<int>(rng() % 4) : 1;
    for (int k = 0; k < n; ++k) {
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          std::string v = f->type() == pb::FieldDescriptor::TYPE_BYTES ? bytes() : text();
          f->is_repeated() ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_UINT64: {
          // Shifting by 0 to 63 bits spreads the values over short and long varints; unshifted
          // ones would nearly all be nine or ten bytes.
          std::uint64_t v = rng() >> (rng() % 64);
          f->is_repeated() ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_INT32: {
          auto v = static_cast<std::int32_t>(rng());
          f->is_repeated() ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(&m, f, rng() & 1) : r->SetBool(&m, f, rng() & 1);
          break;
        case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
          // -0.0 makes the encoder's normalizing path run. NaN would break the comparison in the
          // test below, since MessageDifferencer does not treat NaN as equal to itself by default.
          static const double pool[] = {0.0, -0.0, 1.5, -3e300, std::numeric_limits<double>::infinity(), 5e-324};
          f->is_repeated() ? r->AddDouble(&m, f, pool[rng() % 6]) : r->SetDouble(&m, f, pool[rng() % 6]);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          // Bounds the recursion for types that contain themselves; at depth 0 message fields stay
          // unset.
          if (depth > 0) {
            pb::Message* sub = f->is_repeated() ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
            fill_random(*sub, rng, depth - 1);
          }
          break;
        default:
          // FAIL returns from this function only, but the test is still marked failed, so a new
          // kind of field cannot go untested unnoticed.
          FAIL() << "field type not covered: " << f->full_name();
      }
    }
  }
}

// Takes every top-level message type of the proto file, so a new message is covered without
// editing this test.
TEST(ZoneMessages, LibprotobufReadsOurEncodingsBack) {
  const std::uint64_t seed = std::random_device{}();
  // The seed differs on each run; putting it in the trace lets a failing run be repeated.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const pb::FileDescriptor* file = FileMetadata::descriptor()->file();
  ASSERT_EQ(file->service_count(), 3);
  for (int t = 0; t < file->message_type_count(); ++t) {
    const pb::Descriptor* d = file->message_type(t);
    // The prototype belongs to the factory; only the objects made with New() are owned here.
    const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
    for (int round = 0; round < 40; ++round) {
      std::unique_ptr<pb::Message> m(proto->New());
      fill_random(*m, rng, 3);
      const std::string bytes = encode_message(*m);
      // Comes after encoding on purpose, so that encode_message meets the -0.0 values itself. The
      // expected message then needs the same change, because the parsed one no longer has them.
      normalize_negative_zero(*m);
      std::unique_ptr<pb::Message> parsed(proto->New());
      ASSERT_TRUE(parsed->ParseFromString(bytes)) << d->full_name();
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*m, *parsed)) << d->full_name() << ": " << m->ShortDebugString();
      // The project's own decoder has to agree with libprotobuf on the same bytes.
      std::unique_ptr<pb::Message> decoded(proto->New());
      ASSERT_TRUE(wire::decode(bytes, *decoded).has_value()) << d->full_name();
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*m, *decoded)) << d->full_name();
      // `m` is normalized by now, yet its size must equal the length of bytes encoded while it
      // could still hold -0.0.
      EXPECT_EQ(bytes.size(), encoded_message_size(*m));
    }
  }
}

}  // namespace
}  // namespace torvi::raft::proto
