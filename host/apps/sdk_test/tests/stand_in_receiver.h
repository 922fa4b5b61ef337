// Stands in for a panel of the device page: records the replies and pen
// events that reach it, and destroys the records and frees the copies as a
// panel does.
#ifndef TAVRO_TEST_STAND_IN_RECEIVER_H
#define TAVRO_TEST_STAND_IN_RECEIVER_H

#include <QObject>

#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "libtavro.h"

class StandInReceiver : public QObject {
    Q_OBJECT
  public:
    struct Reply {
        int ret;
        uint64_t req_id;
        tavro_msg_base_t* msg;
    };
    std::vector<Reply> replies;
    std::vector<uint64_t> events;
    std::function<void()> on_reply;

    int watchers() const
    {
        return receivers(SIGNAL(destroyed(QObject*)));
    }

  public slots:
    void slotRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg)
    {
        replies.push_back({ret, req_id, msg});
        tavro_mem_pool_t* pool = msg->pool;
        pool->destroy(&pool);
        if (on_reply) {
            on_reply();
        }
    }
    void slotSignEvent(uint64_t req_id, tavro_sign_event_t* e)
    {
        events.push_back(req_id);
        free(e);
    }
};

#endif
