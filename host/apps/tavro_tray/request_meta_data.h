#ifndef REQUEST_META_DATA_H
#define REQUEST_META_DATA_H

/* One pending asynchronous request of a Qt client, filed in a map keyed by
 * its request id: the tray's request engine and the test program's device
 * page keep the same record. Allocated zeroed (calloc) and released with
 * free by whoever takes it out of its map. */

#include <cstddef>
#include <cstdint>
#include <cstring>

class QObject;

struct RequestMetaData {
    uint32_t deadline; // submission time + timeout in seconds, cut to 32 bits; 0 if unused
    uint64_t req_id;   // the request id, also the map key
    char slot[95];     // the reply method's name, NUL-terminated
    uint8_t answered;  // set just before the reply is delivered
    QObject* receiver; // the requester, not owned
};

static_assert(sizeof(void*) != 8 || (offsetof(RequestMetaData, req_id) == 8 &&
                                     offsetof(RequestMetaData, slot) == 16 &&
                                     offsetof(RequestMetaData, answered) == 111 &&
                                     offsetof(RequestMetaData, receiver) == 112),
              "RequestMetaData layout");

/* Copies at most 94 characters of the reply method's name. */
inline void requestMetaDataSetSlot(RequestMetaData* md, const char* slot)
{
    strncpy(md->slot, slot, sizeof md->slot - 1);
    md->slot[sizeof md->slot - 1] = '\0';
}

#endif
