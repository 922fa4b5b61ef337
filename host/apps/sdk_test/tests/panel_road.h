// A device page of the test program on the emulated terminal, reached
// through an engine of libtavro.so made on a socket of the test's own (no
// record in shared memory, so that these tests run side by side), and the
// requests the terminal decoded. PanelRoad serves the terminal directly;
// proxy_panel_road.h puts it behind the proxy stand-in.
//
//   PanelRoad road(profile);
//   ASSERT_TRUE(road.open());
//   auto* panel = new EvaluateWidget(road.page);   // shown in the page
//   ... click ...
//   auto bodies = road.bodies<wym::request::evaluate>(WYM_CMD_EVALUATE, 1);
#ifndef TAVRO_TEST_PANEL_ROAD_H
#define TAVRO_TEST_PANEL_ROAD_H

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QDeadlineTimer>
#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

#include "chase_widget.h"
#include "direct_service.h"
#include "libtavro.h"
#include "tavro_device_widget.h"
#include "tavro_engine_direct.h"
#include "tavro_handle.h"
#include "terminal_tasks.h"
#include "window_answer.h"
#include "wym_codes.h"

// Runs the event loop until pred holds or the time is up.
inline bool spinUntil(const std::function<bool()>& pred, int ms = 15000)
{
    QDeadlineTimer deadline(ms);
    while (!pred() && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return pred();
}

// The field of the form row whose label reads caption, as T.
template <class T> T* formField(QWidget* panel, const QString& caption)
{
    for (QFormLayout* form : panel->findChildren<QFormLayout*>()) {
        for (int r = 0; r < form->rowCount(); ++r) {
            QLayoutItem* label = form->itemAt(r, QFormLayout::LabelRole);
            QLayoutItem* field = form->itemAt(r, QFormLayout::FieldRole);
            auto* l = label != nullptr ? qobject_cast<QLabel*>(label->widget()) : nullptr;
            if (l != nullptr && l->text() == caption && field != nullptr) {
                return qobject_cast<T*>(field->widget());
            }
        }
    }
    return nullptr;
}

// A resource the terminal holds from the start, under the id it derives.
inline emterm::Resource heldResource(int32_t type, const std::string& text, int32_t flags = 0)
{
    emterm::Resource r;
    r.type = type;
    r.flags = flags;
    r.data.assign(text.begin(), text.end());
    r.id = emterm::ResourceStore::id_for(r.data.data(), r.data.size());
    return r;
}

// The push button of a widget that reads text.
inline QPushButton* pushButton(QWidget* w, const QString& text)
{
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

// Clicks b, which runs a busy dialog modally, and calls inside with the
// dialog from the dialog's own event loop once it is shown; inside ends
// with the dialog gone. Returns when the click's handler has returned.
inline void clickWithBusy(QAbstractButton* b,
                          const std::function<void(LoadingChaseDialog*)>& inside)
{
    bool called = false;
    QPointer<QObject> watch = answerNextWindow("LoadingChaseDialog", [&](QWidget* w) {
        called = true;
        QPointer<LoadingChaseDialog> busy = qobject_cast<LoadingChaseDialog*>(w);
        inside(busy);
        if (!busy.isNull()) {
            // A failed expectation inside must not leave the click waiting.
            ADD_FAILURE() << "the busy dialog is still open";
            delete busy.data();
        }
    });
    b->click();
    delete watch.data();
    EXPECT_TRUE(called) << "no busy dialog ran";
}

// Clicks b, whose busy dialog the reply ends (often before it is shown);
// a reply that does not come within ms fails the test instead of leaving
// the click waiting.
inline void clickAndAwaitReply(QAbstractButton* b, int ms = 20000)
{
    QPointer<QObject> watch = answerNextWindow("LoadingChaseDialog", [ms](QWidget* w) {
        QPointer<QWidget> busy(w);
        if (!spinUntil([&] { return busy.isNull(); }, ms)) {
            ADD_FAILURE() << "no reply ended the busy dialog";
            delete busy.data();
        }
    });
    b->click();
    delete watch.data();
}

// A device page on an emulated terminal, the transport left to the road
// that derives from it.
class PanelPage {
  public:
    explicit PanelPage(emterm::Tasks& terminal) : tasks(terminal) {}
    virtual ~PanelPage()
    {
        closePage();
        tavro_free(&ctx);
    }
    PanelPage(const PanelPage&) = delete;
    PanelPage& operator=(const PanelPage&) = delete;

    // Makes the engine of desc on the socket at path, lists its terminals
    // and opens the page on id; the page has read the terminal's
    // information when it holds.
    ::testing::AssertionResult openOn(const tavro_engine_desc_t& desc, const std::string& path,
                                      const QString& id)
    {
        if (tavro_init(&ctx) != TAVRO_OK) {
            return ::testing::AssertionFailure() << "tavro_init";
        }
        auto* h = static_cast<tavro_handle_t*>(ctx.data1);
        if (desc.create(h, &desc, path.c_str(), &h->engine) != 0) {
            return ::testing::AssertionFailure() << "no engine";
        }
        char ids[512] = {0};
        int size = sizeof ids;
        if (h->engine->enumerate(h->engine, ids, &size) < 1) {
            return ::testing::AssertionFailure() << "no terminal listed";
        }
        page = new TavroDeviceWidget(&ctx, id);
        if (page->deviceInfo() == nullptr) {
            return ::testing::AssertionFailure() << "the page did not open the terminal";
        }
        page->resize(800, 600);
        page->show();
        return ::testing::AssertionSuccess();
    }

    // Closes the terminal with the page; the page's pending requests end.
    void closePage()
    {
        delete page;
        page = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Chooses the function-list entry of key and returns the panel the page
    // shows for it.
    template <class T> T* openPanel(const QString& key)
    {
        auto* list = page->findChild<QListWidget*>();
        for (int i = 0; list != nullptr && i < list->count(); ++i) {
            if (list->item(i)->data(Qt::UserRole).toString() == key) {
                page->slotItemClicked(list->item(i));
            }
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return page->findChild<T*>();
    }

    // The requests of one command that the terminal has read, in order.
    std::vector<emterm::Frame> requests(uint32_t code) const
    {
        std::vector<emterm::Frame> out;
        for (const emterm::Frame& f : tasks.received()) {
            if (f.type == WYM_TYPE_REQ && f.svr_code == code) {
                out.push_back(f);
            }
        }
        return out;
    }

    // Waits (running the event loop) until the terminal has read n requests
    // of the command and returns their decoded bodies.
    template <class M> std::vector<M> bodies(uint32_t code, size_t n, int ms = 15000)
    {
        std::vector<M> out;
        if (!spinUntil([&] { return requests(code).size() >= n; }, ms)) {
            ADD_FAILURE() << "the terminal read " << requests(code).size() << " of " << n
                          << " requests " << std::hex << code;
            return out;
        }
        for (const emterm::Frame& f : requests(code)) {
            M m;
            EXPECT_TRUE(m.ParseFromArray(f.body.data(), static_cast<int>(f.body.size())));
            out.push_back(m);
        }
        return out;
    }

    emterm::Tasks& tasks;
    tavro_ctx_t ctx{};
    TavroDeviceWidget* page = nullptr;
};

// The direct service in process, on a socket of the test's own.
class PanelRoad : public PanelPage {
  public:
    explicit PanelRoad(emterm::Profile profile = emterm::Profile())
        : PanelPage(terminal), terminal(std::move(profile))
    {}
    ~PanelRoad() override
    {
        closePage();
        service.reset();
    }

    ::testing::AssertionResult open()
    {
        std::string path = dir.path().toStdString() + "/direct.sock";
        service = std::make_unique<dsvc::DirectService>(terminal, path);
        return openOn(tavro_engine_direct, path, QStringLiteral("direct@"));
    }

    // The terminal leaves: the service drops its clients. The page's box is
    // answered whenever it opens, and the page is deleted when it goes
    // offline, as the main window does. The box's text, or a null text
    // when the page is still there after ms.
    QString leave(int ms = 60000)
    {
        QPointer<TavroDeviceWidget> alive(page);
        QObject::connect(page, &TavroDeviceWidget::sigDeviceOffline, [this, alive] {
            delete alive.data();
            page = nullptr;
        });
        QString text;
        QPointer<QObject> watch = answerNextWindow("QMessageBox", [&text](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            text = box->text();
            box->accept();
        });
        service->drop_clients();
        bool gone = spinUntil([&] { return alive.isNull(); }, ms);
        delete watch.data();
        return gone ? text : QString();
    }

    QTemporaryDir dir;
    emterm::Tasks terminal;
    std::unique_ptr<dsvc::DirectService> service;
};

#endif
