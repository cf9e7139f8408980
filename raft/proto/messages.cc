/*
 * Applies two rules to protobuf messages through reflection: -0.0 is encoded as 0.0, and secret
 * fields are blanked before debug text is made. Both are recursive walks over the fields of a
 * message and its submessages. The public functions that take a const message change a copy, so
 * the caller's object stays as it was; normalize_negative_zero edits in place.
 */
#include "raft/proto/messages.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace torvi::raft::proto {

namespace pb = google::protobuf;

namespace {

// -0.0 == 0.0 holds, so only the sign bit tells them apart.
bool is_negative_zero(double d) { return d == 0.0 && std::signbit(d); }

// Whether a message type holds a double field at any depth; worked out once per type.
bool reaches_double(const pb::Descriptor* d, std::unordered_set<const pb::Descriptor*>& seen) {
  // Stops the recursion on types that contain themselves. Returning false for a type already seen
  // loses nothing: it is either still being searched further up or was finished without a double,
  // since a hit ends the whole search.
  if (!seen.insert(d).second) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE) return true;
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && reaches_double(f->message_type(), seen)) return true;
  }
  return false;
}

bool holds_doubles(const pb::Descriptor* d) {
  static std::mutex mu;
  static std::unordered_map<const pb::Descriptor*, bool> memo;
  // Held during the search too, which is fine because reaches_double never calls back into this
  // function. Only the answer for `d` is stored, as answers for types inside a cycle may be
  // incomplete.
  std::lock_guard lock(mu);
  auto it = memo.find(d);
  if (it != memo.end()) return it->second;
  std::unordered_set<const pb::Descriptor*> seen;
  bool r = reaches_double(d, seen);
  memo.emplace(d, r);
  return r;
}

// Visits every double field value; `fix` turns -0.0 into 0.0 when set. Returns whether a -0.0
// was found.
bool walk_doubles(const pb::Message& m, pb::Message* mut) {
  const pb::Descriptor* d = m.GetDescriptor();
  // Skips whole subtrees that cannot hold a double, so most of the cost is one lookup per message.
  if (!holds_doubles(d)) return false;
  const pb::Reflection* r = m.GetReflection();
  bool found = false;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE) {
      if (f->is_repeated()) {
        for (int k = 0; k < r->FieldSize(m, f); ++k) {
          if (is_negative_zero(r->GetRepeatedDouble(m, f, k))) {
            found = true;
            if (mut) mut->GetReflection()->SetRepeatedDouble(mut, f, k, 0.0);
          }
        }
      } else if (is_negative_zero(r->GetDouble(m, f))) {
        found = true;
        if (mut) mut->GetReflection()->SetDouble(mut, f, 0.0);
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && holds_doubles(f->message_type())) {
      if (f->is_repeated()) {
        for (int k = 0; k < r->FieldSize(m, f); ++k) {
          // When normalizing, `m` and `*mut` are the same object, so `sub` and the element read
          // next are the same too.
          pb::Message* sub = mut ? mut->GetReflection()->MutableRepeatedMessage(mut, f, k) : nullptr;
          // `|=` does not short-circuit, so later elements are still visited and fixed after a
          // first hit.
          found |= walk_doubles(r->GetRepeatedMessage(m, f, k), sub);
        }
      } else if (r->HasField(m, f)) {
        // Reached only for a present submessage; MutableMessage on an absent one would create it
        // and change the encoding.
        pb::Message* sub = mut ? mut->GetReflection()->MutableMessage(mut, f) : nullptr;
        found |= walk_doubles(r->GetMessage(m, f), sub);
      }
    }
  }
  return found;
}

// Full names of the fields that carry secrets.
bool is_secret(const pb::FieldDescriptor* f) {
  // Matching is by full name, so a new or renamed secret field must be entered here or it is
  // printed in clear.
  static const std::unordered_set<std::string_view> kSecrets = {
      "torvi.raft.MintKeyResponse.key",          "torvi.raft.RevokeKeyRequest.key",
      "torvi.raft.JoinClusterRequest.password",  "torvi.raft.MintAgentResponse.agent_key_pem",
      "torvi.raft.JoinClusterResponse.node_key_pem", "torvi.raft.JoinClusterResponse.api_key_secret",
  };
  return kSecrets.contains(f->full_name());
}

void redact(pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING && is_secret(f)) {
      // A field with presence is replaced even when set to "", while one without presence counts
      // as set only when it is not empty.
      const bool present = f->has_presence() ? r->HasField(m, f) : !r->GetString(m, f).empty();
      if (present) r->SetString(&m, f, "<redacted>");
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int k = 0; k < r->FieldSize(m, f); ++k) redact(*r->MutableRepeatedMessage(&m, f, k));
      } else if (r->HasField(m, f)) {
        redact(*r->MutableMessage(&m, f));
      }
    }
  }
}

}  // namespace

bool has_negative_zero(const pb::Message& message) { return walk_doubles(message, nullptr); }

bool normalize_negative_zero(pb::Message& message) { return walk_doubles(message, &message); }

std::string encode_message(const pb::Message& message) {
  if (!has_negative_zero(message)) return wire::encode(message);
  std::unique_ptr<pb::Message> copy(message.New());
  copy->CopyFrom(message);
  normalize_negative_zero(*copy);
  return wire::encode(*copy);
}

std::size_t encoded_message_size(const pb::Message& message) {
  if (!has_negative_zero(message)) return wire::encoded_size(message);
  // Must follow the same rule as encode_message, or the size would be off: a ttl_seconds of -0.0
  // takes 9 bytes if written and none here.
  std::unique_ptr<pb::Message> copy(message.New());
  copy->CopyFrom(message);
  normalize_negative_zero(*copy);
  return wire::encoded_size(*copy);
}

std::string encode_file_metadata(const FileMetadata& metadata) {
  // Looks at ttl_seconds alone, without the reflection walk; another double added to FileMetadata
  // would need the same treatment here.
  if (!is_negative_zero(metadata.ttl_seconds())) return metadata.SerializeAsString();
  FileMetadata copy = metadata;
  copy.set_ttl_seconds(0.0);
  return copy.SerializeAsString();
}

std::string redacted_debug_string(const pb::Message& message) {
  std::unique_ptr<pb::Message> copy(message.New());
  copy->CopyFrom(message);
  redact(*copy);
  return copy->ShortDebugString();
}

}  // namespace torvi::raft::proto
