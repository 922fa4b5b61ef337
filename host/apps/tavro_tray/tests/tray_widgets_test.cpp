// The tray's widgets on the offscreen screen, with a worker whose send
// function records what the pages send and replies fed to the pages as
// the proxy hands them over: the task line, the snapshot, the staff-user
// area, the window's tabs and the device page's requests and replies.
#include "chase_widget.h"
#include "gui_test_support.h"
#include "tavro_device_user_widget.h"
#include "tavro_device_widget.h"
#include "tavro_view.h"
#include "terminal_tasks.h"
#include "tray_test_loop.h"
#include "wym.request.pb.h"
#include "wym.response.pb.h"
#include "wym_codes.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QBuffer>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QMutex>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using emterm::Bytes;
using emterm::Frame;
namespace rq = wym::request;
namespace rs = wym::response;

// ---- what the pages send, and what comes back

struct Sent {
    int device_id;
    // The total as the caller passed it, not the sum of the pieces, so that tests can check the
    // caller's arithmetic.
    int total;
    // Parsed from the bytes after the six-byte prefix.
    Frame frame;
};

// Requests in sending order. SetUp empties it, and tests index it from the page's first request
// on.
std::vector<Sent> g_sent;
// What recordSend returns. Any value but 0 plays a refused send, yet the request is still
// recorded.
int g_send_result = 0;

// Stands in for the worker's send function. It joins the pieces first, so the tests don't depend
// on how a page splits a message, then checks the prefix and keeps the parsed frame.
int recordSend(vek_worker_s*, int device_id, const struct iovec* iov, int count, int total)
{
    Bytes all;
    for (int i = 0; i < count; i++) {
        auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
        all.insert(all.end(), p, p + iov[i].iov_len);
    }
    Sent s{device_id, total, Frame()};
    // The six-byte prefix and a frame with an empty body make 44 bytes, the least a request can
    // have.
    EXPECT_GE(all.size(), 44u);
    EXPECT_EQ(all[0], 0x10);
    EXPECT_EQ(all[1], 0x01);
    // The length is big-endian and leaves out the prefix itself: a request without a body has 44
    // bytes in all and carries 38, sent as 00 00 00 26.
    uint32_t len = (uint32_t)all[2] << 24 | (uint32_t)all[3] << 16 | (uint32_t)all[4] << 8 | all[5];
    EXPECT_EQ(len + 6, all.size());
    EXPECT_TRUE(emterm::read_frame(all.data() + 6, all.size() - 6, s.frame));
    g_sent.push_back(s);
    return g_send_result;
}

// Hands out one static worker for all pages. It is zeroed before writev is set, so no other member
// holds a stray value.
vek_worker_s* fakeWorker()
{
    static vek_worker_s worker = [] {
        vek_worker_s w;
        memset(&w, 0, sizeof w);
        w.writev = recordSend;
        return w;
    }();
    return &worker;
}

vek_proxy_device_info_s deviceInfo(const char* serial, int id)
{
    vek_proxy_device_info_s info;
    // Zeroing first also gives the serial number its terminator: strncpy below writes at most size
    // - 1 bytes and adds none when the text is longer.
    memset(&info, 0, sizeof info);
    info.id = id;
    strncpy(info.serial_number, serial, sizeof info.serial_number - 1);
    strcpy(info.speed_desc, "USB 2.0 (480Mbps)");
    return info;
}

// The partial form doesn't insist on required fields, so a test can fill in just the fields it is
// about.
template <class M> Bytes bytesOf(const M& m)
{
    std::string s = m.SerializePartialAsString();
    return Bytes(s.begin(), s.end());
}

// Counterpart of bytesOf. A failed parse marks the test as failed but still returns the message,
// since a function with a return value can't use ASSERT.
template <class M> M parsed(const Frame& f)
{
    M m;
    EXPECT_TRUE(m.ParsePartialFromArray(f.body.data(), (int)f.body.size()));
    return m;
}

// One chunk as the proxy hands it over: the service key and one frame.
QByteArray chunk(const Bytes& frame)
{
    QByteArray out("\x10\x01", 2);
    uint32_t len = (uint32_t)frame.size();
    // Most significant byte first, as recordSend reads it: a frame of 300 bytes gives 00 00 01 2C.
    const char head[4] = {(char)(len >> 24), (char)(len >> 16), (char)(len >> 8), (char)len};
    out.append(head, 4);
    out.append(reinterpret_cast<const char*>(frame.data()), (int)frame.size());
    return out;
}

// Answers a recorded request. The command and the request id are copied from it, because the page
// tells by them which of its requests the reply belongs to.
void reply(TavroDeviceWidget& page, const Frame& request, uint32_t status, const Bytes& body)
{
    page.onUsbExecute(
        chunk(emterm::make_frame(WYM_TYPE_RSP, request.svr_code, status, request.req_id, body)));
}

// Feeds a message nobody asked for. Its request id is 0, while the page's own requests count from
// 1, so it can't be taken for a reply.
void notify(TavroDeviceWidget& page, uint32_t code, const Bytes& body, uint8_t type = WYM_TYPE_P2P)
{
    page.onUsbExecute(chunk(emterm::make_frame(type, code, 0, 0, body)));
}

// The requests sent with this command since `from`.
std::vector<Frame> sentWith(uint32_t code, size_t from = 0)
{
    // Holds copies, so the result stays valid when later sends make g_sent grow.
    std::vector<Frame> found;
    for (size_t i = from; i < g_sent.size(); i++) {
        if (g_sent[i].frame.svr_code == code) {
            found.push_back(g_sent[i].frame);
        }
    }
    return found;
}

// Several rounds are run because handling one event can post others, such as a deferred deletion
// or a repaint.
void settle(int rounds = 3)
{
    for (int i = 0; i < rounds; i++) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// ---- log lines

QStringList g_messages;
// The handler that was installed before SetUp. collect passes messages on to it, and TearDown puts
// it back.
QtMessageHandler g_previous = nullptr;

void collect(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    g_messages << msg;
    g_previous(type, context, msg);
}

// Looks for a part of a message in everything logged since SetUp, not just since the last step.
bool logged(const QString& part)
{
    for (const QString& m : g_messages) {
        if (m.contains(part)) {
            return true;
        }
    }
    return false;
}

class Tray : public ::testing::Test {
  protected:
    // The lists are emptied before the handler goes in, so a test sees its own messages and
    // requests only.
    void SetUp() override
    {
        g_sent.clear();
        g_send_result = 0;
        g_messages.clear();
        g_previous = qInstallMessageHandler(collect);
    }
    // The settle lets deletions that the test left pending happen here and not in the middle of
    // the next test.
    void TearDown() override
    {
        qInstallMessageHandler(g_previous);
        settle();
    }
};

// Builds a notice as the task line gets it. Type 1 announces a running task, bit 0 of the flags
// makes it a red one that asks before cancelling, and the timeout is in seconds.
rs::task_notify taskNotice(int type, const char* name, const char* local, int code, int64_t id,
                           int flags, int timeout, int64_t svr_id = 7)
{
    rs::task_notify n;
    n.set_notfiy_id("n1");
    n.set_task_name(name);
    // A null local name leaves the field unset, which is different from an empty one; the line
    // then shows the task name.
    if (local) {
        n.set_task_namme_local(local);
    }
    n.set_task_code(code);
    n.set_request_id(id);
    n.set_type(type);
    n.set_flags(flags);
    n.set_timeout(timeout);
    n.set_svr_id(svr_id);
    return n;
}

// Relies on the label being the first QLabel found below the line.
QLabel* taskLabel(TavroDeviceTaskWidget& line)
{
    return line.findChild<QLabel*>();
}

// ---- task line

TEST_F(Tray, TaskLineCountsDownAndNames)
{
    TavroDeviceTaskWidget line;
    // Taken only to look at its state. The ticks come from direct slotTimeout calls, so the test
    // doesn't wait for real seconds.
    auto* timer = line.findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(taskLabel(line)->text(), "NoTask");
    EXPECT_TRUE(line.cancelButton()->isHidden());

    line.onTask(taskNotice(1, "Sign", nullptr, (int)WYM_CMD_SIGN, 5, 0, 3));
    EXPECT_EQ(taskLabel(line)->text(), "Sign(3)");
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 1000);
    EXPECT_FALSE(line.cancelButton()->isHidden());
    EXPECT_TRUE(taskLabel(line)->styleSheet().isEmpty());
    // Three ticks use up the 3 seconds. At 0 the number and its brackets vanish and the timer
    // stops, but the task's name stays.
    for (const char* text : {"Sign(2)", "Sign(1)", "Sign"}) {
        line.slotTimeout();
        EXPECT_EQ(taskLabel(line)->text(), text);
    }
    EXPECT_FALSE(timer->isActive());

    struct Case {
        rs::task_notify notice;
        QString text;
        bool counting;
    } cases[] = {
        {taskNotice(1, "Sign", nullptr, (int)WYM_CMD_SIGN, 5, 0, 0), "Sign", false},
        {taskNotice(1, "", nullptr, (int)WYM_CMD_SIGN, 5, 0, 0), "2f12020", false},
        {taskNotice(1, "Sign", "Unterschrift", (int)WYM_CMD_SIGN, 5, 0, 9), "Unterschrift(9)",
         true},
        {taskNotice(1, "VT %2", nullptr, 1, 5, 0, 4), "VT %2(4)", true},
        {taskNotice(0, "Sign", nullptr, (int)WYM_CMD_SIGN, 5, 0, 9), "NoTask", false},
        {taskNotice(2, "Sign", nullptr, (int)WYM_CMD_SIGN, 5, 0, 9), "NoTask", false},
    };
    // Each case begins with a task counting down from 30, so a notice without a timeout or of
    // another type must really stop the timer and replace the text. The cases cover an empty name,
    // a local name that wins over the plain one, and a "%2" that must survive the formatting.
    for (const Case& c : cases) {
        line.onTask(taskNotice(1, "Before", nullptr, 1, 1, 0, 30));
        line.onTask(c.notice);
        EXPECT_EQ(taskLabel(line)->text(), c.text);
        EXPECT_EQ(timer->isActive(), c.counting) << c.text.toStdString();
        // The button is there for type 1 alone; types 0 and 2 both return the line to "NoTask".
        EXPECT_EQ(line.cancelButton()->isHidden(), c.notice.type() != 1);
    }
}

TEST_F(Tray, TaskLineAsksBeforeCancellingARedTask)
{
    TavroDeviceTaskWidget line;
    // One emission of the cancel signal, with its arguments in order.
    struct Cancel {
        uint64_t req_id;
        uint32_t act_code;
        uint64_t svr_id;
    };
    std::vector<Cancel> cancels;
    QObject::connect(&line, &TavroDeviceTaskWidget::sigCancelReuest,
                     [&](uint64_t r, uint32_t a, uint64_t s) {
                         cancels.push_back({r, a, s});
                     });
    // The id needs more than 32 bits. If it were cut to 32 on its way to the signal, 0x34567890
    // would arrive and the check below would fail.
    line.onTask(taskNotice(1, "Sign", nullptr, (int)WYM_CMD_SIGN, 0x1234567890LL, 1, 20, 42));
    EXPECT_EQ(taskLabel(line)->styleSheet(), "color: #FF0000;");

    QString text;
    // Has to be armed before the click, because click() doesn't return until the box has closed.
    whenModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        text = box->text();
        EXPECT_EQ(box->informativeText(), "Are you sure you want to cancel the current task?");
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
        // Gives the box time to be laid out and painted before the picture is taken.
        settle();
        tavroSaveScreenshot(box, "tray_cancel_confirmation");
        // Answering No ends the box's loop, lets the click below return, and must emit nothing.
        box->button(QMessageBox::No)->click();
    });
    line.cancelButton()->click();
    EXPECT_EQ(text, "The current task is to Sign.");
    EXPECT_EQ(cancels.size(), 0u);
    EXPECT_TRUE(line.cancelButton()->isEnabled());

    tavroAnswerNextModal([&] { line.cancelButton()->click(); }, QMessageBox::Yes);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].req_id, 0x1234567890ULL);
    EXPECT_EQ(cancels[0].act_code, WYM_CMD_SIGN);
    EXPECT_EQ(cancels[0].svr_id, 42u);
    // Stays disabled after a confirmed cancel, so the same task can't be cancelled twice while the
    // answer is pending.
    EXPECT_FALSE(line.cancelButton()->isEnabled());

    // A notice while the box is open ends it without a cancel.
    line.onTask(taskNotice(1, "Sign", nullptr, (int)WYM_CMD_SIGN, 9, 1, 20));
    // Runs inside the box's own loop. The type 0 notice says the task is over, so there is nothing
    // left to confirm.
    whenModal([&](QWidget*) { line.onTask(taskNotice(0, "Sign", nullptr, 0, 9, 0, 0)); });
    line.cancelButton()->click();
    // Still the one cancel from the Yes above.
    EXPECT_EQ(cancels.size(), 1u);
    // This also proves that the box opened, as the notice that clears the line is sent only from
    // inside it.
    EXPECT_EQ(taskLabel(line)->text(), "NoTask");

    // Without bit 0, no question.
    line.onTask(taskNotice(1, "Input", nullptr, (int)WYM_CMD_INPUT, 11, 0, 20));
    // No answer is prepared here, so the signal has to come straight from the click.
    line.cancelButton()->click();
    EXPECT_EQ(cancels.size(), 2u);
}

// ---- snapshot

QPixmap grey(int w, int h)
{
    // The colour is of no interest; the tests look at the size alone.
    QPixmap p(w, h);
    p.fill(Qt::darkGray);
    return p;
}

// The preview is always 240 high and the width follows the picture's proportions: 1280x800 gives
// 1280 * 240 / 800 = 384, and 100x50 is enlarged to 480.
TEST_F(Tray, SnapshotScalesToItsHeightAndOpensTheFullPicture)
{
    SnapshootWidget preview;
    auto* label = preview.findChild<QLabel*>();
    auto* refresh = preview.findChild<QPushButton*>();
    ASSERT_TRUE(label && refresh);
    preview.setPixmap(grey(1280, 800));
    EXPECT_EQ(label->pixmap(Qt::ReturnByValue).size(), QSize(384, 240));
    preview.setPixmap(grey(100, 50));
    EXPECT_EQ(label->pixmap(Qt::ReturnByValue).size(), QSize(480, 240));
    // Brings the large picture back, so the dialog below has an original that differs from its
    // preview.
    preview.setPixmap(grey(1280, 800));

    QString title;
    QSize shown;
    whenModal([&](QWidget* dialog) {
        title = dialog->windowTitle();
        // The full 1280x800 here shows that the widget keeps the original beside the scaled
        // preview.
        shown = dialog->findChild<QLabel*>()->pixmap(Qt::ReturnByValue).size();
        tavroSaveScreenshot(dialog, "tray_snapshot_dialog");
        dialog->close();
    });
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    // sendEvent delivers directly and the dialog runs inside it, so title and shown are filled in
    // by the time it returns.
    QApplication::sendEvent(&preview, &dbl);
    EXPECT_EQ(title, "resolution(1280*800)");
    EXPECT_EQ(shown, QSize(1280, 800));

    int clicks = 0;
    QObject::connect(&preview, &SnapshootWidget::sigRefreshClicked, [&] { clicks++; });
    refresh->click();
    // click() on a disabled button does nothing, so this second one must not be counted.
    refresh->click();
    EXPECT_EQ(clicks, 1) << "disabled until the reply";
    // Done by hand here, as this widget stands alone; on a device page the reply to the capture
    // does it.
    preview.setBtnEnable(true);
    refresh->click();
    EXPECT_EQ(clicks, 2);
}

// ---- staff-user area

TEST_F(Tray, StaffFormSavesWithoutSending)
{
    TavroDeviceUserWidget area(nullptr);
    // Picked by position as the last QLabel of the area, so a label added after it would change
    // what is checked.
    auto* name = area.findChildren<QLabel*>().last();
    EXPECT_EQ(name->text(), "???");
    whenModal([&](QWidget* modal) {
        auto* form = qobject_cast<TavroDeviceUserLoginDialog*>(modal);
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(form->windowTitle(), "User");
        QPushButton* save = nullptr;
        for (QPushButton* b : form->findChildren<QPushButton*>()) {
            // The text includes the "&" that marks the shortcut key.
            if (b->text() == "&Save") {
                save = b;
            }
        }
        ASSERT_NE(save, nullptr);
        // The first save happens on an untouched form. It shows the message about the department
        // name and still adds an entry, whose text is empty.
        save->click();
        auto* list = form->findChild<QListWidget*>();
        ASSERT_EQ(list->count(), 1);
        EXPECT_EQ(list->item(0)->text(), "");
        bool message = false;
        for (QLabel* l : form->findChildren<QLabel*>()) {
            // Gathers over all labels, so the message may stand in any of them.
            message |= l->text() == "please input dept name!";
        }
        EXPECT_TRUE(message);
        EXPECT_TRUE(logged("star: 0\nflags: 0")) << g_messages.join("|").toStdString();
        auto edits = form->findChildren<QLineEdit*>();
        for (QLineEdit* e : edits) {
            // Blanks go into every field first, so the second save runs with one real entry, the
            // padded name set below.
            e->setText("  ");
        }
        edits[1]->setText(" Ann ");
        save->click();
        // Each save adds an entry of its own and doesn't replace the one before.
        EXPECT_EQ(list->count(), 2);
        tavroSaveScreenshot(form, "tray_staff_form");
        // Ends the form's loop, without which the double click below would not return.
        form->close();
    });
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(&area, &dbl);
    // Saving in the form leaves the name shown in the area as it was.
    EXPECT_EQ(name->text(), "???");
    // The form is deleted by a deferred event, so the loop has to run before looking for it.
    settle();
    EXPECT_TRUE(area.findChildren<TavroDeviceUserLoginDialog*>().isEmpty()) << "deleted on close";
}

// ---- device page

class Page : public Tray {
  protected:
    // Builds a page on the shared worker and lets its start requests go out. On return they are in
    // g_sent, registration first, behind whatever was there before.
    std::unique_ptr<TavroDeviceWidget> open(const char* serial = "VT0001", int id = 3)
    {
        vek_proxy_device_info_s info = deviceInfo(serial, id);
        auto page = std::make_unique<TavroDeviceWidget>(fakeWorker(), "tavro.local", &info);
        settle();
        return page;
    }
    // Gives the first child of the type found below the widget, or null after marking the test as
    // failed.
    template <class T> static T* child(QWidget& w)
    {
        T* found = w.findChild<T*>();
        EXPECT_NE(found, nullptr);
        return found;
    }
};

TEST_F(Page, StartsWithRegistrationModeAndState)
{
    auto page = open();
    // Fatal, because the lines below index the first three entries.
    ASSERT_EQ(g_sent.size(), 3u);
    const uint32_t codes[] = {WYM_CMD_ACT_REGISTER, WYM_CMD_SWITCH_CONNECTION, WYM_CMD_STATUS};
    for (size_t i = 0; i < 3; i++) {
        const Frame& f = g_sent[i].frame;
        EXPECT_EQ(g_sent[i].device_id, 3);
        // The 44 bytes of prefix and frame header, plus the body.
        EXPECT_EQ(g_sent[i].total, (int)(44 + f.body.size()));
        EXPECT_EQ(f.type, WYM_TYPE_REQ);
        EXPECT_EQ(f.svr_code, codes[i]);
        EXPECT_EQ(f.flags, 0u);
        EXPECT_EQ(f.sid, 0u);
        // Ids count from 1 within the page: registration 1, mode 2, state 3.
        EXPECT_EQ(f.req_id, i + 1);
    }
    rq::act_register reg = parsed<rq::act_register>(g_sent[0].frame);
    EXPECT_EQ(reg.name(), WYM_REGISTER_NAME);
    EXPECT_EQ(reg.pid(), (uint32_t)QCoreApplication::applicationPid());
    EXPECT_EQ(reg.group_id(), WYM_REGISTER_GROUP_ID);
    EXPECT_EQ(reg.range(), WYM_REGISTER_RANGE);
    const uint32_t broadcast[] = WYM_REGISTER_BROADCAST;
    // Fatal, so that the loop below can't read past the list that was sent.
    ASSERT_EQ(reg.broadcast_size(), WYM_REGISTER_BROADCAST_COUNT);
    for (int i = 0; i < WYM_REGISTER_BROADCAST_COUNT; i++) {
        EXPECT_EQ(reg.broadcast(i), broadcast[i]);
    }
    EXPECT_FALSE(reg.has_blocking());
    EXPECT_EQ(parsed<rq::switch_connection>(g_sent[1].frame).type(), 1);
    EXPECT_TRUE(g_sent[2].frame.body.empty());

    // The form's texts.
    QStringList texts;
    for (QLabel* l : page->findChildren<QLabel*>()) {
        texts << l->text();
    }
    EXPECT_TRUE(texts.contains("VT0001.tavro.local"));
    EXPECT_TRUE(texts.contains("USB 2.0 (480Mbps)"));
    // No reply to the mode request has come yet, so this is the state the box starts in.
    EXPECT_EQ(child<QCheckBox>(*page)->checkState(), Qt::PartiallyChecked);
    // The settings button keeps to the top right corner.
    page->show();
    // At a width of 700 a button of 26 with a margin of 10 starts at x = 664.
    page->resize(700, 800);
    settle();
    auto* button = page->findChildren<QToolButton*>().last();
    for (QToolButton* b : page->findChildren<QToolButton*>()) {
        // Other widgets on the page may have tool buttons too; the settings button is the one
        // placed directly on the page.
        if (b->parentWidget() == page.get()) {
            button = b;
        }
    }
    EXPECT_EQ(button->geometry(), QRect(700 - 26 - 10, 10, 26, 26));
}

TEST_F(Page, AddressShowsPercentSignsAsTheyAre)
{
    // If the serial number went through a chain of QString::arg calls, its "%2" would be taken for
    // a placeholder and replaced.
    auto page = open("VT%2X", 4);
    QStringList texts;
    for (QLabel* l : page->findChildren<QLabel*>()) {
        texts << l->text();
    }
    EXPECT_TRUE(texts.contains("VT%2X.tavro.local")) << texts.join("|").toStdString();
}

// The page sets the terminal's clock when the date in the registration reply is more than 30
// seconds behind the host: 30 is left alone, 31 is corrected, and a terminal that is ahead never
// is. Just the low 32 bits of the date count, so 2^32 + now - 100 is treated as 100 seconds
// behind, not as far ahead.
TEST_F(Page, ClockRuleSetsALaggingTerminal)
{
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char* what;
        uint32_t status;
        bool malformed;
        uint64_t machine_date;
        bool set;
    } cases[] = {
        {"30 behind", 0, false, (uint64_t)(now - 30), false},
        {"31 behind", 0, false, (uint64_t)(now - 31), true},
        {"1000 ahead", 0, false, (uint64_t)(now + 1000), false},
        {"above 2^32, low bits 100 behind", 0, false, (1ULL << 32) + (uint64_t)(now - 100), true},
        {"above 2^32, low bits now", 0, false, (1ULL << 33) + (uint64_t)now, false},
        {"a failed registration", 5, false, (uint64_t)(now - 1000), false},
        {"an undecodable reply", 0, true, (uint64_t)(now - 1000), false},
    };
    for (const Case& c : cases) {
        // Every case opens a page of its own, and its registration must be g_sent[0] again.
        g_sent.clear();
        auto page = open();
        rs::act_register out;
        out.set_sid(1);
        out.set_hb_interval(30);
        out.set_hb_many(3);
        out.set_machine_date(c.machine_date);
        // The two bytes announce a field of 127 bytes that doesn't follow, so protobuf refuses to
        // parse them.
        Bytes body = c.malformed ? Bytes{0x0A, 0x7F} : bytesOf(out);
        reply(*page, g_sent[0].frame, c.status, c.status ? Bytes() : body);
        std::vector<Frame> set = sentWith(WYM_CMD_SYSTEM_DATETIME);
        ASSERT_EQ(set.size(), c.set ? 1u : 0u) << c.what;
        if (c.set) {
            rq::system_datetime dt = parsed<rq::system_datetime>(set[0]);
            EXPECT_EQ(dt.type(), 2);
            // The page sends the host's time, not the terminal's. It read the clock a little
            // earlier than this line does, hence the tolerance.
            EXPECT_NEAR((double)dt.datetime(), (double)QDateTime::currentSecsSinceEpoch(), 5);
        }
    }
}

// Clicks the control, and inside the busy dialog's loop answers its request.
QString clickAndAnswer(TavroDeviceWidget& page, QAbstractButton* control, uint32_t status,
                       const Bytes& body, const QString& screenshot = QString())
{
    // Ends up as "closed", as the error text, or stays empty if the dialog remained open without
    // an error.
    QString shown;
    // The lambda uses this call's locals. That holds because click() returns only when the dialog
    // is gone, so use this helper just for controls whose click opens one.
    whenModal([&](QWidget* modal) {
        EXPECT_NE(qobject_cast<LoadingChaseDialog*>(modal), nullptr);
        EXPECT_FALSE(modal->isEnabled()) << "busy: Cancel cannot be used";
        if (!screenshot.isEmpty()) {
            settle();
            tavroSaveScreenshot(modal, screenshot + "_busy");
        }
        // Turns null if the reply leads to the dialog's deletion; a plain pointer would dangle
        // after the settle below.
        QPointer<QWidget> still(modal);
        // The click's request went out before the dialog opened, so it is the newest one.
        reply(page, g_sent.back().frame, status, body);
        settle();
        if (still) {
            for (QLabel* l : still->findChildren<QLabel*>()) {
                if (l->text().startsWith("error")) {
                    shown = l->text();
                }
            }
            if (!screenshot.isEmpty()) {
                settle();
                tavroSaveScreenshot(still, screenshot + "_error");
            }
            // An error leaves the dialog open, and unless it is closed here the click would never
            // return.
            still->close();
        } else {
            shown = "closed";
        }
    });
    control->click();
    return shown;
}

TEST_F(Page, ModeAndRestartRepliesEndTheirBusyDialog)
{
    auto page = open();
    auto* box = child<QCheckBox>(*page);
    auto* radio = child<QRadioButton>(*page);
    rs::switch_connection mode;
    mode.set_type(1);
    rs::restart_peripheral_devices restarted;
    restarted.set_state(0);

    // The click itself moves the box from partially checked to checked, and a good reply leaves it
    // there.
    EXPECT_EQ(clickAndAnswer(*page, box, 0, bytesOf(mode)), "closed");
    EXPECT_EQ(box->checkState(), Qt::Checked);
    EXPECT_EQ(parsed<rq::switch_connection>(g_sent.back().frame).type(), 1);
    EXPECT_EQ(clickAndAnswer(*page, box, 7, Bytes(), "tray_mode_dialog"), "error 7");
    // A failure status puts the box back to partially checked, so the next click leads to checked
    // again.
    EXPECT_EQ(box->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(parsed<rq::switch_connection>(g_sent.back().frame).type(), 1) << "always type 1";
    // Status 0 with a body that can't be parsed is reported as -1, since there is no status of its
    // own to show.
    EXPECT_EQ(clickAndAnswer(*page, box, 0, Bytes{0x0A, 0x7F}), "error -1");
    EXPECT_EQ(box->checkState(), Qt::Checked) << "kept on an undecodable body";

    EXPECT_TRUE(radio->isCheckable());
    EXPECT_EQ(clickAndAnswer(*page, radio, 0, bytesOf(restarted)), "closed");
    EXPECT_EQ(g_sent.back().frame.svr_code, WYM_CMD_RESTART_PERIPHERAL_DEVICES);
    // A successful restart makes the radio button uncheckable. It can still be clicked, and the
    // two calls below rely on that.
    EXPECT_FALSE(radio->isCheckable());
    EXPECT_FALSE(radio->isChecked());
    EXPECT_EQ(clickAndAnswer(*page, radio, 3, Bytes()), "error 3");
    EXPECT_EQ(clickAndAnswer(*page, radio, 0, Bytes{0x0A, 0x7F}), "error -1");
    settle();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(Page, ARepliesActsOnlyOnTheDialogItsRequestOpened)
{
    auto page = open();
    auto* box = child<QCheckBox>(*page);
    rs::switch_connection mode;
    mode.set_type(1);
    // A copy, because the click below adds to g_sent and could move its elements. The command is
    // the same as the click's, so just the request id tells the two apart.
    const Frame start_mode = g_sent[1].frame; // the start sequence's request
    QString seen;
    whenModal([&](QWidget* modal) {
        QPointer<QWidget> dialog(modal);
        // Neither a success nor a failure for the older request may close the dialog or write an
        // error into it.
        reply(*page, start_mode, 0, bytesOf(mode));
        reply(*page, start_mode, 9, Bytes());
        settle();
        seen = dialog ? "open" : "closed";
        if (dialog) {
            for (QLabel* l : dialog->findChildren<QLabel*>()) {
                if (l->text().startsWith("error")) {
                    seen = l->text();
                }
            }
        }
        // The reply to the click's own request closes the dialog and lets box->click() return.
        reply(*page, g_sent.back().frame, 0, bytesOf(mode));
    });
    box->click();
    EXPECT_EQ(seen, "open");
    settle();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(Page, ARefusedSendBeepsAndOpensNothing)
{
    auto page = open();
    // Set after open(), so the start requests still succeed and only the click is refused.
    g_send_result = VEK_PROXY_ERR_ARGUMENT;
    auto* box = child<QCheckBox>(*page);
    size_t before = g_sent.size();
    box->click();
    // The attempt was made once and is not repeated.
    EXPECT_EQ(g_sent.size(), before + 1);
    EXPECT_EQ(box->checkState(), Qt::Checked);
    // A busy dialog would wait for a reply that can't come, so after a refusal none may open.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // Nor does the capture's Refresh stay disabled.
    auto* preview = child<SnapshootWidget>(*page);
    auto* refresh = preview->findChild<QPushButton*>();
    refresh->click();
    EXPECT_TRUE(refresh->isEnabled());
}

// Encodes a real PNG, so the page's own image decoding takes part in the test.
Bytes pngOf(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(data.begin(), data.end());
}

TEST_F(Page, CaptureIsShownAndRefreshComesBack)
{
    auto page = open();
    auto* preview = child<SnapshootWidget>(*page);
    auto* refresh = preview->findChild<QPushButton*>();
    auto* picture = preview->findChild<QLabel*>();
    refresh->click();
    // Refresh is off from the request until its reply, whatever that reply says.
    EXPECT_FALSE(refresh->isEnabled());
    std::vector<Frame> asked = sentWith(WYM_CMD_SCREEN_CAPTURE);
    ASSERT_EQ(asked.size(), 1u);
    rs::screen_capture shot;
    shot.set_flags(0);
    Bytes png = pngOf(1280, 800);
    shot.set_data(png.data(), png.size());
    reply(*page, asked[0], 0, bytesOf(shot));
    EXPECT_TRUE(refresh->isEnabled());
    // 1280x800 at the preview's height of 240.
    EXPECT_EQ(picture->pixmap(Qt::ReturnByValue).size(), QSize(384, 240));

    // Three ways for a capture to fail: data that is no picture, a failure status, and a body that
    // can't be parsed. The first log text ends in 10 because "not a pic!" has ten characters.
    struct Case {
        uint32_t status;
        Bytes body;
        const char* log;
    } cases[] = {
        {0,
         [] {
             rs::screen_capture s;
             s.set_data("not a pic!");
             return bytesOf(s);
         }(),
         "image loader erorr, size-->10"},
        {4, Bytes(), "slotSnapshootRsp -->>4"},
        {0, Bytes{0x0A, 0x7F}, "parse error"},
    };
    for (const Case& c : cases) {
        // Works only if the case before has enabled the button again; otherwise nothing is sent
        // and the reply below would answer an old request.
        refresh->click();
        reply(*page, g_sent.back().frame, c.status, c.body);
        EXPECT_TRUE(refresh->isEnabled()) << c.log;
        EXPECT_TRUE(logged(c.log)) << c.log;
        // A failed capture must not clear the last good picture.
        EXPECT_EQ(picture->pixmap(Qt::ReturnByValue).size(), QSize(384, 240))
            << "the picture stays";
    }
}

TEST_F(Page, TaskNoticesReachTheTaskLineAndCancelGoesOut)
{
    auto page = open();
    auto* line = child<TavroDeviceTaskWidget>(*page);
    // A broadcast with another command is passed over even though its bytes are no task notice.
    notify(*page, WYM_CMD_BROADCAST_1001, Bytes{1, 2, 3}, WYM_TYPE_S2B);
    // A notice that can't be parsed is logged and leaves the line as it was.
    notify(*page, WYM_CMD_TASK_NOTIFY, Bytes{0x0A, 0x7F});
    EXPECT_EQ(taskLabel(*line)->text(), "NoTask");
    EXPECT_TRUE(logged("parse error"));

    // Sent with the broadcast type, while the broken notice above used the direct one; the page
    // takes task notices by either.
    notify(*page, WYM_CMD_TASK_NOTIFY,
           bytesOf(taskNotice(1, "Evaluate", nullptr, (int)WYM_CMD_EVALUATE, 77, 0, 20, 5)),
           WYM_TYPE_S2B);
    EXPECT_EQ(taskLabel(*line)->text(), "Evaluate(20)");
    tavroSaveScreenshot(page.get(), "tray_page_running_task");
    // Flags are 0, so the cancel goes out without a question.
    line->cancelButton()->click();
    std::vector<Frame> cancels = sentWith(WYM_CMD_TASK_CANCEL);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].flags, WYM_FLAG_CANCEL);
    rq::request_cancel c = parsed<rq::request_cancel>(cancels[0]);
    // Task id, command and server id come from the notice, so the receiver can tell which task is
    // meant.
    EXPECT_EQ(c.req_id(), 77u);
    EXPECT_EQ(c.act_code(), WYM_CMD_EVALUATE);
    EXPECT_EQ(c.svr_id(), 5u);
    EXPECT_FALSE(line->cancelButton()->isEnabled());
    // Even a reply saying that there is no such task gives the button back.
    reply(*page, cancels[0], emterm::kStatusNoTask, Bytes());
    EXPECT_TRUE(line->cancelButton()->isEnabled());
    EXPECT_TRUE(logged("slotRequestCancelRsp -->>6"));
}

TEST_F(Page, SettingsProgramIsFoundAndStartedWithTheSerialNumber)
{
    QDir dir(QCoreApplication::applicationDirPath());
    QString path = dir.filePath("tavro_setting");
    QString record = dir.filePath("tavro_setting_args.txt");
    // Leftovers of an earlier run would spoil the "not found" step or be read as this run's
    // record.
    QFile::remove(path);
    QFile::remove(record);
    // The blank and the "%1" check that the serial number reaches the program as one unchanged
    // argument.
    auto page = open("VT-SET %1");
    QToolButton* button = nullptr;
    for (QToolButton* b : page->findChildren<QToolButton*>()) {
        if (b->parentWidget() == page.get()) {
            button = b;
        }
    }
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(tavroAnswerNextModal([&] { button->click(); }),
              QString("File [%1] not found!").arg(path));

    QFile blocked(path);
    ASSERT_TRUE(blocked.open(QIODevice::WriteOnly));
    blocked.write("not a program");
    blocked.close();
    // The file exists now but may not be executed, which leads past the "not found" check to a
    // failed start.
    blocked.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(tavroAnswerNextModal([&] { button->click(); }),
              QString("Launcher error! [%1]").arg(path));
    EXPECT_TRUE(logged("start error ,retrun 0"));

    // QFile::copy doesn't overwrite, so the dummy has to go first.
    QFile::remove(path);
    ASSERT_TRUE(QFile::copy(TAVRO_SETTING_PATH, path));
    QFile(path).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                               QFileDevice::ExeOwner);
    // The started program inherits the environment and so needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    EXPECT_TRUE(
        tavroAnswerNextModal([&] { button->click(); }, QMessageBox::NoButton, 300).isNull());
    QByteArray line;
    QElapsedTimer clock;
    clock.start();
    // The program runs on its own, so its record is polled for, up to 20 seconds.
    while (line.isEmpty() && clock.elapsed() < 20000) {
        QFile f(record);
        if (f.open(QIODevice::ReadOnly)) {
            line = f.readAll();
        }
        QThread::msleep(20);
    }
    // The record holds the program's process id and the serial number it was given, split by a
    // tab. The id is needed to end the program below.
    QList<QByteArray> fields = line.trimmed().split('\t');
    ASSERT_EQ(fields.size(), 2) << line.toStdString();
    EXPECT_EQ(fields[1], "VT-SET %1");
    ::kill(fields[0].toInt(), SIGTERM);
    QFile::remove(path);
    QFile::remove(record);
}

// ---- the window

TEST_F(Tray, WindowKeepsOneTabPerTerminal)
{
    TavroView view(fakeWorker(), "tavro.local", {});
    auto* tabs = view.findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->count(), 0);
    bool version = false;
    for (QLabel* l : view.findChildren<QLabel*>()) {
        // The version must stand in a label that is disabled.
        version |= l->text() == "1.32.2" && !l->isEnabled();
    }
    EXPECT_TRUE(version);

    vek_proxy_device_info_s a = deviceInfo("VT-A", 1), b = deviceInfo("VT-B", 2),
                            c = deviceInfo("VT-C", 3);
    // The first terminal arrives twice, but a serial number that already has a tab doesn't get
    // another, so three tabs remain.
    for (auto* info : {&a, &b, &c, &a}) {
        view.OnDeviceChange(info, VEK_PROXY_ARRIVED);
    }
    ASSERT_EQ(tabs->count(), 3);
    settle();
    view.resize(480, 700);
    tavroSaveScreenshot(&view, "tray_three_terminals");
    // Removal goes by serial number. An unknown one is logged and changes no tab.
    vek_proxy_device_info_s gone = deviceInfo("VT-X", 0);
    view.OnDeviceChange(&gone, VEK_PROXY_REMOVED);
    EXPECT_TRUE(logged("not found serial_number [VT-X]"));
    view.OnDeviceChange(&a, VEK_PROXY_REMOVED);
    view.OnDeviceChange(&b, VEK_PROXY_REMOVED);
    ASSERT_EQ(tabs->count(), 1);
    // The third terminal's tab has moved from index 2 to 0, and the page in it must still be the
    // one with id 3.
    EXPECT_EQ(tabs->tabText(0), "VT-C");
    auto* page = qobject_cast<TavroDeviceWidget*>(tabs->widget(0));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->deviceIdGet(), 3);

    // Data goes to the page of its device id.
    EXPECT_EQ(view.onUsbExecute(3, QByteArray("\x10\x01", 2)), 0);
    // Id 1 belonged to a tab that was removed, so its data no longer finds a page.
    EXPECT_EQ(view.onUsbExecute(1, QByteArray("\x10\x01", 2)), -1);
    EXPECT_TRUE(logged("[1] not found device"));
    EXPECT_EQ(view.onUsbBridgeDisconnected(3), 0);
    EXPECT_EQ(view.onUsbBridgeDisconnected(8), -1);

    // Closing hides; the tray entry reads Show.
    view.show();
    settle();
    // Holds whether the close is refused or accepted, as long as the window ends up hidden.
    EXPECT_TRUE(view.close() == false || !view.isVisible());
    EXPECT_FALSE(view.isVisible());
    QAction* first = nullptr;
    for (QMenu* m : view.findChildren<QMenu*>()) {
        // The first menu with entries is taken as the tray menu, and its first entry as the one
        // that shows and hides the window.
        if (!m->actions().isEmpty()) {
            first = m->actions().first();
            break;
        }
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->text(), "Show");
    EXPECT_EQ(first->objectName(), "show");
    // The entry names what a click will do, so text and object name have to follow every change of
    // the window's visibility.
    first->trigger();
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(first->text(), "Hide");
    first->trigger();
    EXPECT_FALSE(view.isVisible());
    EXPECT_EQ(first->objectName(), "show");
}

// ---- removals while a modal window of the page is open

TEST_F(Page, RemovalWhileAModalWindowIsOpen)
{
    // Ways to open a modal window from the page. Each function returns only after that window has
    // closed.
    struct Case {
        const char* what;
        std::function<void(TavroDeviceWidget&)> open_modal;
    } cases[] = {
        {"busy dialog", [](TavroDeviceWidget& p) { p.findChild<QCheckBox*>()->click(); }},
        {"snapshot dialog",
         [](TavroDeviceWidget& p) {
             QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), Qt::LeftButton,
                             Qt::LeftButton, Qt::NoModifier);
             QApplication::sendEvent(p.findChild<SnapshootWidget*>(), &dbl);
         }},
        {"confirmation",
         [](TavroDeviceWidget& p) {
             // Flag bit 0 makes the cancel ask first, and that confirmation is the window wanted
             // here.
             notify(p, WYM_CMD_TASK_NOTIFY,
                    bytesOf(taskNotice(1, "Sign", nullptr, (int)WYM_CMD_SIGN, 5, 1, 20)));
             p.findChild<TavroDeviceTaskWidget*>()->cancelButton()->click();
         }},
        {"staff form",
         [](TavroDeviceWidget& p) {
             QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), Qt::LeftButton,
                             Qt::LeftButton, Qt::NoModifier);
             QApplication::sendEvent(p.findChild<TavroDeviceUserWidget*>(), &dbl);
         }},
    };
    for (const Case& c : cases) {
        vek_proxy_device_info_s info = deviceInfo("VT-R", 5);
        // On the heap, so that it can be deleted before the search for leftover dialogs below.
        auto* view = new TavroView(fakeWorker(), "tavro.local", {info});
        settle();
        auto* page = view->findChild<TavroDeviceWidget*>();
        ASSERT_NE(page, nullptr);
        bool removed = false;
        // The removal runs inside the modal window's own loop, while the page's code that opened
        // the window is still on the stack.
        whenModal([&](QWidget*) {
            view->OnDeviceChange(&info, VEK_PROXY_REMOVED);
            removed = true;
        });
        // Returns only if the removal has ended the modal window. The page may be gone afterwards,
        // so its pointer isn't used again.
        c.open_modal(*page);
        // Without this, a case that opened no window at all would pass.
        EXPECT_TRUE(removed) << c.what;
        settle();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << c.what;
        EXPECT_TRUE(view->findChildren<TavroDeviceWidget*>().isEmpty()) << c.what;
        delete view;
        settle();
        // The list includes hidden windows, so a dialog that was closed but never deleted is found
        // as well.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            EXPECT_EQ(qobject_cast<QDialog*>(w), nullptr) << c.what << " left a dialog";
        }
    }
}

} // namespace
