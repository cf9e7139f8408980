torvi_proto(torvi_proto_raft PROTOS proto/raft.proto GRPC)
