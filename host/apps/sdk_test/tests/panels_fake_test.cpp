// Panels against the test-only SDK, which completes requests and delivers
// pen events when the test says: the sign panel keeps two requests apart,
// and panels leave records and fields as they should.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <vector>

#include "fake_sdk.h"
#include "input_widget.h"
#include "message_widget.h"
#include "resource_input.h"
#include "sign_widget.h"
#include "signatureobserverwidget.h"
#include "tavro_device_widget.h"

namespace {

template <class T> T* field(QWidget* panel, const QString& caption)
{
    for (QFormLayout* form : panel->findChildren<QFormLayout*>()) {
        for (int r = 0; r < form->rowCount(); ++r) {
            QLayoutItem* label = form->itemAt(r, QFormLayout::LabelRole);
            auto* l = label != nullptr ? qobject_cast<QLabel*>(label->widget()) : nullptr;
            if (l != nullptr && l->text() == caption) {
                return qobject_cast<T*>(form->itemAt(r, QFormLayout::FieldRole)->widget());
            }
        }
    }
    return nullptr;
}

QPushButton* button(QWidget* w, const QString& text)
{
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

void deliver()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

class FakePanels : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fake_sdk::reset();
        fake_sdk::state().on_submit = [this](tavro_msg_base_t* r) { submitted.push_back(r); };
        ASSERT_EQ(tavro_init(&ctx), TAVRO_OK);
        page = new TavroDeviceWidget(&ctx, "fake@T1");
        ASSERT_NE(page->deviceInfo(), nullptr);
    }
    void TearDown() override
    {
        fake_sdk::finish_all(TAVRO_ERR_LINK);
        deliver();
        delete page;
        deliver();
        tavro_free(&ctx);
        EXPECT_EQ(fake_sdk::live_records(), 0);
        EXPECT_EQ(fake_sdk::bad_destroys(), 0);
    }

    size_t strokes(SignatureObserverWidget* w)
    {
        size_t n = 0;
        for (const auto& s : w->view()->signatureScene()->strokes()) {
            n += static_cast<size_t>(s.size());
        }
        return n;
    }

    tavro_ctx_t ctx{};
    TavroDeviceWidget* page = nullptr;
    std::vector<tavro_msg_base_t*> submitted;
};

TEST_F(FakePanels, SignPanelKeepsTwoEchoRequestsApart)
{
    auto* panel = new SignWidget(page);
    field<QWidget>(panel, "Flags")->findChildren<QCheckBox*>().first()->setChecked(true);
    ASSERT_EQ(field<QWidget>(panel, "Flags")->findChildren<QCheckBox*>().first()->text(),
              QStringLiteral("SignEcho"));

    button(panel, "Exec")->click();
    ASSERT_EQ(submitted.size(), 1u);
    tavro_msg_base_t* first = submitted[0];
    QPointer<SignatureObserverWidget> one = panel->echoWindow();
    ASSERT_FALSE(one.isNull());
    fake_sdk::pen_event(first, 1);
    fake_sdk::pen_event(first, 2);
    deliver();
    EXPECT_EQ(strokes(one), 1u);

    button(panel, "Exec")->click();
    ASSERT_EQ(submitted.size(), 2u);
    tavro_msg_base_t* second = submitted[1];
    QPointer<SignatureObserverWidget> two = panel->echoWindow();
    ASSERT_FALSE(two.isNull());
    EXPECT_NE(one, two);
    EXPECT_EQ(panel->echoWindows().size(), 2);

    // The older request's events are dropped; the running one's drawn.
    fake_sdk::pen_event(first, 2);
    fake_sdk::pen_event(second, 1);
    fake_sdk::pen_event(second, 2);
    fake_sdk::pen_event(second, 3);
    deliver();
    EXPECT_EQ(strokes(one), 1u);
    EXPECT_EQ(strokes(two), 2u);

    // The older reply closes its own window only.
    fake_sdk::finish(first, TAVRO_ERR_TIMEOUT);
    deliver();
    EXPECT_TRUE(one.isNull());
    ASSERT_FALSE(two.isNull());
    EXPECT_EQ(panel->echoWindow(), two.data());
    fake_sdk::pen_event(second, 2);
    deliver();
    EXPECT_EQ(strokes(two), 3u) << "the running request still draws";

    // Its own reply (no image: nothing to show) closes the second.
    fake_sdk::finish(second, 0);
    deliver();
    EXPECT_TRUE(two.isNull());
    EXPECT_EQ(panel->echoWindow(), nullptr);
    delete panel;
}

TEST_F(FakePanels, EchoWindowOutlivesItsPanelAndClosingFreesIt)
{
    auto* panel = new SignWidget(page);
    field<QWidget>(panel, "Flags")->findChildren<QCheckBox*>().first()->setChecked(true);
    button(panel, "Exec")->click();
    QPointer<SignatureObserverWidget> echo = panel->echoWindow();
    ASSERT_FALSE(echo.isNull());
    delete panel;
    deliver();
    ASSERT_FALSE(echo.isNull()) << "the window stays open";
    EXPECT_TRUE(echo->isVisible());
    fake_sdk::pen_event(submitted[0], 1);
    deliver();
    echo->close();
    deliver();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(echo.isNull());
}

TEST_F(FakePanels, MessagePanelDestroysTheRecordItGivesUp)
{
    auto* panel = new MessageWidget(page);
    int before = fake_sdk::live_records();
    button(panel, "&Enter")->click();
    EXPECT_EQ(panel->statusLabel()->text(), QStringLiteral("please input data"));
    EXPECT_TRUE(submitted.empty());
    EXPECT_EQ(fake_sdk::live_records(), before);
    delete panel;
}

TEST_F(FakePanels, InputPanelSendsNoFieldOfAnInputThatYieldsNothing)
{
    auto* panel = new InputWidget(page);
    // The terminal of the fake holds no input resources: both inputs are empty.
    fake_sdk::state().on_submit = [this](tavro_msg_base_t* r) {
        submitted.push_back(r);
        auto* input = reinterpret_cast<tavro_input_param_t*>(r);
        EXPECT_EQ(input->data, nullptr);
        EXPECT_EQ(input->data_len, 0u);
        EXPECT_EQ(input->data_type, 0);
        EXPECT_EQ(input->background_data, nullptr);
        EXPECT_EQ(input->background_len, 0u);
        EXPECT_EQ(input->background_type, 0);
        fake_sdk::finish(r, 0);
    };
    button(panel, "Enter")->click();
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(panel->busyDialog(), nullptr);
    delete panel;
}

} // namespace
