torvi_proto(torvi_proto_vfs PROTOS proto/vfs.proto GRPC)
