// Fills any message of the schemas with the same representative values in
// both runtimes, driven by their descriptors: every field set, repeated
// fields with two elements, nested messages filled likewise.
#ifndef WYM_MESSAGE_FILL_H
#define WYM_MESSAGE_FILL_H

#include <google/protobuf/message.h>
#include <protobuf-c/protobuf-c.h>

#include <cstddef>
#include <memory>
#include <vector>

// Owns everything a protobuf-c message built by fill_c points to.
class CArena {
public:
    void *alloc(size_t size);

private:
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

void fill_cpp(google::protobuf::Message &msg);
ProtobufCMessage *fill_c(const ProtobufCMessageDescriptor *desc, CArena &arena);

#endif
