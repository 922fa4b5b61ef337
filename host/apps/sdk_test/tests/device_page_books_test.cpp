// The device page's books against the test-only SDK: when and where a
// completion or a pen event comes, it reaches its live requester once, or
// is dropped with its record or copy destroyed, and never touches a page
// or requester that is gone.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPointer>

#include <stdlib.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_sdk.h"
#include "gui_test_support.h"
#include "stand_in_receiver.h"
#include "tavro_device_widget.h"
#include "tavro_widget.h"

namespace {

constexpr uint32_t kEvaluate = 0x02F12010u;
constexpr uint32_t kSign = 0x02F12020u;

using Receiver = StandInReceiver;

// What a submission left behind. After an accepted request the record belongs to the page and then
// to the reply slot, so the pointer here serves to name the request to the fake SDK and to
// compare; after a refusal it is still the caller's to destroy.
struct Submitted {
    int ret = 0;
    unsigned long id = 0;
    tavro_msg_base_t* record = nullptr;
};

// One page on the fake SDK with two possible requesters. Cases submit through it, let the fake
// finish requests or send pen events at a chosen moment, and call deliver() when the GUI thread is
// to catch up. Until then completions stay queued, which lets a case delete a page or receiver in
// between.
class Books {
  public:
    Books()
    {
        fake_sdk::reset();
        EXPECT_EQ(tavro_init(&ctx), TAVRO_OK);
        page = new TavroDeviceWidget(&ctx, QStringLiteral("fake@T1"));
    }
    // The page goes first, while its receivers may still live, and closing it ends what is
    // pending. The queue is emptied after that, so leftover deliveries are dropped before
    // tavro_free takes the context. Objects that a case has already deleted are null here, and
    // deleting null does nothing.
    ~Books()
    {
        delete page;
        delete a;
        delete b;
        deliver();
        tavro_free(&ctx);
    }

    Submitted submit(Receiver* to, const char* slot = "slotRsp", uint32_t code = kEvaluate)
    {
        Submitted s;
        void* record = nullptr;
        EXPECT_EQ(tavro_device_request_create(page->deviceCtx(), code, &record), TAVRO_OK);
        s.record = static_cast<tavro_msg_base_t*>(record);
        // A sign request needs two things more: the callback for pen events and, in its client
        // word, the panel that receives them. The record is cast both to the base and to the sign
        // type, which relies on the base being at its start.
        if (code == kSign) {
            auto* sign = static_cast<tavro_sign_param_t*>(record);
            sign->track_cb = on_sign_event;
            sign->base.user_data[TAVRO_WORD_SIGN_PANEL] = to;
        }
        s.ret = page->onAsyncRequest(int(code), to, slot, s.record, s.id, 5);
        return s;
    }

    // Runs what the SDK's threads queued for the GUI thread.
    static void deliver()
    {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    tavro_ctx_t ctx{};
    QPointer<TavroDeviceWidget> page;
    // QPointer turns null when a case deletes the object, which keeps the destructor and the check
    // for duplicate replies away from dead receivers.
    QPointer<Receiver> a = new Receiver;
    QPointer<Receiver> b = new Receiver;
};

struct BookCase {
    const char* name;
    std::function<void(Books&)> run;
};

// GoogleTest finds this by its name and prints the case's title instead of the raw bytes of the
// struct.
void PrintTo(const BookCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each entry runs on a fresh Books. The expected number of live records counts the page's
// information record as well: 1 means that all request records are gone, and 0 that the page is
// gone too.
const BookCase kCases[] = {
    {"completion before tavro_device_request returns",
     [](Books& t) {
         // The request finishes inside the SDK call, before the page has been given an id for it.
         // The reply must still carry the id that the caller gets back afterwards.
         fake_sdk::state().on_submit = [](tavro_msg_base_t* r) { fake_sdk::finish(r, 0); };
         Submitted s = t.submit(t.a);
         ASSERT_EQ(s.ret, TAVRO_ASYNC_ACCEPTED);
         EXPECT_NE(s.id, 0u);
         t.deliver();
         ASSERT_EQ(t.a->replies.size(), 1u);
         EXPECT_EQ(t.a->replies[0].ret, 0);
         EXPECT_EQ(t.a->replies[0].req_id, s.id);
         EXPECT_EQ(t.a->replies[0].msg, s.record);
     }},
    {"completion after the receiver is deleted",
     [](Books& t) {
         Submitted s = t.submit(t.a);
         ASSERT_EQ(s.ret, TAVRO_ASYNC_ACCEPTED);
         delete t.a;
         fake_sdk::finish_all(0);
         t.deliver();
         EXPECT_EQ(fake_sdk::live_records(), 1); // the information record only
     }},
    {"receiver deleted while its reply waits for the GUI thread",
     [](Books& t) {
         // Both replies are queued when the first receiver dies; the second receiver shows that
         // dropping one delivery leaves the next one intact.
         t.submit(t.a);
         t.submit(t.b);
         fake_sdk::finish_all(0);
         delete t.a;
         t.deliver();
         EXPECT_EQ(t.b->replies.size(), 1u);
         EXPECT_EQ(fake_sdk::live_records(), 1);
     }},
    {"completion after the page is deleted",
     [](Books& t) {
         // Makes the fake's close leave the request open, so that its completion finds no page.
         // The record must then be destroyed although neither page nor reply slot takes it.
         fake_sdk::state().close_leaves_pending = true;
         t.submit(t.a);
         delete t.page;
         ASSERT_EQ(fake_sdk::pending().size(), 1u);
         fake_sdk::finish_all(0);
         t.deliver();
         EXPECT_TRUE(t.a->replies.empty());
         EXPECT_EQ(fake_sdk::live_records(), 0);
     }},
    {"page deleted with a request pending: the close ends it",
     [](Books& t) {
         // Here the close itself completes the request while the page is being destroyed; the
         // receiver still lives but must hear nothing.
         t.submit(t.a);
         delete t.page;
         t.deliver();
         EXPECT_TRUE(fake_sdk::pending().empty());
         EXPECT_TRUE(t.a->replies.empty());
         EXPECT_EQ(fake_sdk::live_records(), 0);
     }},
    {"-49 followed by remove_cb: the reply, then the box, then offline",
     [](Books& t) {
         std::vector<std::string> seen;
         QObject::connect(t.page, &TavroDeviceWidget::sigDeviceOffline,
                          [&] { seen.push_back("offline"); });
         t.a->on_reply = [&] {
             // The entry records whether a modal box was up when the reply ran, so a box opened
             // too early shows as "reply in box" and not merely as a different order.
             seen.push_back(QApplication::activeModalWidget() ? "reply in box" : "reply");
         };
         Submitted s = t.submit(t.a);
         fake_sdk::finish_all(TAVRO_ERR_LINK);
         fake_sdk::remove_device();
         // The box blocks in its own event loop, so the delivery runs inside the helper, which
         // answers the box and returns its text.
         const QString box = tavroAnswerNextModal([&] { t.deliver(); });
         t.deliver();
         EXPECT_EQ(box, "DeviceOffline");
         EXPECT_EQ(seen, (std::vector<std::string>{"reply", "offline"}));
         ASSERT_EQ(t.a->replies.size(), 1u);
         EXPECT_EQ(t.a->replies[0].ret, TAVRO_ERR_LINK);
         EXPECT_EQ(t.a->replies[0].req_id, s.id);
     }},
    {"remove_cb before the -49 completion: the reply still comes before the box",
     [](Books& t) {
         std::vector<std::string> seen;
         QObject::connect(t.page, &TavroDeviceWidget::sigDeviceOffline,
                          [&] { seen.push_back("offline"); });
         t.a->on_reply = [&] {
             seen.push_back(QApplication::activeModalWidget() ? "reply in box" : "reply");
         };
         t.submit(t.a);
         fake_sdk::remove_device();
         const QString box = tavroAnswerNextModal([&] {
             // The removal is delivered first while the request is still pending, so the page has
             // to hold the box back. Only the completion after it releases the reply and then the
             // box.
             t.deliver();
             fake_sdk::finish_all(TAVRO_ERR_LINK);
             t.deliver();
         });
         EXPECT_EQ(box, "DeviceOffline");
         EXPECT_EQ(seen, (std::vector<std::string>{"reply", "offline"}));
     }},
    {"removal whose pending request never ends: the box comes all the same",
     [](Books& t) {
         int offline = 0;
         QObject::connect(t.page, &TavroDeviceWidget::sigDeviceOffline, [&] { ++offline; });
         t.submit(t.a);
         // Nothing finishes the request from here on, so the page must stop waiting by itself for
         // the box to appear.
         fake_sdk::remove_device();
         const QString box =
             tavroAnswerNextModal([&] { t.deliver(); }, QMessageBox::NoButton, 10000);
         EXPECT_EQ(box, "DeviceOffline");
         EXPECT_EQ(offline, 1);
         // The late completion still has to be taken in, or its record would remain in the final
         // count.
         fake_sdk::finish_all(TAVRO_ERR_LINK); // as the page's close would
         t.deliver();
     }},
    {"a slot name the receiver lacks",
     [](Books& t) {
         // The name is not checked on submission, so the request is accepted; the missing slot
         // matters only at delivery, where the record is destroyed instead of handed over.
         Submitted s = t.submit(t.a, "slotMissing");
         ASSERT_EQ(s.ret, TAVRO_ASYNC_ACCEPTED);
         fake_sdk::finish_all(0);
         t.deliver();
         EXPECT_TRUE(t.a->replies.empty());
         EXPECT_EQ(fake_sdk::live_records(), 1);
     }},
    {"the 64-bit id is matched in full",
     [](Books& t) {
         Submitted sa = t.submit(t.a);
         Submitted sb = t.submit(t.b);
         // Makes sure the fake's ids differ only in their upper halves. Ids such as 0x100000005
         // and 0x200000005 both cut down to 5, and books keyed by 32 bits would mix up the two
         // requests.
         ASSERT_EQ(uint32_t(sa.id), uint32_t(sb.id));
         ASSERT_NE(sa.id, sb.id);
         // Finished in reverse order and with different results, 7 and 0, so that a mix-up shows
         // in the result as well as in the id.
         fake_sdk::finish(sb.record, 7);
         fake_sdk::finish(sa.record, 0);
         t.deliver();
         ASSERT_EQ(t.a->replies.size(), 1u);
         ASSERT_EQ(t.b->replies.size(), 1u);
         EXPECT_EQ(t.a->replies[0].req_id, sa.id);
         EXPECT_EQ(t.a->replies[0].ret, 0);
         EXPECT_EQ(t.b->replies[0].req_id, sb.id);
         EXPECT_EQ(t.b->replies[0].ret, 7);
     }},
    {"a refused request stays the caller's",
     [](Books& t) {
         fake_sdk::state().submit_result = TAVRO_ERR_ARG;
         Submitted s = t.submit(t.a);
         EXPECT_EQ(s.ret, TAVRO_ERR_ARG);
         // Two records live: the page's information record and the refused one, which the page
         // must neither keep nor destroy.
         EXPECT_EQ(fake_sdk::live_records(), 2);
         void* record = s.record;
         tavro_device_request_destroy(t.page->deviceCtx(), &record);
         t.deliver();
         EXPECT_TRUE(t.a->replies.empty());
     }},
    {"missing receiver or slot",
     [](Books& t) {
         unsigned long id = 0;
         void* record = nullptr;
         tavro_device_request_create(t.page->deviceCtx(), kEvaluate, &record);
         auto* base = static_cast<tavro_msg_base_t*>(record);
         // All three calls are turned down before the SDK sees them, so the same record can be
         // used again and is destroyed by the case at the end.
         EXPECT_EQ(t.page->onAsyncRequest(int(kEvaluate), nullptr, "slotRsp", base, id, 5), -1);
         EXPECT_EQ(t.page->onAsyncRequest(int(kEvaluate), t.a, nullptr, base, id, 5), -1);
         EXPECT_EQ(t.page->onAsyncRequest(int(kEvaluate), t.a, "", base, id, 5), -1);
         EXPECT_TRUE(fake_sdk::pending().empty());
         tavro_device_request_destroy(t.page->deviceCtx(), &record);
     }},
    {"a receiver that submits twice is watched once, and both go with it",
     [](Books& t) {
         t.submit(t.a);
         t.submit(t.a);
         // Both requests share one watch on the receiver; its single end must be enough to drop
         // both completions.
         EXPECT_EQ(t.a->watchers(), 1);
         delete t.a;
         fake_sdk::finish_all(0);
         t.deliver();
         EXPECT_EQ(fake_sdk::live_records(), 1);
     }},
    {"pen events reach the sign panel in order before its reply",
     [](Books& t) {
         std::vector<size_t> events_at_reply;
         // Notes how many pen events had arrived when the reply ran: the 2 expected below means
         // that none was overtaken by it.
         t.a->on_reply = [&] { events_at_reply.push_back(t.a->events.size()); };
         Submitted s = t.submit(t.a, "slotRsp", kSign);
         fake_sdk::pen_event(s.record, 1);
         fake_sdk::pen_event(s.record, 2);
         fake_sdk::finish(s.record, 0);
         t.deliver();
         EXPECT_EQ(t.a->events, (std::vector<uint64_t>{s.id, s.id}));
         EXPECT_EQ(events_at_reply, std::vector<size_t>{2});
     }},
    {"pen events before tavro_device_request returns",
     [](Books& t) {
         // The first event comes while the submission is still running, when the page cannot yet
         // look the request up by its id; it must be delivered like the second one, sent after the
         // return.
         fake_sdk::state().on_submit = [](tavro_msg_base_t* r) { fake_sdk::pen_event(r, 1); };
         Submitted s = t.submit(t.a, "slotRsp", kSign);
         fake_sdk::pen_event(s.record, 2);
         t.deliver();
         EXPECT_EQ(t.a->events.size(), 2u);
         fake_sdk::finish(s.record, 0);
         t.deliver();
         EXPECT_EQ(t.a->replies.size(), 1u);
     }},
    {"pen events after the sign panel is replaced are dropped",
     [](Books& t) {
         Submitted s = t.submit(t.a, "slotRsp", kSign);
         // The two events take different paths: this one is already queued when the panel dies,
         // the next arrives when the panel is gone. Neither may reach the old address.
         fake_sdk::pen_event(s.record, 1);
         delete t.a;
         fake_sdk::pen_event(s.record, 2);
         fake_sdk::finish(s.record, 0);
         t.deliver();
         EXPECT_EQ(fake_sdk::live_records(), 1);
     }},
};

class DevicePageBooks : public ::testing::TestWithParam<BookCase> {};

TEST_P(DevicePageBooks, EachRecordOnceAndEachReplyOnce)
{
    const int created_before = fake_sdk::records_created();
    {
        // The inner block destroys Books before the final counts, so records that only the page's
        // close or the last delivery releases are included.
        Books t;
        ASSERT_NE(t.page->deviceInfo(), nullptr);
        // A failed ASSERT inside a case returns from its lambda only, so the checks below still
        // run.
        GetParam().run(t);
        for (Receiver* r : {t.a.data(), t.b.data()}) {
            if (r != nullptr) {
                std::set<uint64_t> ids;
                for (const Receiver::Reply& reply : r->replies) {
                    // insert reports false for an id already seen, which means that one request
                    // was answered twice.
                    EXPECT_TRUE(ids.insert(reply.req_id).second) << "a reply came twice";
                }
            }
        }
    }
    // Shows that the case created records at all, without which the zero below would prove
    // nothing.
    EXPECT_GT(fake_sdk::records_created(), created_before);
    EXPECT_EQ(fake_sdk::live_records(), 0);
    EXPECT_EQ(fake_sdk::bad_destroys(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, DevicePageBooks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BookCase>& p) {
                             std::string n;
                             for (const char* c = p.param.name; *c != '\0'; ++c) {
                                 // Test names may hold only letters, digits and underscores, so
                                 // "-49 followed" becomes "_49_followed". Titles must stay
                                 // distinct after this replacement. The cast keeps isalnum away
                                 // from negative char values.
                                 n += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return n;
                         });

} // namespace
